// Address, path and number-converter tests, as tables of cases.
#include "common/util/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qtools::util {
namespace {

using Strings = std::vector<std::string>;

// Each case splits at the first "/" only: the text before it is the set name, and any later "/"
// stays inside a host, so "x/y/z" gives the host "y/z". Spaces are kept and empty pieces stay, so
// "" still yields one empty address.
TEST(ParseConnectionString, SplitsSetNameAndHosts) {
  struct Case {
    std::string in;
    Strings addrs;
    std::string setName;
  } cases[] = {
      {"", {""}, ""},
      {"a,b", {"a", "b"}, ""},
      {"a,,b", {"a", "", "b"}, ""},
      {"a,", {"a", ""}, ""},
      {"rs0/a:1,b", {"a:1", "b"}, "rs0"},
      {"rs0/", {""}, "rs0"},
      {"/a", {"a"}, ""},
      {"x/y/z", {"y/z"}, "x"},
      {" rs / a , b ", {" a ", " b "}, " rs "},
  };
  for (const auto& c : cases) {
    const auto got = ParseConnectionString(c.in);
    EXPECT_EQ(got.Addrs, c.addrs) << c.in;
    EXPECT_EQ(got.SetName, c.setName) << c.in;
  }
}

// With host "rs0/a:1,b" and port "2", the set name is dropped, and the port is appended even to
// "a:1", giving "a:1:2". An empty host with no port parses "localhost:27017"; with port "27018" it
// parses "localhost" and then adds ":27018".
TEST(CreateConnectionAddrs, FillsDefaultsAndAppendsPort) {
  struct Case {
    std::string host, port;
    Strings want;
  } cases[] = {
      {"", "", {"localhost:27017"}},
      {"", "27018", {"localhost:27018"}},
      {"a,b", "", {"a", "b"}},
      {"rs0/a:1,b", "2", {"a:1:2", "b:2"}},
      {"rs0/", "", {""}},
      {"rs0/", "5", {":5"}},
      // An IPv6 host gets brackets before a port; bare, it is left to the driver.
      {"::1", "5", {"[::1]:5"}},
      {"rs0/::1,[::2],b", "5", {"[::1]:5", "[::2]:5", "b:5"}},
      {"::1,[::2]:27018", "", {"::1", "[::2]:27018"}},
      {"[::1]:6", "5", {"[::1]:6:5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateConnectionAddrs(c.host, c.port), c.want) << c.host << " " << c.port;
  }
}

// On Linux the preferred separator is "/" itself, so every path comes back unchanged, doubled and
// trailing slashes included.
TEST(ToUniversalPath, LeavesLinuxPathsAlone) {
  EXPECT_EQ(ToUniversalPath("a/b.yaml"), "a/b.yaml");
  EXPECT_EQ(ToUniversalPath("/x//y/"), "/x//y/");
}

// kBig is 5·2^32+7, so its low 32 bits, and thus its uint32 result, are 7. Doubles truncate toward
// zero (3.9 to 3, -3.9 to -3). -0.5 passes the uint32 test d > -1.0 and becomes 0. -2^63 is
// exactly the lower bound and is included.
TEST(NumberConverter, ConvertsNumbersLikeACast) {
  constexpr int64_t kBig = (int64_t{5} << 32) | 7;  // low 32 bits are 7
  struct Case {
    NumberType target;
    bson::Value in, want;
  } cases[] = {
      {NumberType::Int64, 3.9, int64_t{3}},
      {NumberType::Int64, -3.9, int64_t{-3}},
      {NumberType::Int64, uint32_t{7}, int64_t{7}},
      {NumberType::Int64, int32_t{-5}, int64_t{-5}},
      {NumberType::Int64, -9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {NumberType::Uint32, kBig, uint32_t{7}},
      {NumberType::Uint32, int32_t{-1}, uint32_t{4294967295u}},
      {NumberType::Uint32, int64_t{-1}, uint32_t{4294967295u}},
      {NumberType::Uint32, 4294967295.5, uint32_t{4294967295u}},
      {NumberType::Uint32, -0.5, uint32_t{0}},
      {NumberType::Double, int64_t{-2}, -2.0},
      {NumberType::Double, uint32_t{4294967295u}, 4294967295.0},
      {NumberType::Double, 2.5, 2.5},
  };
  for (const auto& c : cases) {
    const auto got = newNumberConverter(c.target)(c.in);
    ASSERT_TRUE(got.ok()) << bson::FormatValue(c.in) << ": " << got.error().Message();
    EXPECT_EQ(got.value(), c.want) << bson::FormatValue(c.in);
  }
}

// Nil gets a message without a target name; other kinds name themselves through bson::TypeName.
// The integer ranges are half-open, so 2^63 and 2^32 fail. -1.0 fails the d > -1.0 test, and NaN
// fails every comparison.
TEST(NumberConverter, RefusesWhatIsNoNumber) {
  const double nan = std::nan("");
  struct Case {
    NumberType target;
    bson::Value in;
    std::string want;
  } cases[] = {
      {NumberType::Int64, bson::Null{}, "cannot convert nil value"},
      {NumberType::Int64, "3", "cannot convert string to int64"},
      {NumberType::Uint32, true, "cannot convert bool to uint32"},
      {NumberType::Double, bson::D{{"a", 1}}, "cannot convert bson.D to float64"},
      {NumberType::Double, bson::Array{1}, "cannot convert []interface {} to float64"},
      {NumberType::Int64, bson::DateTime{5}, "cannot convert time.Time to int64"},
      // A double whose whole part the integer target cannot hold has no cast result.
      {NumberType::Int64, 9223372036854775808.0, "cannot convert float64 to int64: 9.223372036854776e+18 is out of range"},
      {NumberType::Int64, nan, "cannot convert float64 to int64: NaN is out of range"},
      {NumberType::Uint32, -1.0, "cannot convert float64 to uint32: -1 is out of range"},
      {NumberType::Uint32, 4294967296.0, "cannot convert float64 to uint32: 4.294967296e+09 is out of range"},
      {NumberType::Uint32, HUGE_VAL, "cannot convert float64 to uint32: +Inf is out of range"},
  };
  // ASSERT_FALSE ends the test on an unexpected success, since reading error() below needs a
  // failed result.
  for (const auto& c : cases) {
    const auto got = newNumberConverter(c.target)(c.in);
    ASSERT_FALSE(got.ok()) << bson::FormatValue(c.in);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The second Init finds the values already made and builds nothing new. Each getter reads the same
// start-up values, and -1 keeps its low 32 bits as 4294967295.
TEST(Init, CreatesTheStartUpValues) {
  Init();
  Init();  // a second start-up changes nothing
  EXPECT_EQ(TerminationSignalError().Message(), "received termination signal");
  EXPECT_EQ(ToUint32()(int64_t{-1}).value(), bson::Value(uint32_t{4294967295u}));
  EXPECT_EQ(ToInt64()(3.9).value(), bson::Value(int64_t{3}));
  EXPECT_EQ(ToDouble()(int32_t{2}).value(), bson::Value(2.0));
}

}  // namespace
}  // namespace qtools::util
