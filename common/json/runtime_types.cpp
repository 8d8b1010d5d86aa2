// Types built at run time and their composite values (see runtime_types.h).
// Unnamed types are interned by structure, named ones by name; a value's
// parts are checked against its type once, when it is composed, so that the
// writer can read them as it reads any C++ value.
#include "common/json/runtime_types.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace qtools::json {

namespace {

// Relies on the enum order of Kind: every kind up to Complex128 counts as basic, and so does Text,
// which sits outside that range.
bool isBasic(Kind k) { return k <= Kind::Complex128 || k == Kind::Text; }

// Reinterprets an opaque value pointer as a Composite; only valid for types whose storage cppType
// is Composite, which Compose checks.
const Composite& composite(const void* v) { return *static_cast<const Composite*>(v); }

// The storage of the i-th part; there is no bounds check here, because Compose has already matched
// the part count to the type.
const void* partAt(const void* v, size_t i) { return composite(v).parts[i].value().storage(); }

// A run-time composite type of kind `k`, its values kept as Composite.
TypeShape compositeShape(Kind k, const Type* elem, const Type* key, size_t len) {
  // The storage callbacks below read the Composite parts, so the writer can walk a run-time value
  // the way it walks a C++ container.
  TypeShape s;
  s.kind = k;
  s.elem = elem;
  s.key = key;
  s.len = len;
  Storage& st = s.storage;
  st.cppType = typeid(Composite);
  // Every composite kind reports absence, but checkComposite lets only lists, maps and references
  // be absent.
  st.absent = [](const void* v) { return composite(v).absent; };
  switch (k) {
    case Kind::List:
    case Kind::FixedArray:
      st.length = [](const void* v) { return composite(v).parts.size(); };
      st.element = partAt;
      break;
    case Kind::Map:
      st.length = [](const void* v) { return composite(v).parts.size(); };
      // Map keys and elements are parallel: key i in `keys` goes with element i in `parts`, an
      // equal count that checkMapKeys enforces.
      st.mapKey = [](const void* v, size_t i) { return composite(v).keys[i].value().storage(); };
      st.mapElem = partAt;
      break;
    case Kind::Reference:
      // An absent reference has no target, so it yields nullptr instead of reading parts[0].
      st.target = [](const void* v) { return composite(v).absent ? nullptr : partAt(v, 0); };
      break;
    default: break;
  }
  return s;
}

}  // namespace

const Type* BasicType(Kind k) {
  switch (k) {
    case Kind::Bool: return TypeOf<bool>();
    case Kind::Int8: return TypeOf<int8_t>();
    case Kind::Int16: return TypeOf<int16_t>();
    case Kind::Int32: return TypeOf<int32_t>();
    case Kind::Int64: return TypeOf<int64_t>();
    case Kind::Uint8: return TypeOf<uint8_t>();
    case Kind::Uint16: return TypeOf<uint16_t>();
    case Kind::Uint32: return TypeOf<uint32_t>();
    case Kind::Uint64: return TypeOf<uint64_t>();
    case Kind::Float32: return TypeOf<float>();
    case Kind::Float64: return TypeOf<double>();
    case Kind::Text: return TypeOf<std::string>();
    default: break;
  }
  // Reached only for kinds that have no C++ type in the switch above; any other non-basic kind,
  // such as a list, aborts at once.
  if (!isBasic(k)) {
    std::fprintf(stderr, "json: %s is not a basic kind\n", std::string(KindName(k)).c_str());
    std::abort();
  }
  // The kinds without a C++ type of their own (the platform words, complex numbers).
  return registerStructuralType(k, nullptr, nullptr, 0, [](Kind kind, const Type*, const Type*, size_t) {
    return basicShape(kind);
  });
}

const Type* ListOf(const Type* elem) {
  return registerStructuralType(Kind::List, elem, nullptr, 0, compositeShape);
}

const Type* FixedArrayOf(const Type* elem, size_t len) {
  return registerStructuralType(Kind::FixedArray, elem, nullptr, len, compositeShape);
}

const Type* MapOf(const Type* key, const Type* elem) {
  // The registry takes the element before the key, which is the reverse of this function's
  // argument order.
  return registerStructuralType(Kind::Map, elem, key, 0, compositeShape);
}

const Type* ReferenceTo(const Type* target) {
  return registerStructuralType(Kind::Reference, target, nullptr, 0, compositeShape);
}

const Type* NamedType(std::string name, const Type* underlying, Methods own, Methods onReference) {
  // The callback copies the underlying type's structure and storage, so a name over a composite
  // type still stores Composite values.
  return registerNamedType(name, [&](const Type*, TypeShape& shape) {
    shape.kind = underlying->kind();
    shape.name = name;
    shape.elem = underlying->Elem();
    shape.key = underlying->Key();
    shape.len = underlying->Len();
    shape.fields = underlying->Fields();
    shape.storage = underlying->storage();
    shape.own = std::move(own);
    shape.onReference = std::move(onReference);
  });
}

const Type* RecordType(std::string name, const std::function<std::vector<FieldDecl>(const Type* self)>& fields,
                       Methods own, Methods onReference) {
  return registerNamedType(name, [&](const Type* self, TypeShape& shape) {
    shape.kind = Kind::Record;
    shape.name = name;
    shape.storage.cppType = typeid(Composite);
    shape.own = std::move(own);
    shape.onReference = std::move(onReference);
    // `fields` receives `self` so that a field can refer to the record itself; each field's
    // accessor reads the part at its position, so parts must follow the field order.
    for (auto& d : fields(self)) {
      shape.fields.push_back(RecordField{std::move(d.Name), d.Typ, d.Exported, d.Embedded, std::move(d.Json),
                                        [](const void* record, size_t position) { return partAt(record, position); }});
    }
  });
}

namespace {

Status checkParts(const std::vector<Any>& parts, const Type* want, std::string_view what) {
  for (size_t i = 0; i < parts.size(); ++i) {
    // An empty Any has no type, so it fails this comparison and is reported as "nothing".
    if (parts[i].type() != want) {
      const std::string got = parts[i].empty() ? "nothing" : parts[i].type()->String();
      return Errorf("%s %d is %s, not %s", what, i, got, want->String());
    }
  }
  return {};
}

Status checkRecordParts(const Type* t, const std::vector<Any>& parts) {
  if (parts.size() != t->Fields().size()) {
    return Errorf("%s has %d fields, not %d", t->String(), t->Fields().size(), parts.size());
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].type() != t->Fields()[i].Typ) {
      return Errorf("field %s of %s is %s", t->Fields()[i].Name, t->String(), t->Fields()[i].Typ->String());
    }
  }
  return {};
}

Status checkMapKeys(const Type* t, const std::vector<Any>& keys, size_t elements) {
  if (keys.size() != elements) return Errorf("a map of %d keys with %d elements", keys.size(), elements);
  if (auto st = checkParts(keys, t->Key(), "key"); !st) return st;
  // Only text keys are checked for duplicates. For keys "b", "a", "b", sorting gives a, b, b and
  // adjacent_find reports "b". The views point into `keys`, which outlives them.
  if (t->Key()->kind() != Kind::Text) return {};
  std::vector<std::string_view> texts;
  for (const auto& k : keys) texts.push_back(k.value().Text());
  std::sort(texts.begin(), texts.end());
  if (auto dup = std::adjacent_find(texts.begin(), texts.end()); dup != texts.end()) {
    return Errorf("duplicate map key %q", *dup);
  }
  return {};
}

Status checkComposite(const Type* t, const Composite& c) {
  const bool mayBeAbsent = t->kind() == Kind::List || t->kind() == Kind::Map || t->kind() == Kind::Reference;
  // An absent value must be of a kind that can be absent and must hold no parts and no keys.
  if (c.absent && (!mayBeAbsent || !c.parts.empty() || !c.keys.empty())) {
    return Errorf("an absent %s holds nothing", t->String());
  }
  if (!c.keys.empty() && t->kind() != Kind::Map) return Errorf("%s has no keys", t->String());
  switch (t->kind()) {
    case Kind::List: return checkParts(c.parts, t->Elem(), "element");
    case Kind::FixedArray:
      if (c.parts.size() != t->Len()) return Errorf("%s has %d elements, not %d", t->String(), t->Len(), c.parts.size());
      return checkParts(c.parts, t->Elem(), "element");
    case Kind::Map:
      if (auto st = checkMapKeys(t, c.keys, c.parts.size()); !st) return st;
      return checkParts(c.parts, t->Elem(), "element");
    case Kind::Reference:
      // A present reference needs exactly one target; an absent one has zero parts, so the
      // checkParts call that follows passes.
      if (!c.absent && c.parts.size() != 1) return Errorf("a reference designates one value, not %d", c.parts.size());
      return checkParts(c.parts, t->Elem(), "target");
    case Kind::Record: return checkRecordParts(t, c.parts);
    default: return Errorf("a value of %s is not made of parts", t->String());
  }
}

}  // namespace

Result<Any> Compose(const Type* t, Composite c) {
  // This check comes first, so basic types are refused before checkComposite runs; named types
  // pass when their underlying storage is Composite.
  if (t->storage().cppType != typeid(Composite)) return Errorf("a value of %s is not made of parts", t->String());
  if (auto st = checkComposite(t, c); !st) return st.error();
  // `c` is moved into the Any only once every check has passed.
  return Any::Make(t, std::move(c));
}

}  // namespace qtools::json
