// A recursive-descent reader of plain JSON (see plain_json.h).
#include "testing/jsonprobe/plain_json.h"

#include <algorithm>

namespace qtools::jsonprobe {

// A linear scan returning the first match; object() refuses duplicate keys, so the match is the
// only one.
const Node* Node::find(std::string_view name) const {
  for (const auto& [k, v] : members) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

// value() at depth d lies inside d arrays or objects; one at depth 201 is refused, which bounds
// the recursion.
constexpr int kMaxDepth = 200;

// Cursor i_ walks s_; each reading method starts at i_ and leaves it just past what it read, and
// fail() reports where i_ stopped.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  Result<Node> document() {
    auto v = value(0);
    if (!v) return v;
    space();
    // Trailing white space is allowed; any other byte after the value is an error.
    if (i_ != s_.size()) return fail("text after the value");
    return v;
  }

 private:
  // The offset is zero-based; for "[1," the reader passes "[", "1" and "," and then finds the end
  // at byte 3.
  Error fail(std::string_view what) const { return Errorf("invalid JSON at byte %d: %s", i_, what); }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // substr clamps at the end, so a short remainder simply fails to match; i_ advances only on a
  // match.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Result<Node> value(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    space();
    if (i_ == s_.size()) return fail("unexpected end");
    Node n;
    const char c = s_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto text = string();
      if (!text) return text.error();
      n.kind = Node::Kind::String;
      n.text = std::move(*text);
      return n;
    }
    if (literal("true") || literal("false")) {
      n.kind = Node::Kind::Bool;
      // Both words end in 'e', and only "true" has 'u' before it ("false" has 's'), so this tells
      // which literal was just consumed.
      n.boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
      return n;
    }
    // Null is the default Kind of a fresh Node, so nothing needs setting.
    if (literal("null")) return n;
    // Any other first byte is tried as a number, which reports "not a value" when no digit
    // follows.
    return number();
  }

  Result<Node> number() {
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading 0 takes no more digits, so "01" reads as 0 and the 1 then fails in the caller; a
    // leading '+' or a lone '-' fails as not a value.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("not a value");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("no digits after the decimal point");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("no digits in the exponent");
    }
    Node n;
    n.kind = Node::Kind::Number;
    n.text = std::string(s_.substr(start, i_ - start));
    return n;
  }

  Result<unsigned> hex4() {
    // Four hex digits must remain; they are read as big-endian nibbles, so "00e9" gives 0xE9.
    if (i_ + 4 > s_.size()) return fail("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return fail("bad \\u escape");
    }
    return v;
  }

  // Picks 1 to 4 UTF-8 bytes by range; for example 0xE9 gives C3 A9, from 0xC0|3 and 0x80|0x29.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A \u escape, with the low half that follows a high surrogate; a lone
  // surrogate stands for U+FFFD.
  Result<unsigned> escapedCodePoint() {
    auto cp = hex4();
    if (!cp) return cp;
    if (*cp < 0xD800 || *cp > 0xDFFF) return cp;
    // Only a high half (D800 to DBFF) looks ahead; if what follows is not a low half, i_ is
    // restored so that escape is read on its own.
    if (*cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
      const size_t back = i_;
      i_ += 2;
      auto low = hex4();
      if (!low) return low;
      // For example D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (*low >= 0xDC00 && *low <= 0xDFFF) return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
      i_ = back;
    }
    return 0xFFFDu;
  }

  // Called with i_ on the opening quote and leaves it past the closing one; other bytes from 0x20
  // up are copied unchanged, without UTF-8 checking.
  Result<std::string> string() {
    ++i_;  // the opening quote
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      // The cast keeps bytes from 0x80 up, which a signed char holds as negative, from being taken
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte ends the loop and reports an unterminated string.
      if (i_ == s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = escapedCodePoint();
          if (!cp) return cp.error();
          appendUtf8(out, *cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  Result<Node> array(int depth) {
    ++i_;
    Node n;
    n.kind = Node::Kind::Array;
    space();
    // An empty array is allowed only right after "["; for "[1,]" the next value() finds "]" and
    // fails as not a value.
    if (literal("]")) return n;
    while (true) {
      auto item = value(depth + 1);
      if (!item) return item;
      n.items.push_back(std::move(*item));
      space();
      if (literal("]")) return n;
      if (!literal(",")) return fail("expected , or ]");
    }
  }

  Result<Node> object(int depth) {
    ++i_;
    Node n;
    n.kind = Node::Kind::Object;
    space();
    if (literal("}")) return n;
    while (true) {
      space();
      if (i_ == s_.size() || s_[i_] != '"') return fail("expected a member name");
      auto key = string();
      if (!key) return key.error();
      // Unlike fail(), this error carries no byte offset.
      if (n.find(*key)) return Errorf("invalid JSON: duplicate member %q", *key);
      space();
      if (!literal(":")) return fail("expected :");
      auto v = value(depth + 1);
      if (!v) return v;
      n.members.emplace_back(std::move(*key), std::move(*v));
      space();
      if (literal("}")) return n;
      if (!literal(",")) return fail("expected , or }");
    }
  }

  // A view of the caller's text; Nodes copy their text out of it, so the tree does not refer to
  // the input.
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<Node> ParsePlainJSON(std::string_view text) { return reader(text).document(); }

}  // namespace qtools::jsonprobe
