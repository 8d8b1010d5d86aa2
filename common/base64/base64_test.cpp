// Base64: the padding of every group length both ways, the refusals of the
// strict decoder, and characters passed over on request.
#include "common/base64/base64.h"

#include <gtest/gtest.h>

namespace qtools::base64 {
namespace {

TEST(Base64, EncodesAndDecodesEveryPadding) {
  struct {
    std::string plain;
    const char* encoded;
  } pairs[] = {{"", ""},           {"s", "cw=="},         {"sa", "c2E="},
               {"sal", "c2Fs"},    {"salt", "c2FsdA=="},  {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& p : pairs) {
    EXPECT_EQ(Encode(p.plain), p.encoded);
    auto decoded = Decode(p.encoded);
    ASSERT_TRUE(decoded.ok()) << p.encoded;
    EXPECT_EQ(*decoded, p.plain);
  }
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  for (const char* bad : {"c2F", "c2=s", "c2F\n", "=c2F", "c2E=c2E=", "c2E===", "====", "c2-s", "c2_s", "c2 s"}) {
    auto decoded = Decode(bad);
    ASSERT_FALSE(decoded.ok()) << bad;
    EXPECT_EQ(decoded.error().Message(), format::Sprintf("invalid Base64 text %q", bad));
  }
}

TEST(Base64, PassesOverTheCharactersAskedFor) {
  EXPECT_EQ(*Decode("aGVs\n bG8=\r\n", " \r\n"), "hello");
  EXPECT_EQ(*Decode(" c w = = ", " "), "s");
  // Only those: a tab stays a character outside the alphabet.
  EXPECT_FALSE(Decode("aGVs\tbG8=", " \r\n").ok());
  // Skipping does not make a partial group whole.
  EXPECT_FALSE(Decode("aGVs bG8", " ").ok());
}

}  // namespace
}  // namespace qtools::base64
