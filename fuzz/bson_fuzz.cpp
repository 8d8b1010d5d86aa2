// Fuzz target: the BSON decoder on any bytes. What decodes is rendered as a
// log line would render it, and encoding it again gives bytes that decode
// and encode to themselves.
#include "fuzz/check.h"
#include "quarnlink/bson/codec.h"

namespace bson = quarnlink::bson;
using qtools::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = bson::Unmarshal(qtools::fuzz::Input(data, size));
  if (!doc.ok()) return 0;
  (void)bson::FormatValue(*doc);
  const std::string bytes = bson::Marshal(*doc);
  auto again = bson::Unmarshal(bytes);
  Check(again.ok(), "a decoded document encodes to bytes that decode");
  if (again.ok()) Check(bson::Marshal(*again) == bytes, "encoding a decoded document is stable");
  return 0;
}
