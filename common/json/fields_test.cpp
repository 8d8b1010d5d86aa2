// Record member discovery: metadata parsing and name checks, promotion of
// embedded records at several depths with the dominance rules, member order,
// the cache, the field paths, and the key comparisons chosen per name.
#include "common/json/fields.h"

#include <gtest/gtest.h>

#include "common/json/runtime_types.h"
#include "common/json/test_values.h"

namespace qtools::json {
namespace {

using namespace testing;

TEST(FieldMetadata, TagsAndOptions) {
  struct {
    std::string tag, name;
    // valid is isValidTag applied to the name part. The empty tag and ",omitempty" both give an
    // empty name, which is invalid.
    bool omitEmpty, quoted, valid;
  } cases[] = {
      {"", "", false, false, false},
      {"-,", "-", false, false, true},
      {",omitempty", "", true, false, false},
      {"n,omitempty,string", "n", true, true, true},
      {"n,Omitempty", "n", false, false, true},
      {"n, omitempty", "n", false, false, true},
      {"n,other,string", "n", false, true, true},
      {"a;b,string", "a;b", false, true, false},
      {"a\"b", "a\"b", false, false, false},
      {"ü ñ 9 !#$%&()*+-./:<=>?@[]^_{|}~", "ü ñ 9 !#$%&()*+-./:<=>?@[]^_{|}~", false, false, true},
      {"\u0661\u4e2d", "\u0661\u4e2d", false, false, true},  // an Arabic-Indic digit and a CJK letter
      {"a'b", "a'b", false, false, false},
      {"a\\b", "a\\b", false, false, false},
      {"a`b", "a`b", false, false, false},
      {"a\tb", "a\tb", false, false, false},
      {"a\xff", "a\xff", false, false, false},
  };
  for (const auto& c : cases) {
    const auto [name, opts] = parseTag(c.tag);
    EXPECT_EQ(name, c.name) << c.tag;
    EXPECT_EQ(opts.Contains("omitempty"), c.omitEmpty) << c.tag;
    EXPECT_EQ(opts.Contains("string"), c.quoted) << c.tag;
    EXPECT_EQ(isValidTag(name), c.valid) << c.tag;
  }
  // A default tagOptions holds empty text, so not even the empty option is found.
  EXPECT_FALSE(tagOptions().Contains(""));
}

//! One declared field for the record builders below.
struct decl {
  std::string name;
  const Type* type;
  // Empty metadata means no name and no options.
  std::string json = "";
  bool embedded = false;
  bool exported = true;
};

// The prefix keeps these type names apart from types built elsewhere. The builder is handed the
// type under construction, which only the Self case uses.
const Type* record(const std::string& name, std::vector<decl> fields) {
  return RecordType("fields_test." + name, [&](const Type*) {
    std::vector<FieldDecl> out;
    for (const auto& d : fields) out.push_back({d.name, d.type, d.exported, d.embedded, d.json});
    return out;
  });
}

// An exported, embedded field named after its type, with optional metadata.
decl embed(const Type* t, std::string json = "") { return {t->Name(), t, std::move(json), true}; }

// One line per member: name, path, "tag" when tagged, options and type.
std::string describe(const std::vector<field>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += " ";
    // A member is written as name, path, flags and type. For example, the B of the options case
    // becomes "b[1]tag,str:string".
    out += f.name + "[";
    for (size_t i = 0; i < f.index.size(); ++i) out += (i ? "." : "") + std::to_string(f.index[i]);
    out += "]";
    if (f.tag) out += "tag";
    if (f.omitEmpty) out += ",omit";
    if (f.quoted) out += ",str";
    out += ":" + f.typ->String();
  }
  return out;
}

TEST(TypeFields, DiscoveryAndDominance) {
  const Type* i32 = TypeOf<int32_t>();
  const Type* str = TypeOf<std::string>();
  const Type* e = record("E", {{"X", i32}, {"Y", i32}});
  const Type* deep = record("Deep", {{"A", str}, {"Z", i32}});
  const Type* mid = record("Mid", {embed(deep), {"B", i32}});
  const Type* tagged = record("Tagged", {{"Q", i32, "A"}});
  const Type* other = record("Other", {{"A", i32}});
  const Type* shared = record("Shared", {{"S", i32}, {"T", i32}});
  const Type* p1 = record("P1", {embed(shared)});
  const Type* p2 = record("P2", {embed(shared)});
  const Type* named = NamedType("fields_test.Name", str);
  // Self embeds a reference to itself; the builder receives the Self type to refer to.
  const Type* self = RecordType("fields_test.Self", [](const Type* t) {
    return std::vector<FieldDecl>{{"N", TypeOf<int32_t>(), true, false, ""}, {"Self", ReferenceTo(t), true, true, ""}};
  });

  // In "shallower wins", Shallow's own A at depth 1 beats Deep's A at [1.0.0] and Tagged's tagged
  // A at [2.0]. In "same type twice", Shared is scanned once with count 2, so S and T each appear
  // twice and tie. In TwiceShallow, the depth-1 S beats those copies.
  struct {
    std::string what;
    const Type* type;
    std::string want;
  } cases[] = {
      {"order", record("Order", {{"A", i32}, embed(e), {"B", i32}}), "A[0]:int32 X[1.0]:int32 Y[1.1]:int32 B[2]:int32"},
      {"unexported and dropped", record("Hidden", {{"a", i32, "", false, false}, {"B", i32, "-"}, {"C", i32, "-,"}}),
       "-[2]tag:int32"},
      {"unexported embedded record", record("HiddenEmbed", {{"E", e, "", true, false}, {"K", i32}}), "K[1]:int32"},
      {"options", record("Options", {{"A", i32, ",omitempty"}, {"B", str, "b,string"}, {"C", i32, "a;b,omitempty"}}),
       "A[0],omit:int32 b[1]tag,str:string C[2],omit:int32"},
      {"embedded with a name", record("NamedEmbed", {embed(e, "e")}), "e[0]tag:fields_test.E"},
      {"embedded reference", record("RefEmbed", {{"E", ReferenceTo(e), "", true}}), "X[0.0]:int32 Y[0.1]:int32"},
      {"embedded non-record", record("TextEmbed", {embed(named)}), "fields_test.Name[0]:fields_test.Name"},
      {"reference member", record("RefMember", {{"P", ReferenceTo(i32)}}), "P[0]:int32"},
      {"string option on a record", record("QuotedRecord", {{"R", e, ",string"}}), "R[0],str:fields_test.E"},
      {"shallower wins, tagged or not", record("Shallow", {{"A", i32}, embed(mid), embed(tagged)}),
       "A[0]:int32 Z[1.0.1]:int32 B[1.1]:int32"},
      {"one tagged wins at a depth", record("OneTagged", {embed(tagged), embed(other)}), "A[0.0]tag:int32"},
      {"two untagged at a depth vanish", record("TwoUntagged", {embed(other), embed(record("Other2", {{"A", str}}))}), ""},
      {"two tagged at a depth vanish", record("TwoTagged", {embed(tagged), embed(record("Tagged2", {{"R", str, "A"}}))}), ""},
      {"promotion three deep", record("Three", {embed(mid), {"Z", i32, "", false, false}}), "A[0.0.0]:string Z[0.0.1]:int32 B[0.1]:int32"},
      {"same type twice at a depth", record("Twice", {embed(p1), embed(p2)}), ""},
      {"same type twice, shallower member", record("TwiceShallow", {embed(p1), embed(p2), {"S", str}}), "S[2]:string"},
      {"self-embedding", self, "N[0]:int32"},
      {"no exported fields", record("Empty", {{"a", i32, "", false, false}}), ""},
  };
  // The uncached typeFields is used, so the cache plays no part here.
  for (const auto& c : cases) EXPECT_EQ(describe(typeFields(c.type)), c.want) << c.what;
}

TEST(TypeFields, DominantField) {
  auto f = [](std::string name, std::vector<int> index, bool tag) {
    return field{.name = std::move(name), .nameBytes = {}, .equalFold = nullptr, .tag = tag, .index = std::move(index),
                 .typ = nullptr, .omitEmpty = false, .quoted = false};
  };
  // Depth wins over the tag: the untagged depth-1 member beats the tagged depth-2 one.
  EXPECT_EQ(dominantField({f("a", {0}, false), f("a", {1, 0}, true)}), f("a", {0}, false));
  EXPECT_EQ(dominantField({f("a", {0}, true), f("a", {1}, false)}), f("a", {0}, true));
  // Two tagged members at the same depth tie.
  EXPECT_FALSE(dominantField({f("a", {0}, true), f("a", {1}, true)}));
  // Two untagged members at the same depth tie as well.
  EXPECT_FALSE(dominantField({f("a", {0}, false), f("a", {1}, false)}));
}

TEST(TypeFields, CachedPerType) {
  // A record with no fields yields an empty list, not a null pointer.
  const Type* empty = record("CachedEmpty", {});
  const auto first = cachedTypeFields(empty);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->empty());
  // A second call returns the same pointer, not a new list.
  EXPECT_EQ(cachedTypeFields(empty), first);
  const Type* one = record("CachedOne", {{"A", TypeOf<bool>()}});
  const auto fields = cachedTypeFields(one);
  EXPECT_EQ(*fields, typeFields(one));
  EXPECT_EQ(cachedTypeFields(one), fields);
  EXPECT_EQ(fields->front().nameBytes, "A");
  // "A" is made of letters only, so its comparison is simpleLetterEqualFold.
  EXPECT_EQ(fields->front().equalFold, simpleLetterEqualFold);
}

TEST(TypeFields, FieldPaths) {
  const Type* inner = record("PathInner", {{"V", TypeOf<int32_t>()}});
  const Type* outer = record("PathOuter", {{"B", TypeOf<bool>()}, {"P", ReferenceTo(inner)}});
  // The path {1,0} passes through the reference in P to inner's V.
  EXPECT_EQ(typeByIndex(outer, {1, 0}), TypeOf<int32_t>());
  // The path {1} stops at the reference field itself, without following it.
  EXPECT_EQ(typeByIndex(outer, {1}), ReferenceTo(inner));

  const Any full = compose(outer, {Any::Of(true), refTo(compose(inner, {Any::Of(int32_t{9})}))});
  const Value v = fieldByIndex(full.value(), {1, 0});
  ASSERT_TRUE(v.IsValid());
  EXPECT_EQ(v.Int(), 9);
  EXPECT_TRUE(v.CanAddr());  // reached through a reference
  // A field reached directly from a value is not addressable.
  EXPECT_FALSE(fieldByIndex(full.value(), {0}).CanAddr());
  const Any gap = compose(outer, {Any::Of(true), absent(ReferenceTo(inner))});
  // The absent reference at position 1 makes the rest of the path unreachable.
  EXPECT_FALSE(fieldByIndex(gap.value(), {1, 0}).IsValid());
}

TEST(KeyComparisons, ChosenPerNameAndApplied) {
  // Both 's' and 'k' choose equalFoldRight, in either case as "aK" shows.
  EXPECT_EQ(foldFunc("sk"), equalFoldRight);
  EXPECT_EQ(foldFunc("aK"), equalFoldRight);
  EXPECT_EQ(foldFunc("a1"), asciiEqualFold);
  EXPECT_EQ(foldFunc("ab"), simpleLetterEqualFold);
  EXPECT_EQ(foldFunc("\u00e9"), unicodeEqualFold);

  struct {
    foldComparison cmp;
    std::string name, key;
    bool equal;
  } cases[] = {
      {equalFoldRight, "sk", "SK", true},
      {equalFoldRight, "sk", "sK", true},
      {equalFoldRight, "sk", "\u017f\u212a", true},
      {equalFoldRight, "sk", "s", false},
      {equalFoldRight, "sk", "skk", false},
      {equalFoldRight, "a1k", "A1\u212a", true},
      {equalFoldRight, "a_k", "A\x7fK", false},
      {equalFoldRight, "ak", "\u017fk", false},
      {simpleLetterEqualFold, "ab", "AB", true},
      {simpleLetterEqualFold, "ab", "aB", true},
      {simpleLetterEqualFold, "ab", "abc", false},
      {asciiEqualFold, "a1", "A1", true},
      {asciiEqualFold, "a1", "A2", false},
      {asciiEqualFold, "a_", "A\x7f", false},
      {unicodeEqualFold, "\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {unicodeEqualFold, "\u03c3", "\u03a3", true},
      {unicodeEqualFold, "\u00e9", "e", false},
      {unicodeEqualFold, "k\u00e9", "\u212a\u00c9", true},
      {unicodeEqualFold, "\u00e9", "\u00e9\u00e9", false},
  };
  // The member name is passed first and the key second, the order equalFoldRight depends on.
  for (const auto& c : cases) EXPECT_EQ(c.cmp(c.name, c.key), c.equal) << c.name << " vs " << c.key;
}

}  // namespace
}  // namespace qtools::json
