// Export driver tests that need a server fault the stand-in executable
// cannot be asked for from its command line.
#include "quarnvorsk/quarnvorsk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/quarnd/server.h"

namespace qtools::quarnvorsk {
namespace {

namespace bson = quarnlink::bson;

// A failure while fetching a later batch ends the export with that error
// instead of mapping the documents read so far as if the sample were whole.
TEST(SchemaGenerator, AFailedLaterBatchFailsTheRun) {
  testing::Options serverOptions;
  serverOptions.BatchSize = 2;
  for (int32_t i = 0; i < 5; ++i) serverOptions.Data.AddDocument("test", "people", bson::D{{"n", bson::Value(i)}});
  serverOptions.InitialFault = {.Kind = testing::FaultKind::CommandError, .Command = "getMore"};
  testing::QuarndServer server(std::move(serverOptions));
  ASSERT_TRUE(server.Start().ok());

  options::Init();
  auto opts = options::New("quarnvorsk", "", {.Auth = true, .Connection = true, .Namespace = true});
  ASSERT_TRUE(opts->Parse({"--host", "127.0.0.1", "--port", std::to_string(server.Port()), "-d", "test"}).ok());
  opts->Direct = true;
  const std::string out = ::testing::TempDir() + "/never-written.yaml";
  OutputOptions output;
  output.Out = out;

  SchemaGenerator generator(*opts, output);
  ASSERT_TRUE(generator.Init().ok());
  auto schema = generator.Generate();
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().Message(), "injected fault");
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A later batch whose bytes do not decode fails the run the same way: the
// samples are read in place, so the reply is checked whole before any is folded.
TEST(SchemaGenerator, AMalformedLaterBatchFailsTheRun) {
  testing::Options serverOptions;
  serverOptions.BatchSize = 2;
  for (int32_t i = 0; i < 5; ++i) serverOptions.Data.AddDocument("test", "people", bson::D{{"n", bson::Value(i)}});
  serverOptions.InitialFault = {.Kind = testing::FaultKind::Malformed, .Command = "getMore", .After = 1};
  testing::QuarndServer server(std::move(serverOptions));
  ASSERT_TRUE(server.Start().ok());

  options::Init();
  auto opts = options::New("quarnvorsk", "", {.Auth = true, .Connection = true, .Namespace = true});
  ASSERT_TRUE(opts->Parse({"--host", "127.0.0.1", "--port", std::to_string(server.Port()), "-d", "test"}).ok());
  opts->Direct = true;
  const std::string out = ::testing::TempDir() + "/never-written-malformed.yaml";
  OutputOptions output;
  output.Out = out;

  SchemaGenerator generator(*opts, output);
  ASSERT_TRUE(generator.Init().ok());
  auto schema = generator.Generate();
  ASSERT_FALSE(schema.ok());
  EXPECT_THAT(schema.error().Message(), ::testing::HasSubstr("unknown element type 0x13"));
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace qtools::quarnvorsk
