// Export driver tests that need a server fault the stand-in executable
// cannot be asked for from its command line, and that run the generator's
// sampling threads in this process, where the thread sanitizer sees them.
#include "quarnvorsk/quarnvorsk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/log/log.h"
#include "testing/quarnd/datafile.h"
#include "testing/quarnd/server.h"

namespace qtools::quarnvorsk {
namespace {

// The options of a run that exports the database "test" of `server`.
std::unique_ptr<options::ToolOptions> optionsFor(const testing::QuarndServer& server) {
  options::Init();
  auto opts = options::New("quarnvorsk", "", {.Auth = true, .Connection = true, .Namespace = true});
  EXPECT_TRUE(opts->Parse({"--host", "127.0.0.1", "--port", std::to_string(server.Port()), "-d", "test"}).ok());
  opts->Direct = true;
  return opts;
}

// Exports into `out` as the program would.
Result<Schema> exportTo(const options::ToolOptions& opts, const std::string& out) {
  OutputOptions output;
  output.Out = out;
  SchemaGenerator generator(opts, output);
  if (auto st = generator.Init(); !st) return st.error();
  return generator.Generate();
}

// A later batch that fails, or whose bytes do not decode, ends the export
// with that error instead of mapping the documents read so far as if the
// sample were whole; the samples are read in place, so a reply is checked
// whole before any of it is folded.
TEST(SchemaGenerator, AFailedLaterBatchFailsTheRun) {
  struct Case {
    testing::Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {{.Kind = testing::FaultKind::CommandError, .Command = "getMore"}, "injected fault"},
      {{.Kind = testing::FaultKind::Malformed, .Command = "getMore", .After = 1}, "unknown element type 0x13"},
  };
  for (const auto& c : cases) {
    testing::Options serverOptions;
    serverOptions.BatchSize = 2;
    for (int32_t i = 0; i < 5; ++i) serverOptions.Data.AddDocument("test", "people", bson::D{{"n", bson::Value(i)}});
    serverOptions.InitialFault = c.fault;
    testing::QuarndServer server(std::move(serverOptions));
    ASSERT_TRUE(server.Start().ok());

    const std::string out = ::testing::TempDir() + "/never-written.yaml";
    auto schema = exportTo(*optionsFor(server), out);
    ASSERT_FALSE(schema.ok()) << c.error;
    EXPECT_THAT(schema.error().Message(), ::testing::HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(out)) << c.error;
  }
}

// The process logger writing at verbosity 1 into a string for as long as it lives.
class CapturedLog : public log::VerbosityLevel {
 public:
  CapturedLog() {
    log::Init();
    log::ProcessLogger().SetWriter(text_);
    log::SetVerbosity(this);
  }
  ~CapturedLog() override {
    log::SetVerbosity(nullptr);
    log::ProcessLogger().SetWriter(std::cerr);
  }
  bool IsQuiet() const override { return false; }
  int64_t Level() const override { return 1; }

  // The messages logged so far, without their time stamps.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    std::istringstream lines(text_.str());
    for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.find('\t') + 1));
    return messages;
  }

 private:
  std::stringstream text_;
};

// The collections whose sample `server` was asked for, in arrival order.
std::vector<std::string> aggregated(const testing::QuarndServer& server) {
  std::vector<std::string> names;
  for (const auto& c : server.ReceivedCommands()) {
    if (!c.Command.empty() && c.Command.front().Name == "aggregate") {
      names.push_back(c.Command.front().Val.as<std::string>());
    }
  }
  return names;
}

// Collections are sampled several at once, but a failing collection ends
// the run just as when they were sampled one after the other: with its own
// error, after the lines of the collections before it and with no line of a
// later one. A failed aggregate also keeps every later collection from
// asking for its sample, since the aggregates go out in collection order.
// A collection whose request the server never answers does not hold back
// the failure of another: one after it ends the run once the stalled one
// has had its grace, and one before it at once.
TEST(SchemaGenerator, AFailureInTheMiddleEndsTheRunThere) {
  constexpr const char* kFive = R"(
databases:
  test:
    a: {documents: [{n: 1}]}
    b: {documents: [{n: 2}]}
    c: {documents: [{n: 3}]}
    d: {documents: [{n: 4}]}
    e: {documents: [{n: 5}]}
    system.js: {documents: [{n: 6}]}
)";
  const std::vector<std::string> throughC = {R"(Exporting schema for database "test".)",
                                             R"(Exporting tables for "test.a".)",
                                             R"(Adding table "a".)",
                                             R"(Exporting tables for "test.b".)",
                                             R"(Adding table "b".)",
                                             R"(Exporting tables for "test.c".)"};
  std::vector<std::string> whole = throughC;
  for (const std::string name : {"c", "d", "e"}) {
    if (name != "c") whole.push_back("Exporting tables for \"test." + name + "\".");
    whole.push_back("Adding table \"" + name + "\".");
  }
  whole.push_back(R"(Skipping system collection "system.js".)");

  struct Case {
    const char* name;
    const char* data;
    testing::Fault fault;
    std::string error;  // empty: the run succeeds
    std::vector<std::string> lines;
    std::vector<std::string> aggregated;  // empty: not checked
    std::vector<testing::Fault> beside{};  // further faults
  };
  const std::string clashingData = R"(
databases:
  test:
    a: {documents: [{b: [1, 2]}]}
    a_b: {documents: [{x: 1}]}
    c: {documents: [{n: 3}]}
    d: {documents: [{n: 4}]}
)";
  const std::vector<std::string> clashingLines = {
      R"(Exporting schema for database "test".)", R"(Exporting tables for "test.a".)",
      R"(Adding table "a".)",                     R"(Adding table "a_b".)",
      R"(Removed table "a": had no columns.)",    R"(Exporting tables for "test.a_b".)",
      R"(Adding table "a_b".)"};
  auto stalledIndexes = [](const char* coll) {
    return testing::Fault{.Kind = testing::FaultKind::Stall, .Command = "listIndexes", .Collection = coll};
  };
  const Case cases[] = {
      {"no fault", kFive, {}, "", whole, {"a", "b", "c", "d", "e"}},
      {"refused aggregate",
       kFive,
       {.Kind = testing::FaultKind::CommandError, .Command = "aggregate", .After = 2},
       "injected fault",
       throughC,
       {"a", "b", "c"}},
      {"malformed aggregate reply",
       kFive,
       {.Kind = testing::FaultKind::Malformed, .Command = "aggregate", .After = 2},
       "unknown element type 0x13",
       throughC,
       {"a", "b", "c"}},
      {"clashing table name", clashingData.c_str(), {}, "A table with the name a_b already exists.", clashingLines, {}},
      {"clashing table name beside a stalled collection", clashingData.c_str(), stalledIndexes("c"),
       "A table with the name a_b already exists.", clashingLines, {}},
      {"refused index listing after a stalled collection",
       kFive,
       stalledIndexes("a"),
       "injected fault",
       {R"(Exporting schema for database "test".)", R"(Exporting tables for "test.a".)",
        R"(Exporting tables for "test.c".)"},
       {},
       {{.Kind = testing::FaultKind::CommandError, .Command = "listIndexes", .Collection = "c"}}},
  };
  for (const auto& c : cases) {
    auto data = testing::ParseDataFile(c.data);
    ASSERT_TRUE(data.ok()) << c.name << ": " << data.error().Message();
    testing::Options serverOptions;
    serverOptions.Data = data->Data;
    serverOptions.InitialFault = c.fault;
    serverOptions.MoreFaults = c.beside;
    testing::QuarndServer server(std::move(serverOptions));
    ASSERT_TRUE(server.Start().ok()) << c.name;

    const auto opts = optionsFor(server);
    const std::string out = ::testing::TempDir() + "/middle-failure.yaml";
    std::filesystem::remove(out);

    std::vector<std::string> lines;
    {
      CapturedLog log;
      auto schema = exportTo(*opts, out);
      if (c.error.empty()) {
        EXPECT_TRUE(schema.ok()) << c.name << ": " << schema.error().Message();
      } else {
        ASSERT_FALSE(schema.ok()) << c.name;
        EXPECT_THAT(schema.error().Message(), ::testing::HasSubstr(c.error)) << c.name;
      }
      lines = log.Messages();
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(std::filesystem::exists(out), c.error.empty()) << c.name;
    if (!c.aggregated.empty()) {
      EXPECT_EQ(aggregated(server), c.aggregated) << c.name;
    }
  }
}

}  // namespace
}  // namespace qtools::quarnvorsk
