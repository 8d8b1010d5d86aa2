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

// Runs the program named by JSONPROBE with the case's arguments and input, then compares status,
// standard output and standard error exactly, so the trailing line feed counts; the trace reads
// args[0], so every case needs at least one argument.
void expectRuns(const Case& c) {
  const auto run = RunProgram(JSONPROBE, c.args, c.input);
  SCOPED_TRACE(c.args[0] + " " + c.input);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
}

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
  for (const auto& c : cases) expectRuns(c);
}

// The 2^64-1 case passes because the plain reader keeps numbers as text; the record case shows a
// json tag with ",string" quoting 1, the embedded E lifting X to the top level, the unexported h
// dropped, and ",omitempty" dropping the empty inner Kids while the null E adds nothing; errors
// come from the writer, from range and name checks, and last from the plain reader at byte 3.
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
  for (const auto& c : cases) expectRuns(c);
}

// A record P whose fields A and B have the types that `a` and `b` describe.
std::string pairOf(const std::string& a, const std::string& b, const std::string& value) {
  // `a`, `b` and `value` are spliced in unquoted, so each must already be valid JSON text of a
  // type description or value.
  return R"({"type": {"record": "P", "fields": [{"name": "A", "type": )" + a + R"(}, {"name": "B", "type": )" + b +
         R"(}]}, "value": )" + value + "}";
}

// Each case defines the same record or named type twice under one name and expects it to marshal
// as if written once, with {"ref": ...} and fields spelled with their defaults meeting the same
// definition.
TEST(JsonProbe, MarshalsARepeatedDefinitionAsTheSameType) {
  const std::string s = R"({"record": "S", "fields": [{"name": "X", "type": "int"}]})";
  const std::string tree = R"({"record": "T", "fields": [{"name": "N", "type": "int"},
                                {"name": "Kids", "type": {"list": {"ref": {"record": "T"}}}}]})";
  // S reached through two embedded records at the same depth: its members
  // annihilate, as those of one type met twice do.
  const std::string embedsS = R"({"record": "E", "fields": [{"name": "S", "type": )" + s + R"(, "embedded": true}]})";
  // Differs from embedsS only in the outer record's name, so both embed one definition of S and
  // its X meets itself at the same depth, leaving only Y in the output.
  const std::string embedsSToo = R"({"record": "F", "fields": [{"name": "S", "type": )" + s + R"(, "embedded": true}]})";
  const Case cases[] = {
      {{"marshal"}, pairOf(s, R"({"ref": )" + s + "}", R"({"A": {"X": 1}, "B": {"X": 2}})"), 0,
       "{\"A\":{\"X\":1},\"B\":{\"X\":2}}\n", ""},
      {{"marshal"}, pairOf(tree, tree, R"({"A": {"N": 1, "Kids": [{"N": 2, "Kids": null}]}, "B": {"N": 3, "Kids": []}})"), 0,
       "{\"A\":{\"N\":1,\"Kids\":[{\"N\":2,\"Kids\":null}]},\"B\":{\"N\":3,\"Kids\":[]}}\n", ""},
      {{"marshal"},
       R"({"type": {"record": "O", "fields": [{"name": "A", "type": )" + embedsS + R"(, "embedded": true},
                                               {"name": "B", "type": )" + embedsSToo + R"(, "embedded": true},
                                               {"name": "Y", "type": "int"}]},
          "value": {"A": {"S": {"X": 1}}, "B": {"S": {"X": 2}}, "Y": 3}})",
       0, "{\"Y\":3}\n", ""},
      // Repeated inside its own definition: compared once the outer one is complete.
      {{"marshal"},
       R"({"type": {"record": "T", "fields": [
            {"name": "Kids", "type": {"list": {"record": "T", "fields": [{"name": "Kids", "type": {"list": {"record": "T"}}}]}}}]},
          "value": {"Kids": [{"Kids": [{"Kids": null}]}]}})",
       0, "{\"Kids\":[{\"Kids\":[{\"Kids\":null}]}]}\n", ""},
      // Fields written with their defaults spelled out define the same type.
      {{"marshal"},
       pairOf(s, R"({"record": "S", "fields": [{"name": "X", "type": "int", "exported": true, "embedded": false, "json": ""}]})",
              R"({"A": {"X": 1}, "B": {"X": 2}})"),
       0, "{\"A\":{\"X\":1},\"B\":{\"X\":2}}\n", ""},
      {{"marshal"}, pairOf(R"({"named": "N", "type": {"list": "int"}})", R"({"named": "N", "type": {"list": "int"}})",
                           R"({"A": [1], "B": null})"),
       0, "{\"A\":[1],\"B\":null}\n", ""},
  };
  for (const auto& c : cases) expectRuns(c);
}

// Every variant changes one part of S's definition, such as a field's type, name, count, tag,
// export flag, or record against named, and expects the same refusal; the message names record P
// because both definitions sit in P's fields.
TEST(JsonProbe, RefusesADifferentDefinitionUnderAUsedName) {
  const std::string s = R"({"record": "S", "fields": [{"name": "X", "type": "int"}]})";
  // Shared by the first nine cases; the later cases, whose second definition is not inside P's
  // fields, expect the message without the record P prefix.
  const std::string refused = "error: record P: type S is defined twice\n";
  const Case cases[] = {
      {{"marshal"}, pairOf(s, R"({"record": "S", "fields": [{"name": "X", "type": "int8"}]})", "{}"), 1, "", refused},
      {{"marshal"}, pairOf(s, R"({"record": "S", "fields": [{"name": "Y", "type": "int"}]})", "{}"), 1, "", refused},
      {{"marshal"}, pairOf(s, R"({"record": "S", "fields": []})", "{}"), 1, "", refused},
      {{"marshal"},
       pairOf(s, R"({"record": "S", "fields": [{"name": "X", "type": "int"}, {"name": "Y", "type": "int"}]})", "{}"), 1,
       "", refused},
      {{"marshal"}, pairOf(s, R"({"record": "S", "fields": [{"name": "X", "type": "int", "json": "x"}]})", "{}"), 1, "",
       refused},
      {{"marshal"}, pairOf(s, R"({"record": "S", "fields": [{"name": "X", "type": "int", "exported": false}]})", "{}"), 1,
       "", refused},
      {{"marshal"}, pairOf(s, R"({"named": "S", "type": "int"})", "{}"), 1, "", refused},
      {{"marshal"}, pairOf(R"({"named": "S", "type": "int"})", s, "{}"), 1, "", refused},
      {{"marshal"}, pairOf(R"({"named": "S", "type": "int"})", R"({"named": "S", "type": "int64"})", "{}"), 1, "", refused},
      {{"marshal"}, R"({"type": {"named": "N", "type": {"list": {"named": "N", "type": "int"}}}, "value": null})", 1, "",
       "error: type N is defined twice\n"},
      {{"marshal"},
       R"({"type": {"record": "T", "fields": [
            {"name": "Kids", "type": {"list": {"record": "T", "fields": [{"name": "Kid", "type": {"list": {"record": "T"}}}]}}}]},
          "value": {"Kids": []}})",
       1, "", "error: type T is defined twice\n"},
      {{"marshal"}, R"({"type": {"record": "T", "fields": [{"name": "Kids", "type": {"list": {"record": "T", "fields": []}}}]},
                        "value": {"Kids": []}})",
       1, "", "error: type T is defined twice\n"},
  };
  for (const auto& c : cases) expectRuns(c);
}

// Status 2 and the usage text on standard error follow from no command, an unknown command, an
// unknown option to compact, or any argument to string or marshal; only the text's first line is
// checked, and input "1" is never reached.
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
