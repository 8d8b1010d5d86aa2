// jsonprobe run as a user runs it: input on standard input, the result on
// standard output or the error on standard error, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process/process.h"

namespace {

using qtools::testing::RunProgram;

struct Case {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out, err;
};

TEST(JsonProbe, RunsEachCommandOnStandardInput) {
  const Case cases[] = {
      {{"compact"}, "{ \"a\" : [ 1 , 2 ] ,\n 'b': new   Date(1) }\n", 0, "{\"a\":[1,2],'b':new Date(1)}\n", ""},
      {{"compact"}, "{a: '<&>'}", 0, "{a:'\\u003c\\u0026\\u003e'}\n", ""},
      {{"compact"}, "[1,]", 1, "", "error: invalid character ']' looking for beginning of value\n"},
      {{"compact", "--no-escape"}, "{a: '<&>'}", 0, "{a:'<&>'}\n", ""},
      {{"compact", "--no-escape"}, "", 1, "", "error: unexpected end of JSON input\n"},
      {{"string"}, "tab\t<b>\xff", 0, "\"tab\\u0009\\u003cb\\u003e\\ufffd\"\n", ""},
      {{"string"}, "", 0, "\"\"\n", ""},
  };
  for (const auto& c : cases) {
    const auto run = RunProgram(JSONPROBE, c.args, c.input);
    SCOPED_TRACE(c.args[0] + " " + c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(JsonProbe, RefusesAnUnknownCommandOrOption) {
  const std::vector<std::string> argLists[] = {{}, {"reformat"}, {"compact", "--pretty"}, {"string", "x"}};
  for (const auto& args : argLists) {
    const auto run = RunProgram(JSONPROBE, args, "1");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("usage: jsonprobe COMMAND < input\n")) << run.err;
  }
}

}  // namespace
