// The type model of one sampled collection: for every value position of the
// sampled documents, which kinds of value were seen there and how often. The
// generator folds each sampled document into a Collection; the relational
// mapping then reads the recorded types field by field.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bson/value.h"
#include "common/bson/view.h"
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

//! Which scalar type a Scalar is: one kind per scalar name, so that types
//! are told apart without comparing their names. A name that no sampled
//! value gets (one given to getOrAddScalar) is Other.
enum class ScalarKind {
  Float64,     // "float64"
  String,      // "string"
  Bytes,       // "[]uint8": binary of subtype 0x00 or 0x02
  Binary,      // "bson.Binary": binary of any other subtype
  Undefined,   // "bson.undefined"
  ObjectId,    // "bson.ObjectId"
  Bool,        // "bool"
  Date,        // "date"
  RegEx,       // "bson.RegEx"
  DBPointer,   // "bson.DBPointer"
  JavaScript,  // "bson.JavaScript": code, with or without scope
  Symbol,      // "bson.Symbol"
  Int,         // "int"
  Timestamp,   // "bson.QuarnTimestamp"
  Int64,       // "int64"
  OrderKey,    // "bson.orderKey": min key and max key
  Other,       // any other name
};

/// Whether two types have the same name, told by their kinds.
bool SameType(const Type& a, const Type& b);

class Array;
class Document;
class Scalar;

//! A field-name hash that finds std::string keys by std::string_view.
struct FieldNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

//! The distinct types seen at one value position, in first-seen order.
class TypeContainer {
 public:
  TypeContainer() = default;
  TypeContainer(TypeContainer&&) = default;
  TypeContainer& operator=(TypeContainer&&) = default;

  std::vector<std::unique_ptr<Type>> Types;

  /// Folds one value in: null leaves no trace, arrays and documents recurse.
  void includeSample(const bson::Value& value);
  /// Folds one value read in place from a sampled document's bytes.
  void includeSample(const bson::ElementView& value);
  /// The first type named `name`, or null.
  Type* getByName(std::string_view name) const;
  /// The type that has the same name as `like`, or null.
  Type* getLike(const Type& like) const;
  /// The array type of this position, appended with count 0 when absent.
  Array& getOrAddArray();
  /// The document type of this position, appended with count 0 when absent.
  Document& getOrAddDocument();
  /// The scalar type `name` of this position, appended with count 0 when absent.
  Scalar& getOrAddScalar(const std::string& name);
  /// Merges these types into `dest`: same names combine, new ones are copied to its end.
  void copyTo(TypeContainer& dest) const;

 private:
  template <typename Val>
  void fold(const Val& value);
  Scalar& getOrAddScalar(ScalarKind kind);
};

//! One named field of a document type, with the types of its values.
class Field : public TypeContainer {
 public:
  explicit Field(std::string name = "") : Name(std::move(name)) {}

  std::string Name;
  int64_t Count = 0;  // occurrences, null values included

  /// Counts one occurrence and folds its value into the field's types.
  void includeSample(const bson::Value& value);
  void includeSample(const bson::ElementView& value);
  /// Merges another field of the same name: its types and its count.
  void combine(const Field& other);
  /// A deep copy with the same name, count and types.
  Field copy() const;
};

//! A value type without inner structure, named after the value's BSON type.
class Scalar : public Type {
 public:
  /// A scalar named `typeName` (its kind follows from the name).
  Scalar(std::string typeName, int64_t seen);
  /// A scalar of a kind other than Other, named after it.
  Scalar(ScalarKind kind, int64_t seen);

  void Combine(const Type& other) override;
  std::unique_ptr<Type> Copy() const override;
  int64_t Count() const override { return count; }
  std::string Name() const override { return name; }
  /// Counts one more value.
  void includeSample() { ++count; }
  /// Which scalar type this is.
  ScalarKind scalarKind() const { return scalarKind_; }

 private:
  ScalarKind scalarKind_;
  std::string name;
  int64_t count;
};

//! A sub-document type: its fields by name and how many documents were folded in.
class Document : public Type {
 public:
  Document() : Type(TypeKind::Document) {}
  // Copies go through Copy(): a copied field order would name the fields of
  // the original. A move takes the fields' nodes along, so it keeps it valid.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  std::unordered_map<std::string, Field, FieldNameHash, std::equal_to<>> Fields;

  /// Merges the other document's fields; this document's own count stays.
  void Combine(const Type& other) override;
  std::unique_ptr<Type> Copy() const override;
  /// How many documents were folded in.
  int64_t Count() const override { return count; }
  std::string Name() const override { return std::string(DocumentTypeName); }
  /// Folds one document's elements in, in stored order, and counts it.
  void includeSample(const bson::D& doc);
  void includeSample(const bson::DocView& doc);
  /// The field `name`, inserted empty when absent.
  Field& getOrAddField(std::string_view name);

 private:
  template <typename Doc>
  void fold(const Doc& doc);

  int64_t count = 0;
  // The fields of the document folded last, in its order. The documents of
  // a collection mostly list the same fields in the same order, so a field
  // is first looked for where the previous document had it, which spares
  // hashing its name. The map's nodes never move and fields are never
  // removed, so the pointers stay valid.
  std::vector<Field*> lastOrder_;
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
  void includeSample(const bson::Array& elements);
  void includeSample(const bson::DocView& elements);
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
  void IncludeSample(const bson::D& doc) { Doc.includeSample(doc); }
  /// The same for a document read in place from the reply bytes.
  void IncludeSample(const bson::DocView& doc) { Doc.includeSample(doc); }
};

/// A new document: a deep copy of `first` with `second` combined into it.
std::unique_ptr<Document> CombineDocuments(const Document& first, const Document& second);

}  // namespace qtools::quarn
