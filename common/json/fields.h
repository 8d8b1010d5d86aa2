// Record member discovery for the JSON writer: which JSON object members a
// record type produces, under which names, through which path of embedded
// fields and with which options. Field metadata under the key "json" names a
// member ("-" drops the field) and may add the options "omitempty" and
// "string"; the fields of embedded records are promoted breadth-first, and
// among members of one name the shallowest, then the tagged one, wins. The
// result is computed once per record type and cached.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/types.h"

namespace qtools::json {

//! A case-insensitive comparison of a member name `s` with a key `t`.
using foldComparison = bool (*)(std::string_view s, std::string_view t);

//! One JSON member of a record type.
struct field {
  std::string name;                   // the member name, written as the JSON key
  std::string nameBytes;              // the same name as bytes
  foldComparison equalFold = nullptr; // the key comparison chosen for the name by foldFunc
  bool tag = false;                   // the name came from the metadata
  std::vector<int> index;             // field positions from the record down to the member, outermost first
  const Type* typ = nullptr;          // the field's type, or the target of an unnamed reference type
  bool omitEmpty = false;             // the "omitempty" option
  bool quoted = false;                // the "string" option

  bool operator==(const field& o) const = default;
};

//! The options of JSON metadata: the text after its first comma.
class tagOptions {
 public:
  explicit tagOptions(std::string_view text = {}) : text_(text) {}
  /// Whether one of the comma-separated options equals `option` exactly.
  bool Contains(std::string_view option) const;

 private:
  std::string text_;
};

/// Splits JSON metadata at its first comma into the name part and the options.
std::pair<std::string, tagOptions> parseTag(std::string_view tag);

/// Whether a name part may be used as a member name: not empty, and made of
/// Unicode letters, decimal digits, the space and "!#$%&()*+-./:<=>?@[]^_{|}~".
bool isValidTag(std::string_view name);

/// The members of record type `t`, in declaration order (no caching).
std::vector<field> typeFields(const Type* t);

/// The winner among members of one name, ordered by byName: the shallowest,
/// and among those the only tagged one or the only one; nothing when tied.
std::optional<field> dominantField(const std::vector<field>& fields);

/// The members of record type `t` from the process-wide field cache, computed on first use.
std::shared_ptr<const std::vector<field>> cachedTypeFields(const Type* t);

/// `f` with nameBytes and equalFold filled in from its name.
field fillField(field f);

/// The key comparison for member name `name`: equalFoldRight when it holds
/// k or s, asciiEqualFold when it holds a non-letter, simpleLetterEqualFold
/// for ASCII letters only, the general Unicode comparison for non-ASCII names.
foldComparison foldFunc(std::string_view name);

/// Equal under Unicode simple case folding; ill-formed bytes count as U+FFFD.
bool unicodeEqualFold(std::string_view s, std::string_view t);
/// Equal regardless of ASCII case, where `t` may hold U+017F for s and U+212A for k.
bool equalFoldRight(std::string_view s, std::string_view t);
/// Equal regardless of the case of ASCII letters; other bytes must be equal.
bool asciiEqualFold(std::string_view s, std::string_view t);
/// Equal with bit 0x20 cleared on every byte (for names of ASCII letters).
bool simpleLetterEqualFold(std::string_view s, std::string_view t);

/// Orders members by their paths, position by position; a prefix comes first.
bool byIndex(const field& a, const field& b);
/// Orders members by name, then path length, then tagged first, then byIndex.
bool byName(const field& a, const field& b);

/// The type reached from record type `t` along field path `index`.
const Type* typeByIndex(const Type* t, const std::vector<int>& index);

/// The value reached from record value `v` along field path `index`;
/// invalid when an absent reference lies on the way.
Value fieldByIndex(Value v, const std::vector<int>& index);

}  // namespace qtools::json
