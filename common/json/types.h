// The value model of the JSON codec's writer: run-time type descriptors and
// handles on values described by them.
//
// Design. C++ has no run-time reflection, so every type that the writer can
// meet has one immutable descriptor (`Type`), identified by its address and
// interned in a process-wide registry:
//  - a C++ type joins the model once, through a specialisation of
//    `TypeInfo<T>` whose `Describe` fills a `TypeShape`: its kind, name,
//    element, key or field types, the operations it offers (MarshalJSON,
//    MarshalText, its default text) and `Storage`, the functions that read a
//    value of the type from its C++ object. `TypeOf<T>()` registers it on
//    first use; a record refers to its own type while it is being described,
//    so recursive types need nothing special;
//  - the same descriptors can be built at run time from a description
//    (runtime_types.h), through the registry's structural and named entries,
//    so that tests and the probe can make any shape without a C++ type for it.
// A `Value` is a handle on one value: its descriptor, the address of its
// storage and whether it is addressable (reached through a reference, as a
// list element, or inside an addressable record or fixed array). It owns
// nothing. An `Any` is the model's dynamic value: it owns one value of any
// type, or holds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/errors/errors.h"

namespace qtools::json {

//! The kind of a type: what its values are made of.
enum class Kind {
  Bool,
  Int,  // the platform word
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // the platform word
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,  // address width
  Float32,
  Float64,
  Complex64,  // complex kinds have no JSON form
  Complex128,
  Opaque,  // a value the model carries but that has no JSON form
  FixedArray,
  Dynamic,  // holds a value of any type, or nothing
  Map,
  Reference,  // designates one value of its target type, or nothing
  List,
  Text,
  Record,
};

/// The kind's name as the type-name scheme writes it ("int8", "float64", "string", ...).
std::string_view KindName(Kind k);

class Type;
class Value;
class Any;

//! MarshalJSON or MarshalText: the text that a value writes for itself, or its error.
using MarshalFunc = std::function<Result<std::string>(const Value&)>;
//! A value's default text (the "%v" form).
using TextFunc = std::function<std::string(const Value&)>;

//! The operations that a type declares; an empty function means none.
struct Methods {
  MarshalFunc MarshalJSON = {};  // the value's JSON text (the json::Marshaler capability)
  MarshalFunc MarshalText = {};  // the value's plain text, written as a JSON string
  TextFunc String = {};          // the value's default text
};

//! How the values of a type are kept: the C++ type of their storage and the
//! functions that read it. Only those of the type's kind are set.
struct Storage {
  std::type_index cppType = typeid(void);
  bool (*boolean)(const void* v) = nullptr;
  int64_t (*signedInt)(const void* v) = nullptr;
  uint64_t (*unsignedInt)(const void* v) = nullptr;
  double (*floating)(const void* v) = nullptr;
  std::string_view (*text)(const void* v) = nullptr;
  bool (*absent)(const void* v) = nullptr;                  // list, map, reference, dynamic value
  size_t (*length)(const void* v) = nullptr;                // list, fixed array, map
  const void* (*element)(const void* v, size_t i) = nullptr;  // list, fixed array
  const void* (*mapKey)(const void* v, size_t i) = nullptr;   // map: the i-th key (any order)
  const void* (*mapElem)(const void* v, size_t i) = nullptr;  // map: the element under the i-th key
  const void* (*target)(const void* v) = nullptr;           // reference: the designated storage, or null
  Value (*held)(const void* v) = nullptr;                   // dynamic value: the value it holds
};

//! One declared field of a record type.
struct RecordField {
  std::string Name;
  const Type* Typ = nullptr;
  bool Exported = true;   // visible outside the declaring component; only exported fields are written
  bool Embedded = false;  // declared by its type alone: its fields are promoted
  std::string Json;       // the field's metadata under the key "json"; empty when none
  // The field's storage inside the record's storage; `position` is the
  // field's place in the declaration.
  const void* (*Get)(const void* record, size_t position) = nullptr;
};

//! Everything a descriptor holds; filled by TypeInfo<T>::Describe or a run-time builder.
struct TypeShape {
  Kind kind = Kind::Bool;
  std::string name;              // declared name; empty for an unnamed composite type
  const Type* elem = nullptr;    // element of a list, fixed array or map; target of a reference
  const Type* key = nullptr;     // key of a map
  size_t len = 0;                // length of a fixed array
  std::vector<RecordField> fields;
  Methods own;                   // declared on the type itself
  Methods onReference;           // declared on a reference to a value of the type
  Storage storage;
};

//! A type descriptor: immutable once registered, compared by address.
class Type {
 public:
  explicit Type(TypeShape shape) : shape_(std::move(shape)) {}
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

  /// The kind.
  Kind kind() const { return shape_.kind; }
  /// The declared name of a named type; empty for an unnamed composite type.
  const std::string& Name() const { return shape_.name; }
  /// The name in the type-name scheme: the declared name, or the composed one ("[]int", "map[string]bool", "*T").
  std::string String() const;
  /// The element type of a list, fixed array or map, or the target type of a reference.
  const Type* Elem() const { return shape_.elem; }
  /// The key type of a map.
  const Type* Key() const { return shape_.key; }
  /// The length of a fixed array.
  size_t Len() const { return shape_.len; }
  /// A record's fields in declaration order.
  const std::vector<RecordField>& Fields() const { return shape_.fields; }
  /// The operations declared on the type itself.
  const Methods& Own() const { return shape_.own; }
  /// The operations declared on a reference to a value of the type.
  const Methods& OnReference() const { return shape_.onReference; }
  /// How values of the type are kept and read.
  const Storage& storage() const { return shape_.storage; }

  /// Whether the type offers MarshalJSON; a reference offers what its target offers, both ways.
  bool OffersMarshalJSON() const;
  /// Whether the type offers MarshalText, by the same rule.
  bool OffersMarshalText() const;
  /// Whether a reference to a value of this type offers MarshalJSON.
  bool ReferenceOffersMarshalJSON() const { return Own().MarshalJSON || OnReference().MarshalJSON; }
  /// Whether a reference to a value of this type offers MarshalText.
  bool ReferenceOffersMarshalText() const { return Own().MarshalText || OnReference().MarshalText; }

 private:
  friend class Registry;
  TypeShape shape_;
};

//! A handle on one value: its type, its storage and whether it is addressable.
class Value {
 public:
  Value() = default;
  Value(const Type* t, const void* storage, bool addressable) : type_(t), ptr_(storage), addressable_(addressable) {}

  /// Whether the handle designates a value at all.
  bool IsValid() const { return type_ != nullptr; }
  /// The value's type.
  const Type* type() const { return type_; }
  /// The kind of the value's type.
  Kind kind() const { return type_->kind(); }
  /// The address of the value's storage.
  const void* storage() const { return ptr_; }
  /// Whether the value is addressable, so that a reference to it can be taken.
  bool CanAddr() const { return addressable_; }

  /// A boolean's value.
  bool Bool() const { return type_->storage().boolean(ptr_); }
  /// A signed integer's value.
  int64_t Int() const { return type_->storage().signedInt(ptr_); }
  /// An unsigned integer's value.
  uint64_t Uint() const { return type_->storage().unsignedInt(ptr_); }
  /// A floating-point value, widened to 64 bits.
  double Float() const { return type_->storage().floating(ptr_); }
  /// A text's bytes.
  std::string_view Text() const { return type_->storage().text(ptr_); }
  /// The bytes of a list or fixed array of 8-bit unsigned integers.
  std::string Bytes() const;

  /// Whether a list, map, reference or dynamic value is absent (designates or holds nothing).
  bool IsAbsent() const { return type_->storage().absent(ptr_); }
  /// The length of a list, fixed array, map or text; 0 for an absent list or map.
  size_t Len() const;
  /// The element at position `i` of a list or fixed array.
  Value Index(size_t i) const;
  /// The field at position `i` of a record.
  Value Field(size_t i) const;
  /// The value that a reference designates (addressable) or that a dynamic
  /// value holds (not addressable); invalid when there is none.
  Value Elem() const;
  /// A map's keys and elements, in no particular order; neither is addressable.
  std::vector<std::pair<Value, Value>> MapEntries() const;

 private:
  const Type* type_ = nullptr;
  const void* ptr_ = nullptr;
  bool addressable_ = false;
};

//! A description of C++ type T for the model. Specialise it with a static
//! `void Describe(TypeShape&)`; the model then keeps values of T as T objects.
template <typename T>
struct TypeInfo;

/// The descriptor of C++ type T, registered on first use.
template <typename T>
const Type* TypeOf();

//! The model's dynamic value: one value of any type, owned and immutable
//! (copies share it), or nothing.
class Any {
 public:
  /// Holds nothing.
  Any() = default;

  /// Holds `v`, a value of a C++ type that the model describes.
  template <typename T>
  static Any Of(T v) {
    return Any(json::TypeOf<T>(), std::make_shared<const T>(std::move(v)));
  }
  /// Holds `storage` as a value of `t`, which must keep its values as S
  /// objects (a run-time type over S, or S's own type); aborts otherwise.
  template <typename S>
  static Any Make(const Type* t, S storage) {
    checkStorage(t, typeid(S));
    return Any(t, std::make_shared<const S>(std::move(storage)));
  }

  /// Whether it holds nothing.
  bool empty() const { return type_ == nullptr; }
  /// The type of the held value; null when it holds nothing.
  const Type* type() const { return type_; }
  /// A handle on the held value (not addressable); invalid when it holds nothing.
  Value value() const { return Value(type_, data_.get(), false); }


 private:
  Any(const Type* t, std::shared_ptr<const void> data) : type_(t), data_(std::move(data)) {}
  static void checkStorage(const Type* t, std::type_index kept);

  const Type* type_ = nullptr;
  std::shared_ptr<const void> data_;
};

/// The value's default text: its String operation when it has one, else a
/// rendering by kind ("<nil>" for nothing, lists as "[a b]", maps as
/// "map[k:v]", records as "{a b}"), so that "%v" of a dynamic value works.
std::string FormatValue(const Value& v);
std::string FormatValue(const Any& v);

/// Registers C++ type `key` through `describe` unless it is known; returns its descriptor.
const Type* registerCppType(std::type_index key, void (*describe)(TypeShape&));
/// Registers the unnamed type of kind `k` over `elem`, `key` and `len`
/// through `make` unless one of that structure is known; returns its descriptor.
const Type* registerStructuralType(Kind k, const Type* elem, const Type* key, size_t len,
                                   TypeShape (*make)(Kind k, const Type* elem, const Type* key, size_t len));
/// Registers the type named `name` unless the name is known: a blank
/// descriptor is registered first and `complete` fills it, so that it may
/// refer to the type itself. Returns the descriptor under the name.
const Type* registerNamedType(const std::string& name,
                              const std::function<void(const Type* self, TypeShape& shape)>& complete);
/// The shape of a basic kind: named after the kind, its values kept as the
/// C++ type of that width.
TypeShape basicShape(Kind k);

template <typename T>
const Type* TypeOf() {
  return registerCppType(typeid(T), &TypeInfo<T>::Describe);
}

// C++ types that the model knows from the start: the basic kinds, the
// dynamic value and lists kept as vectors.
template <> struct TypeInfo<bool> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<int8_t> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<int16_t> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<int32_t> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<int64_t> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<uint8_t> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<uint16_t> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<uint32_t> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<uint64_t> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<float> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<double> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<std::string> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<Any> { static void Describe(TypeShape& s); };

/// Describes std::vector<E> as a list that is never absent.
template <typename E>
void describeVector(TypeShape& s) {
  s.kind = Kind::List;
  s.elem = TypeOf<E>();
  s.storage.cppType = typeid(std::vector<E>);
  s.storage.absent = [](const void*) { return false; };
  s.storage.length = [](const void* v) { return static_cast<const std::vector<E>*>(v)->size(); };
  s.storage.element = [](const void* v, size_t i) -> const void* { return &(*static_cast<const std::vector<E>*>(v))[i]; };
}

template <typename E>
struct TypeInfo<std::vector<E>> {
  static void Describe(TypeShape& s) { describeVector<E>(s); }
};

/// Describes const E* as an unnamed reference to E, absent when null.
template <typename E>
struct TypeInfo<const E*> {
  static void Describe(TypeShape& s) {
    s.kind = Kind::Reference;
    s.elem = TypeOf<E>();
    s.storage.cppType = typeid(const E*);
    s.storage.absent = [](const void* v) { return *static_cast<const E* const*>(v) == nullptr; };
    s.storage.target = [](const void* v) -> const void* { return *static_cast<const E* const*>(v); };
  }
};

}  // namespace qtools::json
