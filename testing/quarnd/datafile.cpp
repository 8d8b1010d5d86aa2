// Reading the stand-in's YAML data file (see datafile.h): the YAML reading
// layer gives the one document as nodes, which are then turned into users
// and a Store, with local tags selecting the BSON element types plain YAML
// lacks.
#include "testing/quarnd/datafile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "common/yaml/yaml.h"

namespace qtools::testing {

namespace {

// Nesting deeper than 200 levels is refused, and so are aliases. A document
// lies five levels down the layout, and tests serve documents nested past
// the 100 levels from their own top that a client accepts.
constexpr yaml::Limits kLimits{.MaxDepth = 200};
// The full form of the standard string tag; a scalar carrying it, like one tagged with the bare
// "!", is kept as text and never read as a number, boolean or null.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

using Node = yaml::Node;

// ---- scalars -------------------------------------------------------------

bool isNullText(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// Parses all of `t` as a base-10 integer of type T, allowing one leading '+', which from_chars
// itself does not take; an empty text, trailing characters or a value outside T's range gives
// false.
template <typename T>
bool parseInteger(std::string_view t, T* out) {
  const char* begin = t.data();
  const char* end = begin + t.size();
  // With only "+" the begin reaches end, and the final begin != end check refuses it.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, *out);
  return ec == std::errc() && ptr == end && begin != end;
}

// Accepts the YAML spellings of infinity and NaN, then plain decimal text; false for anything
// else, so the caller can fall back to a string.
bool parseDouble(std::string_view t, double* out) {
  if (t == ".inf" || t == ".Inf" || t == "+.inf" || t == "+.Inf") return *out = HUGE_VAL, true;
  if (t == "-.inf" || t == "-.Inf") return *out = -HUGE_VAL, true;
  if (t == ".nan" || t == ".NaN") return *out = std::numeric_limits<double>::quiet_NaN(), true;
  // Decimal digits, a point and an exponent only: no "inf" or "nan" words
  // and no hexadecimal, which the number parser would also take.
  if (t.find_first_not_of("0123456789+-.eE") != std::string::npos ||
      t.find_first_of("0123456789") == std::string::npos || t.starts_with("+-")) {
    return false;
  }
  // from_chars does not accept a leading '+' for doubles, so it is skipped here; the whole text
  // must still be consumed.
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), *out);
  return ec == std::errc() && ptr == t.data() + t.size();
}

// An untagged plain scalar: null, a boolean, an integer, a double or a string.
bson::Value plainValue(std::string_view t) {
  // An empty scalar counts as null here, so a key with no value becomes Null rather than an empty
  // string.
  if (isNullText(t)) return bson::Null{};
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  int32_t i32 = 0;
  if (parseInteger(t, &i32)) return i32;
  int64_t i64 = 0;
  if (parseInteger(t, &i64)) return i64;
  double d = 0;
  if (parseDouble(t, &d)) return d;
  return std::string(t);
}

Result<bson::ObjectId> parseObjectId(const Node& n, std::string_view hex) {
  // All 24 characters are checked as hex before decoding, so the from_chars calls below cannot
  // fail and their results are not checked.
  if (hex.size() != 24 || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return yaml::ErrorAt(n, format::Sprintf("bad object id %q: want 24 hex digits", hex));
  }
  bson::ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    // Byte i comes from hex characters 2i and 2i+1, so the first two digits form Bytes[0].
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, id.Bytes[i], 16);
  }
  return id;
}

// Days from 1970-01-01 to the given civil date, negative before it. The year is shifted to start
// in March, so January and February count in the previous year and the leap day falls at the end.
// Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
// 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

//! Reads a text from the front: the pieces of a date.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}
  bool done() const { return rest_.empty(); }
  /// Takes `c` when it comes next.
  bool take(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  /// Takes exactly `n` digits as a number.
  bool digits(size_t n, int* out) {
    // The whole run of n characters must be digits; on failure rest_ and *out are left unchanged.
    if (rest_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest_[i]))) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    *out = v;
    return true;
  }
  /// Takes the digits that come next, possibly none.
  std::string digitRun() {
    size_t n = 0;
    while (n < rest_.size() && std::isdigit(static_cast<unsigned char>(rest_[n]))) ++n;
    std::string run(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return run;
  }

 private:
  std::string_view rest_;
};

// The time part after the date: THH:MM:SS, a fraction, and Z or an offset.
bool scanTime(Scanner& s, int* hour, int* minute, int* second, int* millis, int* offsetSeconds) {
  // The date and time may be separated by 'T' or a space.
  if (!(s.take('T') || s.take(' ')) || !s.digits(2, hour) || !s.take(':') || !s.digits(2, minute) || !s.take(':') ||
      !s.digits(2, second)) {
    return false;
  }
  if (s.take('.')) {
    std::string fraction = s.digitRun();
    // Up to nine fraction digits are accepted, but only the first three are kept, padded on the
    // right: ".5" gives 500 ms and ".123456" gives 123.
    if (fraction.empty() || fraction.size() > 9) return false;
    *millis = std::stoi((fraction + "00").substr(0, 3));  // truncated to milliseconds
  }
  // No zone means UTC; after 'Z' nothing may follow.
  if (s.done() || s.take('Z')) return s.done();
  const int sign = s.take('-') ? -1 : (s.take('+') ? 1 : 0);
  int oh = 0, om = 0;
  // The colon in the offset is optional, so "+05:30" and "+0530" both give 19800 seconds.
  if (sign == 0 || !s.digits(2, &oh)) return false;
  s.take(':');
  if (!s.digits(2, &om)) return false;
  *offsetSeconds = sign * (oh * 3600 + om * 60);
  return s.done();
}

// YYYY-MM-DD, optionally THH:MM:SS with a fraction and Z or ±HH:MM; UTC when no zone.
Result<bson::DateTime> parseDate(const Node& n, const std::string& t) {
  Scanner s(t);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, offset = 0;
  // A date without a time part stands for midnight UTC, since every time field stays 0.
  bool ok = s.digits(4, &year) && s.take('-') && s.digits(2, &month) && s.take('-') && s.digits(2, &day);
  if (ok && !s.done()) ok = scanTime(s, &hour, &minute, &second, &millis, &offset);
  if (!ok) return yaml::ErrorAt(n, format::Sprintf("bad date %q: want 2006-01-02T15:04:05.000Z", t));
  // Each field is range-checked on its own: the day is limited to 1 to 31 and not checked against
  // the month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return yaml::ErrorAt(n, format::Sprintf("bad date %q: field out of range", t));
  }
  // The offset is subtracted to reach UTC: 10:00+05:30 is 04:30 UTC.
  const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return bson::DateTime{seconds * 1000 + millis};
}

// The bytes of a binary scalar's Base64 text.
Result<std::string> decodeBase64(const Node& n, std::string_view text) {
  auto data = yaml::DecodeBinary(text);
  // The error is reported at the node's position, in place of the decoder's own error.
  if (!data.ok()) return yaml::ErrorAt(n, format::Sprintf("bad base64 text %q", text));
  return data;
}

Result<bson::RegEx> parseRegEx(const Node& n, const std::string& t) {
  size_t last = t.rfind('/');
  // The options are everything after the last '/', so "/a/b/i" gives pattern "a/b" and options
  // "i"; a text whose only '/' is the first character is refused.
  if (t.size() < 2 || t[0] != '/' || last == 0) {
    return yaml::ErrorAt(n, format::Sprintf("bad regular expression %q: want /pattern/options", t));
  }
  return bson::RegEx{t.substr(1, last - 1), t.substr(last + 1)};
}

// ---- tagged values -------------------------------------------------------

Result<bson::Value> toValue(const Node& n);
Result<bson::D> toDocument(const Node& n);

// Errors name `what`, so the message points to the field or tag that wanted a scalar.
Result<std::string> scalarText(const Node& n, std::string_view what) {
  if (n.kind() != Node::Kind::Scalar) return yaml::ErrorAt(n, format::Sprintf("%s must be a scalar", what));
  return std::string(n.Text());
}

// The fields of a tagged mapping, each required exactly once, in `names` order.
Result<std::vector<const Node*>> fields(const Node& n, std::string_view tag, std::vector<std::string> names) {
  if (n.kind() != Node::Kind::Mapping) return yaml::ErrorAt(n, format::Sprintf("%s needs a mapping", tag));
  std::vector<const Node*> out(names.size(), nullptr);
  for (const auto& [key, value] : n.Entries()) {
    auto it = std::find(names.begin(), names.end(), key->Text());
    if (it == names.end()) return yaml::ErrorAt(*key, format::Sprintf("unknown key %q in %s", key->Text(), tag));
    out[it - names.begin()] = value;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (out[i] == nullptr) return yaml::ErrorAt(n, format::Sprintf("%s needs the key %q", tag, names[i]));
  }
  return out;
}

template <typename T>
Result<T> integerOf(const Node& n, std::string_view tag) {
  auto text = scalarText(n, tag);
  if (!text.ok()) return text.error();
  T v{};
  if (!parseInteger(*text, &v)) return yaml::ErrorAt(n, format::Sprintf("bad %s value %q", tag, *text));
  return v;
}

Result<bson::Value> binaryValue(const Node& n) {
  // The bare scalar form is Base64 text with subtype 0; the mapping form names the subtype.
  if (n.kind() == Node::Kind::Scalar) {
    auto data = decodeBase64(n, n.Text());
    if (!data.ok()) return data.error();
    return bson::Value(bson::Binary{0, std::move(*data)});
  }
  auto f = fields(n, "!binary", {"subtype", "base64"});
  if (!f.ok()) return f.error();
  auto subtype = integerOf<uint8_t>(*(*f)[0], "subtype");
  if (!subtype.ok()) return subtype.error();
  auto text = scalarText(*(*f)[1], "base64");
  if (!text.ok()) return text.error();
  auto data = decodeBase64(*(*f)[1], *text);
  if (!data.ok()) return data.error();
  return bson::Value(bson::Binary{*subtype, std::move(*data)});
}

Result<bson::Value> timestampValue(const Node& n) {
  auto f = fields(n, "!timestamp", {"t", "i"});
  if (!f.ok()) return f.error();
  auto t = integerOf<uint32_t>(*(*f)[0], "t");
  if (!t.ok()) return t.error();
  auto i = integerOf<uint32_t>(*(*f)[1], "i");
  if (!i.ok()) return i.error();
  // t fills the high 32 bits and i the low 32: t 1 and i 2 give 0x100000002.
  return bson::Value(bson::QuarnTimestamp{uint64_t{*t} << 32 | *i});
}

Result<bson::Value> codeWithScopeValue(const Node& n) {
  auto f = fields(n, "!codewscope", {"code", "scope"});
  if (!f.ok()) return f.error();
  auto code = scalarText(*(*f)[0], "code");
  if (!code.ok()) return code.error();
  // The scope must itself be an untagged mapping, read as a document.
  auto scope = toDocument(*(*f)[1]);
  if (!scope.ok()) return scope.error();
  return bson::Value(bson::CodeWithScope{*code, std::move(*scope)});
}

Result<bson::Value> dbPointerValue(const Node& n) {
  auto f = fields(n, "!dbpointer", {"ns", "id"});
  if (!f.ok()) return f.error();
  auto ns = scalarText(*(*f)[0], "ns");
  if (!ns.ok()) return ns.error();
  auto id = parseObjectId(*(*f)[1], (*f)[1]->Text());
  if (!id.ok()) return id.error();
  return bson::Value(bson::DBPointer{*ns, *id});
}

// A value-less type: the tag stands alone, with an empty scalar.
Result<bson::Value> emptyTagged(const Node& n, bson::Value v) {
  if (n.kind() != Node::Kind::Scalar || !n.Text().empty()) {
    return yaml::ErrorAt(n, format::Sprintf("%s takes no value", n.Tag()));
  }
  return v;
}

// Tags whose value is a mapping or empty are handled first; every remaining tag needs a scalar
// text, checked once before the comparisons.
Result<bson::Value> taggedValue(const Node& n) {
  const std::string& tag = n.Tag();
  if (tag == "!binary") return binaryValue(n);
  if (tag == "!timestamp") return timestampValue(n);
  if (tag == "!codewscope") return codeWithScopeValue(n);
  if (tag == "!dbpointer") return dbPointerValue(n);
  if (tag == "!minkey") return emptyTagged(n, bson::MinKey{});
  if (tag == "!maxkey") return emptyTagged(n, bson::MaxKey{});
  if (tag == "!undefined") return emptyTagged(n, bson::Undefined{});

  auto text = scalarText(n, tag);
  if (!text.ok()) return text.error();
  const std::string& t = *text;
  if (tag == kStrTag || tag == "!") return bson::Value(t);
  if (tag == "!symbol") return bson::Value(bson::Symbol{t});
  if (tag == "!code") return bson::Value(bson::JavaScript{t});
  if (tag == "!regex") {
    auto re = parseRegEx(n, t);
    if (!re.ok()) return re.error();
    return bson::Value(*re);
  }
  if (tag == "!oid") {
    auto id = parseObjectId(n, t);
    if (!id.ok()) return id.error();
    return bson::Value(*id);
  }
  if (tag == "!date") {
    auto date = parseDate(n, t);
    if (!date.ok()) return date.error();
    return bson::Value(*date);
  }
  if (tag == "!int32") {
    auto v = integerOf<int32_t>(n, tag);
    if (!v.ok()) return v.error();
    return bson::Value(*v);
  }
  if (tag == "!int64") {
    auto v = integerOf<int64_t>(n, tag);
    if (!v.ok()) return v.error();
    return bson::Value(*v);
  }
  if (tag == "!double") {
    double d = 0;
    if (!parseDouble(t, &d)) return yaml::ErrorAt(n, format::Sprintf("bad !double value %q", t));
    return bson::Value(d);
  }
  // Any tag not matched above, including other standard YAML tags, is refused.
  return yaml::ErrorAt(n, format::Sprintf("unknown tag %s", tag));
}

Result<bson::D> toDocument(const Node& n) {
  // A tagged mapping never becomes a document; a tag on a mapping that is a value is handled by
  // taggedValue, and here the tag is refused.
  if (n.kind() != Node::Kind::Mapping || !n.Tag().empty()) {
    return yaml::ErrorAt(n, "a document must be an untagged mapping");
  }
  bson::D doc;
  for (const auto& [key, value] : n.Entries()) {
    if (key->kind() != Node::Kind::Scalar) return yaml::ErrorAt(*key, "a field name must be a scalar");
    auto v = toValue(*value);
    if (!v.ok()) return v.error();
    // Fields keep the mapping's order.
    doc.push_back({std::string(key->Text()), std::move(*v)});
  }
  return doc;
}

Result<bson::Value> toValue(const Node& n) {
  if (!n.Tag().empty()) return taggedValue(n);
  switch (n.kind()) {
    case Node::Kind::Scalar:
      // Only plain scalars are typed by their text; a quoted "42" stays the string "42".
      return n.Plain() ? plainValue(n.Text()) : bson::Value(std::string(n.Text()));
    case Node::Kind::Mapping: {
      auto doc = toDocument(n);
      if (!doc.ok()) return doc.error();
      return bson::Value(std::move(*doc));
    }
    case Node::Kind::Sequence: {
      bson::Array arr;
      for (const Node* item : n.Items()) {
        auto v = toValue(*item);
        if (!v.ok()) return v.error();
        arr.push_back(std::move(*v));
      }
      return bson::Value(std::move(arr));
    }
  }
  // Reached only for a node kind none of the cases above handles.
  return yaml::ErrorAt(n, "unexpected node");
}

// ---- layout --------------------------------------------------------------

// Calls `each(key, value)` for the pairs of a mapping whose keys are among
// `allowed` (all keys when empty); an unknown key is an error.
template <typename F>
Status forEachPair(const Node& n, std::string_view what, const std::vector<std::string>& allowed, F each) {
  if (n.kind() != Node::Kind::Mapping) return yaml::ErrorAt(n, format::Sprintf("%s must be a mapping", what));
  for (const auto& [keyNode, value] : n.Entries()) {
    const Node& key = *keyNode;
    if (key.kind() != Node::Kind::Scalar) {
      return yaml::ErrorAt(key, format::Sprintf("a key in %s must be a scalar", what));
    }
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), key.Text()) == allowed.end()) {
      return yaml::ErrorAt(key, format::Sprintf("unknown key %q in %s", key.Text(), what));
    }
    if (auto s = each(key, *value); !s) return s;
  }
  return {};
}

template <typename F>
Status forEachItem(const Node& n, std::string_view what, F each) {
  if (n.kind() != Node::Kind::Sequence) return yaml::ErrorAt(n, format::Sprintf("%s must be a sequence", what));
  for (const Node* item : n.Items()) {
    if (auto s = each(*item); !s) return s;
  }
  return {};
}

Result<std::vector<std::string>> textList(const Node& n, std::string_view what) {
  std::vector<std::string> out;
  auto s = forEachItem(n, what, [&](const Node& item) -> Status {
    if (item.kind() != Node::Kind::Scalar) return yaml::ErrorAt(item, format::Sprintf("%s must hold scalars", what));
    out.emplace_back(item.Text());
    return {};
  });
  if (!s) return s.error();
  return out;
}

// Keys may come in any order; "mechanisms" must be a sequence of scalars, and the others single
// scalars.
Status readUser(const Node& n, std::vector<User>& users) {
  User u;
  bool named = false;
  auto s =
      forEachPair(n, "a user", {"db", "user", "password", "mechanisms"}, [&](const Node& k, const Node& v) -> Status {
        if (k.Text() == "mechanisms") {
          auto list = textList(v, "mechanisms");
          if (!list.ok()) return list.error();
          u.Mechanisms = std::move(*list);
          return {};
        }
        auto text = scalarText(v, k.Text());
        if (!text.ok()) return text.error();
        if (k.Text() == "db") u.Database = *text;
        if (k.Text() == "user") u.Name = *text, named = true;
        if (k.Text() == "password") u.Password = *text;
        return {};
      });
  if (!s) return s;
  // The named flag and the empty check together refuse both a missing "user" key and an empty
  // name.
  if (!named || u.Name.empty()) return yaml::ErrorAt(n, "a user needs a name (\"user\")");
  users.push_back(std::move(u));
  return {};
}

// The name may be left out and is then passed on empty; the key document is required. An error
// from the store is reported at the index's position in the file.
Status readIndex(const Node& n, Store& store, const std::string& db, const std::string& coll) {
  std::string name;
  std::optional<bson::D> key;
  auto s = forEachPair(n, "an index", {"name", "key"}, [&](const Node& k, const Node& v) -> Status {
    if (k.Text() == "name") {
      auto text = scalarText(v, "name");
      if (!text.ok()) return text.error();
      name = *text;
      return {};
    }
    auto doc = toDocument(v);
    if (!doc.ok()) return doc.error();
    key = std::move(*doc);
    return {};
  });
  if (!s) return s;
  if (!key) return yaml::ErrorAt(n, "an index needs a key");
  if (auto added = store.AddIndex(db, coll, name, std::move(*key)); !added) {
    return yaml::ErrorAt(n, added.error().Message());
  }
  return {};
}

Status readCollection(const Node& n, Store& store, const std::string& db, const std::string& coll) {
  // Created first, so a collection with neither key, or with empty lists, still exists after
  // reading.
  store.Ensure(db, coll);
  return forEachPair(n, "a collection", {"documents", "indexes"}, [&](const Node& k, const Node& v) -> Status {
    if (k.Text() == "documents") {
      return forEachItem(v, "documents", [&](const Node& item) -> Status {
        auto doc = toDocument(item);
        if (!doc.ok()) return doc.error();
        // Documents are added in the order the file lists them.
        store.AddDocument(db, coll, std::move(*doc));
        return {};
      });
    }
    return forEachItem(v, "indexes", [&](const Node& item) { return readIndex(item, store, db, coll); });
  });
}

Status readDatabases(const Node& n, Store& store) {
  // Database and collection names are free, so the allowed lists are empty here and below.
  return forEachPair(n, "databases", {}, [&](const Node& dbKey, const Node& dbNode) -> Status {
    const std::string db(dbKey.Text());
    // Duplicates are found by asking the store, which already holds everything read so far.
    if (store.FindDatabase(db)) {
      return yaml::ErrorAt(dbKey, format::Sprintf("database %q is listed twice", dbKey.Text()));
    }
    store.EnsureDatabase(db);
    // A database with a null value exists but holds no collections.
    if (dbNode.kind() == Node::Kind::Scalar && isNullText(dbNode.Text())) return {};
    return forEachPair(dbNode, "a database", {}, [&](const Node& collKey, const Node& collNode) -> Status {
      const std::string coll(collKey.Text());
      if (store.Find(db, coll)) {
        return yaml::ErrorAt(collKey, format::Sprintf("collection %q is listed twice", collKey.Text()));
      }
      // Likewise a collection with a null value exists but holds no documents or indexes.
      if (collNode.kind() == Node::Kind::Scalar && isNullText(collNode.Text())) {
        store.Ensure(db, coll);
        return {};
      }
      return readCollection(collNode, store, db, coll);
    });
  });
}

}  // namespace

// Reads the first document, then asks for another to make sure there is none; a second document is
// an error at its start.
Result<DataFile> ParseDataFile(std::string_view text) {
  yaml::Reader reader(text, kLimits);
  auto doc = reader.Next();
  if (!doc.ok()) return doc.error();
  DataFile out;
  // A file with no document gives empty users and data rather than an error.
  if (doc->Root() == nullptr) return out;  // an empty file
  auto more = reader.Next();
  if (!more.ok()) return more.error();
  if (more->Root() != nullptr) return yaml::ErrorAt(more->Start(), "only one document is allowed");
  const std::vector<std::string> sections = {"users", "databases"};
  auto s = forEachPair(*doc->Root(), "the data file", sections, [&](const Node& k, const Node& v) -> Status {
    // A section written with no value, or null, is skipped.
    if (v.kind() == Node::Kind::Scalar && isNullText(v.Text())) return Status{};  // an empty section
    if (k.Text() == "users") return forEachItem(v, "users", [&](const Node& u) { return readUser(u, out.Users); });
    // forEachPair allows only the two section names, so any key that is not "users" is
    // "databases".
    return readDatabases(v, out.Data);
  });
  if (!s) return s.error();
  return out;
}

Result<DataFile> LoadDataFile(const std::string& path) {
  // Binary mode keeps the bytes as they are in the file, for the YAML reader to handle.
  std::ifstream in(path, std::ios::binary);
  // errno still holds the reason the open failed.
  if (!in) return Errorf("data file %s: %s", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = ParseDataFile(text.str());
  // Parse errors are prefixed with the file's path.
  if (!parsed.ok()) return Errorf("data file %s: %v", path, parsed.error());
  return parsed;
}

}  // namespace qtools::testing
