// Filters, value ordering and sorting for find and delete (see query.h).
#include "testing/quarnd/query.h"

#include <algorithm>
#include <cmath>

namespace qtools::testing {

namespace {

using bson::Kind;

// The server's sort rank of a value's type; equal ranks compare by value.
int typeRank(const bson::Value& v) {
  // Kinds that the server treats as one type share a rank: Null and Undefined, all numeric widths,
  // String and Symbol, Document and Map, Binary and Bytes, DateTime and Time.
  switch (v.kind()) {
    case Kind::MinKey:
      return 1;
    case Kind::Null:
    case Kind::Undefined:
      return 2;
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint32:
    case Kind::Double:
      return 3;
    case Kind::String:
    case Kind::Symbol:
      return 4;
    case Kind::Document:
    case Kind::Map:
      return 5;
    case Kind::Array:
      return 6;
    case Kind::Binary:
    case Kind::Bytes:
      return 7;
    case Kind::ObjectId:
      return 8;
    case Kind::Bool:
      return 9;
    case Kind::DateTime:
    case Kind::Time:
      return 10;
    case Kind::Timestamp:
      return 11;
    case Kind::RegEx:
      return 12;
    case Kind::DBPointer:
      return 13;
    case Kind::JavaScript:
      return 14;
    case Kind::CodeWithScope:
      return 15;
    case Kind::MaxKey:
      return 16;
  }
  // Reached only by a kind outside the cases above; it ranks 0, below MinKey.
  return 0;
}

// Numbers compare exactly while both are integers, so that large int64
// values are not rounded through double.
bool asInteger(const bson::Value& v, int64_t* out) {
  // Uint32 is widened to int64 without loss, so every integer width compares exactly against the
  // others.
  switch (v.kind()) {
    case Kind::Int32:
      *out = v.as<int32_t>();
      return true;
    case Kind::Int64:
      *out = v.as<int64_t>();
      return true;
    case Kind::Uint32:
      *out = v.as<uint32_t>();
      return true;
    default:
      return false;
  }
}

// Expects a numeric value; anything that is not an integer is read as a double.
double asDouble(const bson::Value& v) {
  int64_t i = 0;
  if (asInteger(v, &i)) return static_cast<double>(i);
  return v.as<double>();
}

template <typename T>
int threeWay(const T& a, const T& b) {
  // Needs only operator<, so it serves strings, byte arrays and bools alike.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compareNumbers(const bson::Value& a, const bson::Value& b) {
  int64_t x = 0, y = 0;
  // Two integers never go through double: int64 9007199254740993 against 9007199254740992 gives 1,
  // where as doubles they would be equal.
  if (asInteger(a, &x) && asInteger(b, &y)) return threeWay(x, y);
  double dx = asDouble(a), dy = asDouble(b);
  // NaN sorts below every other number, as the server orders it.
  if (std::isnan(dx) || std::isnan(dy)) return threeWay(!std::isnan(dx), !std::isnan(dy));
  // A mix of integer and double goes through double, so int32 3 and 3.0 compare equal.
  return threeWay(dx, dy);
}

// Field by field, value before name: {a: 1} against {b: 1} has equal values, so the names decide
// and it gives -1; when one is a prefix of the other, the shorter sorts first.
int compareDocuments(const bson::D& a, const bson::D& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = CompareValues(a[i].Val, b[i].Val); c != 0) return c;
    if (int c = threeWay(a[i].Name, b[i].Name); c != 0) return c;
  }
  return threeWay(a.size(), b.size());
}

// Element by element, then by length, so [1] sorts before [1, 2].
int compareArrays(const bson::Array& a, const bson::Array& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = CompareValues(a[i], b[i]); c != 0) return c;
  }
  return threeWay(a.size(), b.size());
}

// The value at a dotted path through sub-documents, or null when absent.
const bson::Value* lookupPath(const bson::D& doc, std::string_view path) {
  const bson::D* current = &doc;
  while (true) {
    size_t dot = path.find('.');
    const bson::Value* v = bson::Lookup(*current, path.substr(0, dot));
    if (v == nullptr || dot == std::string_view::npos) return v;
    if (!v->is<bson::D>()) return nullptr;
    current = &v->as<bson::D>();
    path = path.substr(dot + 1);
  }
}

// Only the first field name is checked, so {"x": 1, "$gt": 0} is compared as a plain document.
bool isOperatorDocument(const bson::Value& v) {
  return v.is<bson::D>() && !v.as<bson::D>().empty() && v.as<bson::D>().front().Name.starts_with("$");
}

}  // namespace

int CompareValues(const bson::Value& a, const bson::Value& b) {
  // The type rank decides first, so any string sorts after any number whatever their values.
  if (int c = threeWay(typeRank(a), typeRank(b)); c != 0) return c;
  switch (typeRank(a)) {
    case 1:
    case 2:
    case 16:
      // MinKey, MaxKey, and null against undefined have no value to compare, so they are equal.
      return 0;
    case 3:
      return compareNumbers(a, b);
    case 4: {
      auto text = [](const bson::Value& v) {
        return v.is<std::string>() ? v.as<std::string>() : v.as<bson::Symbol>().Name;
      };
      return threeWay(text(a), text(b));
    }
    case 5:
      // A Map against anything else of rank 5, or two Maps, compares equal.
      if (a.is<bson::D>() && b.is<bson::D>()) return compareDocuments(a.as<bson::D>(), b.as<bson::D>());
      return 0;
    case 6:
      return compareArrays(a.as<bson::Array>(), b.as<bson::Array>());
    case 7:
      if (a.is<bson::Binary>() && b.is<bson::Binary>()) {
        const auto &x = a.as<bson::Binary>(), &y = b.as<bson::Binary>();
        // Binary orders by length before subtype and bytes, so a 1-byte value sorts before any
        // 2-byte value.
        if (int c = threeWay(x.Data.size(), y.Data.size()); c != 0) return c;
        if (int c = threeWay(x.Kind, y.Kind); c != 0) return c;
        return threeWay(x.Data, y.Data);
      }
      return 0;
    case 8:
      return threeWay(a.as<bson::ObjectId>().Bytes, b.as<bson::ObjectId>().Bytes);
    case 9:
      return threeWay(a.as<bool>(), b.as<bool>());
    case 10:
      // DateTime against Time, or two Times, compares equal.
      if (a.is<bson::DateTime>() && b.is<bson::DateTime>()) {
        return threeWay(a.as<bson::DateTime>().Millis, b.as<bson::DateTime>().Millis);
      }
      return 0;
    case 11:
      return threeWay(a.as<bson::QuarnTimestamp>().Value, b.as<bson::QuarnTimestamp>().Value);
    case 12: {
      const auto &x = a.as<bson::RegEx>(), &y = b.as<bson::RegEx>();
      if (int c = threeWay(x.Pattern, y.Pattern); c != 0) return c;
      return threeWay(x.Options, y.Options);
    }
    default:
      // The remaining ranks, and rank 0, compare equal when the values are equal and otherwise by
      // their formatted text.
      return a == b ? 0 : threeWay(bson::FormatValue(a), bson::FormatValue(b));
  }
}

Result<bool> Matches(const bson::D& doc, const bson::D& filter) {
  // Conditions are checked in filter order and the first one that fails returns false, so an empty
  // filter matches every document.
  for (const auto& cond : filter) {
    // A top-level "$" name such as "$or" is refused, not matched.
    if (cond.Name.starts_with("$")) return Errorf("unsupported query operator %s", cond.Name);
    if (isOperatorDocument(cond.Val)) {
      return Errorf("unsupported query operator %s", cond.Val.as<bson::D>().front().Name);
    }
    const bson::Value* v = lookupPath(doc, cond.Name);
    // A missing field matches only a null condition; a field that holds null or undefined matches
    // it through the comparison below.
    if (v == nullptr) {
      if (!cond.Val.is<bson::Null>()) return false;
      continue;
    }
    // Equality uses the sort order, so 1, 1.0 and int64 1 all match one another, and an array
    // condition can match a whole array.
    if (CompareValues(*v, cond.Val) == 0) continue;
    // Otherwise an array matches when any element equals the value, so ["red", "blue"] matches
    // "blue"; nested arrays are not flattened.
    if (!v->is<bson::Array>()) return false;
    const auto& elems = v->as<bson::Array>();
    bool any =
        std::any_of(elems.begin(), elems.end(), [&](const bson::Value& e) { return CompareValues(e, cond.Val) == 0; });
    if (!any) return false;
  }
  return true;
}

Status SortDocuments(std::vector<const bson::D*>& docs, const bson::D& sort) {
  std::vector<int> directions;
  // Every direction is checked before sorting, so a bad key leaves `docs` in its input order.
  for (const auto& key : sort) {
    const bson::Value& d = key.Val;
    bool number = d.is<int32_t>() || d.is<int64_t>() || d.is<double>();
    double dir = number ? asDouble(d) : 0;
    // Only int32, int64 and double count as numbers, and only 1 or -1 pass: 2 is refused, and a
    // string such as "up" becomes 0 and is refused.
    if (dir != 1 && dir != -1) return Errorf("bad sort direction for %s: %v", key.Name, d);
    directions.push_back(dir > 0 ? 1 : -1);
  }
  // Missing fields sort as null, so they come before every value except MinKey in an ascending
  // sort.
  static const bson::Value null;
  std::stable_sort(docs.begin(), docs.end(), [&](const bson::D* a, const bson::D* b) {
    for (size_t i = 0; i < sort.size(); ++i) {
      const bson::Value* x = lookupPath(*a, sort[i].Name);
      const bson::Value* y = lookupPath(*b, sort[i].Name);
      int c = CompareValues(x ? *x : null, y ? *y : null);
      // A nonzero comparison times the direction puts `a` first when negative: with direction -1
      // and `a` greater, c is 1, the product is -1, and `a` goes first.
      if (c != 0) return c * directions[i] < 0;
    }
    // Ties on all keys return false, and stable_sort keeps their input order.
    return false;
  });
  return {};
}

}  // namespace qtools::testing
