// The YAML reading layer: the node view of a document (shapes, tags, styles,
// positions, shared alias nodes), documents one after another, the one
// error form with the place of the fault, and the bounds on nesting and
// alias expansion.
#include "common/yaml/yaml.h"

#include <gtest/gtest.h>

namespace qtools::yaml {
namespace {

constexpr Limits kOpen{.MaxDepth = 10, .Aliases = true, .MaxAliasVisits = 5, .MaxAliasBytes = 10};
constexpr Limits kNoAliases{.MaxDepth = 10};

// A node as one line: a scalar as its text, "~" marking a plain one and
// "<tag>" a tagged one; sequences in [], mappings in {}.
std::string describe(const Node& n) {
  std::string out = n.Tag().empty() ? "" : "<" + n.Tag() + ">";
  switch (n.kind()) {
    case Node::Kind::Scalar:
      return out + (n.Plain() ? "~" : "") + std::string(n.Text());
    case Node::Kind::Sequence:
      out += "[";
      for (const Node* item : n.Items()) {
        if (out.back() != '[') out += ' ';
        out += describe(*item);
      }
      return out + "]";
    case Node::Kind::Mapping:
      out += "{";
      for (const auto& e : n.Entries()) {
        if (out.back() != '{') out += ' ';
        out += describe(*e.Key);
        out += ": ";
        out += describe(*e.Value);
      }
      return out + "}";
  }
  return out;
}

// The root of the first document of `text`, described, or its error.
std::string firstDocument(const std::string& text, const Limits& limits = kOpen, const std::string& source = "") {
  Reader reader(text, limits, source);
  auto doc = reader.Next();
  if (!doc.ok()) return "error: " + doc.error().Message();
  if (doc->Root() == nullptr) return format::Sprintf("none at %v", doc->Start());
  return describe(*doc->Root());
}

TEST(Yaml, NodesKeepShapeTagsAndStyles) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"a", "~a"},
      {"'a'", "a"},
      {"\"x\\ty\"", "x\ty"},
      {"|\n  two\n  lines\n", "two\nlines\n"},
      {"long\n  folded\n  text", "~long folded text"},
      {"---\n", "~"},
      {"[1, [], {}]", "[~1 [] {}]"},
      {"b: 1\na: [x, 'y']\n", "{~b: ~1 ~a: [~x y]}"},
      {"? [k]\n: v\n", "{[~k]: ~v}"},
      {"!!str 12", "<tag:yaml.org,2002:str>~12"},
      {"!oid abc", "<!oid>~abc"},
      {"! 'q'", "<!>q"},
      {"!!map {a: !!seq []}", "<tag:yaml.org,2002:map>{~a: <tag:yaml.org,2002:seq>[]}"},
      {"a: &x [1]\nb: *x\n", "{~a: [~1] ~b: [~1]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstDocument(c.text), c.want) << c.text;
}

TEST(Yaml, NodesKnowWhereTheyStart) {
  Reader reader("# comment\nkey:\n  - 'one'\n  - {b: 2}\n", kOpen);
  auto doc = reader.Next();
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Node& root = *doc->Root();
  const Node& list = *root.Entries()[0].Value;
  const Node& inner = *list.Items()[1];
  const std::pair<const Node*, std::string> cases[] = {
      {&root, "line 2, column 1"},
      {root.Entries()[0].Key, "line 2, column 1"},
      {&list, "line 3, column 3"},
      {list.Items()[0], "line 3, column 5"},
      {&inner, "line 4, column 5"},
      {inner.Entries()[0].Value, "line 4, column 9"},
  };
  for (const auto& [node, where] : cases) EXPECT_EQ(format::Sprintf("%v", node->Start()), where) << describe(*node);
  EXPECT_EQ(ErrorAt(inner, "bad").Message(), "line 4: bad");
  EXPECT_EQ(ErrorAt(inner.Start(), "bad").Message(), "line 4, column 5: bad");
}

TEST(Yaml, AnAliasIsItsAnchorsNode) {
  Reader reader("a: &x {k: v}\nb: *x\nc: &x [2]\nd: *x\n", kOpen);
  auto doc = reader.Next();
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const auto& entries = doc->Root()->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].Value, entries[0].Value);
  // A later anchor of the same name takes over.
  EXPECT_EQ(entries[3].Value, entries[2].Value);
  // Root, four keys, the two anchored nodes and their three scalars.
  EXPECT_EQ(doc->Size(), 10u);
}

TEST(Yaml, DocumentsComeOneAfterAnother) {
  Reader reader("a\n---\n[b]\n...\n# end\n", kOpen);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto doc = reader.Next();
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    seen.push_back(doc->Root() ? format::Sprintf("%s at %v", describe(*doc->Root()), doc->Start())
                               : format::Sprintf("end at %v", doc->Start()));
  }
  // Once the text has ended, every further call says so again.
  EXPECT_EQ(seen, (std::vector<std::string>{"~a at line 1, column 1", "[~b] at line 2, column 1",
                                            "end at line 6, column 1", "end at line 6, column 1"}));
  EXPECT_EQ(firstDocument("# nothing\n"), "none at line 2, column 1");
}

TEST(Yaml, RefusesWhatItCannotReadInOneForm) {
  // Ten collections nest within the limit; a scalar may sit inside the last.
  const std::string ten = std::string(10, '[') + "x" + std::string(10, ']');
  ASSERT_EQ(firstDocument(ten).substr(0, 12), "[[[[[[[[[[~x");
  struct Case {
    std::string text;
    Limits limits;
    std::string error;
  };
  const Case cases[] = {
      {"a: [\n", kOpen, "line 2, column 1: did not find expected node content while parsing a flow node"},
      {"a: b: c\n", kOpen, "line 1, column 5: mapping values are not allowed in this context"},
      {"\"\\q\"", kOpen, "line 1, column 2: found unknown escape character while parsing a quoted scalar"},
      {"a: *x\n", kOpen, "line 1: unknown anchor \"x\" referenced"},
      {"a: &x [1, *x]\n", kOpen, "line 1: unknown anchor \"x\" referenced"},
      {"a: &x 1\nb: *x\n", kNoAliases, "line 2: aliases are not supported"},
      {"a:\n  " + ten, kOpen, "line 2: nesting deeper than 10 levels"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstDocument(c.text, c.limits), "error: " + c.error) << c.text;
  EXPECT_EQ(firstDocument("a:\n  " + ten, kOpen, "dir/f.yml"),
            "error: line 2: nesting deeper than 10 levels in dir/f.yml");
  // Four nodes fit; aliases add none.
  constexpr Limits kFourNodes{.MaxNodes = 4, .MaxDepth = 10, .Aliases = true};
  EXPECT_EQ(firstDocument("- &a x\n- [y, *a, *a]\n", kFourNodes), "[~x [~y ~x ~x]]");
  EXPECT_EQ(firstDocument("- x\n- [y,\n   z]\n", kFourNodes, "f.yml"),
            "error: line 3: the document holds more than 4 nodes in f.yml");
}

TEST(Yaml, BytesThatAreNotTextAreReportedWhereTheyAre) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"a: 1\nb: \xFF\n", "line 2, column 4: invalid leading UTF-8 octet"},
      {"a: 1\nb: [x, \"\xC3(\"]\n", "line 2, column 10: invalid trailing UTF-8 octet"},
      {"a: 1\r\nb: 2\r\n\x01\n", "line 3, column 1: control characters are not allowed"},
      {"a: 1\rb: \xC3", "line 2, column 4: incomplete UTF-8 octet sequence"},
      // Columns count characters, not bytes; a byte-order mark is no character.
      {"\xEF\xBB\xBF\xC3\xA9\xE2\x82\xAC: \xFE", "line 1, column 5: invalid leading UTF-8 octet"},
      // NEL, LS and PS end lines as LF does.
      {"- a\xC2\x85- b\xE2\x80\xA8- \xFF", "line 3, column 3: invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstDocument(c.text), "error: " + c.error) << c.text;
}

// Walks every node reachable from `n` depth first, as a reader does.
Status walkAll(Walk& walk, const Node& n, size_t depth) {
  if (Status s = walk.Enter(n, depth); !s.ok()) return s;
  for (const Node* item : n.Items()) {
    if (Status s = walkAll(walk, *item, depth + 1); !s.ok()) return s;
  }
  for (const auto& e : n.Entries()) {
    if (Status s = walkAll(walk, *e.Key, depth + 1); !s.ok()) return s;
    if (Status s = walkAll(walk, *e.Value, depth + 1); !s.ok()) return s;
  }
  return {};
}

// The outcome of walking the whole first document of `text`.
std::string walkOutcome(const std::string& text, const std::string& source = "") {
  Reader reader(text, kOpen, source);
  auto doc = reader.Next();
  if (!doc.ok()) return "error: " + doc.error().Message();
  Walk walk(*doc);
  Status s = walkAll(walk, *doc->Root(), 0);
  return s.ok() ? "ok" : s.error().Message();
}

TEST(Yaml, WalksAreBoundedWhereAliasesRepeatNodes) {
  // Two nodes and five extra visits: the anchored scalar may be seen six times.
  EXPECT_EQ(walkOutcome("- &a x\n- *a\n- *a\n- *a\n- *a\n- *a\n"), "ok");
  EXPECT_EQ(walkOutcome("- &a x\n- *a\n- *a\n- *a\n- *a\n- *a\n- *a\n"),
            "line 1: aliases expand the document past 5 nodes");
  EXPECT_EQ(walkOutcome("- &a x\n- *a\n- *a\n- *a\n- *a\n- *a\n- *a\n", "f.yml"),
            "line 1: aliases expand the document past 5 nodes in f.yml");
  // Bytes of text: five of their own and ten more may be visited.
  EXPECT_EQ(walkOutcome("- x\n- &a 12345\n- *a\n- *a\n"), "ok");
  EXPECT_EQ(walkOutcome("- x\n- &a 12345\n- *a\n- *a\n- *a\n"),
            "line 2: aliases expand the document past 10 bytes of text");
  EXPECT_EQ(walkOutcome("- &a 12345678901\n- *a\n", "f.yml"),
            "line 1: aliases expand the document past 10 bytes of text in f.yml");
  // Nine collections deep, then an alias to a list of two more.
  const std::string deep = "- &a [[1]]\n- " + std::string(8, '[') + "*a" + std::string(8, ']') + "\n";
  EXPECT_EQ(walkOutcome(deep), "line 1: nesting deeper than 10 levels");
  EXPECT_EQ(walkOutcome("- &a [[1]]\n- " + std::string(7, '[') + "*a" + std::string(7, ']') + "\n"), "ok");
}

TEST(Yaml, BinaryScalarsPassOverFoldingBlanks) {
  EXPECT_EQ(*DecodeBinary("aGVs bG8=\n"), "hello");
  EXPECT_EQ(*DecodeBinary("aGVs\r\n\tbG8="), "hello");
  EXPECT_FALSE(DecodeBinary("aGVsbG8").ok());
  EXPECT_FALSE(DecodeBinary("aGVsbG8=-junk").ok());
}

}  // namespace
}  // namespace qtools::yaml
