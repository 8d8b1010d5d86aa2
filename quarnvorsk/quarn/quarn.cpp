// Folding sampled values into the type model, and merging and copying types.
// Folding runs once per value of every sampled document, so types are found
// by their kinds, never by building and comparing their names.
#include "quarnvorsk/quarn/quarn.h"

#include <array>

namespace qtools::quarn {

namespace {

//! A scalar kind with the value kind (and binary subtype) that is named after it.
struct scalarRow {
  ScalarKind kind;
  bson::Kind valueKind;
  uint8_t binarySubtype;
};

// In the order of ScalarKind, Other aside.
constexpr std::array<scalarRow, 16> kScalarRows = {{
    {ScalarKind::Float64, bson::Kind::Double, 0},
    {ScalarKind::String, bson::Kind::String, 0},
    {ScalarKind::Bytes, bson::Kind::Binary, 0x00},
    {ScalarKind::Binary, bson::Kind::Binary, 0x80},
    {ScalarKind::Undefined, bson::Kind::Undefined, 0},
    {ScalarKind::ObjectId, bson::Kind::ObjectId, 0},
    {ScalarKind::Bool, bson::Kind::Bool, 0},
    {ScalarKind::Date, bson::Kind::DateTime, 0},
    {ScalarKind::RegEx, bson::Kind::RegEx, 0},
    {ScalarKind::DBPointer, bson::Kind::DBPointer, 0},
    {ScalarKind::JavaScript, bson::Kind::JavaScript, 0},
    {ScalarKind::Symbol, bson::Kind::Symbol, 0},
    {ScalarKind::Int, bson::Kind::Int32, 0},
    {ScalarKind::Timestamp, bson::Kind::Timestamp, 0},
    {ScalarKind::Int64, bson::Kind::Int64, 0},
    {ScalarKind::OrderKey, bson::Kind::MinKey, 0},
}};

// The name of a scalar kind other than Other: its value's BSON type name,
// with datetimes named "date" after the column type they become.
std::string_view scalarName(ScalarKind kind) {
  if (kind == ScalarKind::Other) return {};
  if (kind == ScalarKind::Date) return DateTypeName;
  const scalarRow& row = kScalarRows[static_cast<size_t>(kind)];
  return bson::KindName(row.valueKind, row.binarySubtype);
}

// The kind of the scalar named `name`: Other for a name no sampled value gets.
ScalarKind scalarKindNamed(std::string_view name) {
  for (const scalarRow& row : kScalarRows) {
    if (scalarName(row.kind) == name) return row.kind;
  }
  return ScalarKind::Other;
}

// The scalar kind under which a sampled value of kind `kind` is recorded;
// Other for the kinds that no BSON element decodes to.
ScalarKind scalarKindOf(bson::Kind kind, uint8_t binarySubtype) {
  switch (kind) {
    case bson::Kind::Double: return ScalarKind::Float64;
    case bson::Kind::String: return ScalarKind::String;
    case bson::Kind::Binary:
      return binarySubtype == 0x00 || binarySubtype == 0x02 ? ScalarKind::Bytes : ScalarKind::Binary;
    case bson::Kind::Undefined: return ScalarKind::Undefined;
    case bson::Kind::ObjectId: return ScalarKind::ObjectId;
    case bson::Kind::Bool: return ScalarKind::Bool;
    case bson::Kind::DateTime: return ScalarKind::Date;
    case bson::Kind::RegEx: return ScalarKind::RegEx;
    case bson::Kind::DBPointer: return ScalarKind::DBPointer;
    case bson::Kind::JavaScript:
    case bson::Kind::CodeWithScope: return ScalarKind::JavaScript;
    case bson::Kind::Symbol: return ScalarKind::Symbol;
    case bson::Kind::Int32: return ScalarKind::Int;
    case bson::Kind::Timestamp: return ScalarKind::Timestamp;
    case bson::Kind::Int64: return ScalarKind::Int64;
    case bson::Kind::MinKey:
    case bson::Kind::MaxKey: return ScalarKind::OrderKey;
    default: return ScalarKind::Other;
  }
}

// What folding needs of a value, decoded or read in place: its kind, the
// subtype of binary data, and the parts of documents and arrays.
uint8_t binarySubtypeOf(const bson::Value& v) { return v.is<bson::Binary>() ? v.as<bson::Binary>().Kind : 0; }
uint8_t binarySubtypeOf(const bson::ElementView& v) {
  return v.kind() == bson::Kind::Binary ? v.BinarySubtype() : 0;
}
const bson::D& documentOf(const bson::Value& v) { return v.as<bson::D>(); }
bson::DocView documentOf(const bson::ElementView& v) { return v.Document(); }
const bson::Array& arrayOf(const bson::Value& v) { return v.as<bson::Array>(); }
bson::DocView arrayOf(const bson::ElementView& v) { return v.Document(); }

std::string_view nameOf(const bson::DocElem& e) { return e.Name; }
std::string_view nameOf(const bson::ElementView& e) { return e.Name(); }
const bson::Value& valueOf(const bson::DocElem& e) { return e.Val; }
const bson::ElementView& valueOf(const bson::ElementView& e) { return e; }

bool sameScalar(const Scalar& a, const Scalar& b) {
  return a.scalarKind() == b.scalarKind() && (a.scalarKind() != ScalarKind::Other || a.Name() == b.Name());
}

}  // namespace

bool SameType(const Type& a, const Type& b) {
  if (a.Kind() != b.Kind()) return false;
  if (a.Kind() != TypeKind::Scalar) return true;
  return sameScalar(static_cast<const Scalar&>(a), static_cast<const Scalar&>(b));
}

template <typename Val>
void TypeContainer::fold(const Val& value) {
  const bson::Kind kind = value.kind();
  switch (kind) {
    case bson::Kind::Null:
      return;
    case bson::Kind::Array:
      getOrAddArray().includeSample(arrayOf(value));
      return;
    case bson::Kind::Document:
      getOrAddDocument().includeSample(documentOf(value));
      return;
    default:
      break;
  }
  const uint8_t subtype = binarySubtypeOf(value);
  const ScalarKind scalar = scalarKindOf(kind, subtype);
  if (scalar == ScalarKind::Other) {
    getOrAddScalar(std::string(bson::KindName(kind, subtype))).includeSample();
    return;
  }
  getOrAddScalar(scalar).includeSample();
}

void TypeContainer::includeSample(const bson::Value& value) { fold(value); }

void TypeContainer::includeSample(const bson::ElementView& value) { fold(value); }

Type* TypeContainer::getByName(std::string_view name) const {
  for (const auto& t : Types) {
    if (t->Name() == name) return t.get();
  }
  return nullptr;
}

Type* TypeContainer::getLike(const Type& like) const {
  for (const auto& t : Types) {
    if (SameType(*t, like)) return t.get();
  }
  return nullptr;
}

// Each name belongs to one kind ("array" and "document" to their own, every
// other name to scalars), so a type is found by its kind alone.
Array& TypeContainer::getOrAddArray() {
  for (const auto& t : Types) {
    if (t->Kind() == TypeKind::Array) return static_cast<Array&>(*t);
  }
  Types.push_back(std::make_unique<Array>());
  return static_cast<Array&>(*Types.back());
}

Document& TypeContainer::getOrAddDocument() {
  for (const auto& t : Types) {
    if (t->Kind() == TypeKind::Document) return static_cast<Document&>(*t);
  }
  Types.push_back(std::make_unique<Document>());
  return static_cast<Document&>(*Types.back());
}

Scalar& TypeContainer::getOrAddScalar(ScalarKind kind) {
  for (const auto& t : Types) {
    if (t->Kind() == TypeKind::Scalar && static_cast<const Scalar&>(*t).scalarKind() == kind) {
      return static_cast<Scalar&>(*t);
    }
  }
  Types.push_back(std::make_unique<Scalar>(kind, 0));
  return static_cast<Scalar&>(*Types.back());
}

Scalar& TypeContainer::getOrAddScalar(const std::string& name) {
  const Scalar wanted(name, 0);
  if (Type* t = getLike(wanted)) return static_cast<Scalar&>(*t);
  Types.push_back(std::make_unique<Scalar>(name, 0));
  return static_cast<Scalar&>(*Types.back());
}

void TypeContainer::copyTo(TypeContainer& dest) const {
  for (const auto& t : Types) {
    if (Type* same = dest.getLike(*t)) {
      same->Combine(*t);
    } else {
      dest.Types.push_back(t->Copy());
    }
  }
}

void Field::includeSample(const bson::Value& value) {
  ++Count;
  TypeContainer::includeSample(value);
}

void Field::includeSample(const bson::ElementView& value) {
  ++Count;
  TypeContainer::includeSample(value);
}

void Field::combine(const Field& other) {
  other.copyTo(*this);
  Count += other.Count;
}

Field Field::copy() const {
  Field f(Name);
  f.Count = Count;
  copyTo(f);
  return f;
}

Scalar::Scalar(std::string typeName, int64_t seen)
    : Type(TypeKind::Scalar), scalarKind_(scalarKindNamed(typeName)), name(std::move(typeName)), count(seen) {}

Scalar::Scalar(ScalarKind kind, int64_t seen)
    : Type(TypeKind::Scalar), scalarKind_(kind), name(scalarName(kind)), count(seen) {}

void Scalar::Combine(const Type& other) { count += other.Count(); }

std::unique_ptr<Type> Scalar::Copy() const { return std::make_unique<Scalar>(*this); }

void Document::Combine(const Type& other) {
  const auto& doc = static_cast<const Document&>(other);
  for (const auto& [name, field] : doc.Fields) {
    auto it = Fields.find(name);
    if (it != Fields.end()) {
      it->second.combine(field);
    } else {
      Fields.emplace(name, field.copy());
    }
  }
  // The receiver's count stays: a combined document counts only its own documents.
}

std::unique_ptr<Type> Document::Copy() const {
  auto d = std::make_unique<Document>();
  for (const auto& [name, field] : Fields) d->Fields.emplace(name, field.copy());
  d->count = count;
  return d;
}

template <typename Doc>
void Document::fold(const Doc& doc) {
  size_t at = 0;
  for (const auto& elem : doc) {
    const std::string_view name = nameOf(elem);
    Field* field = at < lastOrder_.size() && lastOrder_[at]->Name == name ? lastOrder_[at] : &getOrAddField(name);
    if (at < lastOrder_.size()) lastOrder_[at] = field;
    else lastOrder_.push_back(field);
    ++at;
    field->includeSample(valueOf(elem));
  }
  lastOrder_.resize(at);
  ++count;
}

void Document::includeSample(const bson::D& doc) { fold(doc); }

void Document::includeSample(const bson::DocView& doc) { fold(doc); }

Field& Document::getOrAddField(std::string_view name) {
  if (auto it = Fields.find(name); it != Fields.end()) return it->second;
  return Fields.try_emplace(std::string(name), std::string(name)).first->second;
}

void Array::Combine(const Type& other) {
  const auto& arr = static_cast<const Array&>(other);
  count += arr.count;
  arr.copyTo(*this);
}

std::unique_ptr<Type> Array::Copy() const {
  auto a = std::make_unique<Array>();
  copyTo(*a);
  a->count = count;
  return a;
}

void Array::includeSample(const bson::Array& elements) {
  ++count;
  for (const auto& e : elements) TypeContainer::includeSample(e);
}

void Array::includeSample(const bson::DocView& elements) {
  ++count;
  for (const auto& e : elements) TypeContainer::includeSample(e);
}

std::unique_ptr<Document> CombineDocuments(const Document& first, const Document& second) {
  std::unique_ptr<Document> result(static_cast<Document*>(first.Copy().release()));
  result->Combine(second);
  return result;
}

}  // namespace qtools::quarn
