// Fuzz target: the stand-in server's data-file parser on any text.
#include "fuzz/check.h"
#include "testing/quarnd/datafile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qtools::testing::ParseDataFile(qtools::fuzz::Input(data, size));
  return 0;
}
