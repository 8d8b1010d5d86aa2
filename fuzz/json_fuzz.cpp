// Fuzz target: the extended JSON scanner on any bytes, stepped as its
// callers step it, and the compaction built on it: what compacts is valid
// text that compacts to itself.
#include "common/json/encode.h"
#include "common/json/scanner.h"
#include "fuzz/check.h"

namespace json = qtools::json;
using qtools::fuzz::Check;

namespace {

// Steps every byte of `text`, stopping at the first error, then ends it.
int scan(std::string_view text) {
  json::scanner s;
  s.reset();
  for (unsigned char c : text) {
    ++s.bytes;
    if (s.step(s, c) == json::codeError) return json::codeError;
  }
  return s.eof();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qtools::fuzz::Input(data, size);
  const int scanned = scan(text);
  for (const bool escape : {false, true}) {
    std::string compacted;
    const auto err = json::compact(compacted, text, escape);
    Check(err.has_value() == (scanned == json::codeError), "compaction accepts what the scanner accepts");
    if (err) continue;
    Check(scan(compacted) == json::codeEnd, "compacted text scans as one value");
    std::string twice;
    Check(!json::compact(twice, compacted, escape) && twice == compacted, "compacted text compacts to itself");
  }
  return 0;
}
