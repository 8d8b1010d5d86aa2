// Statement texts of the loader (see ddl.h) and the compact JSON writer for
// pipelines.
#include "quarnsql/ddl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/base64/base64.h"
#include "common/format/format.h"
#include "common/json/strings.h"
#include "quarnvorsk/quarn/type_names.h"

namespace qtools::quarnsql {
namespace {

// The loader writes tab as \t where the codec writes \u0009; all else is alike.
void writeString(std::string& out, std::string_view s) { json::AppendString(out, s, json::StringEscapes::ShortTab); }

// Shifts UnixSeconds by OffsetSeconds to wall-clock time, splits it into whole days and seconds of
// day, and writes RFC 3339 text with the offset as a suffix. For example, {-1, 1, -3600} gives
// local -3601. That is days 0 and secs -3601 before the fix-up, then day -1 (1969-12-31) at second
// 82799, 22:59:59. The fraction ".000000001" and the suffix "-01:00" follow.
Result<std::string> timestampText(const bson::Time& t) {
  using namespace std::chrono;
  const int64_t local = t.UnixSeconds + t.OffsetSeconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // C++ division truncates toward zero, so a negative time leaves a negative remainder. Borrowing
  // one day turns the pair into floor division and keeps secs in 0 to 86399.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  // The check is made on the local date, so an offset can move a time across the limit.
  if (year < 0 || year > 9999) {
    return Errorf("json: unsupported value: timestamp year %d is outside 0 to 9999", year);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string text = buf;
  // Nine digits are written, then trailing zeros are cut, so 120000000 becomes ".12". A positive
  // Nanos always has a nonzero digit, so the fraction never shrinks to a bare dot. A zero Nanos
  // writes no fraction.
  if (t.Nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    text += frac;
  }
  // Only an offset of exactly zero is written as Z.
  if (t.OffsetSeconds == 0) return text + "Z";
  // The offset is written in whole minutes, with its sign taken separately, and leftover seconds
  // are dropped. For example, 19800 gives 330 minutes, "+05:30".
  const int offset = std::abs(t.OffsetSeconds) / 60;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetSeconds < 0 ? '-' : '+', offset / 60, offset % 60);
  return text + buf;
}

// Declared ahead because writeDocument and writeValue call each other for nested documents and
// arrays.
Status writeValue(std::string& out, const bson::Value& v);

// A text-keyed map, its entries in ascending byte order of the keys.
Status writeDocument(std::string& out, const bson::D& doc) {
  // Pointers are sorted rather than entries, so the document itself is left as it is.
  std::vector<const bson::DocElem*> entries;
  for (const auto& e : doc) entries.push_back(&e);
  // stable_sort keeps entries with the same name in document order. The test's keys come out as
  // "$b", "Z", "includeArrayIndex", "path".
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->Name < b->Name; });
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    writeString(out, entries[i]->Name);
    out += ':';
    // The first failing value ends the write and leaves out partly written; convertToJson then
    // returns only the error.
    if (Status s = writeValue(out, entries[i]->Val); !s.ok()) return s;
  }
  out += '}';
  return {};
}

// Writes one value by kind. Integers use to_string and doubles use FormatFloat, while times and
// byte strings go out as JSON strings. Any other kind is an error naming its type.
Status writeValue(std::string& out, const bson::Value& v) {
  using bson::Kind;
  switch (v.kind()) {
    case Kind::Null: out += "null"; return {};
    case Kind::Bool: out += v.as<bool>() ? "true" : "false"; return {};
    case Kind::Int32: out += std::to_string(v.as<int32_t>()); return {};
    case Kind::Int64: out += std::to_string(v.as<int64_t>()); return {};
    case Kind::Uint32: out += std::to_string(v.as<uint32_t>()); return {};
    case Kind::Double: {
      const double d = v.as<double>();
      // JSON has no NaN or infinity; the message carries FormatFloat's text, such as NaN or +Inf.
      if (std::isnan(d) || std::isinf(d)) return Errorf("json: unsupported value: %s", format::FormatFloat(d));
      out += format::FormatFloat(d);
      return {};
    }
    case Kind::String: writeString(out, v.as<std::string>()); return {};
    case Kind::Document: return writeDocument(out, v.as<bson::D>());
    case Kind::Array: {
      out += '[';
      const auto& list = v.as<bson::Array>();
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        if (Status s = writeValue(out, list[i]); !s.ok()) return s;
      }
      out += ']';
      return {};
    }
    case Kind::Time: {
      auto text = timestampText(v.as<bson::Time>());
      if (!text.ok()) return text.error();
      writeString(out, *text);
      return {};
    }
    // Byte strings become their Base64 text, and empty bytes become an empty string.
    case Kind::Bytes: writeString(out, base64::Encode(v.as<bson::Bytes>().Data)); return {};
    default: return Errorf("json: unsupported type: %s", bson::TypeName(v));
  }
}

// The column definitions: each on a line of its own, with the wrapper's
// column option for object ids and filter columns.
Result<std::string> columnList(Quoter& quote, const relational::ColumnSlice& columns) {
  // Every column, the first included, starts with a line break, and the comma goes before the
  // break. So the statement reads "( " followed by one column per line.
  std::string list;
  for (const auto& c : columns) {
    auto name = quote.Identifier(c.Name);
    if (!name.ok()) return name.error();
    if (!list.empty()) list += ',';
    list += '\n';
    list += format::Sprintf("%s %s", *name, c.SqlType);
    // The match is exact: "BSON.ObjectId" or "quarn.filter" gets no option.
    if (c.QuarnType == quarn::ObjectIdTypeName) {
      list += " OPTIONS (type 'ObjectId')";
    } else if (c.QuarnType == quarn::FilterTypeName) {
      list += " OPTIONS (synthetic_type 'filter')";
    }
  }
  return list;
}

// The view's select item(s) for one column.
Result<std::string> selectItem(Quoter& quote, const relational::Column& c) {
  // The column's Name is the source column in the foreign table in every branch.
  auto source = quote.Identifier(c.Name);
  if (!source.ok()) return source.error();
  // A legacy coordinate pair is split into its two numbers.
  if (c.SqlType == relational::CoordinateSqlType && c.QuarnType == quarn::GeoTypeName) {
    // The new names come from SqlName, or from Name when SqlName is empty. PostgreSQL arrays start
    // at 1, so [1] is the longitude and [2] the latitude.
    const std::string& base = c.SqlName.empty() ? c.Name : c.SqlName;
    auto longitude = quote.Identifier(base + "_longitude");
    auto latitude = quote.Identifier(base + "_latitude");
    if (!longitude.ok()) return longitude.error();
    if (!latitude.ok()) return latitude.error();
    return format::Sprintf("%s[1] AS %s, %s[2] AS %s", *source, *longitude, *source, *latitude);
  }
  // No alias is written when SqlName is empty or already equals the name.
  if (c.SqlName.empty() || c.SqlName == c.Name) return *source;
  auto alias = quote.Identifier(c.SqlName);
  if (!alias.ok()) return alias.error();
  return format::Sprintf("%s AS %s", *source, *alias);
}

}  // namespace

Result<std::string> ForeignTableName(Quoter& quote, const std::string& name) {
  // The suffix is added before quoting, so it sits inside the quotes, and a name cut at a NUL
  // loses the suffix too.
  return quote.Identifier(name + "_fdw");
}

Result<std::string> convertToJson(const std::vector<relational::Stage>& pipeline) {
  std::string out = "[";
  for (size_t i = 0; i < pipeline.size(); ++i) {
    if (i > 0) out += ',';
    // A null stage is written as JSON null, and the stages after it still follow.
    if (!pipeline[i]) {
      out += "null";
      continue;
    }
    if (Status s = writeDocument(out, *pipeline[i]); !s.ok()) return s.error();
  }
  out += ']';
  return out;
}

// Quotes the parts in order (columns, table name, database, collection) and returns the first
// failure.
Result<std::string> CreateTableDDL(Quoter& quote, const relational::Database& database,
                                   const relational::Table& table, const std::string& pipelineJson) {
  auto columns = columnList(quote, table.Columns);
  if (!columns.ok()) return columns.error();
  auto foreignTable = ForeignTableName(quote, table.Name);
  if (!foreignTable.ok()) return foreignTable.error();
  auto db = quote.Literal(database.Name);
  if (!db.ok()) return db.error();
  auto collection = quote.Literal(table.CollectionName);
  if (!collection.ok()) return collection.error();
  std::string pipelinePart;
  // pipelineJson is used only when the table has stages. The literal pads the JSON with one space
  // on each side, and the server keeps those spaces in the option.
  if (!table.Pipeline.empty()) {
    auto literal = quote.Literal(" " + pipelineJson + " ");
    if (!literal.ok()) return literal.error();
    pipelinePart = ", pipeline " + *literal;
  }
  // Without a pipeline part the text ends "collection 'x' );", with the spare space where the part
  // would go.
  return format::Sprintf("CREATE FOREIGN TABLE %s ( %s ) \nSERVER quarnbase_proxy_server OPTIONS(db %s, collection %s %s);",
                         *foreignTable, *columns, *db, *collection, pipelinePart);
}

Result<std::string> CreateViewDDL(Quoter& quote, const relational::Table& table) {
  auto view = quote.Identifier(table.Name);
  if (!view.ok()) return view.error();
  // Select items come from selectItem in column order, joined by ", ". The view takes the table's
  // own name, and its source is the _fdw name.
  std::string text = format::Sprintf("CREATE VIEW %s AS SELECT ", *view);
  for (size_t i = 0; i < table.Columns.size(); ++i) {
    if (i > 0) text += ", ";
    auto item = selectItem(quote, table.Columns[i]);
    if (!item.ok()) return item.error();
    text += *item;
  }
  auto foreignTable = ForeignTableName(quote, table.Name);
  if (!foreignTable.ok()) return foreignTable.error();
  return text + format::Sprintf(" FROM %s", *foreignTable);
}

}  // namespace qtools::quarnsql
