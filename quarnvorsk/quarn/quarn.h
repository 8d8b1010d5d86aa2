// The type model of one sampled collection: for every value position of the
// sampled documents, which kinds of value were seen there and how often. The
// generator folds each sampled document into a Collection; the relational
// mapping then reads the recorded types field by field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarnlink/bson/value.h"
#include "quarnvorsk/quarn/type_names.h"

namespace qtools::quarn {

//! What kind of type a Type is; each kind is one class.
enum class TypeKind {
  Scalar,    // quarn::Scalar
  Document,  // quarn::Document
  Array,     // quarn::Array
  Geo,       // the mapping's coordinate pseudo-type
};

//! One inferred type of a value position: a scalar, a document or an array
//! (the mapping adds a geo pseudo-type of its own).
class Type {
 public:
  virtual ~Type() = default;
  /// The kind of type, which tells the class it is.
  TypeKind Kind() const { return kind_; }
  /// Merges another type of the same kind into this one.
  virtual void Combine(const Type& other) = 0;
  /// A deep, independent copy of this type.
  virtual std::unique_ptr<Type> Copy() const = 0;
  /// How many values of this type were seen.
  virtual int64_t Count() const = 0;
  /// The type's name: a scalar name, "document" or "array".
  virtual std::string Name() const = 0;

 protected:
  explicit Type(TypeKind kind) : kind_(kind) {}

 private:
  TypeKind kind_;
};

class Array;
class Document;
class Scalar;

//! The distinct types seen at one value position, in first-seen order.
class TypeContainer {
 public:
  TypeContainer() = default;
  TypeContainer(TypeContainer&&) = default;
  TypeContainer& operator=(TypeContainer&&) = default;

  std::vector<std::unique_ptr<Type>> Types;

  /// Folds one value in: null leaves no trace, arrays and documents recurse.
  void includeSample(const quarnlink::bson::Value& value);
  /// The first type named `name`, or null.
  Type* getByName(std::string_view name) const;
  /// The array type of this position, appended with count 0 when absent.
  Array& getOrAddArray();
  /// The document type of this position, appended with count 0 when absent.
  Document& getOrAddDocument();
  /// The scalar type `name` of this position, appended with count 0 when absent.
  Scalar& getOrAddScalar(const std::string& name);
  /// Merges these types into `dest`: same names combine, new ones are copied to its end.
  void copyTo(TypeContainer& dest) const;
};

//! One named field of a document type, with the types of its values.
class Field : public TypeContainer {
 public:
  explicit Field(std::string name = "") : Name(std::move(name)) {}

  std::string Name;
  int64_t Count = 0;  // occurrences, null values included

  /// Counts one occurrence and folds its value into the field's types.
  void includeSample(const quarnlink::bson::Value& value);
  /// Merges another field of the same name: its types and its count.
  void combine(const Field& other);
  /// A deep copy with the same name, count and types.
  Field copy() const;
};

//! A value type without inner structure, named after the value's BSON type.
class Scalar : public Type {
 public:
  Scalar(std::string typeName, int64_t seen) : Type(TypeKind::Scalar), name(std::move(typeName)), count(seen) {}

  void Combine(const Type& other) override;
  std::unique_ptr<Type> Copy() const override;
  int64_t Count() const override { return count; }
  std::string Name() const override { return name; }
  /// Counts one more value.
  void includeSample() { ++count; }

 private:
  std::string name;
  int64_t count;
};

//! A sub-document type: its fields by name and how many documents were folded in.
class Document : public Type {
 public:
  Document() : Type(TypeKind::Document) {}

  std::unordered_map<std::string, Field> Fields;

  /// Merges the other document's fields; this document's own count stays.
  void Combine(const Type& other) override;
  std::unique_ptr<Type> Copy() const override;
  /// How many documents were folded in.
  int64_t Count() const override { return count; }
  std::string Name() const override { return std::string(DocumentTypeName); }
  /// Folds one document's elements in, in stored order, and counts it.
  void includeSample(const quarnlink::bson::D& doc);
  /// The field `name`, inserted empty when absent.
  Field& getOrAddField(const std::string& name);

 private:
  int64_t count = 0;
};

//! An array type: the types of the elements of every array seen at the position.
class Array : public Type, public TypeContainer {
 public:
  Array() : Type(TypeKind::Array) {}

  void Combine(const Type& other) override;
  std::unique_ptr<Type> Copy() const override;
  /// How many arrays were folded in, whatever their length.
  int64_t Count() const override { return count; }
  std::string Name() const override { return std::string(ArrayTypeName); }
  /// Counts one array and folds its elements in, in order.
  void includeSample(const quarnlink::bson::Array& elements);
  /// Sets the number of arrays folded in.
  void SetCount(int64_t n) { count = n; }

 private:
  int64_t count = 0;
};

//! The root of one collection's model: the type of its whole documents.
class Collection {
 public:
  explicit Collection(std::string name) : Name(std::move(name)) {}

  std::string Name;
  Document Doc;  // count is the number of documents folded in

  /// Folds one sampled document (elements in stored order) into the model.
  void IncludeSample(const quarnlink::bson::D& doc) { Doc.includeSample(doc); }
};

/// A new document: a deep copy of `first` with `second` combined into it.
std::unique_ptr<Document> CombineDocuments(const Document& first, const Document& second);

}  // namespace qtools::quarn
