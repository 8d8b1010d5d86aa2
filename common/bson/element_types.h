// The element type bytes of BSON, shared by the codec and the document view.
#pragma once

#include <cstdint>

namespace qtools::bson::detail {

enum : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegEx = 0x0B,
  kDBPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

//! Binary subtype whose data carries its own inner length.
inline constexpr uint8_t kBinaryOld = 0x02;

}  // namespace qtools::bson::detail
