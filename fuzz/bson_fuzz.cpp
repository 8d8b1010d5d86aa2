// Fuzz target: the BSON decoder and the in-place view on any bytes. What
// decodes is rendered as a log line would render it, and encoding it again
// gives bytes that decode and encode to themselves. The view accepts and
// refuses exactly what the decoder does, with the same message, and what it
// reads in place is what the decoder built. The fast validator that the view's
// check runs first gives the verdict of the decoder's own check (the decoder
// with no output) and takes the same length, for a stored document and for a
// message body, whose nesting is counted from above the top.
#include "fuzz/check.h"
#include "common/bson/codec.h"
#include "common/bson/view.h"

namespace bson = qtools::bson;
using qtools::fuzz::Check;

namespace {

// The top depth of a body that carries documents in three levels of its own.
constexpr int kBodyDepth = bson::kTopDepth - 3;

// The fast validator and the decoder's check agree on `input` read from `topDepth`.
void checkVerdictsAgree(std::string_view input, int topDepth) {
  size_t fastConsumed = 0;
  size_t slowConsumed = 0;
  const bool fast = bson::detail::ValidatePrefix(input, &fastConsumed, topDepth);
  const bool slow = bson::detail::DecoderCheckPrefix(input, &slowConsumed, 0, topDepth).ok();
  Check(fast == slow, "the fast validator accepts what the decoder's check accepts");
  if (fast && slow) Check(fastConsumed == slowConsumed, "the fast validator takes the length the decoder takes");
}

// Reads every element of a view as the generator's folding does.
void walk(const bson::DocView& doc) {
  for (const auto& e : doc) {
    (void)e.Name();
    const bson::Kind kind = e.kind();
    if (kind == bson::Kind::Document || kind == bson::Kind::Array) walk(e.Document());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qtools::fuzz::Input(data, size);
  checkVerdictsAgree(input, bson::kTopDepth);
  checkVerdictsAgree(input, kBodyDepth);
  auto doc = bson::Unmarshal(input);
  auto view = bson::View(input);
  Check(doc.ok() == view.ok(), "the view accepts what the decoder accepts");
  if (!doc.ok()) {
    if (!view.ok()) Check(doc.error().Message() == view.error().Message(), "the view refuses as the decoder does");
    return 0;
  }
  (void)bson::FormatValue(*doc);
  const std::string bytes = bson::Marshal(*doc);
  walk(*view);
  Check(bson::Marshal(view->Decode()) == bytes, "the view decodes to what the decoder built");
  Check(bson::FormatValue(*view) == bson::FormatValue(*doc), "the view renders as the decoded document");
  auto again = bson::Unmarshal(bytes);
  Check(again.ok(), "a decoded document encodes to bytes that decode");
  if (again.ok()) Check(bson::Marshal(*again) == bytes, "encoding a decoded document is stable");
  return 0;
}
