// A reader of plain JSON for the probe's input (RFC 8259): the codec has no
// decoder, and the probe needs only a tree with numbers kept as their text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"

namespace qtools::jsonprobe {

//! One JSON value; numbers keep their text, so that no precision is lost.
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                   // a number's text or a string's content
  std::vector<Node> items;                            // an array's elements
  std::vector<std::pair<std::string, Node>> members;  // an object's members, in order

  /// The member named `name`, or null.
  const Node* find(std::string_view name) const;
};

/// Reads one JSON value, white space around it allowed; refuses nesting
/// deeper than 200 levels and duplicate object keys.
Result<Node> ParsePlainJSON(std::string_view text);

}  // namespace qtools::jsonprobe
