// Schema output tests: folders made for the file (and removed after a
// failure), nothing changed before commit whatever kind of file or
// descriptor the path names, the folder held while it is moved or removed,
// and destinations refused before any work. What a commit leaves is tested
// with the built program in main/cli_test.cpp.
#include "quarnvorsk/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "testing/tmpdir/tmpdir.h"

namespace qtools::quarnvorsk {
namespace {

namespace fs = std::filesystem;

class SchemaOutputTest : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in a folder, to see that no temporary file stays behind.
  std::set<std::string> names(const fs::path& p) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(p)) out.insert(e.path().filename().string());
    return out;
  }
  // Every path in the test's folder, relative to it.
  std::set<std::string> tree() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Path())) {
      out.insert(fs::relative(e.path(), dir_.Path()).string());
    }
    return out;
  }

  testing::TempDir dir_{"quarnvorsk-output"};
};

TEST_F(SchemaOutputTest, MakesMissingFoldersAndWritesTheFileOnCommit) {
  const fs::path target = dir_.Path("a/b/out.yaml");
  const mode_t old = ::umask(022);
  auto out = OpenSchemaOutput(target.string());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_FALSE(fs::exists(target));  // nothing visible before the schema is complete
  ASSERT_TRUE((*out)->Write("schema: []\n").ok());
  ASSERT_TRUE((*out)->Commit().ok());
  out->reset();
  ::umask(old);

  EXPECT_EQ(read(target), "schema: []\n");
  EXPECT_EQ(names(dir_.Path("a/b")), std::set<std::string>{"out.yaml"});
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~022u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~022u);
}

// A run that fails after the output was opened: whether the file would have
// been replaced or rewritten in place, it keeps its text, and no temporary
// file stays behind.
TEST_F(SchemaOutputTest, AnAbandonedRunLeavesTheEarlierFileAsItWas) {
  const std::string longName(250, 'n');
  struct Case {
    std::string name;
    std::function<fs::path()> setUp;  // makes the files, returns the path to open
  } cases[] = {
      {"one link", [&] { return dir_.Path("out.yaml"); }},
      {"hard-linked",
       [&] {
         fs::create_hard_link(dir_.Path("out.yaml"), dir_.Path("other.yaml"));
         return dir_.Path("out.yaml");
       }},
      {"through a link",
       [&] {
         fs::create_symlink("out.yaml", dir_.Path("link.yaml"));
         return dir_.Path("link.yaml");
       }},
      {"long name",
       [&] {
         fs::rename(dir_.Path("out.yaml"), dir_.Path(longName));
         return dir_.Path(longName);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.Path());
    fs::create_directory(dir_.Path());
    std::ofstream(dir_.Path("out.yaml")) << "earlier schema\n";
    const fs::path path = c.setUp();
    const auto before = names(dir_.Path());
    {
      auto out = OpenSchemaOutput(path.string());
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    }
    EXPECT_EQ(read(path), "earlier schema\n") << c.name;
    EXPECT_EQ(names(dir_.Path()), before) << c.name;
  }
}

// Text written before the commit reaches no destination: a replaced file
// gets it in its temporary file, a file rewritten in place in an unnamed
// spool in $TMPDIR. The commit brings all of it, and a shorter text than
// the earlier one leaves nothing of the earlier one behind.
TEST_F(SchemaOutputTest, TextWrittenBeforeTheCommitReachesTheDestinationOnlyThen) {
  const fs::path spoolDir = dir_.Path("spool");
  struct Case {
    std::string name;
    std::function<fs::path()> setUp;  // makes the files, returns the path to open
  } cases[] = {
      {"new file", [&] { return dir_.Path("new.yaml"); }},
      {"one link", [&] { return dir_.Path("out.yaml"); }},
      {"hard-linked",
       [&] {
         fs::create_hard_link(dir_.Path("out.yaml"), dir_.Path("other.yaml"));
         return dir_.Path("out.yaml");
       }},
  };
  const char* savedTmpdir = std::getenv("TMPDIR");
  const std::string saved = savedTmpdir ? savedTmpdir : "";
  ::setenv("TMPDIR", spoolDir.c_str(), 1);
  for (const bool commit : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = c.name + (commit ? ", committed" : ", abandoned");
      fs::remove_all(dir_.Path());
      fs::create_directories(spoolDir);
      std::ofstream(dir_.Path("out.yaml")) << "an earlier schema that is longer than the new one\n";
      const fs::path path = c.setUp();
      const bool existed = fs::exists(path);
      const std::string before = existed ? read(path) : "";
      {
        auto out = OpenSchemaOutput(path.string());
        ASSERT_TRUE(out.ok()) << label << ": " << out.error().Message();
        for (const char* piece : {"schema:\n", "- db: test\n", "  tables: []\n"}) {
          ASSERT_TRUE((*out)->Write(piece).ok()) << label;
        }
        EXPECT_EQ(fs::exists(path), existed) << label;
        EXPECT_EQ(existed ? read(path) : "", before) << label;
        EXPECT_TRUE(fs::is_empty(spoolDir)) << label;  // the spool has no name
        if (commit) {
          ASSERT_TRUE((*out)->Commit().ok()) << label;
        }
      }
      if (commit) {
        EXPECT_EQ(read(path), "schema:\n- db: test\n  tables: []\n") << label;
      } else {
        EXPECT_EQ(fs::exists(path), existed) << label;
        EXPECT_EQ(existed ? read(path) : "", before) << label;
      }
      fs::remove(spoolDir);
      std::set<std::string> left = names(dir_.Path());
      EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const std::string& n) { return n[0] != '.'; }))
          << label << ": a temporary file stayed behind";
    }
  }

  // A spool that cannot be made fails the opening, before any work.
  ::setenv("TMPDIR", dir_.Path("missing").c_str(), 1);
  auto toStdout = OpenSchemaOutput("-");
  ASSERT_FALSE(toStdout.ok());
  EXPECT_EQ(toStdout.error().Message(),
            "open temporary file in " + dir_.Path("missing") + ": no such file or directory");
  if (savedTmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// The output's folder is held from the opening on: moved during the run, it
// takes the file (or, abandoned, its earlier file) with it, no temporary
// file stays in it, and a folder made at its old path gets nothing.
TEST_F(SchemaOutputTest, TheFileFollowsItsFolderWhereverItIsMoved) {
  for (const bool commit : {true, false}) {
    const std::string label = commit ? "committed" : "abandoned";
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path("sub"));
    std::ofstream(dir_.Path("sub/out.yaml")) << "earlier\n";
    {
      auto out = OpenSchemaOutput(dir_.Path("sub/out.yaml"));
      ASSERT_TRUE(out.ok()) << out.error().Message();
      ASSERT_TRUE((*out)->Write("schema: []\n").ok());
      fs::rename(dir_.Path("sub"), dir_.Path("moved"));
      fs::create_directory(dir_.Path("sub"));
      if (commit) {
        ASSERT_TRUE((*out)->Commit().ok());
      }
    }
    EXPECT_EQ(read(dir_.Path("moved/out.yaml")), commit ? "schema: []\n" : "earlier\n") << label;
    EXPECT_EQ(names(dir_.Path("moved")), std::set<std::string>{"out.yaml"}) << label;
    EXPECT_TRUE(fs::is_empty(dir_.Path("sub"))) << label;
  }
}

// A folder removed during the run is not replaced by one made under its
// name: the commit fails and leaves nothing anywhere.
TEST_F(SchemaOutputTest, AFolderRemovedDuringTheRunFailsTheCommitAndKeepsNothing) {
  fs::create_directory(dir_.Path("sub"));
  const std::string path = dir_.Path("sub/out.yaml");
  {
    auto out = OpenSchemaOutput(path);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_TRUE((*out)->Write("schema: []\n").ok());
    fs::remove_all(dir_.Path("sub"));
    fs::create_directory(dir_.Path("sub"));  // another folder under the same name
    const auto committed = (*out)->Commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().Message(), "rename " + path + ": its folder was removed during the run");
  }
  EXPECT_EQ(names(dir_.Path()), std::set<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir_.Path("sub")));
}

// The folders a run made for its file go again when it fails, deepest
// first, but only those it made and while they are empty.
TEST_F(SchemaOutputTest, FoldersMadeForARunThatFailsAreRemoved) {
  struct Case {
    std::string name;
    std::function<void()> duringTheRun;
    std::set<std::string> left;  // in the test's folder
  } cases[] = {
      {"nothing else happens", [] {}, {}},
      {"a file put in a made folder",
       [&] { std::ofstream(dir_.Path("a/b/other.txt")) << "x"; },
       {"a", "a/b", "a/b/other.txt"}},
      {"a made folder replaced by the user's own",
       [&] {
         fs::rename(dir_.Path("a/b"), dir_.Path("a/moved"));
         fs::create_directory(dir_.Path("a/b"));
       },
       {"a", "a/b", "a/moved"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.Path("a"));
    {
      auto out = OpenSchemaOutput(dir_.Path("a/b/c/out.yaml"));
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
      ASSERT_TRUE((*out)->Write("schema: []\n").ok());
      c.duringTheRun();
    }
    EXPECT_EQ(tree(), c.left) << c.name;
  }
}

// A path that names one of the process's descriptors, directly or through
// links, means that descriptor as it stands, not the file it is open on: a
// file open for appending keeps its text and gets the schema after it, a
// pipe gets it too, both only on Commit. A folder of the user's that is
// merely called "fd" holds files like any other.
TEST_F(SchemaOutputTest, APathNamingADescriptorIsWrittenThroughThatDescriptor) {
  std::ofstream(dir_.Path("log.txt")) << "earlier\n";
  const int appending = ::open(dir_.Path("log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appending, 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  fs::create_symlink("/dev/fd", dir_.Path("descriptors"));

  struct Form {
    std::string name;
    std::function<std::string(const std::string&)> path;  // the path for a descriptor's number
  } forms[] = {
      {"/dev/fd/N", [](const std::string& n) { return "/dev/fd/" + n; }},
      {"/proc/self/fd/N", [](const std::string& n) { return "/proc/self/fd/" + n; }},
      {"a path with extra slashes and dots", [](const std::string& n) { return "/proc//self/./fd/" + n; }},
      {"a link to /proc/self/fd/N",
       [&](const std::string& n) {
         fs::create_symlink("/proc/self/fd/" + n, dir_.Path("link-" + n));
         return dir_.Path("link-" + n);
       }},
      {"a relative link to that link",
       [&](const std::string& n) {
         fs::create_symlink("link-" + n, dir_.Path("chain-" + n));
         return dir_.Path("chain-" + n);
       }},
      {"N in a link to /dev/fd", [&](const std::string& n) { return dir_.Path("descriptors/" + n); }},
  };
  std::string logged = "earlier\n";
  for (const auto& f : forms) {
    for (const int fd : {appending, pipeEnds[1]}) {
      const std::string path = f.path(std::to_string(fd));
      const std::string text = f.name + " " + std::to_string(fd) + "\n";
      auto out = OpenSchemaOutput(path);
      ASSERT_TRUE(out.ok()) << path << ": " << out.error().Message();
      ASSERT_TRUE((*out)->Write(text).ok()) << path;
      EXPECT_EQ(read(dir_.Path("log.txt")), logged) << path;
      ASSERT_TRUE((*out)->Commit().ok()) << path;
      if (fd == appending) {
        logged += text;
        EXPECT_EQ(read(dir_.Path("log.txt")), logged) << path;
      } else {
        std::string received(text.size() + 1, '\0');
        const ssize_t n = ::read(pipeEnds[0], received.data(), received.size());
        EXPECT_EQ(received.substr(0, n < 0 ? 0 : static_cast<size_t>(n)), text) << path;
      }
    }
  }
  ::close(appending);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);

  fs::create_directory(dir_.Path("fd"));
  auto out = OpenSchemaOutput(dir_.Path("fd/1"));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_TRUE((*out)->Write("schema: []\n").ok());
  ASSERT_TRUE((*out)->Commit().ok());
  EXPECT_EQ(read(dir_.Path("fd/1")), "schema: []\n");
}

TEST_F(SchemaOutputTest, RefusesDestinationsThatCannotBeWrittenBeforeAnyWork) {
  fs::create_directory(dir_.Path("folder"));
  std::ofstream(dir_.Path("file")) << "x";
  fs::create_symlink("loop", dir_.Path("loop"));
  // A socket has a name in the folder but cannot be opened as a file.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir_.Path("socket");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A descriptor number that was open a moment ago and is not any more.
  const int closedFd = ::dup(sock);
  ASSERT_GE(closedFd, 0);
  ::close(closedFd);
  const std::string closedNumber = std::to_string(closedFd);
  fs::create_symlink("/proc/self/fd/" + closedNumber, dir_.Path("to-closed"));

  const std::string d = dir_.Path();
  std::string overLong = d;
  while (overLong.size() < PATH_MAX) overLong += "/a";
  overLong += "/out.yaml";
  const std::string longName(NAME_MAX + 1, 'n');
  struct Case {
    std::string target, want;
  } cases[] = {
      {d + "/folder", "open " + d + "/folder: is a directory"},
      {d + "/missing/", "open " + d + "/missing/: is a directory"},
      {d + "/file/out.yaml", "mkdir " + d + "/file: not a directory"},
      {d + "/loop", "open " + d + "/loop: too many levels of symbolic links"},
      {sockPath, "open " + sockPath + ": no such device or address"},
      {"/dev/fd/" + closedNumber, "open /dev/fd/" + closedNumber + ": bad file descriptor"},
      {d + "/to-closed", "open " + d + "/to-closed: bad file descriptor"},
      // Nothing is made for a path the system refuses, and folders made
      // for a name that then fails go again.
      {overLong, "open " + overLong + ": file name too long"},
      {d + "/made/" + longName + "/out.yaml", "mkdir " + d + "/made/" + longName + ": file name too long"},
      {d + "/made/deeper/" + longName, "open " + d + "/made/deeper/" + longName + ": file name too long"},
  };
  const auto before = names(dir_.Path());
  for (const auto& c : cases) {
    auto out = OpenSchemaOutput(c.target);
    ASSERT_FALSE(out.ok()) << c.target;
    EXPECT_EQ(out.error().Message(), c.want);
  }
  EXPECT_EQ(names(dir_.Path()), before);
  ::close(sock);
}

}  // namespace
}  // namespace qtools::quarnvorsk
