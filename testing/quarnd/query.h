// What the stand-in's find and delete need from a query: equality filters on
// dotted paths, the server's ordering of values for sorts, and sorting by a
// key document. Query operators ("$gt", ...) are refused with an error, so a
// test never gets a silently wrong answer from an operator the stand-in lacks.
#pragma once

#include <vector>

#include "common/errors/errors.h"
#include "common/bson/value.h"

namespace qtools::testing {

/// Orders two values the way the server sorts them: first by type class
/// (min key, null, numbers, strings, documents, arrays, binary, object ids,
/// booleans, dates, timestamps, regular expressions, max key), then by value;
/// numbers of different widths compare by their numeric value.
int CompareValues(const bson::Value& a, const bson::Value& b);

/// Whether `doc` matches the equality filter: each filter field's value
/// equals the value at that dotted path, or is an element of the array
/// there; a missing field matches null. An error for a "$" operator.
Result<bool> Matches(const bson::D& doc, const bson::D& filter);

/// Sorts documents, given by address, stably by a key document ({field: 1 or
/// -1, ...}); an error when a direction is not a number of 1 or -1.
Status SortDocuments(std::vector<const bson::D*>& docs, const bson::D& sort);

}  // namespace qtools::testing
