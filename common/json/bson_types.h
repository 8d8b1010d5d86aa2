// The BSON library's values in the JSON codec's value model: the ordered
// document bson.D (a list of bson.DocElem records), the object id (which
// writes itself as its 24 hex digits in double quotes) and the library's
// dynamic value, whose kinds map to the model's: null holds nothing;
// booleans, numbers, texts, documents, arrays, object ids and binary data are
// written as such; the other kinds (dates, regular expressions, code,
// timestamps, keys, maps with keys of any kind, ...) have no JSON form here.
#pragma once

#include "common/json/types.h"
#include "common/bson/value.h"

namespace qtools::json {

template <> struct TypeInfo<bson::ObjectId> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<bson::DocElem> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<bson::D> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<bson::Value> { static void Describe(TypeShape& s); };
template <> struct TypeInfo<bson::Binary> { static void Describe(TypeShape& s); };

/// The text form of an object id: ObjectIdHex("<24 lower-case hex digits>").
std::string objectIdText(const bson::ObjectId& id);

}  // namespace qtools::json
