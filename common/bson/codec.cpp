// The BSON codec (see codec.h). The decoder walks the input with a cursor
// whose limit is the end of the innermost enclosing document, so no read can
// pass a declared boundary, and allocates only after a length has been checked
// against the bytes that are really there.
#include "common/bson/codec.h"

#include <array>
#include <cstring>

#include "common/bson/element_types.h"

namespace qtools::bson {

using qtools::Errorf;
using qtools::Result;
using qtools::Status;
using namespace detail;

namespace {

// ---- encoding ----

void putDouble(std::string& out, double d) {
  // The double's IEEE bits are copied out with memcpy rather than through a pointer cast, then
  // written as eight little-endian bytes exactly like an int64; Decoder::value reverses this with
  // int64At and a second memcpy.
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  AppendInt64(out, static_cast<int64_t>(bits));
}

// A cstring ends at its first NUL: the part before it is all BSON can carry.
void putCString(std::string& out, std::string_view s) {
  // When `s` holds no NUL, find returns npos and substr keeps the whole text. Otherwise the bytes
  // from the first NUL on are dropped: "a\0b" is written as "a" and 0x00. Marshal does not refuse
  // such a name; only CheckEncodable reports it beforehand.
  out.append(s.substr(0, s.find('\0')));
  out.push_back('\0');
}

// The length prefix counts the terminating 0x00, so "abc" is written as 4, then 'a' 'b' 'c' 0x00.
// Because the length frames the text, NUL bytes inside it survive, unlike in putCString.
void putString(std::string& out, std::string_view s) {
  AppendInt32(out, static_cast<int32_t>(s.size() + 1));
  out.append(s);
  out.push_back('\0');
}

// Writes the length of the block that starts at `start` into its first 4 bytes.
void patchLength(std::string& out, size_t start) {
  // The length counts from `start`: its own four bytes, every element and the terminator. So it
  // must be patched only after the terminator is pushed. An empty document comes to 4 + 1 = 5, the
  // decoder's minimum. It overwrites the four placeholder bytes in little-endian order.
  const auto len = static_cast<uint32_t>(out.size() - start);
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
}

std::string mapKeyText(const Value& key) {
  // Field names must be text, so a key that is not a string is written in the form FormatValue
  // gives it.
  return key.is<std::string>() ? key.as<std::string>() : FormatValue(key);
}

void putBinary(std::string& out, uint8_t subtype, std::string_view data) {
  // Subtype 2 repeats the data length inside the value: three data bytes give an outer length 7,
  // the subtype, an inner length 3, then the data. The decoder refuses the value unless inner
  // equals outer less 4. Every other subtype writes the data length once, before the subtype byte.
  if (subtype == kBinaryOld) {
    AppendInt32(out, static_cast<int32_t>(data.size() + 4));
    out.push_back(static_cast<char>(subtype));
    AppendInt32(out, static_cast<int32_t>(data.size()));
  } else {
    AppendInt32(out, static_cast<int32_t>(data.size()));
    out.push_back(static_cast<char>(subtype));
  }
  out.append(data);
}

// Declared ahead because appendArray and appendMap recurse through it for nested values.
void appendElement(std::string& out, std::string_view name, const Value& v);

void appendArray(std::string& out, const Array& a) {
  const size_t start = out.size();
  AppendInt32(out, 0);
  // An array is written as a document whose names are the decimal positions "0", "1", "2" and so
  // on.
  for (size_t i = 0; i < a.size(); ++i) appendElement(out, std::to_string(i), a[i]);
  out.push_back('\0');
  patchLength(out, start);
}

void appendMap(std::string& out, const Map& m) {
  const size_t start = out.size();
  AppendInt32(out, 0);
  // Elements are written in the Map's own iteration order; the value decodes back as a D, not a
  // Map.
  for (const auto& [key, val] : m) appendElement(out, mapKeyText(key), val);
  out.push_back('\0');
  patchLength(out, start);
}

void appendElement(std::string& out, std::string_view name, const Value& v) {
  // The type is known only once the switch below has picked an encoding. So a placeholder byte is
  // written first, and the field name follows it. The byte is set after the value is written.
  const size_t typeAt = out.size();
  out.push_back('\0');  // the type byte, set below
  putCString(out, name);
  uint8_t type = kNull;
  switch (v.kind()) {
    case Kind::Null: type = kNull; break;
    case Kind::Bool:
      type = kBool;
      out.push_back(v.as<bool>() ? 1 : 0);
      break;
    case Kind::Int32:
      type = kInt32;
      AppendInt32(out, v.as<int32_t>());
      break;
    case Kind::Int64:
      type = kInt64;
      AppendInt64(out, v.as<int64_t>());
      break;
    case Kind::Uint32:
      // BSON has no unsigned 32-bit type; every uint32 fits in an int64, so the value is written
      // as an int64 and decodes back as Int64.
      type = kInt64;
      AppendInt64(out, v.as<uint32_t>());
      break;
    case Kind::Double:
      type = kDouble;
      putDouble(out, v.as<double>());
      break;
    case Kind::String:
      type = kString;
      putString(out, v.as<std::string>());
      break;
    case Kind::Document:
      type = kDocument;
      AppendDocument(out, v.as<D>());
      break;
    case Kind::Array:
      type = kArray;
      appendArray(out, v.as<Array>());
      break;
    case Kind::Map:
      type = kDocument;
      appendMap(out, v.as<Map>());
      break;
    case Kind::Binary:
      type = kBinary;
      putBinary(out, v.as<Binary>().Kind, v.as<Binary>().Data);
      break;
    case Kind::Bytes:
      type = kBinary;
      // Plain bytes carry no subtype of their own and are written with the generic subtype 0x00.
      putBinary(out, 0x00, v.as<Bytes>().Data);
      break;
    case Kind::ObjectId:
      type = kObjectId;
      out.append(reinterpret_cast<const char*>(v.as<ObjectId>().Bytes.data()), 12);
      break;
    case Kind::DateTime:
      type = kDateTime;
      AppendInt64(out, v.as<DateTime>().Millis);
      break;
    case Kind::Time: {
      type = kDateTime;
      const auto& t = v.as<Time>();
      // Time is reduced to milliseconds; integer division drops the rest, so UnixSeconds 2 with
      // Nanos 1500000 gives 2001.
      AppendInt64(out, t.UnixSeconds * 1000 + t.Nanos / 1000000);
      break;
    }
    case Kind::RegEx:
      type = kRegEx;
      putCString(out, v.as<RegEx>().Pattern);
      putCString(out, v.as<RegEx>().Options);
      break;
    case Kind::DBPointer:
      type = kDBPointer;
      putString(out, v.as<DBPointer>().Namespace);
      out.append(reinterpret_cast<const char*>(v.as<DBPointer>().Id.Bytes.data()), 12);
      break;
    case Kind::JavaScript:
      type = kJavaScript;
      putString(out, v.as<JavaScript>().Code);
      break;
    case Kind::Symbol:
      type = kSymbol;
      putString(out, v.as<Symbol>().Name);
      break;
    case Kind::CodeWithScope: {
      type = kCodeWithScope;
      // The total length covers its own four bytes, the code string and the scope document, so it
      // is patched only after both are written.
      const size_t start = out.size();
      AppendInt32(out, 0);
      putString(out, v.as<CodeWithScope>().Code);
      AppendDocument(out, v.as<CodeWithScope>().Scope);
      patchLength(out, start);
      break;
    }
    case Kind::Timestamp:
      type = kTimestamp;
      // The timestamp's 64-bit value is written as its raw bytes, as an int64.
      AppendInt64(out, static_cast<int64_t>(v.as<QuarnTimestamp>().Value));
      break;
    case Kind::Undefined: type = kUndefined; break;
    case Kind::MinKey: type = kMinKey; break;
    case Kind::MaxKey: type = kMaxKey; break;
  }
  out[typeAt] = static_cast<char>(type);
}

// ---- encodability check ----

Status checkName(std::string_view what, std::string_view text) {
  // An empty Status means the text can be written whole.
  if (text.find('\0') == std::string_view::npos) return {};
  return Errorf("bson: %s %q holds a NUL byte, which BSON cannot encode", what, text);
}

Status checkValue(const Value& v);

// Only text written by putCString can lose bytes: field names and the two parts of a regular
// expression. Length-prefixed strings carry NULs intact, so their values need no check.
Status checkDocument(const D& doc) {
  for (const auto& e : doc) {
    if (auto st = checkName("field name", e.Name); !st) return st;
    if (auto st = checkValue(e.Val); !st) return st;
  }
  return {};
}

Status checkValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Document: return checkDocument(v.as<D>());
    case Kind::CodeWithScope: return checkDocument(v.as<CodeWithScope>().Scope);
    case Kind::Array:
      for (const auto& item : v.as<Array>()) {
        if (auto st = checkValue(item); !st) return st;
      }
      return {};
    case Kind::Map:
      for (const auto& [key, val] : v.as<Map>()) {
        if (auto st = checkName("field name", mapKeyText(key)); !st) return st;
        if (auto st = checkValue(val); !st) return st;
      }
      return {};
    case Kind::RegEx:
      if (auto st = checkName("regular expression", v.as<RegEx>().Pattern); !st) return st;
      return checkName("regular expression options", v.as<RegEx>().Options);
    // All other kinds are written in full by appendElement, whatever their contents.
    default: return {};
  }
}

// ---- decoding ----

// The rules every walk over input bytes applies: the Decoder, which builds
// values and words errors, and the Validator, which only says yes or no, both
// call these, so each rule is stated once.

int32_t int32From(const char* p) {
  // The bytes are combined as unsigned values so that no shift touches a sign bit; the final cast
  // gives back the two's-complement int32.
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return static_cast<int32_t>(u);
}

// The smallest document: its length and its terminator.
constexpr size_t kMinDocumentSize = 5;
// Four bytes of length, at least five of string, at least five of scope.
constexpr int32_t kMinCodeWithScopeSize = 14;

// The depth passed in grows by one for each nested document, array or scope.
bool nestsTooDeep(int depth) { return depth > kMaxNestingDepth; }
bool documentLengthFits(int32_t len, size_t room) {
  // The signed length is tested against the minimum before the cast to size_t, so a negative
  // length is refused rather than read as a huge size. `room` includes the length field itself.
  return len >= static_cast<int32_t>(kMinDocumentSize) && static_cast<size_t>(len) <= room;
}
// A string's length counts its terminating 0x00, so it is at least 1.
bool stringLengthFits(int32_t len, size_t room) { return len >= 1 && static_cast<size_t>(len) <= room; }
// A zero length is allowed: binary data may be empty.
bool binaryLengthFits(int32_t len, size_t room) { return len >= 0 && static_cast<size_t>(len) <= room; }
// Subtype 2 repeats its data's length inside: the outer length less 4.
bool oldBinaryInnerLengthMatches(int32_t inner, size_t size) {
  // Callers pass -1 when the outer size is under 4; the `inner >= 0` test then fails first, so
  // `size - 4` is never evaluated on a size that would wrap.
  return inner >= 0 && static_cast<size_t>(inner) == size - 4;
}
bool codeWithScopeLengthFits(int32_t total, size_t room) {
  // `room` is measured from the length field, because the total counts its own four bytes.
  return total >= kMinCodeWithScopeSize && static_cast<size_t>(total) <= room;
}
// Any other byte value is refused, by the Decoder with a message and by the Validator without one.
bool isBooleanByte(uint8_t b) { return b <= 1; }
// The size of the value of each element type whose size is fixed, 0 for the
// others. The Decoder's `fixed` reads for these types must agree.
constexpr auto kFixedValueSize = [] {
  // Every entry not set here stays 0: the variable-length types, the types with no value bytes and
  // every unknown byte. The Validator reads 0 as "go to the switch".
  std::array<uint8_t, 256> sizes{};
  sizes[kDouble] = sizes[kDateTime] = sizes[kInt64] = sizes[kTimestamp] = 8;
  sizes[kInt32] = 4;
  sizes[kObjectId] = 12;
  return sizes;
}();

// Where the elements of a decoded document go: a document keeps names and
// values, an array its values alone, and a check (both null) nothing, so that
// checking bytes allocates nothing.
struct Elements {
  // At most one of the two pointers is set; with neither set, a walk checks the bytes and keeps
  // nothing.
  D* doc = nullptr;
  Array* array = nullptr;

  bool wanted() const { return doc != nullptr || array != nullptr; }
  // For an array the name is discarded, so the positions written as names are not kept.
  void add(std::string_view name, Value v) const {
    if (doc) doc->push_back(DocElem{std::string(name), std::move(v)});
    else if (array) array->push_back(std::move(v));
  }
};

// Reads the input within [pos, limit). Offsets in messages are absolute:
// `base` plus the position in `data`. Every output is optional: with none,
// the same checks run and nothing is built.
// The Validator below repeats this walk without messages for the valid path:
// a change to the order of the checks here must be made there too.
class Decoder {
 public:
  // `base` only shifts offsets in messages, so a document inside a larger buffer is reported at
  // its position there.
  Decoder(std::string_view data, size_t base) : data_(data), base_(base) {}

  // Decodes the document at `pos` whose bytes must lie before `limit`;
  // `pos` ends just past it.
  Status document(size_t& pos, size_t limit, int depth, const Elements& out);

 private:
  struct Field {
    std::string_view name;
    // Messages cite this offset, so every error about a value points at the start of its element.
    size_t at;  // offset of the element's type byte
  };

  size_t where(size_t pos) const { return base_ + pos; }
  // No bounds check: every caller has already ensured `pos` lies below its limit.
  uint8_t byteAt(size_t pos) const { return static_cast<uint8_t>(data_[pos]); }
  int32_t int32At(size_t pos) const { return int32From(data_.data() + pos); }
  int64_t int64At(size_t pos) const {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(byteAt(pos + i)) << (8 * i);
    return static_cast<int64_t>(u);
  }

  Status value(uint8_t type, const Field& f, size_t& pos, size_t limit, int depth, Value* out);
  Status need(const Field& f, size_t pos, size_t limit, size_t n) const;
  Status cstring(const Field& f, size_t& pos, size_t limit, std::string* out) const;
  Status string(const Field& f, size_t& pos, size_t limit, std::string* out) const;
  Status binary(const Field& f, size_t& pos, size_t limit, Binary* out) const;
  Status codeWithScope(const Field& f, size_t& pos, size_t limit, int depth, CodeWithScope* out);

  std::string_view data_;
  size_t base_;
};

Status Decoder::need(const Field& f, size_t pos, size_t limit, size_t n) const {
  // The walk keeps `pos <= limit`, so the subtraction cannot wrap.
  if (limit - pos >= n) return {};
  return Errorf("bson: field %q at offset %d is truncated: its value needs %d bytes, %d remain", f.name,
                where(f.at), n, limit - pos);
}

Status Decoder::cstring(const Field& f, size_t& pos, size_t limit, std::string* out) const {
  // The search is cut at `limit`, so a NUL beyond the enclosing document does not end the text.
  const size_t nul = data_.substr(0, limit).find('\0', pos);
  if (nul == std::string_view::npos) {
    return Errorf("bson: field %q at offset %d: text at offset %d has no terminating 0x00 byte", f.name,
                  where(f.at), where(pos));
  }
  // With no output this only checks the text and moves `pos` past it.
  if (out) out->assign(data_.substr(pos, nul - pos));
  pos = nul + 1;
  return {};
}

Status Decoder::string(const Field& f, size_t& pos, size_t limit, std::string* out) const {
  if (auto st = need(f, pos, limit, 4); !st) return st;
  const int32_t len = int32At(pos);
  // need has confirmed four bytes, so `limit - pos - 4` cannot wrap; the length must fit in what
  // lies after its own field.
  if (!stringLengthFits(len, limit - pos - 4)) {
    return Errorf("bson: field %q at offset %d: string length %d does not fit the %d bytes that remain", f.name,
                  where(f.at), len, limit - pos - 4);
  }
  const size_t start = pos + 4;
  // The last of the `len` bytes must be 0x00: with len 4 for "abc", that is the byte at start + 3.
  // Bytes before it may be anything, NULs included.
  if (byteAt(start + len - 1) != 0) {
    return Errorf("bson: field %q at offset %d: string is not terminated by a 0x00 byte", f.name, where(f.at));
  }
  if (out) out->assign(data_.substr(start, len - 1));
  pos = start + len;
  return {};
}

Status Decoder::binary(const Field& f, size_t& pos, size_t limit, Binary* out) const {
  // The header is five bytes: the four-byte length and the subtype byte.
  if (auto st = need(f, pos, limit, 5); !st) return st;
  const int32_t len = int32At(pos);
  if (!binaryLengthFits(len, limit - pos - 5)) {
    return Errorf("bson: field %q at offset %d: binary length %d does not fit the %d bytes that remain", f.name,
                  where(f.at), len, limit - pos - 5);
  }
  const uint8_t subtype = byteAt(pos + 4);
  size_t start = pos + 5;
  size_t size = static_cast<size_t>(len);
  if (subtype == kBinaryOld) {
    // A value under four bytes cannot hold the inner length, so -1 stands in and fails the match.
    const int32_t inner = size >= 4 ? int32At(start) : -1;
    if (!oldBinaryInnerLengthMatches(inner, size)) {
      return Errorf("bson: field %q at offset %d: binary subtype 2 inner length %d does not match its length %d",
                    f.name, where(f.at), inner, len);
    }
    // The inner length is skipped, so Data holds only the payload; putBinary writes the inner
    // length again on encoding.
    start += 4;
    size -= 4;
  }
  if (out) {
    out->Kind = subtype;
    out->Data.assign(data_.substr(start, size));
  }
  pos = start + size;
  return {};
}

Status Decoder::codeWithScope(const Field& f, size_t& pos, size_t limit, int depth, CodeWithScope* out) {
  if (auto st = need(f, pos, limit, 4); !st) return st;
  const int32_t total = int32At(pos);
  // The total must be at least the smallest possible code with scope and must fit in what remains.
  if (!codeWithScopeLengthFits(total, limit - pos)) {
    return Errorf("bson: field %q at offset %d: code with scope length %d does not fit the %d bytes that remain",
                  f.name, where(f.at), total, limit - pos);
  }
  // Both nested reads below are bounded by `end`, so neither the string nor the scope can run past
  // the declared total.
  const size_t end = pos + total;
  size_t p = pos + 4;
  if (auto st = string(f, p, end, out ? &out->Code : nullptr); !st) return st;
  if (auto st = document(p, end, depth + 1, Elements{out ? &out->Scope : nullptr}); !st) return st;
  // The declared total must equal the string plus the scope exactly; unused bytes inside it are
  // refused.
  if (p != end) {
    return Errorf("bson: field %q at offset %d: code with scope length %d does not match its contents (%d bytes)",
                  f.name, where(f.at), total, p - pos);
  }
  pos = end;
  return {};
}

// `pos` starts at the first byte of the value and, on success, ends just past it. On failure it
// may be left anywhere, since callers stop at the first error.
Status Decoder::value(uint8_t type, const Field& f, size_t& pos, size_t limit, int depth, Value* out) {
  // The fixed-size reads below must use the sizes kFixedValueSize gives for the same types.
  auto fixed = [&](size_t n) { return need(f, pos, limit, n); };
  switch (type) {
    case kDouble: {
      if (auto st = fixed(8); !st) return st;
      if (out) {
        const auto bits = static_cast<uint64_t>(int64At(pos));
        double d;
        std::memcpy(&d, &bits, sizeof d);
        *out = Value(d);
      }
      pos += 8;
      return {};
    }
    case kString:
    case kJavaScript:
    case kSymbol: {
      std::string s;
      // These three types share one wire form and differ only in the Value built.
      if (auto st = string(f, pos, limit, out ? &s : nullptr); !st) return st;
      if (!out) return {};
      if (type == kString) *out = Value(std::move(s));
      else if (type == kJavaScript) *out = Value(JavaScript{std::move(s)});
      else *out = Value(Symbol{std::move(s)});
      return {};
    }
    case kDocument: {
      D doc;
      // A nested document is bounded by the enclosing document's terminator and counts one level
      // deeper.
      if (auto st = document(pos, limit, depth + 1, Elements{out ? &doc : nullptr}); !st) return st;
      if (out) *out = Value(std::move(doc));
      return {};
    }
    case kArray: {
      Array a;
      // An array is read as a document whose elements keep only their values.
      if (auto st = document(pos, limit, depth + 1, Elements{nullptr, out ? &a : nullptr}); !st) return st;
      if (out) *out = Value(std::move(a));
      return {};
    }
    case kBinary: {
      Binary b;
      if (auto st = binary(f, pos, limit, out ? &b : nullptr); !st) return st;
      if (out) *out = Value(std::move(b));
      return {};
    }
    // These four types carry no value bytes; `pos` stays where it is.
    case kUndefined:
      if (out) *out = Value(Undefined{});
      return {};
    case kNull:
      if (out) *out = Value(Null{});
      return {};
    case kMinKey:
      if (out) *out = Value(MinKey{});
      return {};
    case kMaxKey:
      if (out) *out = Value(MaxKey{});
      return {};
    case kObjectId: {
      if (auto st = fixed(12); !st) return st;
      if (out) {
        ObjectId id;
        std::memcpy(id.Bytes.data(), data_.data() + pos, 12);
        *out = Value(id);
      }
      pos += 12;
      return {};
    }
    case kBool: {
      if (auto st = fixed(1); !st) return st;
      const uint8_t b = byteAt(pos);
      // The byte is checked even when nothing is built, so a check and a decode refuse the same
      // input.
      if (!isBooleanByte(b)) {
        return Errorf("bson: field %q at offset %d: boolean byte 0x%02X is neither 0 nor 1", f.name, where(f.at), b);
      }
      if (out) *out = Value(b == 1);
      pos += 1;
      return {};
    }
    case kDateTime:
    case kInt64:
    case kTimestamp: {
      if (auto st = fixed(8); !st) return st;
      const int64_t n = int64At(pos);
      // With no output the value is still read, and the empty branch builds nothing.
      if (!out) {
      } else if (type == kDateTime) {
        *out = Value(DateTime{n});
      } else if (type == kInt64) {
        *out = Value(n);
      } else {
        *out = Value(QuarnTimestamp{static_cast<uint64_t>(n)});
      }
      pos += 8;
      return {};
    }
    case kInt32: {
      if (auto st = fixed(4); !st) return st;
      if (out) *out = Value(int32At(pos));
      pos += 4;
      return {};
    }
    case kRegEx: {
      RegEx re;
      if (auto st = cstring(f, pos, limit, out ? &re.Pattern : nullptr); !st) return st;
      if (auto st = cstring(f, pos, limit, out ? &re.Options : nullptr); !st) return st;
      if (out) *out = Value(std::move(re));
      return {};
    }
    case kDBPointer: {
      DBPointer p;
      if (auto st = string(f, pos, limit, out ? &p.Namespace : nullptr); !st) return st;
      // The namespace string is followed by exactly twelve id bytes, which must also fit before
      // the limit.
      if (auto st = fixed(12); !st) return st;
      if (out) {
        std::memcpy(p.Id.Bytes.data(), data_.data() + pos, 12);
        *out = Value(std::move(p));
      }
      pos += 12;
      return {};
    }
    case kCodeWithScope: {
      CodeWithScope c;
      if (auto st = codeWithScope(f, pos, limit, depth, out ? &c : nullptr); !st) return st;
      if (out) *out = Value(std::move(c));
      return {};
    }
    default:
      // A type byte of 0 never reaches here: document() treats it as the end of the elements
      // first.
      return Errorf("bson: unknown element type 0x%02X for field %q at offset %d", type, f.name, where(f.at));
  }
}

Status Decoder::document(size_t& pos, size_t limit, int depth, const Elements& out) {
  if (nestsTooDeep(depth)) {
    return Errorf("bson: document at offset %d nests deeper than %d levels", where(pos), kMaxNestingDepth);
  }
  // Five bytes are needed before the length can be read and a terminator exist.
  if (limit - pos < kMinDocumentSize) {
    return Errorf("bson: document at offset %d is truncated: %d bytes remain, at least 5 are needed", where(pos),
                  limit - pos);
  }
  const int32_t len = int32At(pos);
  if (!documentLengthFits(len, limit - pos)) {
    return Errorf("bson: document at offset %d: length %d does not fit the %d bytes that remain", where(pos), len,
                  limit - pos);
  }
  // The length counts itself, so the document's last byte, its terminator, lies at pos + len - 1.
  const size_t end = pos + len;
  const size_t terminator = end - 1;
  // A length that fits but does not end on 0x00 is refused before any element is read.
  if (byteAt(terminator) != 0) {
    return Errorf("bson: document at offset %d is not terminated by a 0x00 byte", where(pos));
  }
  size_t p = pos + 4;
  while (p < terminator) {
    const uint8_t type = byteAt(p);
    // A 0x00 type byte ahead of the terminator means the elements end before the declared length.
    if (type == 0) {
      return Errorf("bson: document at offset %d ends at offset %d, before its declared length %d", where(pos),
                    where(p), len);
    }
    Field f{{}, p};
    const size_t nameStart = p + 1;
    // The search is cut at the terminator, so a field name can never swallow it.
    const size_t nul = data_.substr(0, terminator).find('\0', nameStart);
    if (nul == std::string_view::npos) {
      return Errorf("bson: field name at offset %d has no terminating 0x00 byte", where(nameStart));
    }
    f.name = data_.substr(nameStart, nul - nameStart);
    p = nul + 1;
    // For a check, the value is read with no output, and no Value is built or stored.
    if (!out.wanted()) {
      if (auto st = value(type, f, p, terminator, depth, nullptr); !st) return st;
      continue;
    }
    Value v;
    // Values are bounded by the terminator, not by `end`, so no value can overlap the terminator.
    // The loop therefore ends with `p` exactly on it.
    if (auto st = value(type, f, p, terminator, depth, &v); !st) return st;
    out.add(f.name, std::move(v));
  }
  pos = end;
  return {};
}

// The Decoder's check without messages: the same walk over plain positions,
// returning only whether the bytes pass, so that valid input (what nearly
// every reply is) is checked without a Status, a message or a value built at
// each step. Every rule comes from the shared predicates above; the order in
// which they apply must agree with the Decoder's, which the fuzz target
// bson_fuzz proves on every input by comparing the two verdicts.
class Validator {
 public:
  // Only the raw pointer is kept: every read stays in bounds through the pos and limit tests
  // alone.
  explicit Validator(std::string_view data) : data_(data.data()) {}

  // Whether the document at `pos`, within `limit`, passes; `pos` ends just past it.
  bool document(size_t& pos, size_t limit, int depth) const;

 private:
  uint8_t byteAt(size_t pos) const { return static_cast<uint8_t>(data_[pos]); }
  bool value(uint8_t type, size_t& pos, size_t limit, int depth) const;
  bool cstring(size_t& pos, size_t limit) const;
  bool string(size_t& pos, size_t limit) const;
  bool binary(size_t& pos, size_t limit) const;
  bool codeWithScope(size_t& pos, size_t limit, int depth) const;

  static bool skip(size_t& pos, size_t limit, size_t n) {
    // The test subtracts rather than adding to `pos`, so it cannot overflow; `pos` moves only when
    // the bytes are there.
    if (limit - pos < n) return false;
    pos += n;
    return true;
  }

  const char* data_;
};

bool Validator::cstring(size_t& pos, size_t limit) const {
  // memchr is bounded by `limit`, as the Decoder's find is by its substr.
  const void* nul = std::memchr(data_ + pos, 0, limit - pos);
  if (nul == nullptr) return false;
  pos = static_cast<size_t>(static_cast<const char*>(nul) - data_) + 1;
  return true;
}

bool Validator::string(size_t& pos, size_t limit) const {
  if (limit - pos < 4) return false;
  const int32_t len = int32From(data_ + pos);
  // The same predicate as Decoder::string, after the same four-byte test.
  if (!stringLengthFits(len, limit - pos - 4)) return false;
  const size_t end = pos + 4 + static_cast<size_t>(len);
  if (byteAt(end - 1) != 0) return false;
  pos = end;
  return true;
}

bool Validator::binary(size_t& pos, size_t limit) const {
  if (limit - pos < 5) return false;
  const int32_t len = int32From(data_ + pos);
  if (!binaryLengthFits(len, limit - pos - 5)) return false;
  const auto size = static_cast<size_t>(len);
  if (byteAt(pos + 4) == kBinaryOld) {
    // The inner length is read only when the value can hold it, as in Decoder::binary.
    const int32_t inner = size >= 4 ? int32From(data_ + pos + 5) : -1;
    if (!oldBinaryInnerLengthMatches(inner, size)) return false;
  }
  // `pos` moves past the header and the whole outer length, inner length included.
  pos += 5 + size;
  return true;
}

bool Validator::codeWithScope(size_t& pos, size_t limit, int depth) const {
  if (limit - pos < 4) return false;
  const int32_t total = int32From(data_ + pos);
  if (!codeWithScopeLengthFits(total, limit - pos)) return false;
  const size_t end = pos + static_cast<size_t>(total);
  size_t p = pos + 4;
  // The same three steps as Decoder::codeWithScope, in the same order: the string, then the scope,
  // then the exact end.
  if (!string(p, end) || !document(p, end, depth + 1) || p != end) return false;
  pos = end;
  return true;
}

bool Validator::value(uint8_t type, size_t& pos, size_t limit, int depth) const {
  // Most values are numbers, dates and ids: one look-up instead of a jump.
  if (const size_t n = kFixedValueSize[type]; n != 0) return skip(pos, limit, n);
  switch (type) {
    // The length test comes before the byte is read, so a value cut off at the limit is refused
    // without reading past it.
    case kBool: return limit - pos >= 1 && isBooleanByte(byteAt(pos)) && skip(pos, limit, 1);
    case kString:
    case kJavaScript:
    case kSymbol: return string(pos, limit);
    case kDocument:
    // A document and an array differ only in what a decode keeps, so the check is the same.
    case kArray: return document(pos, limit, depth + 1);
    case kBinary: return binary(pos, limit);
    case kUndefined:
    case kNull:
    case kMinKey:
    case kMaxKey: return true;
    case kRegEx: return cstring(pos, limit) && cstring(pos, limit);
    // The namespace string, then the twelve id bytes.
    case kDBPointer: return string(pos, limit) && skip(pos, limit, 12);
    case kCodeWithScope: return codeWithScope(pos, limit, depth);
    // Unknown type bytes are refused, as the Decoder's default case refuses them.
    default: return false;
  }
}

bool Validator::document(size_t& pos, size_t limit, int depth) const {
  // The depth and size tests come in the Decoder's order, before the length is read.
  if (nestsTooDeep(depth) || limit - pos < kMinDocumentSize) return false;
  const int32_t len = int32From(data_ + pos);
  if (!documentLengthFits(len, limit - pos)) return false;
  const size_t end = pos + static_cast<size_t>(len);
  const size_t terminator = end - 1;
  if (byteAt(terminator) != 0) return false;
  size_t p = pos + 4;
  while (p < terminator) {
    const uint8_t type = byteAt(p);
    if (type == 0) return false;
    // The name must end before the document's terminator. That byte is 0x00,
    // so the scan stops there at the latest and needs no bound of its own;
    // names are short, so a plain scan beats a call to memchr.
    size_t nul = p + 1;
    while (data_[nul] != 0) ++nul;
    // Reaching the terminator means the name had no 0x00 of its own; the Decoder's find, cut at
    // the terminator, fails on the same input.
    if (nul == terminator) return false;
    p = nul + 1;
    // As in the Decoder, a value is bounded by the terminator.
    if (!value(type, p, terminator, depth)) return false;
  }
  pos = end;
  return true;
}

}  // namespace

// The document is appended to whatever `out` already holds; its length is measured from where it
// starts. Nothing here refuses names with NUL bytes; CheckEncodable is the separate check for
// that.
void AppendDocument(std::string& out, const D& doc) {
  const size_t start = out.size();
  AppendInt32(out, 0);
  for (const auto& e : doc) appendElement(out, e.Name, e.Val);
  out.push_back('\0');
  patchLength(out, start);
}

std::string Marshal(const D& doc) {
  std::string out;
  AppendDocument(out, doc);
  return out;
}

// The same walk as appendElement performs, reporting the first name or pattern that putCString
// would cut short.
Status CheckEncodable(const D& doc) { return checkDocument(doc); }

// Only the first document is decoded; bytes after it are left for the caller. `consumed` is set
// only on success. `topDepth` is the depth the outer document counts as, for nesting that began in
// an enclosing buffer.
Result<D> UnmarshalPrefix(std::string_view data, size_t* consumed, size_t baseOffset, int topDepth) {
  Decoder dec(data, baseOffset);
  D doc;
  size_t pos = 0;
  if (auto st = dec.document(pos, data.size(), topDepth, Elements{&doc}); !st) return st.error();
  if (consumed) *consumed = pos;
  return doc;
}

Status CheckPrefix(std::string_view data, size_t* consumed, size_t baseOffset, int topDepth) {
  // Accepted input costs one Validator pass; only refused input is walked a second time.
  if (detail::ValidatePrefix(data, consumed, topDepth)) return {};
  // Refused: the decoder runs its own check to word the error it always has.
  return detail::DecoderCheckPrefix(data, consumed, baseOffset, topDepth);
}

namespace detail {

// `consumed` is written only when the bytes pass.
bool ValidatePrefix(std::string_view data, size_t* consumed, int topDepth) {
  size_t pos = 0;
  if (!Validator(data).document(pos, data.size(), topDepth)) return false;
  if (consumed) *consumed = pos;
  return true;
}

// Elements{} has neither output set, so this walk gives the Decoder's verdict and message without
// building anything.
Status DecoderCheckPrefix(std::string_view data, size_t* consumed, size_t baseOffset, int topDepth) {
  Decoder dec(data, baseOffset);
  size_t pos = 0;
  if (auto st = dec.document(pos, data.size(), topDepth, Elements{}); !st) return st;
  if (consumed) *consumed = pos;
  return {};
}

}  // namespace detail

namespace {

// The count of trailing bytes and the document's end offset are both reported.
Status nothingFollows(std::string_view data, size_t consumed) {
  if (consumed == data.size()) return {};
  return Errorf("bson: %d bytes follow the document that ends at offset %d", data.size() - consumed, consumed);
}

}  // namespace

// The whole input must be exactly one document: a valid document followed by any bytes is refused.
Result<D> Unmarshal(std::string_view data) {
  size_t consumed = 0;
  auto doc = UnmarshalPrefix(data, &consumed);
  if (!doc.ok()) return doc;
  if (auto st = nothingFollows(data, consumed); !st) return st.error();
  return doc;
}

// The check counterpart of Unmarshal, refusing trailing bytes the same way.
Status Check(std::string_view data) {
  size_t consumed = 0;
  if (auto st = CheckPrefix(data, &consumed); !st) return st;
  return nothingFollows(data, consumed);
}

// The cast to unsigned makes the shifts well defined for negative values; bytes go out lowest
// first.
void AppendInt32(std::string& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// The same little-endian layout over eight bytes; putDouble and the int64, date and timestamp
// values rely on it.
void AppendInt64(std::string& out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

}  // namespace qtools::bson
