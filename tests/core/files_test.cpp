#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace marlevo {
namespace {

// A fresh directory per test, removed with everything in it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlevo-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> out;
    DIR* dp = ::opendir(d.c_str());
    if (!dp) return out;
    while (auto* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(dp);
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FilesTest, ReadFileAndBoundedRead) {
  const std::string data("binary\0data\nmore", 16);
  ASSERT_TRUE(writeNewFile(path("f"), data, 0600));
  auto r = readFile(path("f"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, data);

  for (std::size_t limit : {std::size_t(0), std::size_t(4), data.size(), data.size() + 1, std::size_t(1 << 20)}) {
    UniqueFD fd(::open(path("f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto got = readAtMost(fd.get(), limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data.substr(0, limit)) << limit;
  }

  auto missing = readFile(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": No such file or directory");
  EXPECT_EQ(systemCode(missing.error()), std::errc::no_such_file_or_directory);

  auto isDir = readFile(dir_);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text(), "read " + dir_ + ": Is a directory");
}

TEST_F(FilesTest, UniqueFDClosesOnceAndMoves) {
  int raw = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFD a(raw);
    UniqueFD b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFD c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FilesTest, WriteNewFileIsExclusiveAndExactMode) {
  ASSERT_TRUE(writeNewFile(path("new"), "first", 0640));
  EXPECT_EQ(modeOf(path("new")), 0640u);
  auto again = writeNewFile(path("new"), "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "open " + path("new") + ": File exists");
  EXPECT_EQ(systemCode(again.error()), std::errc::file_exists);
  EXPECT_EQ(*readFile(path("new")), "first");
  EXPECT_EQ(modeOf(path("new")), 0640u);

  // A dangling link must not be followed into creating its target.
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(writeNewFile(path("link"), "x", 0600));
  EXPECT_EQ(::access(path("target").c_str(), F_OK), -1);

  auto noDir = writeNewFile(path("nodir/f"), "x", 0600);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().text(), "open " + path("nodir/f") + ": No such file or directory");
}

TEST_F(FilesTest, AtomicReplaceSwapsWholeFileWithGivenMode) {
  ASSERT_TRUE(atomicReplace(path("state"), "v1", 0600));
  EXPECT_EQ(*readFile(path("state")), "v1");
  EXPECT_EQ(modeOf(path("state")), 0600u);

  // A reader holding the old file keeps the old bytes: the new content
  // arrives by rename, not by rewriting in place.
  UniqueFD old(::open(path("state").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old);
  auto oldID = fileID(old.get());
  ASSERT_TRUE(oldID);
  ASSERT_TRUE(atomicReplace(path("state"), "version two", 0640));
  EXPECT_EQ(*readFile(path("state")), "version two");
  EXPECT_EQ(modeOf(path("state")), 0640u);
  EXPECT_EQ(*readAtMost(old.get(), 100), "v1");
  auto newID = fileID(path("state"));
  ASSERT_TRUE(newID);
  EXPECT_NE(*newID, *oldID);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state"});
}

TEST_F(FilesTest, AtomicReplaceLeavesNoTemporaryOnFailure) {
  // The target is a directory with content: the rename must fail.
  ASSERT_EQ(::mkdir(path("busy").c_str(), 0700), 0);
  ASSERT_TRUE(writeNewFile(path("busy/inner"), "keep", 0600));
  auto r = atomicReplace(path("busy"), "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("rename " + dir_ + "/.busy.tmp-")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(" " + path("busy") + ": Is a directory")) << r.error().text();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"busy"});
  EXPECT_EQ(entries(path("busy")), std::vector<std::string>{"inner"});

  auto noDir = atomicReplace(path("nodir/f"), "data", 0600);
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().text().ends_with(": No such file or directory"));
}

TEST_F(FilesTest, RenameNoReplaceRefusesExistingTarget) {
  ASSERT_TRUE(writeNewFile(path("a"), "A", 0600));
  ASSERT_TRUE(writeNewFile(path("b"), "B", 0600));
  auto r = renameNoReplace(path("a"), path("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rename " + path("a") + " " + path("b") + ": File exists");
  EXPECT_EQ(systemCode(r.error()), std::errc::file_exists);
  EXPECT_EQ(*readFile(path("a")), "A");
  EXPECT_EQ(*readFile(path("b")), "B");

  // Directories too: the staging-tree publish relies on it.
  ASSERT_EQ(::mkdir(path("stage").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("live").c_str(), 0700), 0);
  EXPECT_FALSE(renameNoReplace(path("stage"), path("live")));

  ASSERT_TRUE(renameNoReplace(path("a"), path("c")));
  EXPECT_EQ(*readFile(path("c")), "A");
  EXPECT_EQ(::access(path("a").c_str(), F_OK), -1);
  ASSERT_TRUE(renameNoReplace(path("stage"), path("published")));
}

TEST_F(FilesTest, IdentityByDeviceAndInode) {
  ASSERT_TRUE(writeNewFile(path("f"), "x", 0600));
  ASSERT_TRUE(writeNewFile(path("g"), "x", 0600));
  ASSERT_EQ(::link(path("f").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(path("f").c_str(), path("soft").c_str()), 0);
  UniqueFD fd(::open(path("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto f = fileID(path("f"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*fileID(fd.get()), *f);
  EXPECT_EQ(*fileID(path("hard")), *f);
  EXPECT_EQ(*fileID(path("soft")), *f);
  EXPECT_NE(*fileID(path("g")), *f);
  auto missing = fileID(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat " + path("missing") + ": No such file or directory");
  EXPECT_FALSE(fileID(-1));
}

TEST_F(FilesTest, SyncPath) {
  EXPECT_TRUE(syncPath(dir_));
  ASSERT_TRUE(writeNewFile(path("f"), "x", 0600));
  EXPECT_TRUE(syncPath(path("f")));
  auto r = syncPath(path("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + path("missing") + ": No such file or directory");
}

TEST(PathText, CleanLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b", "..a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(PathText, DirAndJoinLikeGo) {
  const std::pair<std::string, std::string> dirs[] = {
      {"", "."},          {".", "."},         {"/.", "/"},         {"/", "/"},
      {"////", "/"},      {"/foo", "/"},      {"x/", "x"},         {"abc", "."},
      {"abc/def", "abc"}, {"abc////def", "abc"}, {"a/b/.x", "a/b"}, {"/etc/marlevo/server.json", "/etc/marlevo"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(dirName(in), want) << in;

  struct JoinCase {
    std::string dir, name, want;
  };
  const JoinCase joins[] = {
      {"", "", ""},       {"a", "", "a"},       {"", "b", "b"},           {"a", "b", "a/b"},
      {"/", "a", "/a"},   {"/", "", "/"},       {"a/", "b", "a/b"},       {"a/", "", "a"},
      {"a/b", "../c", "a/c"}, {"/x", "../../y", "/y"}, {"a", "/b", "a/b"}, {"", "../x/", "../x"},
  };
  for (const auto& c : joins) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace marlevo
