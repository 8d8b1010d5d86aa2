// The document type names that the programs name in their own code: the type
// model names documents, arrays and datetimes with them, the mapping and the
// generator add the coordinate and filter types, and the loader picks the
// columns that get wrapper options or are split in the view by them. Every
// other scalar name is the decoded value's BSON type name (bson::TypeName).
#pragma once

#include <string_view>

namespace qtools::quarn {

//! A sub-document type in the model; never reaches a schema file.
inline constexpr std::string_view DocumentTypeName = "document";
//! An array type in the model; never reaches a schema file.
inline constexpr std::string_view ArrayTypeName = "array";
//! A UTC datetime, named after the column type it becomes.
inline constexpr std::string_view DateTypeName = "date";
//! A boolean.
inline constexpr std::string_view BoolTypeName = "bool";
//! A 32-bit integer, and the type of an array's index column.
inline constexpr std::string_view IntTypeName = "int";
//! An object id, as bson::TypeName names it.
inline constexpr std::string_view ObjectIdTypeName = "bson.ObjectId";
//! A coordinate pair under a 2d or 2dsphere index.
inline constexpr std::string_view GeoTypeName = "geo.2darray";
//! The generator's custom filter column.
inline constexpr std::string_view FilterTypeName = "quarn.Filter";

}  // namespace qtools::quarn
