// Folding sampled values into the type model, and merging and copying types.
#include "quarnvorsk/quarn/quarn.h"

namespace qtools::quarn {

namespace bson = quarnlink::bson;

namespace {

// The name under which a scalar value is recorded: its BSON type's name, with
// datetimes named "date" after the column type they become.
std::string scalarName(const bson::Value& value) {
  if (value.kind() == bson::Kind::DateTime) return std::string(DateTypeName);
  return bson::TypeName(value);
}

}  // namespace

void TypeContainer::includeSample(const bson::Value& value) {
  switch (value.kind()) {
    case bson::Kind::Null:
      return;
    case bson::Kind::Array:
      getOrAddArray().includeSample(value.as<bson::Array>());
      return;
    case bson::Kind::Document:
      getOrAddDocument().includeSample(value.as<bson::D>());
      return;
    default:
      getOrAddScalar(scalarName(value)).includeSample();
      return;
  }
}

Type* TypeContainer::getByName(std::string_view name) const {
  for (const auto& t : Types) {
    if (t->Name() == name) return t.get();
  }
  return nullptr;
}

// Each name belongs to one kind ("array" and "document" to their own, every
// other name to scalars), so the type found by a name is of the kind asked for.
Array& TypeContainer::getOrAddArray() {
  if (Type* t = getByName(ArrayTypeName)) return static_cast<Array&>(*t);
  Types.push_back(std::make_unique<Array>());
  return static_cast<Array&>(*Types.back());
}

Document& TypeContainer::getOrAddDocument() {
  if (Type* t = getByName(DocumentTypeName)) return static_cast<Document&>(*t);
  Types.push_back(std::make_unique<Document>());
  return static_cast<Document&>(*Types.back());
}

Scalar& TypeContainer::getOrAddScalar(const std::string& name) {
  if (Type* t = getByName(name)) return static_cast<Scalar&>(*t);
  Types.push_back(std::make_unique<Scalar>(name, 0));
  return static_cast<Scalar&>(*Types.back());
}

void TypeContainer::copyTo(TypeContainer& dest) const {
  for (const auto& t : Types) {
    if (Type* same = dest.getByName(t->Name())) {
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

void Scalar::Combine(const Type& other) { count += other.Count(); }

std::unique_ptr<Type> Scalar::Copy() const { return std::make_unique<Scalar>(name, count); }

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

void Document::includeSample(const bson::D& doc) {
  for (const auto& elem : doc) getOrAddField(elem.Name).includeSample(elem.Val);
  ++count;
}

Field& Document::getOrAddField(const std::string& name) {
  return Fields.try_emplace(name, name).first->second;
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

std::unique_ptr<Document> CombineDocuments(const Document& first, const Document& second) {
  std::unique_ptr<Document> result(static_cast<Document*>(first.Copy().release()));
  result->Combine(second);
  return result;
}

}  // namespace qtools::quarn
