// The registry of type descriptors, value handles, the C++ types known from
// the start and the default text of values (see types.h).
#include "common/json/types.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "common/format/format.h"
#include "common/json/floats.h"

namespace qtools::json {

// Every enumerator returns its own name here, so the scheme names differ from the enumerator names
// in places: FixedArray is "array", Dynamic is "interface", Reference is "ptr", List is "slice",
// Text is "string" and Record is "struct".
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::Opaque: return "opaque";
    case Kind::FixedArray: return "array";
    case Kind::Dynamic: return "interface";
    case Kind::Map: return "map";
    case Kind::Reference: return "ptr";
    case Kind::List: return "slice";
    case Kind::Text: return "string";
    case Kind::Record: return "struct";
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return "invalid";
}

//! The process-wide registry of descriptors. C++ types are keyed by their
//! type identity, unnamed run-time types by their structure, named run-time
//! types by their name. One recursive lock: describing a type registers the
//! types it refers to on the same thread, and no other thread sees a
//! descriptor before its description is complete.
class Registry {
 public:
  // A function-local static is built on the first call, and C++ makes that first construction
  // happen once even when several threads call at the same time.
  static Registry& get() {
    static Registry registry;
    return registry;
  }

  // A second lookup of the same C++ type returns the first descriptor without calling `describe`
  // again. Because the blank descriptor is stored before `describe` runs, a `describe` that calls
  // TypeOf<T> for its own T gets this same address back instead of recursing.
  const Type* cpp(std::type_index key, void (*describe)(TypeShape&)) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = cpp_.try_emplace(key);
    if (inserted) {
      // The Registry is a friend of Type, so it can fill `shape_` in place after the address has
      // been handed out.
      it->second = std::make_unique<Type>(TypeShape{});
      describe(it->second->shape_);
    }
    return it->second.get();
  }

  // Two requests with the same kind, element address, key address and length share one descriptor.
  // For example, two builds of a list of int64 compare equal by address. `make` builds the whole
  // shape before it is moved into the new descriptor.
  const Type* structural(Kind k, const Type* elem, const Type* key, size_t len, TypeShape (*make)(Kind, const Type*, const Type*, size_t)) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = structural_.try_emplace(std::make_tuple(k, elem, key, len));
    if (inserted) it->second = std::make_unique<Type>(make(k, elem, key, len));
    return it->second.get();
  }

  // The type named `name`: found, or made by `complete` from a blank
  // descriptor that is registered first, so that `complete` can refer to it.
  const Type* named(const std::string& name, const std::function<void(const Type* self, TypeShape& shape)>& complete) {
    std::lock_guard lock(mu_);
    // When the name is already known, the first descriptor is returned and this call's `complete`
    // is never run, even if it would describe a different shape.
    auto [it, inserted] = named_.try_emplace(name);
    if (inserted) {
      it->second = std::make_unique<Type>(TypeShape{});
      complete(it->second.get(), it->second->shape_);
    }
    return it->second.get();
  }

 private:
  // It is recursive because describing or completing one type registers the types it refers to on
  // the same thread while the lock is already held.
  std::recursive_mutex mu_;
  // Descriptors are held through unique_ptr, so their addresses stay fixed when a container
  // rehashes or rebalances.
  std::unordered_map<std::type_index, std::unique_ptr<Type>> cpp_;
  std::map<std::tuple<Kind, const Type*, const Type*, size_t>, std::unique_ptr<Type>> structural_;
  std::unordered_map<std::string, std::unique_ptr<Type>> named_;
};

const Type* registerCppType(std::type_index key, void (*describe)(TypeShape&)) {
  return Registry::get().cpp(key, describe);
}

const Type* registerStructuralType(Kind k, const Type* elem, const Type* key, size_t len,
                                   TypeShape (*make)(Kind k, const Type* elem, const Type* key, size_t len)) {
  return Registry::get().structural(k, elem, key, len, make);
}

const Type* registerNamedType(const std::string& name,
                              const std::function<void(const Type* self, TypeShape& shape)>& complete) {
  return Registry::get().named(name, complete);
}

// ---------------------------------------------------------------------------
// Descriptors

std::string Type::String() const {
  // A named type prints its name. An unnamed one is composed recursively from its parts' names.
  // For example, a map from string to a list of int64 prints "map[string][]int64", because basic
  // shapes are named after their kind.
  if (!Name().empty()) return Name();
  switch (kind()) {
    case Kind::List: return "[]" + Elem()->String();
    case Kind::FixedArray: return "[" + std::to_string(Len()) + "]" + Elem()->String();
    case Kind::Map: return "map[" + Key()->String() + "]" + Elem()->String();
    case Kind::Reference: return "*" + Elem()->String();
    case Kind::Dynamic: return "interface {}";
    case Kind::Record: {
      std::string out = "struct {";
      for (size_t i = 0; i < Fields().size(); ++i) {
        // The first field is preceded by a space and each later one by "; ", giving "struct { a
        // int64; b string }". An empty record gives "struct {}".
        out += (i ? "; " : " ") + Fields()[i].Name + " " + Fields()[i].Typ->String();
      }
      return out + (Fields().empty() ? "}" : " }");
    }
    default: return std::string(KindName(kind()));
  }
}

bool Type::OffersMarshalJSON() const {
  // A reference's own Methods are not consulted. It offers MarshalJSON when its target declares it
  // either on itself or on a reference to it.
  if (kind() == Kind::Reference) return Elem()->ReferenceOffersMarshalJSON();
  return static_cast<bool>(Own().MarshalJSON);
}

bool Type::OffersMarshalText() const {
  if (kind() == Kind::Reference) return Elem()->ReferenceOffersMarshalText();
  return static_cast<bool>(Own().MarshalText);
}

// ---------------------------------------------------------------------------
// Value handles

std::string Value::Bytes() const {
  std::string out;
  const size_t n = Len();
  out.reserve(n);
  // Each element is read through its unsigned-integer reader and truncated to one char. An empty
  // or absent list gives an empty string.
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(Index(i).Uint());
  return out;
}

size_t Value::Len() const {
  switch (kind()) {
    case Kind::FixedArray: return type_->Len();
    case Kind::Text: return Text().size();
    case Kind::List:
    // An absent list or map counts as length 0, so callers that loop up to Len never touch its
    // storage.
    case Kind::Map: return IsAbsent() ? 0 : type_->storage().length(ptr_);
    default: return 0;
  }
}

Value Value::Index(size_t i) const {
  // List elements live apart from the list handle and are always addressable.
  const bool addressable = kind() == Kind::List || addressable_;
  // Elements of a fixed array are addressable only when the array itself is, and list elements
  // always are.
  return Value(type_->Elem(), type_->storage().element(ptr_, i), addressable);
}

Value Value::Field(size_t i) const {
  const RecordField& f = type_->Fields()[i];
  // The field is found through its own accessor, given its declared position, and it inherits the
  // record's addressability.
  return Value(f.Typ, f.Get(ptr_, i), addressable_);
}

Value Value::Elem() const {
  // A dynamic value yields whatever handle its `held` reader returns. For Any, that handle is
  // built by Any::value and is not addressable.
  if (kind() == Kind::Dynamic) return type_->storage().held(ptr_);
  const void* target = type_->storage().target(ptr_);
  // A null target gives an invalid handle. A non-null one is addressable, since it is reached
  // through a reference.
  return target ? Value(type_->Elem(), target, true) : Value();
}

// Entries are read by position from 0 to Len()-1. An absent map therefore yields no entries.
std::vector<std::pair<Value, Value>> Value::MapEntries() const {
  std::vector<std::pair<Value, Value>> entries;
  const size_t n = Len();
  entries.reserve(n);
  const Storage& s = type_->storage();
  for (size_t i = 0; i < n; ++i) {
    entries.emplace_back(Value(type_->Key(), s.mapKey(ptr_, i), false), Value(type_->Elem(), s.mapElem(ptr_, i), false));
  }
  return entries;
}

// ---------------------------------------------------------------------------
// Basic kinds and the dynamic value

namespace {

// This reinterprets storage without any check. The caller must know that the storage really holds
// a C.
template <typename C>
const C& as(const void* v) {
  return *static_cast<const C*>(v);
}

template <typename C>
void setSigned(TypeShape& s) {
  s.storage.cppType = typeid(C);
  s.storage.signedInt = [](const void* v) { return static_cast<int64_t>(as<C>(v)); };
}

template <typename C>
void setUnsigned(TypeShape& s) {
  s.storage.cppType = typeid(C);
  s.storage.unsignedInt = [](const void* v) { return static_cast<uint64_t>(as<C>(v)); };
}

template <typename C>
void setFloating(TypeShape& s) {
  s.storage.cppType = typeid(C);
  s.storage.floating = [](const void* v) { return static_cast<double>(as<C>(v)); };
}

}  // namespace

// Int and Int64 are both kept as int64_t, and Uint, Uintptr and Uint64 as uint64_t. The name is
// always KindName(k), so Kind::Int is named "int" though it is stored at 64 bits. Complex kinds
// get only their storage type and no reader, and non-basic kinds get only their kind and name.
TypeShape basicShape(Kind k) {
  TypeShape s;
  s.kind = k;
  s.name = std::string(KindName(k));
  switch (k) {
    case Kind::Bool:
      s.storage.cppType = typeid(bool);
      s.storage.boolean = [](const void* v) { return as<bool>(v); };
      break;
    case Kind::Int: setSigned<int64_t>(s); break;
    case Kind::Int8: setSigned<int8_t>(s); break;
    case Kind::Int16: setSigned<int16_t>(s); break;
    case Kind::Int32: setSigned<int32_t>(s); break;
    case Kind::Int64: setSigned<int64_t>(s); break;
    case Kind::Uint:
    case Kind::Uintptr:
    case Kind::Uint64: setUnsigned<uint64_t>(s); break;
    case Kind::Uint8: setUnsigned<uint8_t>(s); break;
    case Kind::Uint16: setUnsigned<uint16_t>(s); break;
    case Kind::Uint32: setUnsigned<uint32_t>(s); break;
    case Kind::Float32: setFloating<float>(s); break;
    case Kind::Float64: setFloating<double>(s); break;
    case Kind::Complex64: s.storage.cppType = typeid(std::complex<float>); break;
    case Kind::Complex128: s.storage.cppType = typeid(std::complex<double>); break;
    case Kind::Text:
      s.storage.cppType = typeid(std::string);
      s.storage.text = [](const void* v) { return std::string_view(as<std::string>(v)); };
      break;
    default: break;
  }
  return s;
}

// TypeOf<int64_t>() therefore gives kind Int64, never Int.
void TypeInfo<bool>::Describe(TypeShape& s) { s = basicShape(Kind::Bool); }
void TypeInfo<int8_t>::Describe(TypeShape& s) { s = basicShape(Kind::Int8); }
void TypeInfo<int16_t>::Describe(TypeShape& s) { s = basicShape(Kind::Int16); }
void TypeInfo<int32_t>::Describe(TypeShape& s) { s = basicShape(Kind::Int32); }
void TypeInfo<int64_t>::Describe(TypeShape& s) { s = basicShape(Kind::Int64); }
void TypeInfo<uint8_t>::Describe(TypeShape& s) { s = basicShape(Kind::Uint8); }
void TypeInfo<uint16_t>::Describe(TypeShape& s) { s = basicShape(Kind::Uint16); }
void TypeInfo<uint32_t>::Describe(TypeShape& s) { s = basicShape(Kind::Uint32); }
void TypeInfo<uint64_t>::Describe(TypeShape& s) { s = basicShape(Kind::Uint64); }
void TypeInfo<float>::Describe(TypeShape& s) { s = basicShape(Kind::Float32); }
void TypeInfo<double>::Describe(TypeShape& s) { s = basicShape(Kind::Float64); }
void TypeInfo<std::string>::Describe(TypeShape& s) { s = basicShape(Kind::Text); }

// The shape has no name, so String() composes "interface {}".
void TypeInfo<Any>::Describe(TypeShape& s) {
  s.kind = Kind::Dynamic;
  s.storage.cppType = typeid(Any);
  s.storage.absent = [](const void* v) { return as<Any>(v).empty(); };
  s.storage.held = [](const void* v) { return as<Any>(v).value(); };
}

// On a mismatch it writes the message to stderr and aborts, so Any::Make never returns a value
// whose reader functions would misread its storage.
void Any::checkStorage(const Type* t, std::type_index kept) {
  if (t->storage().cppType == kept) return;
  std::fprintf(stderr, "json: a value of type %s cannot be kept as %s\n", t->String().c_str(), kept.name());
  std::abort();
}

// ---------------------------------------------------------------------------
// Default text

namespace {

std::string floatText(double f, int bits) {
  // NaN and the infinities are spelled out here, before formatFloat, as "NaN", "+Inf" and "-Inf".
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  FloatText buf;
  return std::string(formatFloat(buf, f, bits));
}

// `part` points to either Index or Field, so lists, fixed arrays and records share this code.
// Parts are separated by single spaces: a list of 1, 2 and 3 gives "1 2 3".
std::string joined(const Value& v, size_t n, Value (Value::*part)(size_t) const) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + FormatValue((v.*part)(i));
  return out;
}

std::string mapText(const Value& v) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [k, e] : v.MapEntries()) items.emplace_back(FormatValue(k), FormatValue(e));
  // Pairs are sorted as text, first by key and then by element, so the output does not depend on
  // storage order. Integer keys 10 and 9 give "map[10:a 9:b]".
  std::sort(items.begin(), items.end());
  std::string out = "map[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i].first + ":" + items[i].second;
  return out + "]";
}

template <typename C>
std::string complexText(const void* v, int bits) {
  const auto& c = as<std::complex<C>>(v);
  std::string im = floatText(c.imag(), bits);
  if (im.front() != '-' && im.front() != '+') im = "+" + im;
  return "(" + floatText(c.real(), bits) + im + "i)";
}

}  // namespace

std::string FormatValue(const Value& v) {
  if (!v.IsValid()) return "<nil>";
  // A type's own String takes precedence over every kind's rendering, references and dynamic
  // values included.
  if (v.type()->Own().String) return v.type()->Own().String(v);
  switch (v.kind()) {
    case Kind::Bool: return v.Bool() ? "true" : "false";
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return std::to_string(v.Int());
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr: return std::to_string(v.Uint());
    case Kind::Float32: return floatText(v.Float(), 32);
    case Kind::Float64: return floatText(v.Float(), 64);
    case Kind::Complex64: return complexText<float>(v.storage(), 32);
    case Kind::Complex128: return complexText<double>(v.storage(), 64);
    case Kind::Text: return std::string(v.Text());
    case Kind::List:
    case Kind::FixedArray: return "[" + joined(v, v.Len(), &Value::Index) + "]";
    case Kind::Map: return mapText(v);
    case Kind::Record: return "{" + joined(v, v.type()->Fields().size(), &Value::Field) + "}";
    case Kind::Reference: {
      if (v.IsAbsent()) return "<nil>";
      const Value target = v.Elem();
      // The target's on-reference String applies here, because the target was reached through a
      // reference and is addressable.
      if (target.type()->OnReference().String) return target.type()->OnReference().String(target);
      return "&" + FormatValue(target);
    }
    case Kind::Dynamic: return v.IsAbsent() ? "<nil>" : FormatValue(v.Elem());
    case Kind::Opaque: return "<" + v.type()->String() + ">";
  }
  // Reached only for a kind outside the enumerators.
  return "";
}

// An empty Any gives an invalid handle and so prints "<nil>".
std::string FormatValue(const Any& v) { return FormatValue(v.value()); }

}  // namespace qtools::json
