// Temporary folders: fresh and private when made, in $TMPDIR or /tmp, and
// gone with all they hold when the object goes, without following links out
// of the folder; a folder that cannot be made is reported, never replaced.
#include "testing/tmpdir/tmpdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qtools::testing {
namespace {

namespace fs = std::filesystem;

//! Sets $TMPDIR (or unsets it, for nullopt) for as long as it lives.
class ScopedTmpdir {
 public:
  // An unset TMPDIR leaves saved_ empty, so the destructor unsets it again.
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    set(value);
  }
  ~ScopedTmpdir() { set(saved_); }

 private:
  // An empty string is set, not unset, which lets a case tell "" apart from a missing variable.
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> saved_;
};

TEST(TempDir, IsAFreshPrivateFolderRemovedWithAllItHoldsButNotWhatItLinksTo) {
  // The parent holds both sample folders and an "outside" folder that lies beyond what they
  // remove.
  const TempDir parent("tmpdir-test");
  fs::create_directory(parent.Path("outside"));
  std::ofstream(parent.Path("outside/kept")) << "kept";

  std::string path;
  {
    auto made = TempDir::Make("sample", parent.Path());
    ASSERT_TRUE(made.ok()) << made.error().Message();
    // A second folder with the same prefix in the same parent must get another random suffix.
    auto other = TempDir::Make("sample", parent.Path());
    ASSERT_TRUE(other.ok()) << other.error().Message();
    path = made->Path();
    EXPECT_NE(path, other->Path());
    EXPECT_EQ(fs::path(path).parent_path(), parent.Path());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("sample-")) << path;
    EXPECT_TRUE(fs::is_empty(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; the type bits of st_mode are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(made->Path("a/b.txt"), path + "/a/b.txt");
    fs::create_directories(made->Path("a/deeper"));
    std::ofstream(made->Path("a/b.txt")) << "text";
    // The link points out of the folder, so removal must delete the link and leave "outside/kept".
    fs::create_directory_symlink(parent.Path("outside"), made->Path("a/link"));
  }
  // Leaving the inner scope destroyed both made and other.
  EXPECT_FALSE(fs::exists(path));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(parent.Path())) left.push_back(entry.path().filename());
  // directory_iterator order is unspecified, but only one entry is expected to remain.
  EXPECT_EQ(left, std::vector<std::string>{"outside"}) << "both folders are gone";
  EXPECT_TRUE(fs::exists(parent.Path("outside/kept"))) << "the link was removed, not followed";
}

TEST(TempDir, ExactlyOneObjectOwnsTheFolder) {
  TempDir first("tmpdir-test");
  const std::string path = first.Path();
  TempDir second(std::move(first));
  EXPECT_EQ(first.Path(), "");
  EXPECT_EQ(second.Path(), path);
  { const TempDir movedFrom(std::move(first)); }
  EXPECT_TRUE(fs::exists(path)) << "an object without a folder removes nothing";

  // Move assignment removes second's old folder before taking the temporary's, whose own
  // destructor then removes nothing.
  second = TempDir("tmpdir-test");
  EXPECT_FALSE(fs::exists(path)) << "the replaced folder is removed";
  const std::string replacement = second.Path();
  EXPECT_TRUE(fs::exists(replacement));

  ASSERT_TRUE(second.Remove().ok());
  EXPECT_FALSE(fs::exists(replacement));
  EXPECT_EQ(second.Path(), "");
  // Remove cleared the path, so this call returns at once.
  EXPECT_TRUE(second.Remove().ok()) << "a second removal does nothing";
}

TEST(TempDir, GoesToTmpdirOrElseTmp) {
  const TempDir chosen("tmpdir-test");
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {
      {chosen.Path(), chosen.Path()},
      {"", "/tmp"},
      {std::nullopt, "/tmp"},
  };
  // Each ScopedTmpdir restores TMPDIR before the next case sets it.
  for (const auto& c : cases) {
    const ScopedTmpdir env(c.tmpdir);
    EXPECT_EQ(TempDir::DefaultParent(), c.want) << c.tmpdir.value_or("(unset)");
  }

  // Make's default parent is read from TMPDIR at each call, so the fixture folder lands inside
  // chosen.
  const ScopedTmpdir env(chosen.Path());
  const TempDir inside("sample");
  EXPECT_EQ(fs::path(inside.Path()).parent_path(), chosen.Path());
}

TEST(TempDir, AFolderThatCannotBeMadeIsReported) {
  const TempDir parent("tmpdir-test");
  const std::string missing = parent.Path("missing");
  auto made = TempDir::Make("sample", missing);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(), "cannot make a temporary folder in " + missing + ": No such file or directory");

  // A fixture's folder ends the run rather than leave the test writing
  // elsewhere.
  const ScopedTmpdir env(missing);
  // EXPECT_DEATH runs the constructor in a child process and matches its stderr against the reason
  // printed before abort.
  EXPECT_DEATH(TempDir("sample"), "cannot make a temporary folder in " + missing);
}

}  // namespace
}  // namespace qtools::testing
