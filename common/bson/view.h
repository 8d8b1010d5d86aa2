// A read-only view of BSON bytes: a document's elements read where they lie,
// without building values and without allocating. A view is only made over
// bytes that passed the decoder's checks (ViewPrefix, View), so reading it
// needs no further checks. A view knows the nesting depth at which its
// document was checked, so that decoding it accepts what the check did. The
// bytes must outlive the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/bson/codec.h"
#include "common/bson/value.h"

namespace qtools::bson {

class DocView;

//! One element of a viewed document: its name, its kind and its value.
class ElementView {
 public:
  ElementView() = default;
  /// The field name ("0", "1", ... in an array).
  std::string_view Name() const { return name_; }
  /// The kind of value that decoding this element gives.
  Kind kind() const;
  /// The subtype byte of a binary value.
  uint8_t BinarySubtype() const { return static_cast<uint8_t>(value_[4]); }
  /// The elements of an embedded document or an array.
  DocView Document() const;
  /// The text of a string value.
  std::string_view String() const;
  /// A double, 32-bit or 64-bit integer, or boolean value.
  double Double() const;
  int32_t Int32() const;
  int64_t Int64() const;
  bool Bool() const { return value_[0] != 0; }
  /// The value decoded.
  Value Decode() const;

 private:
  friend class DocView;
  ElementView(uint8_t type, std::string_view name, const char* value, int depth)
      : type_(type), depth_(depth), name_(name), value_(value) {}
  // The bytes of the value, which start at value_.
  size_t valueSize() const;

  uint8_t type_ = 0;
  int depth_ = kTopDepth;  // the nesting depth of the document holding the element
  std::string_view name_;
  const char* value_ = nullptr;
};

//! A checked document read in place: its elements in stored order.
class DocView {
 public:
  //! Walks the elements in stored order.
  class iterator {
   public:
    iterator() = default;
    const ElementView& operator*() const { return current_; }
    const ElementView* operator->() const { return &current_; }
    iterator& operator++();
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    friend class DocView;
    iterator(const char* at, int depth);
    const char* at_ = nullptr;  // the type byte of the current element, or the terminator
    ElementView current_;
  };

  /// An empty document.
  DocView();

  iterator begin() const { return iterator(bytes_.data() + 4, depth_); }
  iterator end() const { return iterator(bytes_.data() + bytes_.size() - 1, depth_); }
  /// Whether the document has no element.
  bool empty() const { return bytes_.size() == 5; }
  /// The document's bytes, its length and terminator included.
  std::string_view Bytes() const { return bytes_; }
  /// The first element named `name`.
  std::optional<ElementView> Lookup(std::string_view name) const;
  /// The document decoded into an ordered document.
  D Decode() const;

 private:
  friend class ElementView;
  friend qtools::Result<DocView> ViewPrefix(std::string_view data, size_t* consumed, size_t baseOffset,
                                            int topDepth);
  friend qtools::Result<DocView> View(std::string_view data);
  DocView(std::string_view checked, int depth) : bytes_(checked), depth_(depth) {}
  std::string_view bytes_;
  int depth_ = kTopDepth;  // the nesting depth at which the bytes were checked
};

/// Checks the document at the start of `data` as UnmarshalPrefix does, at
/// nesting depth `topDepth`, and views it; stores its length in `*consumed`.
qtools::Result<DocView> ViewPrefix(std::string_view data, size_t* consumed, size_t baseOffset = 0,
                                   int topDepth = kTopDepth);

/// Checks and views one document that spans exactly all of `data`.
qtools::Result<DocView> View(std::string_view data);

/// The rendering of the decoded document, as FormatValue gives it for a D.
std::string FormatValue(const DocView& doc);

}  // namespace qtools::bson
