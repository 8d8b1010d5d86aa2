// Fuzz target: the message decoders on any bytes, as a server's reply (or a
// client's request, for the stand-in) would bring them: the header, OP_REPLY,
// OP_MSG and OP_QUERY. A reply that decodes is encoded and decoded again;
// reading a reply in place accepts exactly what decoding it does.
#include "fuzz/check.h"
#include "quarnlink/wire.h"

namespace wire = quarnlink::wire;
using qtools::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message = qtools::fuzz::Input(data, size);
  (void)wire::DecodeHeader(message);
  (void)wire::DecodeQuery(message);
  Check(wire::DecodeReply(message).ok() == wire::ViewReply(message).ok(),
        "an OP_REPLY is read in place when it decodes");
  Check(wire::DecodeMsg(message).ok() == wire::ViewMsg(message).ok(), "an OP_MSG is read in place when it decodes");
  if (auto reply = wire::DecodeReply(message); reply.ok()) {
    Check(wire::DecodeReply(wire::EncodeReply(1, 2, *reply)).ok(), "a decoded OP_REPLY encodes to one that decodes");
  }
  if (auto msg = wire::DecodeMsg(message); msg.ok()) {
    Check(wire::DecodeMsg(wire::EncodeMsg(1, 2, *msg, true)).ok(), "a decoded OP_MSG encodes to one that decodes");
  }
  return 0;
}
