// Fuzz target: the client's reading of SCRAM messages from the server (the
// server-first message up to, never into, key derivation, and the
// server-final message) and the user-name escapes.
#include "fuzz/check.h"
#include "quarnlink/scram.h"

namespace scram = quarnlink::scram;
using qtools::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qtools::fuzz::Input(data, size);
  if (auto first = scram::ParseServerFirst(text, "fyko+d2lbbFgONRv9qkxdawL"); first.ok()) {
    Check(first->Iterations >= scram::kMinIterations && first->Iterations <= scram::kMaxIterations,
          "an accepted iteration count lies within the bounds");
  }
  const scram::ScramClient client(scram::Hash::Sha256, "user", "pencil", "nonce");
  Check(!client.VerifyServerFinal(text).ok(), "no server-final message is accepted before the client's proof");
  if (auto user = scram::UnescapeUsername(text); user.ok()) {
    Check(scram::EscapeUsername(*user) == text, "escaping an unescaped user name gives it back");
  }
  return 0;
}
