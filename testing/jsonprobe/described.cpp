// Builds the types and the value that a probe document describes (see described.h).
//
// Types: a kind name ("bool", "int", "int8".."int64", "uint", "uint8".."uint64",
// "uintptr", "float32", "float64", "string", "complex128", "any"), an extended
// value type's name ("json.Date", ...), {"list": T}, {"array": T, "len": N},
// {"map": K, "elem": T}, {"ref": T}, {"named": NAME, "type": T} and
// {"record": NAME, "fields": [{"name", "type", "exported", "embedded", "json"}]}.
// A name means one type: a later {"named": NAME} or {"record": NAME} without
// its definition refers to it, also from inside its own definition; a later
// one with the same definition is that type too, and one with another
// definition is refused.
#include "testing/jsonprobe/described.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <typeindex>
#include <vector>

#include "common/json/marshal.h"
#include "common/json/runtime_types.h"
#include "common/json/values.h"
#include "testing/jsonprobe/plain_json.h"

namespace qtools::jsonprobe {

namespace {

namespace json = qtools::json;
using json::Any;
using json::Kind;
using json::Type;
using Nodes = std::vector<Node>;

// Lookups go through std::less<> so a name can be searched for without building a std::string for
// it; "any" is not in this table because byName resolves it before reaching the kind names.
const std::map<std::string, Kind, std::less<>>& kindNames() {
  static const std::map<std::string, Kind, std::less<>> names = {
      {"bool", Kind::Bool},       {"int", Kind::Int},         {"int8", Kind::Int8},       {"int16", Kind::Int16},
      {"int32", Kind::Int32},     {"int64", Kind::Int64},     {"uint", Kind::Uint},       {"uint8", Kind::Uint8},
      {"uint16", Kind::Uint16},   {"uint32", Kind::Uint32},   {"uint64", Kind::Uint64},   {"uintptr", Kind::Uintptr},
      {"float32", Kind::Float32}, {"float64", Kind::Float64}, {"string", Kind::Text},     {"complex128", Kind::Complex128},
  };
  return names;
}

// byName consults this table only after "any" and the kind names, so a name in this table is
// looked up last.
const std::map<std::string, const Type*, std::less<>>& extendedTypes() {
  static const std::map<std::string, const Type*, std::less<>> types = {
      {"json.BinData", json::TypeOf<json::BinData>()},     {"json.Date", json::TypeOf<json::Date>()},
      {"json.ISODate", json::TypeOf<json::ISODate>()},     {"json.DBRef", json::TypeOf<json::DBRef>()},
      {"json.DBPointer", json::TypeOf<json::DBPointer>()}, {"json.MinKey", json::TypeOf<json::MinKey>()},
      {"json.MaxKey", json::TypeOf<json::MaxKey>()},       {"json.NumberInt", json::TypeOf<json::NumberInt>()},
      {"json.NumberLong", json::TypeOf<json::NumberLong>()}, {"json.NumberFloat", json::TypeOf<json::NumberFloat>()},
      {"json.ObjectId", json::TypeOf<json::ObjectId>()},   {"json.RegExp", json::TypeOf<json::RegExp>()},
      {"json.Timestamp", json::TypeOf<json::Timestamp>()}, {"json.Undefined", json::TypeOf<json::Undefined>()},
      {"json.Number", json::TypeOf<json::Number>()},
  };
  return types;
}

// ---------------------------------------------------------------------------
// Types

class typeBuilder {
 public:
  // The first member found in this fixed order decides the form: an object holding both "list" and
  // "map" is read as a list. Members a form does not use, such as a stray "len" beside "list", are
  // never read.
  Result<const Type*> build(const Node& t) {
    if (t.kind == Node::Kind::String) return byName(t.text);
    if (t.kind != Node::Kind::Object) return Error("a type is a name or an object");
    if (const Node* e = t.find("list")) return unary(*e, json::ListOf);
    if (const Node* e = t.find("ref")) return unary(*e, json::ReferenceTo);
    if (const Node* e = t.find("array")) return fixedArray(*e, t.find("len"));
    if (const Node* k = t.find("map")) return map(*k, t.find("elem"));
    if (const Node* n = t.find("named")) return named(*n, t.find("type"));
    if (const Node* n = t.find("record")) return record(*n, t.find("fields"));
    return Error("a type object has list, array, map, ref, named or record");
  }

 private:
  //! What a name was defined as, so that a repeated definition can be told from a different one.
  struct Defined {
    const Type* type;
    // Left null for a record, which is how repeatedRecord tells a name defined by a record from
    // one defined by {"named": ...}.
    const Type* underlying;  // a named type's; none for a record
  };

  // "any" is checked before the kind table, then the extended names; any other text is an error.
  Result<const Type*> byName(const std::string& name) {
    if (name == "any") return json::TypeOf<Any>();
    if (auto k = kindNames().find(name); k != kindNames().end()) return json::BasicType(k->second);
    if (auto e = extendedTypes().find(name); e != extendedTypes().end()) return e->second;
    return Errorf("unknown type %q", name);
  }

  // The element type is built first, so an error inside it is returned as it stands, with nothing
  // added.
  Result<const Type*> unary(const Node& elem, const Type* (*make)(const Type*)) {
    auto e = build(elem);
    if (!e) return e;
    return make(*e);
  }

  // The length must be a Number node whose whole text parses as a size_t: "3" gives 3, while "3.0"
  // stops at the dot and "-1" is rejected outright, both giving the same error. The length is
  // checked before the element type is built.
  Result<const Type*> fixedArray(const Node& elem, const Node* len) {
    size_t n = 0;
    if (!len || len->kind != Node::Kind::Number ||
        std::from_chars(len->text.data(), len->text.data() + len->text.size(), n).ptr != len->text.data() + len->text.size()) {
      return Error("an array type needs a length len");
    }
    auto e = build(elem);
    if (!e) return e;
    return json::FixedArrayOf(*e, n);
  }

  // The presence of "elem" is checked before either type is built. The key type may be any type
  // here, but values later hand each map key to it as a text node.
  Result<const Type*> map(const Node& key, const Node* elem) {
    if (!elem) return Error("a map type needs an element type elem");
    auto k = build(key);
    if (!k) return k;
    auto e = build(*elem);
    if (!e) return e;
    return json::MapOf(*k, *e);
  }

  Result<std::string> nameOf(const Node& n) {
    // Only a non-empty text counts as a name, so "" is refused for both named types and records.
    if (n.kind != Node::Kind::String || n.text.empty()) return Error("a type name is a non-empty text");
    return n.text;
  }

  // The type that a name without its definition refers to.
  Result<const Type*> referenced(const std::string& name) const {
    // A record is registered here from inside its own field callback, so a bare reference in its
    // fields resolves to itself. A {"named": ...} definition is registered only after its
    // underlying type is built, so within that building its name is still unknown.
    auto known = names_.find(name);
    if (known == names_.end()) return Errorf("unknown type %s", name);
    return known->second.type;
  }

  // Without "type" this is only a reference to an earlier definition; with it, the underlying type
  // is built before the name is looked up.
  Result<const Type*> named(const Node& nameNode, const Node* underlying) {
    auto name = nameOf(nameNode);
    if (!name) return name.error();
    if (!underlying) return referenced(*name);
    auto u = build(*underlying);
    if (!u) return u;
    // Known before, or defined by a nested definition of the same name met while building `u`.
    if (auto known = names_.find(*name); known != names_.end()) {
      // The comparison is between Type pointers, so two definitions count as one only when
      // building them yields the identical underlying pointer. A name already taken by a record
      // holds a null underlying and is reported as defined twice.
      if (known->second.underlying != *u) return Errorf("type %s is defined twice", *name);
      return known->second.type;
    }
    const Type* t = json::NamedType(*name, *u);
    names_[*name] = Defined{t, *u};
    return t;
  }

  // Without "fields" this is a reference. A name seen before goes to repeatedRecord, whether it
  // was defined by a record or by {"named": ...}.
  Result<const Type*> record(const Node& nameNode, const Node* fields) {
    auto name = nameOf(nameNode);
    if (!name) return name.error();
    if (!fields) return referenced(*name);
    if (auto known = names_.find(*name); known != names_.end()) return repeatedRecord(*name, known->second, *fields);
    return newRecord(*name, *fields);
  }

  Result<const Type*> newRecord(const std::string& name, const Node& fields) {
    // The name is marked as being defined before its fields are read, so definitions of the same
    // record nested inside them are stashed by repeatedRecord instead of being compared against
    // fields that do not exist yet.
    repeatsInside_.try_emplace(name);
    std::optional<Error> failed;
    // The callback receives the record's own type before its fields exist. It registers the name
    // first so fields can refer back to it. Because the callback must return a field list, a
    // failure is kept in `failed` and an empty list is returned instead.
    const Type* t = json::RecordType(name, [&](const Type* self) {
      names_[name] = Defined{self, nullptr};
      auto decls = fieldDecls(name, fields);
      if (!decls) {
        failed = decls.error();
        return std::vector<json::FieldDecl>{};
      }
      return std::move(*decls);
    });
    // The entry is removed before `failed` is checked, so a failed definition leaves no stale
    // marker behind. Its names_ entry does remain.
    const auto repeats = repeatsInside_.extract(name);
    if (failed) return *failed;
    // Only now are the record's fields known, so each stashed inner repeat is compared against
    // them; any difference fails the whole record.
    for (const auto& repeat : repeats.mapped()) {
      if (!sameFields(t->Fields(), repeat)) return Errorf("type %s is defined twice", name);
    }
    return t;
  }

  // A record defined again is the same type when its fields are the same.
  Result<const Type*> repeatedRecord(const std::string& name, const Defined& defined, const Node& fields) {
    // A name whose entry has an underlying type was defined by {"named": ...}, so a record of that
    // name conflicts with it.
    if (defined.underlying) return Errorf("type %s is defined twice", name);
    // The repeat's fields are built in full, so any types they define are registered even when the
    // repeat is only stashed.
    auto decls = fieldDecls(name, fields);
    if (!decls) return decls.error();
    // The record is still being defined further up, so its fields are unknown. The repeat is kept
    // for newRecord to check, and the record type under construction is returned.
    if (auto defining = repeatsInside_.find(name); defining != repeatsInside_.end()) {
      defining->second.push_back(std::move(*decls));
      return defined.type;
    }
    if (!sameFields(defined.type->Fields(), *decls)) return Errorf("type %s is defined twice", name);
    return defined.type;
  }

  static bool sameFields(const std::vector<json::RecordField>& defined, const std::vector<json::FieldDecl>& repeat) {
    // The four-iterator std::equal also requires equal lengths. Fields are compared in order, so
    // the same fields listed in another order count as a different definition; field types are
    // compared by pointer.
    return std::equal(defined.begin(), defined.end(), repeat.begin(), repeat.end(),
                      [](const json::RecordField& f, const json::FieldDecl& d) {
                        return f.Name == d.Name && f.Typ == d.Typ && f.Exported == d.Exported &&
                               f.Embedded == d.Embedded && f.Json == d.Json;
                      });
  }

  Result<std::vector<json::FieldDecl>> fieldDecls(const std::string& name, const Node& fields) {
    // Reading stops at the first bad field, and its error is prefixed with the record's name.
    if (fields.kind != Node::Kind::Array) return Errorf("the fields of %s are a list", name);
    std::vector<json::FieldDecl> decls;
    for (const auto& f : fields.items) {
      auto d = fieldDecl(f);
      if (!d) return Errorf("record %s: %v", name, d.error());
      decls.push_back(std::move(*d));
    }
    return decls;
  }

  // The type is built before the optional members are checked, so types defined inside it are
  // registered even when, for example, "exported" is not a bool. A name may be an empty text here.
  Result<json::FieldDecl> fieldDecl(const Node& f) {
    const Node* name = f.find("name");
    const Node* type = f.find("type");
    if (!name || name->kind != Node::Kind::String || !type) return Error("a field has a name and a type");
    auto t = build(*type);
    if (!t) return t.error();
    // Defaults apply when a member is absent: exported true, embedded false, empty json metadata.
    // All three optional members are type-checked before any of them is applied.
    json::FieldDecl d{name->text, *t, true, false, ""};
    const Node* exported = f.find("exported");
    const Node* embedded = f.find("embedded");
    const Node* meta = f.find("json");
    if (exported && exported->kind != Node::Kind::Bool) return Error("exported is true or false");
    if (embedded && embedded->kind != Node::Kind::Bool) return Error("embedded is true or false");
    if (meta && meta->kind != Node::Kind::String) return Error("json metadata is a text");
    if (exported) d.Exported = exported->boolean;
    if (embedded) d.Embedded = embedded->boolean;
    if (meta) d.Json = meta->text;
    return d;
  }

  // Every name defined so far in the document, types and records alike. It is shared with
  // valueBuilder through types_, so dynamic values see the same names.
  std::map<std::string, Defined> names_;
  // The records whose definitions are being read, each with the definitions
  // of it repeated inside its own: they are compared once its fields are known.
  std::map<std::string, std::vector<std::vector<json::FieldDecl>>> repeatsInside_;
};

// ---------------------------------------------------------------------------
// Values

// The text of a number node, or of a text node that holds a number too big for a double.
Result<std::string> numberText(const Node& v) {
  // A text node is accepted as well, so integer() reads "18446744073709551615" given as text.
  // floating() does not use this function and takes texts only for NaN and the infinities.
  if (v.kind == Node::Kind::Number || v.kind == Node::Kind::String) return v.text;
  return Error("not a number");
}

template <typename N>
Result<N> integer(const Node& v) {
  auto text = numberText(v);
  if (!text) return text.error();
  N n{};
  // The whole text must be consumed. "1.5" and "1e3" stop early and are reported as not an
  // integer; "+1" is not parsed at all. For int32_t, "3000000000" gives result_out_of_range.
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec == std::errc::result_out_of_range) return Errorf("%s is out of range", *text);
  if (ec != std::errc() || ptr != text->data() + text->size()) return Errorf("%s is not an integer", *text);
  return n;
}

Result<double> floating(const Node& v) {
  if (v.kind == Node::Kind::String) {
    // The three special values can only be given as texts, since JSON numbers cannot express them;
    // any other text fails below as "not a number".
    if (v.text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (v.text == "+Inf") return std::numeric_limits<double>::infinity();
    if (v.text == "-Inf") return -std::numeric_limits<double>::infinity();
  }
  if (v.kind != Node::Kind::Number) return Error("not a number");
  double d = 0;
  const auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
  // Every parse failure, including a partly consumed text, is reported as out of range.
  if (ec != std::errc() || ptr != v.text.data() + v.text.size()) return Errorf("%s is out of range", v.text);
  return d;
}

Result<std::string> text(const Node& v) {
  if (v.kind != Node::Kind::String) return Error("not a text");
  return v.text;
}

template <typename N>
Result<Any> scalar(const Type* t, const Result<N>& n) {
  if (!n) return n.error();
  return Any::Make(t, *n);
}

template <typename N, typename Wide>
Result<Any> narrowed(const Type* t, const Node& v) {
  auto wide = integer<Wide>(v);
  if (!wide) return wide.error();
  if (*wide < std::numeric_limits<N>::min() || *wide > std::numeric_limits<N>::max()) {
    return Errorf("%v is out of range for %s", *wide, t->String());
  }
  return Any::Make(t, static_cast<N>(*wide));
}

Result<Any> basicValue(const Type* t, const Node& v) {
  // Int and Int64 share the int64_t reader, and Uint, Uintptr and Uint64 share the uint64_t one.
  // Float32 narrows the parsed double, and Complex128 takes one number as its real part with a
  // zero imaginary part.
  switch (t->kind()) {
    case Kind::Bool:
      if (v.kind != Node::Kind::Bool) return Error("not true or false");
      return Any::Make(t, v.boolean);
    case Kind::Int:
    case Kind::Int64: return scalar(t, integer<int64_t>(v));
    case Kind::Int8: return narrowed<int8_t, int64_t>(t, v);
    case Kind::Int16: return narrowed<int16_t, int64_t>(t, v);
    case Kind::Int32: return narrowed<int32_t, int64_t>(t, v);
    case Kind::Uint:
    case Kind::Uintptr:
    case Kind::Uint64: return scalar(t, integer<uint64_t>(v));
    case Kind::Uint8: return narrowed<uint8_t, uint64_t>(t, v);
    case Kind::Uint16: return narrowed<uint16_t, uint64_t>(t, v);
    case Kind::Uint32: return narrowed<uint32_t, uint64_t>(t, v);
    case Kind::Float32: {
      auto d = floating(v);
      if (!d) return d.error();
      return Any::Make(t, static_cast<float>(*d));
    }
    case Kind::Float64: return scalar(t, floating(v));
    case Kind::Complex128: {
      auto d = floating(v);
      if (!d) return d.error();
      return Any::Make(t, std::complex<double>(*d, 0));
    }
    case Kind::Text: return scalar(t, text(v));
    default: return Errorf("cannot make a value of %s", t->String());
  }
}

// Reads {"A": ..., "B": ...} by member name: every member must be one of `names`.
Result<std::vector<const Node*>> membersByName(const Node& v, std::vector<std::string_view> names, bool allRequired) {
  // Pointers come back in the order of `names`, null for a member that is absent when not all are
  // required. A member outside `names` is an error, so with empty `names` only {} passes.
  if (v.kind != Node::Kind::Object) return Error("not an object");
  std::vector<const Node*> found;
  for (auto n : names) {
    found.push_back(v.find(n));
    if (allRequired && !found.back()) return Errorf("no value for %s", n);
  }
  for (const auto& [k, unused] : v.members) {
    if (std::find(names.begin(), names.end(), k) == names.end()) return Errorf("no field %s", k);
  }
  return found;
}

// Holds the typeBuilder so that dynamic values can name and define types into the same names_ as
// the top-level type.
class valueBuilder {
 public:
  explicit valueBuilder(typeBuilder& types) : types_(types) {}

  // The case is chosen by the C++ storage type behind t, not by its kind: composites, dynamic
  // values, the extended types, and the basic kinds otherwise.
  Result<Any> build(const Type* t, const Node& v) {
    const std::type_index kept = t->storage().cppType;
    Result<Any> made = Error("");
    if (kept == typeid(json::Composite)) {
      made = composite(t, v);
    } else if (kept == typeid(Any)) {
      auto h = held(v);
      made = h ? Any::Make(t, *h) : h;
    } else if (auto e = extended(kept)) {
      made = (this->*e)(t, v);
    } else {
      made = basicValue(t, v);
    }
    // Each level prefixes its own type's name, so an error deep in a nested value reads from the
    // outermost type inwards.
    if (!made) return Errorf("%s: %v", t->String(), made.error());
    return made;
  }

  /// A dynamic value: null, or {"type": T, "value": V}.
  Result<Any> held(const Node& v) {
    // Null gives an empty Any; anything else must have exactly the two members "type" and "value".
    // The type is built through the shared typeBuilder, so it may refer to names defined earlier
    // in the document.
    if (v.kind == Node::Kind::Null) return Any();
    const Node* type = v.find("type");
    const Node* value = v.find("value");
    if (!type || !value || v.members.size() != 2) return Error("a dynamic value is null or {\"type\": T, \"value\": V}");
    auto t = types_.build(*type);
    if (!t) return t.error();
    return build(*t, *value);
  }

 private:
  Status append(const Type* t, const Node& item, std::vector<Any>& to) {
    auto p = build(t, item);
    if (!p) return p.error();
    to.push_back(std::move(*p));
    return {};
  }

  Result<Any> composite(const Type* t, const Node& v) {
    json::Composite c;
    // Only lists, maps and references may be null. A null fixed array or record falls through to
    // the switch and fails there as "not a list" or "not an object".
    c.absent = v.kind == Node::Kind::Null &&
               (t->kind() == Kind::List || t->kind() == Kind::Map || t->kind() == Kind::Reference);
    if (c.absent) return json::Compose(t, std::move(c));
    switch (t->kind()) {
      case Kind::List:
      case Kind::FixedArray:
        if (v.kind != Node::Kind::Array) return Error("not a list");
        for (const auto& item : v.items) {
          if (auto st = append(t->Elem(), item, c.parts); !st) return st.error();
        }
        break;
      case Kind::Reference:
        // A reference has no wrapper in the document: its single part is built from the same node.
        if (auto st = append(t->Elem(), v, c.parts); !st) return st.error();
        break;
      case Kind::Map:
        if (v.kind != Node::Kind::Object) return Error("not an object");
        // Object member names become text nodes for the key type. With {"map": "int", "elem":
        // "bool"}, {"7": true} yields the key 7, since integer() accepts texts. A float key fails,
        // because floating() accepts only NaN and the infinities from a text.
        for (const auto& [k, item] : v.members) {
          Node key;
          key.kind = Node::Kind::String;
          key.text = k;
          if (auto st = append(t->Key(), key, c.keys); !st) return st.error();
          if (auto st = append(t->Elem(), item, c.parts); !st) return st.error();
        }
        break;
      case Kind::Record: {
        std::vector<std::string_view> names;
        for (const auto& f : t->Fields()) names.push_back(f.Name);
        // All fields are required and no other members are allowed; the parts follow the record's
        // field order, not the order of the members in the object.
        auto found = membersByName(v, names, true);
        if (!found) return found.error();
        for (size_t i = 0; i < names.size(); ++i) {
          if (auto st = append(t->Fields()[i].Typ, *(*found)[i], c.parts); !st) return st.error();
        }
        break;
      }
      default: return Errorf("cannot make a value of %s", t->String());
    }
    return json::Compose(t, std::move(c));
  }

  // The extended value types, from their plain forms.
  using extendedBuilder = Result<Any> (valueBuilder::*)(const Type*, const Node&);

  // Maps a storage type to the member function that builds it, or gives null when the type is not
  // an extended one; the three marker types share one template.
  static extendedBuilder extended(std::type_index kept) {
    static const std::map<std::type_index, extendedBuilder> builders = {
        {typeid(json::BinData), &valueBuilder::binData},     {typeid(json::Date), &valueBuilder::date},
        {typeid(json::ISODate), &valueBuilder::isoDate},     {typeid(json::DBRef), &valueBuilder::dbRef},
        {typeid(json::DBPointer), &valueBuilder::dbPointer}, {typeid(json::MinKey), &valueBuilder::marker<json::MinKey>},
        {typeid(json::MaxKey), &valueBuilder::marker<json::MaxKey>}, {typeid(json::Undefined), &valueBuilder::marker<json::Undefined>},
        {typeid(json::NumberInt), &valueBuilder::numberInt}, {typeid(json::NumberLong), &valueBuilder::numberLong},
        {typeid(json::NumberFloat), &valueBuilder::numberFloat}, {typeid(json::ObjectId), &valueBuilder::objectId},
        {typeid(json::RegExp), &valueBuilder::regExp},       {typeid(json::Timestamp), &valueBuilder::timestamp},
        {typeid(json::Number), &valueBuilder::number},
    };
    auto it = builders.find(kept);
    return it == builders.end() ? nullptr : it->second;
  }

  template <typename T, typename F>
  static Result<Any> make(const Type* t, const Result<F>& part, T (*wrap)(F)) {
    if (!part) return part.error();
    return Any::Make(t, wrap(*part));
  }

  Result<Any> date(const Type* t, const Node& v) {
    return make<json::Date, int64_t>(t, integer<int64_t>(v), [](int64_t n) { return json::Date{n}; });
  }
  Result<Any> isoDate(const Type* t, const Node& v) {
    return make<json::ISODate, std::string>(t, text(v), [](std::string s) { return json::ISODate{std::move(s)}; });
  }
  Result<Any> numberInt(const Type* t, const Node& v) {
    return make<json::NumberInt, int32_t>(t, integer<int32_t>(v), [](int32_t n) { return json::NumberInt{n}; });
  }
  Result<Any> numberLong(const Type* t, const Node& v) {
    return make<json::NumberLong, int64_t>(t, integer<int64_t>(v), [](int64_t n) { return json::NumberLong{n}; });
  }
  Result<Any> numberFloat(const Type* t, const Node& v) {
    return make<json::NumberFloat, double>(t, floating(v), [](double d) { return json::NumberFloat{d}; });
  }
  Result<Any> objectId(const Type* t, const Node& v) {
    return make<json::ObjectId, std::string>(t, text(v), [](std::string s) { return json::ObjectId{std::move(s)}; });
  }
  Result<Any> number(const Type* t, const Node& v) {
    return make<json::Number, std::string>(t, text(v), [](std::string s) { return json::Number{std::move(s)}; });
  }

  template <typename T>
  Result<Any> marker(const Type* t, const Node& v) {
    auto found = membersByName(v, {}, false);
    if (!found) return found.error();
    return Any::Make(t, T{});
  }

  // Optional members of an object: absent ones keep the zero value.
  template <typename N>
  static Status optionalInto(const Node* n, Result<N> (*read)(const Node&), N& into) {
    if (!n) return {};
    auto r = read(*n);
    if (!r) return r.error();
    into = std::move(*r);
    return {};
  }

  Result<Any> binData(const Type* t, const Node& v) {
    auto m = membersByName(v, {"Type", "Base64"}, false);
    if (!m) return m.error();
    json::BinData b;
    uint64_t subtype = 0;
    // The subtype is read as a uint64_t and range-checked afterwards, so "256" fails as "Type is
    // out of range" while "-1" fails as not an integer.
    if (auto st = optionalInto<uint64_t>((*m)[0], integer<uint64_t>, subtype); !st) return st.error();
    if (subtype > 255) return Error("Type is out of range");
    b.Type = static_cast<uint8_t>(subtype);
    if (auto st = optionalInto<std::string>((*m)[1], text, b.Base64); !st) return st.error();
    return Any::Make(t, std::move(b));
  }

  Result<Any> dbRef(const Type* t, const Node& v) {
    auto m = membersByName(v, {"Collection", "Id", "Database"}, false);
    if (!m) return m.error();
    json::DBRef r;
    if (auto st = optionalInto<std::string>((*m)[0], text, r.Collection); !st) return st.error();
    if ((*m)[1]) {
      // Id is itself a dynamic value, null or {"type": T, "value": V}, and may define types.
      auto id = held(*(*m)[1]);
      if (!id) return id;
      r.Id = std::move(*id);
    }
    if (auto st = optionalInto<std::string>((*m)[2], text, r.Database); !st) return st.error();
    return Any::Make(t, std::move(r));
  }

  Result<Any> dbPointer(const Type* t, const Node& v) {
    auto m = membersByName(v, {"Namespace", "Id"}, false);
    if (!m) return m.error();
    json::DBPointer p;
    if (auto st = optionalInto<std::string>((*m)[0], text, p.Namespace); !st) return st.error();
    if ((*m)[1]) {
      auto hex = text(*(*m)[1]);
      if (!hex) return hex.error();
      // The text must hold exactly two hex digits per byte; each pair is parsed in base 16, and a
      // pair that is not fully consumed is rejected.
      if (hex->size() != 2 * p.Id.Bytes.size()) return Error("Id is not 24 hex digits");
      for (size_t i = 0; i < p.Id.Bytes.size(); ++i) {
        const char* first = hex->data() + 2 * i;
        if (std::from_chars(first, first + 2, p.Id.Bytes[i], 16).ptr != first + 2) return Error("Id is not 24 hex digits");
      }
    }
    return Any::Make(t, std::move(p));
  }

  Result<Any> regExp(const Type* t, const Node& v) {
    auto m = membersByName(v, {"Pattern", "Options"}, false);
    if (!m) return m.error();
    json::RegExp r;
    if (auto st = optionalInto<std::string>((*m)[0], text, r.Pattern); !st) return st.error();
    if (auto st = optionalInto<std::string>((*m)[1], text, r.Options); !st) return st.error();
    return Any::Make(t, std::move(r));
  }

  Result<Any> timestamp(const Type* t, const Node& v) {
    auto m = membersByName(v, {"Seconds", "Increment"}, false);
    if (!m) return m.error();
    json::Timestamp ts;
    if (auto st = optionalInto<uint32_t>((*m)[0], integer<uint32_t>, ts.Seconds); !st) return st.error();
    if (auto st = optionalInto<uint32_t>((*m)[1], integer<uint32_t>, ts.Increment); !st) return st.error();
    return Any::Make(t, ts);
  }

  // A reference, so the typeBuilder must outlive this builder; MarshalDescribed's temporary
  // builder lives only within its statement.
  typeBuilder& types_;
};

}  // namespace

Result<std::string> MarshalDescribed(std::string_view document) {
  auto doc = ParsePlainJSON(document);
  if (!doc) return doc.error();
  // Exactly "type" and "value" are required. The type is built in full before any part of the
  // value is read, and both use the same typeBuilder.
  auto m = membersByName(*doc, {"type", "value"}, true);
  if (!m) return Errorf("the input is {\"type\": T, \"value\": V}: %v", m.error());
  typeBuilder types;
  auto t = types.build(*(*m)[0]);
  if (!t) return t.error();
  auto v = valueBuilder(types).build(*t, *(*m)[1]);
  if (!v) return v.error();
  return json::Marshal(*v);
}

}  // namespace qtools::jsonprobe
