// Schema output tests: folders made for the file, the file replaced only on
// commit, and destinations refused before any work.
#include "quarnvorsk/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qtools::quarnvorsk {
namespace {

namespace fs = std::filesystem;

class SchemaOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarnvorsk-output-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Entries of a folder, to see that no temporary file stays behind.
  size_t entries(const fs::path& p) { return std::distance(fs::directory_iterator(p), fs::directory_iterator()); }

  fs::path dir_;
};

TEST_F(SchemaOutputTest, MakesMissingFoldersAndWritesTheFileOnCommit) {
  const fs::path target = dir_ / "a" / "b" / "out.yaml";
  const mode_t old = ::umask(022);
  auto out = OpenSchemaOutput(target.string());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_FALSE(fs::exists(target));  // nothing visible before the schema is complete
  ASSERT_TRUE((*out)->Commit("schema: []\n").ok());
  out->reset();
  ::umask(old);

  EXPECT_EQ(read(target), "schema: []\n");
  EXPECT_EQ(entries(dir_ / "a" / "b"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~022u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~022u);
}

TEST_F(SchemaOutputTest, AnAbandonedRunLeavesTheEarlierFileAsItWas) {
  const fs::path target = dir_ / "out.yaml";
  std::ofstream(target) << "earlier schema\n";
  {
    auto out = OpenSchemaOutput(target.string());
    ASSERT_TRUE(out.ok());
  }  // the run failed before Commit
  EXPECT_EQ(read(target), "earlier schema\n");
  EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(SchemaOutputTest, RefusesDestinationsThatCannotBeWrittenBeforeAnyWork) {
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    fs::path target;
    std::string want;
  } cases[] = {
      {dir_ / "folder", "open " + (dir_ / "folder").string() + ": is a directory"},
      {dir_ / "file" / "out.yaml", "mkdir " + (dir_ / "file").string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto out = OpenSchemaOutput(c.target.string());
    ASSERT_FALSE(out.ok()) << c.target;
    EXPECT_EQ(out.error().Message(), c.want);
  }
  EXPECT_EQ(entries(dir_), 2u);
}

}  // namespace
}  // namespace qtools::quarnvorsk
