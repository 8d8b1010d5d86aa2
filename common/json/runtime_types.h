// Types built at run time from a description, for the codec's tests and
// the probe (testing/jsonprobe): the basic kinds, unnamed lists, fixed
// arrays, maps and references, named types and records, all interned in the
// registry of types.h, where equal descriptions give the same descriptor.
// Their values are kept as `Composite` parts, made by `Compose`, which checks
// that the parts fit the type. The codec itself describes only C++ types and
// needs nothing from here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/json/types.h"

namespace qtools::json {

/// The type of a kind without inner structure: bool, the integer, floating-point and complex kinds, text.
const Type* BasicType(Kind k);
/// The unnamed list of `elem`.
const Type* ListOf(const Type* elem);
/// The unnamed fixed array of `len` elements of `elem`.
const Type* FixedArrayOf(const Type* elem, size_t len);
/// The unnamed map from `key` to `elem`.
const Type* MapOf(const Type* key, const Type* elem);
/// The unnamed reference to `target`.
const Type* ReferenceTo(const Type* target);
/// The type named `name` with the kind, structure and storage of
/// `underlying` and the operations `own` and `onReference` (those of
/// `underlying` are not inherited). A name that is taken keeps its first type.
const Type* NamedType(std::string name, const Type* underlying, Methods own = {}, Methods onReference = {});

//! One field of a record type built at run time.
struct FieldDecl {
  std::string Name;
  const Type* Typ = nullptr;
  bool Exported = true;
  bool Embedded = false;
  std::string Json;  // metadata under the key "json"
};

/// The record type named `name`, whose fields `fields` gives: it is called
/// with the record's own descriptor, so that fields may refer to it. A name
/// that is taken keeps its first type and `fields` is not called.
const Type* RecordType(std::string name, const std::function<std::vector<FieldDecl>(const Type* self)>& fields,
                       Methods own = {}, Methods onReference = {});

//! The storage of a value of a list, fixed array, map, reference or record type built at run time.
struct Composite {
  bool absent = false;      // an absent list, map or reference
  std::vector<Any> keys;    // a map's keys
  std::vector<Any> parts;   // list or array elements, the elements under `keys`, a record's fields, a reference's target
};

/// A value of run-time type `t` made of `c`, after checking that its parts
/// fit the type (count, types, keys); the error says what does not fit.
Result<Any> Compose(const Type* t, Composite c);

}  // namespace qtools::json
