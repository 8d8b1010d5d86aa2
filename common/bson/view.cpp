// The document view (see view.h). The bytes have passed the codec's checks,
// so every length read here is known to fit its document.
#include "common/bson/view.h"

#include <cstring>

#include "common/bson/codec.h"
#include "common/bson/element_types.h"

namespace qtools::bson {

using namespace detail;

namespace {

// Little-endian integers; compilers turn these loops into single loads.
uint32_t uint32At(const char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return u;
}

uint64_t uint64At(const char* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return u;
}

size_t cstringSize(const char* p) { return std::strlen(p) + 1; }

// The bytes of an empty document.
constexpr char kEmptyDocument[] = {5, 0, 0, 0, 0};

}  // namespace

// ---- ElementView ----

Kind ElementView::kind() const {
  switch (type_) {
    case kDouble: return Kind::Double;
    case kString: return Kind::String;
    case kDocument: return Kind::Document;
    case kArray: return Kind::Array;
    case kBinary: return Kind::Binary;
    case kUndefined: return Kind::Undefined;
    case kObjectId: return Kind::ObjectId;
    case kBool: return Kind::Bool;
    case kDateTime: return Kind::DateTime;
    case kNull: return Kind::Null;
    case kRegEx: return Kind::RegEx;
    case kDBPointer: return Kind::DBPointer;
    case kJavaScript: return Kind::JavaScript;
    case kSymbol: return Kind::Symbol;
    case kCodeWithScope: return Kind::CodeWithScope;
    case kInt32: return Kind::Int32;
    case kTimestamp: return Kind::Timestamp;
    case kInt64: return Kind::Int64;
    case kMaxKey: return Kind::MaxKey;
    default: return Kind::MinKey;  // checked bytes hold no other type
  }
}

size_t ElementView::valueSize() const {
  switch (type_) {
    case kDouble:
    case kDateTime:
    case kTimestamp:
    case kInt64: return 8;
    case kInt32: return 4;
    case kBool: return 1;
    case kObjectId: return 12;
    case kString:
    case kJavaScript:
    case kSymbol: return 4 + uint32At(value_);
    case kDocument:
    case kArray:
    case kCodeWithScope: return uint32At(value_);
    case kBinary: return 5 + uint32At(value_);
    case kRegEx: {
      const size_t pattern = cstringSize(value_);
      return pattern + cstringSize(value_ + pattern);
    }
    case kDBPointer: return 4 + uint32At(value_) + 12;
    default: return 0;  // undefined, null, min key, max key
  }
}

DocView ElementView::Document() const { return DocView(std::string_view(value_, uint32At(value_)), depth_ + 1); }

std::string_view ElementView::String() const { return std::string_view(value_ + 4, uint32At(value_) - 1); }

double ElementView::Double() const {
  const uint64_t bits = uint64At(value_);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

int32_t ElementView::Int32() const { return static_cast<int32_t>(uint32At(value_)); }

int64_t ElementView::Int64() const { return static_cast<int64_t>(uint64At(value_)); }

Value ElementView::Decode() const {
  // The element alone in a document of its own, which stands at the depth
  // of the document that holds it, so its value nests no deeper than it did.
  const char* start = name_.data() - 1;  // the type byte
  const size_t size = static_cast<size_t>(value_ + valueSize() - start);
  std::string doc;
  AppendInt32(doc, static_cast<int32_t>(size + 5));
  doc.append(start, size);
  doc.push_back('\0');
  auto decoded = UnmarshalPrefix(doc, nullptr, 0, depth_);
  return decoded.ok() && !decoded->empty() ? std::move(decoded->front().Val) : Value();
}

// ---- DocView ----

DocView::DocView() : bytes_(kEmptyDocument, sizeof kEmptyDocument) {}

DocView::iterator::iterator(const char* at, int depth) : at_(at) {
  if (*at_ == 0) return;  // the terminator: the end
  const char* name = at_ + 1;
  const size_t nameSize = std::strlen(name);
  current_ = ElementView(static_cast<uint8_t>(*at_), std::string_view(name, nameSize), name + nameSize + 1, depth);
}

DocView::iterator& DocView::iterator::operator++() {
  *this = iterator(current_.value_ + current_.valueSize(), current_.depth_);
  return *this;
}

std::optional<ElementView> DocView::Lookup(std::string_view name) const {
  for (const ElementView& e : *this) {
    if (e.Name() == name) return e;
  }
  return std::nullopt;
}

D DocView::Decode() const {
  // The bytes are exactly the document, so the prefix is all of them.
  auto doc = UnmarshalPrefix(bytes_, nullptr, 0, depth_);
  return doc.ok() ? std::move(doc).value() : D{};  // checked bytes always decode at their depth
}

qtools::Result<DocView> ViewPrefix(std::string_view data, size_t* consumed, size_t baseOffset, int topDepth) {
  size_t size = 0;
  if (auto st = CheckPrefix(data, &size, baseOffset, topDepth); !st) return st.error();
  if (consumed) *consumed = size;
  return DocView(data.substr(0, size), topDepth);
}

qtools::Result<DocView> View(std::string_view data) {
  if (auto st = Check(data); !st) return st.error();
  return DocView(data, kTopDepth);
}

std::string FormatValue(const DocView& doc) { return FormatValue(doc.Decode()); }

}  // namespace qtools::bson
