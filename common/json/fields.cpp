// Record member discovery, its cache and the key comparisons (see fields.h).
#include "common/json/fields.h"

#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/utf8/utf8.h"

namespace qtools::json {

namespace {

// The mask also makes some non-letters collide, for example '_' (0x5F) and DEL (0x7F). That is why
// callers first check that a byte is a letter before trusting a match.
constexpr unsigned char kCaseMask = static_cast<unsigned char>(~0x20u);  // clears the ASCII lower-case bit
// Under Unicode simple case folding, these two code points fold to ASCII letters: the long s folds
// with 's' and the Kelvin sign with 'k'.
constexpr int32_t kSmallLongS = 0x017F;
constexpr int32_t kKelvin = 0x212A;

bool isAsciiLetter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Only the letter categories and the decimal digits (Nd) count. Letter numbers (Nl) and other
// numbers (No) are rejected.
bool isUnicodeLetterOrDigit(int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: return true;
    default: return false;
  }
}

// Whether two characters are one under simple case folding.
bool foldEqual(int32_t a, int32_t b) {
  // Both mappings are tried because some pairs share only one of them. Final sigma U+03C2 and
  // U+03C3 have different lower-case forms but the same upper case, U+03A3.
  return a == b || utf8proc_tolower(a) == utf8proc_tolower(b) || utf8proc_toupper(a) == utf8proc_toupper(b);
}

}  // namespace

bool tagOptions::Contains(std::string_view option) const {
  // The options are walked one comma-separated piece at a time and matched exactly, so "Omitempty"
  // and " omitempty" do not count.
  std::string_view rest = text_;
  // An empty text has no pieces, so even Contains("") is false. A trailing comma leaves an empty
  // rest, which ends the loop.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == option) return true;
    // The last piece has no comma after it; substr(0, npos) above has already compared all of it.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::pair<std::string, tagOptions> parseTag(std::string_view tag) {
  // Only the first comma splits. "n,omitempty,string" gives the name "n", and "-," gives the name
  // "-".
  const size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return {std::string(tag), tagOptions()};
  return {std::string(tag.substr(0, comma)), tagOptions(tag.substr(comma + 1))};
}

bool isValidTag(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kAllowed = "!#$%&()*+-./:<=>?@[]^_{|}~ ";
  for (size_t i = 0; i < name.size();) {
    int32_t cp = 0;
    // One code point is decoded per step and the index advances by its byte length. An ill-formed
    // byte decodes as U+FFFD, which is neither a letter nor a digit, so "a\xff" is rejected.
    i += utf8::DecodeReplacing(name, i, cp);
    // An ASCII byte passes if it is listed here or is a letter or digit. Quotes, the backslash,
    // the backtick, ';', ',' and control bytes such as tab fail.
    const bool allowed = cp < 0x80 && kAllowed.find(static_cast<char>(cp)) != std::string_view::npos;
    if (!allowed && !isUnicodeLetterOrDigit(cp)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Key comparisons

bool unicodeEqualFold(std::string_view s, std::string_view t) {
  // Both strings are decoded in step, one code point at a time, so their byte lengths may differ:
  // "k" (1 byte) matches the Kelvin sign (3 bytes).
  size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    int32_t a = 0, b = 0;
    i += utf8::DecodeReplacing(s, i, a);
    j += utf8::DecodeReplacing(t, j, b);
    if (!foldEqual(a, b)) return false;
  }
  // Both strings must be used up: "é" against "éé" leaves bytes in t and is false.
  return i == s.size() && j == t.size();
}

// foldFunc picks this only for ASCII names, so every byte of s is ASCII; only the key t may hold
// multibyte characters.
bool equalFoldRight(std::string_view s, std::string_view t) {
  size_t j = 0;
  for (const char sc : s) {
    const auto sb = static_cast<unsigned char>(sc);
    // If t runs out first it is shorter, as with "sk" against "s".
    if (j == t.size()) return false;
    const auto tb = static_cast<unsigned char>(t[j]);
    if (tb < 0x80) {
      // Non-letters must match exactly, and letters match with the case bit cleared.
      if (sb != tb && !(isAsciiLetter(sb) && (sb & kCaseMask) == (tb & kCaseMask))) return false;
      ++j;
      continue;
    }
    // sb is ASCII and t is not: only the long s and the Kelvin sign fold to ASCII.
    int32_t tr = 0;
    j += utf8::DecodeReplacing(t, j, tr);
    switch (sb) {
      case 's':
      case 'S':
        if (tr != kSmallLongS) return false;
        break;
      case 'k':
      case 'K':
        if (tr != kKelvin) return false;
        break;
      default: return false;
    }
  }
  // Bytes left over in t make it longer, as with "sk" against "skk".
  return j == t.size();
}

bool asciiEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto sb = static_cast<unsigned char>(s[i]);
    const auto tb = static_cast<unsigned char>(t[i]);
    if (sb == tb) continue;
    if (!isAsciiLetter(sb) || (sb & kCaseMask) != (tb & kCaseMask)) return false;
  }
  return true;
}

bool simpleLetterEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & kCaseMask) != (static_cast<unsigned char>(t[i]) & kCaseMask)) return false;
  }
  return true;
}

foldComparison foldFunc(std::string_view name) {
  // The two flags are independent, and a name with both ("a1k") gets equalFoldRight, which also
  // compares non-letters exactly.
  bool nonLetter = false, special = false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return unicodeEqualFold;
    // After masking, only ASCII letters land in 'A'..'Z', so this range test finds every
    // non-letter.
    const auto upper = static_cast<unsigned char>(b & kCaseMask);
    if (upper < 'A' || upper > 'Z') {
      nonLetter = true;
    } else if (upper == 'K' || upper == 'S') {
      special = true;
    }
  }
  // 'k'/'s' takes priority over non-letters.
  if (special) return equalFoldRight;
  if (nonLetter) return asciiEqualFold;
  // A key byte masks into 'A'..'Z' only if it is a letter, so when the name is all letters no
  // non-letter key byte can match.
  return simpleLetterEqualFold;
}

field fillField(field f) {
  f.nameBytes = f.name;
  f.equalFold = foldFunc(f.name);
  return f;
}

// ---------------------------------------------------------------------------
// Discovery

bool byIndex(const field& a, const field& b) {
  // Compares paths position by position: {1} sorts before {1,0}, and {1,0} before {2}. This gives
  // declaration order, with promoted members in place of their embedding field.
  return std::lexicographical_compare(a.index.begin(), a.index.end(), b.index.begin(), b.index.end());
}

bool byName(const field& a, const field& b) {
  // Ordering by name first puts all members of one name in one contiguous run for dominantMembers.
  if (a.name != b.name) return a.name < b.name;
  if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
  // A tagged member sorts before an untagged one of the same depth.
  if (a.tag != b.tag) return a.tag;
  return byIndex(a, b);
}

std::optional<field> dominantField(const std::vector<field>& fields) {
  // Only the shallowest members compete; the list is ordered by depth.
  const size_t depth = fields.front().index.size();
  const field* tagged = nullptr;
  size_t competing = 0;
  for (const auto& f : fields) {
    if (f.index.size() > depth) break;
    ++competing;
    if (f.tag) {
      // A second tagged member at the shallowest depth is a tie, so nothing wins.
      if (tagged) return std::nullopt;
      tagged = &f;
    }
  }
  if (tagged) return *tagged;
  // Several untagged members at that depth, with none tagged, are a tie as well.
  if (competing > 1) return std::nullopt;
  return fields.front();
}

namespace {

//! A record type waiting to be scanned, and the path that leads to it.
struct pending {
  // The record type still to be scanned.
  const Type* typ;
  // The field positions from the outer record down to the field that embeds typ.
  std::vector<int> index;
};

// The member type of a field: an unnamed reference type stands for its target.
const Type* memberType(const Type* t) {
  // Only unnamed reference types are looked through, so an embedded reference to a record is
  // promoted like the record itself.
  return t->Name().empty() && t->kind() == Kind::Reference ? t->Elem() : t;
}

// Keeps, of each run of members of one name (the list ordered by byName), the dominant one.
std::vector<field> dominantMembers(const std::vector<field>& sorted) {
  std::vector<field> out;
  for (size_t i = 0; i < sorted.size();) {
    size_t end = i + 1;
    while (end < sorted.size() && sorted[end].name == sorted[i].name) ++end;
    if (end - i == 1) {
      out.push_back(sorted[i]);
    } else if (auto winner = dominantField(std::vector<field>(sorted.begin() + static_cast<long>(i),
                                                               sorted.begin() + static_cast<long>(end)))) {
      out.push_back(std::move(*winner));
    }
    i = end;
  }
  return out;
}

}  // namespace

std::vector<field> typeFields(const Type* t) {
  // The scan is breadth-first: current holds the records at one depth and next those one level
  // deeper, starting with t at the empty path.
  std::vector<pending> current, next = {{t, {}}};
  // count tells how often each type was reached at the depth being scanned; nextCount gathers the
  // same for the next depth.
  std::map<const Type*, int> count, nextCount;
  std::set<const Type*> visited;
  std::vector<field> fields;

  while (!next.empty()) {
    current = std::move(next);
    next.clear();
    count = std::move(nextCount);
    nextCount.clear();
    for (const auto& entry : current) {
      // visited spans all depths, so a type reached again deeper is skipped. This also ends
      // self-embedding, as in the Self test.
      if (!visited.insert(entry.typ).second) continue;
      const auto& declared = entry.typ->Fields();
      for (size_t i = 0; i < declared.size(); ++i) {
        const RecordField& sf = declared[i];
        if (!sf.Exported) continue;
        // Exactly "-" drops the field, while "-," keeps it under the name "-".
        if (sf.Json == "-") continue;
        auto [name, opts] = parseTag(sf.Json);
        // An invalid name counts as no name, but its options still apply: "a;b,omitempty" keeps
        // the field's own name with omitEmpty set.
        if (!isValidTag(name)) name.clear();
        std::vector<int> index = entry.index;
        index.push_back(static_cast<int>(i));
        const Type* ft = memberType(sf.Typ);

        // A member is emitted for any named field, any non-embedded field, and any embedded field
        // whose type is not a record. Only an unnamed embedded record is promoted.
        if (!name.empty() || !sf.Embedded || ft->kind() != Kind::Record) {
          const bool tagged = !name.empty();
          fields.push_back(fillField(field{.name = tagged ? name : sf.Name,
                                           .nameBytes = {},
                                           .equalFold = nullptr,
                                           .tag = tagged,
                                           .index = std::move(index),
                                           .typ = ft,
                                           .omitEmpty = opts.Contains("omitempty"),
                                           .quoted = opts.Contains("string")}));
          // A type reached twice at this depth yields each member twice, so
          // that the two copies annihilate unless a shallower member wins.
          if (count[entry.typ] > 1) fields.push_back(fields.back());
          continue;
        }
        // An embedded record without a name: its fields are promoted, one level down.
        if (++nextCount[ft] == 1) next.push_back({ft, std::move(index)});
      }
    }
  }

  // Grouping by name, then depth, then tag puts each name's strongest candidates first.
  std::sort(fields.begin(), fields.end(), byName);
  std::vector<field> kept = dominantMembers(fields);
  // Sorting by path restores declaration order after the grouping by name.
  std::sort(kept.begin(), kept.end(), byIndex);
  return kept;
}

namespace {

//! The field cache: member lists by record type, under a lock of its own.
struct fieldCache {
  // Guards m in both modes.
  std::shared_mutex mu;
  // Created on the first store, under the exclusive lock.
  std::unique_ptr<std::unordered_map<const Type*, std::shared_ptr<const std::vector<field>>>> m;
};

fieldCache& theFieldCache() {
  // A function-local static, initialised once on first use, with initialisation that is
  // thread-safe since C++11.
  static fieldCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const std::vector<field>> cachedTypeFields(const Type* t) {
  auto& cache = theFieldCache();
  {
    std::shared_lock lock(cache.mu);
    if (cache.m) {
      // A hit returns the stored pointer itself, so later calls for a type return the same vector.
      if (auto it = cache.m->find(t); it != cache.m->end()) return it->second;
    }
  }
  // The list is computed outside any lock. Two threads that miss on the same type both compute it,
  // and the later store replaces the earlier one.
  auto fields = std::make_shared<const std::vector<field>>(typeFields(t));
  std::unique_lock lock(cache.mu);
  if (!cache.m) cache.m = std::make_unique<std::unordered_map<const Type*, std::shared_ptr<const std::vector<field>>>>();
  (*cache.m)[t] = fields;
  return fields;
}

const Type* typeByIndex(const Type* t, const std::vector<int>& index) {
  for (const int i : index) {
    // One reference is followed per level before the field is indexed, matching promotion through
    // embedded references.
    if (t->kind() == Kind::Reference) t = t->Elem();
    t = t->Fields()[static_cast<size_t>(i)].Typ;
  }
  return t;
}

Value fieldByIndex(Value v, const std::vector<int>& index) {
  for (const int i : index) {
    if (v.kind() == Kind::Reference) {
      // An absent reference on the path yields a default Value, which the tests see as not valid.
      if (v.IsAbsent()) return Value();
      v = v.Elem();
    }
    v = v.Field(static_cast<size_t>(i));
  }
  return v;
}

}  // namespace qtools::json
