// json::Marshal, its writer cache and the writers of every kind (see marshal.h).
#include "common/json/marshal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <latch>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/base64/base64.h"
#include "common/json/fields.h"
#include "common/json/floats.h"
#include "common/json/values.h"
#include "common/util/startup.h"
#include "common/util/util.h"

namespace qtools::json {

std::string UnsupportedTypeError::Error() const { return "json: unsupported type: " + Type->String(); }

std::string MarshalerError::Error() const {
  return "json: error calling MarshalJSON for type " + Type->String() + ": " + Err.Message();
}

namespace {

//! An error raised by a writer, on its way to encodeState::marshal.
struct encodeFailure {
  qtools::Error err;
};

encoderFunc typeEncoder(const Type* t);
encoderFunc newTypeEncoder(const Type* t, bool allowAddr);

void appendQuote(encodeState& e, bool quoted) {
  if (quoted) e.buffer += '"';
}

// ---------------------------------------------------------------------------
// Writers of the basic kinds

void invalidValueEncoder(encodeState& e, const Value&, bool) { e.buffer += "null"; }

void boolEncoder(encodeState& e, const Value& v, bool quoted) {
  appendQuote(e, quoted);
  e.buffer += v.Bool() ? "true" : "false";
  appendQuote(e, quoted);
}

template <typename N>
void appendNumber(encodeState& e, N n, bool quoted) {
  const auto res = std::to_chars(e.scratch.data(), e.scratch.data() + e.scratch.size(), n);
  appendQuote(e, quoted);
  e.buffer.append(e.scratch.data(), res.ptr);
  appendQuote(e, quoted);
}

void intEncoder(encodeState& e, const Value& v, bool quoted) { appendNumber(e, v.Int(), quoted); }

void uintEncoder(encodeState& e, const Value& v, bool quoted) { appendNumber(e, v.Uint(), quoted); }

//! The float writer for one width.
struct floatEncoder {
  int bits;

  void operator()(encodeState& e, const Value& v, bool quoted) const {
    const double f = v.Float();
    // Infinities and NaN have no JSON number; they are written as bare words, quoted or not.
    if (std::isinf(f)) {
      e.buffer += f > 0 ? "+Infinity" : "-Infinity";
      return;
    }
    if (std::isnan(f)) {
      e.buffer += "NaN";
      return;
    }
    const std::string_view text = formatFloat(e.scratch, f, bits);
    appendQuote(e, quoted);
    e.buffer += text;
    appendQuote(e, quoted);
  }
};

void stringEncoder(encodeState& e, const Value& v, bool quoted) {
  if (v.type() == startup().numberType) {
    const std::string_view number = v.Text();
    e.buffer += number.empty() ? "0" : number;
    return;
  }
  if (quoted) {
    // The string option: the JSON string of the text, itself written as a JSON string.
    encodeState inner;
    (void)inner.string(v.Text());
    (void)e.string(inner.buffer);
    return;
  }
  (void)e.string(v.Text());
}

void interfaceEncoder(encodeState& e, const Value& v, bool) {
  if (v.IsAbsent()) {
    e.buffer += "null";
    return;
  }
  e.reflectValue(v.Elem());
}

void unsupportedTypeEncoder(encodeState& e, const Value& v, bool) {
  e.error(Error(UnsupportedTypeError{v.type()}.Error()));
}

// ---------------------------------------------------------------------------
// Values that write themselves

// Appends the JSON text that a value wrote for itself, compacted and checked;
// an error of the value or of the check is raised against `t`.
void appendOwnJSON(encodeState& e, const Type* t, const Result<std::string>& text) {
  if (!text) e.error(Error(MarshalerError{t, text.error()}.Error()));
  if (auto err = compact(e.buffer, *text, true)) e.error(Error(MarshalerError{t, Error(err->Error())}.Error()));
}

void appendOwnText(encodeState& e, const Type* t, const Result<std::string>& text) {
  if (!text) e.error(Error(MarshalerError{t, text.error()}.Error()));
  (void)e.stringBytes(*text);
}

// Whether `v` is an absent reference or a dynamic value holding nothing.
bool isAbsentHandle(const Value& v) {
  return (v.kind() == Kind::Reference || v.kind() == Kind::Dynamic) && v.IsAbsent();
}

// The operation of `pick` that a value of type t offers, with the value to call it with:
// a reference calls what its target declares, on the target or on the reference.
std::pair<const MarshalFunc*, Value> offered(const Value& v, MarshalFunc Methods::*pick) {
  if (v.kind() != Kind::Reference) return {&(v.type()->Own().*pick), v};
  const Value target = v.Elem();
  const MarshalFunc& own = target.type()->Own().*pick;
  return {own ? &own : &(target.type()->OnReference().*pick), target};
}

void marshalerEncoder(encodeState& e, const Value& v, bool) {
  if (isAbsentHandle(v)) {
    e.buffer += "null";
    return;
  }
  const auto [fn, receiver] = offered(v, &Methods::MarshalJSON);
  appendOwnJSON(e, v.type(), (*fn)(receiver));
}

void addrMarshalerEncoder(encodeState& e, const Value& v, bool) {
  appendOwnJSON(e, v.type(), v.type()->OnReference().MarshalJSON(v));
}

void textMarshalerEncoder(encodeState& e, const Value& v, bool) {
  if (isAbsentHandle(v)) {
    e.buffer += "null";
    return;
  }
  const auto [fn, receiver] = offered(v, &Methods::MarshalText);
  appendOwnText(e, v.type(), (*fn)(receiver));
}

void addrTextMarshalerEncoder(encodeState& e, const Value& v, bool) {
  appendOwnText(e, v.type(), v.type()->OnReference().MarshalText(v));
}

//! Chooses by addressability: a reference can be taken only to an addressable value.
struct condAddrEncoder {
  encoderFunc canAddrEnc, elseEnc;

  void operator()(encodeState& e, const Value& v, bool quoted) const {
    if (v.CanAddr()) {
      canAddrEnc(e, v, quoted);
    } else {
      elseEnc(e, v, quoted);
    }
  }
};

encoderFunc newCondAddrEncoder(encoderFunc a, encoderFunc b) { return condAddrEncoder{std::move(a), std::move(b)}; }

// ---------------------------------------------------------------------------
// Composite writers

struct structEncoder {
  std::shared_ptr<const std::vector<field>> fields;
  std::vector<encoderFunc> fieldEncs;

  void operator()(encodeState& e, const Value& v, bool) const {
    e.buffer += '{';
    bool first = true;
    for (size_t i = 0; i < fields->size(); ++i) {
      const field& f = (*fields)[i];
      const Value fv = fieldByIndex(v, f.index);
      if (!fv.IsValid() || (f.omitEmpty && isEmptyValue(fv))) continue;
      if (!first) e.buffer += ',';
      first = false;
      (void)e.string(f.name);
      e.buffer += ':';
      fieldEncs[i](e, fv, f.quoted);
    }
    e.buffer += '}';
  }
};

encoderFunc newStructEncoder(const Type* t) {
  structEncoder se{cachedTypeFields(t), {}};
  for (const auto& f : *se.fields) se.fieldEncs.push_back(typeEncoder(typeByIndex(t, f.index)));
  return se;
}

struct mapEncoder {
  encoderFunc elemEnc;

  void operator()(encodeState& e, const Value& v, bool) const {
    if (v.IsAbsent()) {
      e.buffer += "null";
      return;
    }
    auto entries = v.MapEntries();
    // Byte-wise order of the keys, so that equal maps give equal text.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first.Text() < b.first.Text(); });
    e.buffer += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) e.buffer += ',';
      (void)e.string(entries[i].first.Text());
      e.buffer += ':';
      elemEnc(e, entries[i].second, false);
    }
    e.buffer += '}';
  }
};

encoderFunc newMapEncoder(const Type* t) {
  if (t->Key()->kind() != Kind::Text) return unsupportedTypeEncoder;
  return mapEncoder{typeEncoder(t->Elem())};
}

void encodeByteSlice(encodeState& e, const Value& v, bool) {
  if (v.IsAbsent()) {
    e.buffer += "null";
    return;
  }
  e.buffer += '"';
  e.buffer += base64::Encode(v.Bytes());
  e.buffer += '"';
}

struct arrayEncoder {
  encoderFunc elemEnc;

  void operator()(encodeState& e, const Value& v, bool) const {
    e.buffer += '[';
    const size_t n = v.Len();
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) e.buffer += ',';
      elemEnc(e, v.Index(i), false);
    }
    e.buffer += ']';
  }
};

encoderFunc newArrayEncoder(const Type* t) { return arrayEncoder{typeEncoder(t->Elem())}; }

struct sliceEncoder {
  encoderFunc arrayEnc;

  void operator()(encodeState& e, const Value& v, bool) const {
    if (v.IsAbsent()) {
      e.buffer += "null";
      return;
    }
    arrayEnc(e, v, false);
  }
};

encoderFunc newSliceEncoder(const Type* t) {
  // A list of 8-bit unsigned integers is a byte list, whatever its element type offers.
  if (t->Elem()->kind() == Kind::Uint8) return encodeByteSlice;
  return sliceEncoder{newArrayEncoder(t)};
}

struct ptrEncoder {
  encoderFunc elemEnc;

  void operator()(encodeState& e, const Value& v, bool) const {
    if (v.IsAbsent()) {
      e.buffer += "null";
      return;
    }
    elemEnc(e, v.Elem(), false);
  }
};

encoderFunc newPtrEncoder(const Type* t) { return ptrEncoder{typeEncoder(t->Elem())}; }

// ---------------------------------------------------------------------------
// Writer selection and the writer cache

encoderFunc newTypeEncoder(const Type* t, bool allowAddr) {
  const bool mayTakeReference = allowAddr && t->kind() != Kind::Reference;
  if (t->OffersMarshalJSON()) return marshalerEncoder;
  if (mayTakeReference && t->ReferenceOffersMarshalJSON()) {
    return newCondAddrEncoder(addrMarshalerEncoder, newTypeEncoder(t, false));
  }
  if (t->OffersMarshalText()) return textMarshalerEncoder;
  if (mayTakeReference && t->ReferenceOffersMarshalText()) {
    return newCondAddrEncoder(addrTextMarshalerEncoder, newTypeEncoder(t, false));
  }
  switch (t->kind()) {
    case Kind::Bool: return boolEncoder;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return intEncoder;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr: return uintEncoder;
    case Kind::Float32: return startup().float32Encoder;
    case Kind::Float64: return startup().float64Encoder;
    case Kind::Text: return stringEncoder;
    case Kind::Dynamic: return interfaceEncoder;
    case Kind::Record: return newStructEncoder(t);
    case Kind::Map: return newMapEncoder(t);
    case Kind::List: return newSliceEncoder(t);
    case Kind::FixedArray: return newArrayEncoder(t);
    case Kind::Reference: return newPtrEncoder(t);
    default: return unsupportedTypeEncoder;
  }
}

//! The writer of a type under construction, released once it is built.
struct pendingEncoder {
  std::latch built{1};
  encoderFunc f;
};

//! The writer cache: writers by type, under a lock of its own. It also owns
//! the pending writers that forwarding writers refer to, which stay valid as
//! long as the writers that hold them.
struct encoderCache {
  std::shared_mutex mu;
  std::unique_ptr<std::unordered_map<const Type*, encoderFunc>> m;
  std::vector<std::unique_ptr<pendingEncoder>> pending;
};

encoderCache& theEncoderCache() {
  static encoderCache cache;
  return cache;
}

encoderFunc typeEncoder(const Type* t) {
  auto& cache = theEncoderCache();
  {
    std::shared_lock lock(cache.mu);
    if (cache.m) {
      if (auto it = cache.m->find(t); it != cache.m->end()) return it->second;
    }
  }
  // A recursive type meets this forwarding writer when it asks for its own
  // writer while being built; a writer that another thread calls meanwhile
  // waits until the build is complete.
  pendingEncoder* pending = nullptr;
  {
    std::unique_lock lock(cache.mu);
    if (!cache.m) cache.m = std::make_unique<std::unordered_map<const Type*, encoderFunc>>();
    pending = cache.pending.emplace_back(std::make_unique<pendingEncoder>()).get();
    (*cache.m)[t] = [pending](encodeState& e, const Value& v, bool quoted) {
      pending->built.wait();
      pending->f(e, v, quoted);
    };
  }
  pending->f = newTypeEncoder(t, true);
  pending->built.count_down();
  std::unique_lock lock(cache.mu);
  (*cache.m)[t] = pending->f;
  return pending->f;
}

encoderFunc valueEncoder(const Value& v) {
  if (!v.IsValid()) return invalidValueEncoder;
  return typeEncoder(v.type());
}

// ---------------------------------------------------------------------------
// Start-up state

startupState makeStartupState() {
  return {
      Error("JSON decoder out of sync - data changing underfoot?"),
      TypeOf<Number>(),
      TypeOf<std::vector<uint8_t>>(),
      floatEncoder{32},
      floatEncoder{64},
      {
          TypeOf<uint8_t>(),
          TypeOf<std::string>(),
          TypeOf<uint32_t>(),
          TypeOf<BinData>(),
          TypeOf<Date>(),
          TypeOf<ISODate>(),
          TypeOf<DBRef>(),
          TypeOf<DBPointer>(),
          TypeOf<MaxKey>(),
          TypeOf<MinKey>(),
          TypeOf<NumberInt>(),
          TypeOf<NumberLong>(),
          TypeOf<NumberFloat>(),
          TypeOf<ObjectId>(),
          TypeOf<RegExp>(),
          TypeOf<Timestamp>(),
          TypeOf<Undefined>(),
          Any::Of(bson::D{}).type(),
          TypeOf<const Any*>(),
      },
  };
}

util::StartupValues<startupState>& startupValues() {
  static util::StartupValues<startupState> values(makeStartupState);
  return values;
}

}  // namespace

const startupState& startup() { return startupValues().Get(); }

void init() {
  util::Init();
  startupValues().Init();
}

bool isEmptyValue(const Value& v) {
  switch (v.kind()) {
    case Kind::FixedArray:
    case Kind::Map:
    case Kind::List:
    case Kind::Text: return v.Len() == 0;
    case Kind::Bool: return !v.Bool();
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return v.Int() == 0;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr: return v.Uint() == 0;
    case Kind::Float32:
    case Kind::Float64: return v.Float() == 0;
    case Kind::Dynamic:
    case Kind::Reference: return v.IsAbsent();
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// The top-level write

Status encodeState::marshal(const Any& v) {
  try {
    reflectValue(v.value());
  } catch (const encodeFailure& f) {
    return f.err;
  }
  return {};
}

void encodeState::reflectValue(const Value& v) { valueEncoder(v)(*this, v, false); }

void encodeState::error(Error err) { throw encodeFailure{std::move(err)}; }

Result<std::string> Marshal(const Any& v) {
  encodeState e;
  if (auto st = e.marshal(v); !st) return st.error();
  return std::move(e.buffer);
}

}  // namespace qtools::json
