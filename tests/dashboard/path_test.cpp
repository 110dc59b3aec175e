// dashboard.path: created once per directory, agreed on by racing servers,
// and refused when it is not a private, well-formed file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "dashboard/path.hpp"

namespace marlevo::dashboard {
namespace {

class PathFixture : public ::testing::Test {
 protected:
  PathFixture() {
    char tmpl[] = "/tmp/marlevo-dashboard-path-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0700);
    profile_ = dir_ + "/server.json";
  }
  ~PathFixture() override { std::filesystem::remove_all(dir_); }

  std::string file() const { return dir_ + "/dashboard.path"; }
  void writeFile(const std::string& content, mode_t mode = 0600) const {
    std::ofstream(file(), std::ios::trunc) << content;
    ::chmod(file().c_str(), mode);
  }

  std::string dir_;
  std::string profile_;
};

TEST_F(PathFixture, CreatesOnceAndKeeps) {
  auto first = loadOrCreateDashboardPath(profile_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(validBasePath(*first)) << *first;
  auto content = readFile(file());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, *first + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone

  auto again = loadOrCreateDashboardPath(profile_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(PathFixture, RacingServersAgree) {
  constexpr int kServers = 8;
  std::vector<std::future<Result<std::string>>> runs;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < kServers; ++i) {
    runs.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return loadOrCreateDashboardPath(profile_);
    }));
  }
  go.set_value();
  std::set<std::string> seen;
  for (auto& r : runs) {
    auto base = r.get();
    ASSERT_TRUE(base) << base.error().text();
    seen.insert(*base);
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(*readFile(file()), *seen.begin() + "\n");
}

TEST_F(PathFixture, RefusesUnsafeOrMalformedFiles) {
  const std::string good = "/0123456789abcdef0123456789abcdef/";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mode 0640", [&] { writeFile(good + "\n", 0640); }, "dashboard.path requires a service-owned regular file with mode 0600"},
      {"mode 0400", [&] { writeFile(good + "\n", 0400); }, "dashboard.path requires a service-owned regular file with mode 0600"},
      {"a symbolic link",
       [&] {
         std::ofstream(dir_ + "/real") << good << "\n";
         ::chmod((dir_ + "/real").c_str(), 0600);
         ASSERT_EQ(::symlink("real", file().c_str()), 0);
       },
       "dashboard.path requires a service-owned regular file with mode 0600"},
      {"a directory", [&] { std::filesystem::create_directory(file()); },
       "dashboard.path requires a service-owned regular file with mode 0600"},
      {"upper-case hex", [&] { writeFile("/0123456789ABCDEF0123456789ABCDEF/\n"); }, "invalid dashboard.path"},
      {"no line feed", [&] { writeFile(good); }, "invalid dashboard.path"},
      {"two line feeds", [&] { writeFile(good + "\n\n"); }, "invalid dashboard.path"},
      {"a short path", [&] { writeFile("/0123456789abcdef/\n"); }, "invalid dashboard.path"},
      {"no final slash", [&] { writeFile("/0123456789abcdef0123456789abcdef0\n"); }, "invalid dashboard.path"},
      {"an empty file", [&] { writeFile(""); }, "invalid dashboard.path"},
      {"a group-writable directory", [&] { ::chmod(dir_.c_str(), 0770); },
       "dashboard.path requires a protected service-owned directory"},
      {"an other-writable directory", [&] { ::chmod(dir_.c_str(), 0703); },
       "dashboard.path requires a protected service-owned directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file());
    std::filesystem::remove(dir_ + "/real");
    ::chmod(dir_.c_str(), 0700);
    c.setup();
    auto base = loadOrCreateDashboardPath(profile_);
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().text(), c.error);
  }
  ::chmod(dir_.c_str(), 0700);

  auto absent = loadOrCreateDashboardPath(dir_ + "/missing/server.json");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "stat " + dir_ + "/missing: No such file or directory");
}

TEST_F(PathFixture, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  writeFile("/0123456789abcdef0123456789abcdef/\n");
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  auto base = loadOrCreateDashboardPath(profile_);
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().text(), "dashboard.path requires a service-owned regular file with mode 0600");
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  base = loadOrCreateDashboardPath(profile_);
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().text(), "dashboard.path requires a protected service-owned directory");
}

TEST_F(PathFixture, WaitsForAnotherServerToCreateIt) {
  UniqueFD dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  std::thread issuer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(writeNewFile(file(), "/00000000000000000000000000000000/\n", 0600));
  });
  auto base = waitForDashboardPath(dir.get());
  issuer.join();
  ASSERT_TRUE(base) << base.error().text();
  EXPECT_EQ(*base, "/00000000000000000000000000000000/");

  std::filesystem::remove(file());
  auto started = std::chrono::steady_clock::now();
  base = waitForDashboardPath(dir.get());
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().text(), "first startup on a read-only instance requires the issuer to create dashboard.path");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPathWait);

  // A file that exists but is bad ends the wait at once.
  writeFile("bad\n");
  base = waitForDashboardPath(dir.get());
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().text(), "invalid dashboard.path");
}

}  // namespace
}  // namespace marlevo::dashboard
