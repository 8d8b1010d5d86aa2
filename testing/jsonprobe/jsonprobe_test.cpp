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

TEST(JsonProbe, MarshalsDescribedValues) {
  const Case cases[] = {
      {{"marshal"}, R"({"type": "uint64", "value": "18446744073709551615"})", 0, "18446744073709551615\n", ""},
      {{"marshal"}, R"({"type": {"list": "float64"}, "value": [1000000, 0.5, "-Inf", "NaN"]})", 0,
       "[1e+06,0.5,-Infinity,NaN]\n", ""},
      {{"marshal"}, R"({"type": {"map": "string", "elem": {"ref": "bool"}}, "value": {"b": true, "a": null}})", 0,
       "{\"a\":null,\"b\":true}\n", ""},
      {{"marshal"},
       R"({"type": {"record": "T", "fields": [
            {"name": "A", "type": "int", "json": "a,string"},
            {"name": "E", "type": {"ref": {"record": "E", "fields": [{"name": "X", "type": "string"}]}}, "embedded": true},
            {"name": "h", "type": "int", "exported": false},
            {"name": "Kids", "type": {"list": {"ref": {"record": "T"}}}, "json": ",omitempty"}]},
          "value": {"A": 1, "E": {"X": "<x>"}, "h": 2, "Kids": [{"A": 3, "E": null, "h": 4, "Kids": []}]}})",
       0, "{\"a\":\"1\",\"X\":\"\\u003cx\\u003e\",\"Kids\":[{\"a\":\"3\"}]}\n", ""},
      {{"marshal"}, R"({"type": "any", "value": {"type": "json.DBRef", "value": {"Collection": "c", "Id": {"type": "int", "value": 5}}}})",
       0, "{\"$ref\":\"c\",\"$id\":5}\n", ""},
      {{"marshal"}, R"({"type": "json.DBRef", "value": {"Collection": "c", "Id": {"type": "complex128", "value": 0}}})", 1, "",
       "error: json: error calling MarshalJSON for type json.DBRef: json: unsupported type: complex128\n"},
      {{"marshal"}, R"({"type": {"map": "int", "elem": "string"}, "value": {"1": "x"}})", 1, "",
       "error: json: unsupported type: map[int]string\n"},
      {{"marshal"}, R"({"type": "int8", "value": 128})", 1, "", "error: int8: 128 is out of range for int8\n"},
      {{"marshal"}, R"({"type": "json.Nope", "value": 1})", 1, "", "error: unknown type \"json.Nope\"\n"},
      {{"marshal"}, R"({"type": "int"})", 1, "", "error: the input is {\"type\": T, \"value\": V}: no value for value\n"},
      {{"marshal"}, "[1,", 1, "", "error: invalid JSON at byte 3: unexpected end\n"},
  };
  for (const auto& c : cases) {
    const auto run = RunProgram(JSONPROBE, c.args, c.input);
    SCOPED_TRACE(c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(JsonProbe, RefusesAnUnknownCommandOrOption) {
  const std::vector<std::string> argLists[] = {{}, {"reformat"}, {"compact", "--pretty"}, {"string", "x"}, {"marshal", "x"}};
  for (const auto& args : argLists) {
    const auto run = RunProgram(JSONPROBE, args, "1");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("usage: jsonprobe COMMAND < input\n")) << run.err;
  }
}

}  // namespace
