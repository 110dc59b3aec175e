// The node monitor over fixture run and unit directories.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "hostmetrics/fixture.hpp"
#include "hostmetrics/node.hpp"

namespace marlevo::hostmetrics {
namespace {

using namespace std::chrono_literals;
using testing::Tree;

diag::VPNSample localSample(SystemTime t, std::uint64_t active, std::optional<double> rx, std::optional<double> tx) {
  diag::VPNSample s;
  s.time = t;
  s.active = active;
  s.rxBps = rx;
  s.txBps = tx;
  return s;
}

std::vector<std::string> names(const NodeSummary& s) {
  std::vector<std::string> out;
  for (const auto& i : s.instances) out.push_back(i.name + (i.available ? "" : "?"));
  return out;
}

// Instance v1 beside an expected v2, in a fixture /run and unit directory.
class NodeFixture : public ::testing::Test {
 protected:
  NodeFixture() {
    tree_.mkdir("run/marlevo-dashboard-v1", 0700);
    tree_.mkdir("run/marlevo-dashboard-v2", 0755);
    tree_.write("units/marlevo-v2.service", "[Service]\n");
  }
  NodeMonitor monitor(std::string instance = "v1") {
    return NodeMonitor(NodeOptions{std::move(instance), tree_.path("run"), tree_.path("units"), &clock_});
  }
  std::string peerFile(SystemTime t, std::string extra = "", std::string instance = "v2", std::string active = "3") {
    return "{\"v\":1,\"instance\":\"" + instance + "\",\"time\":\"" + formatRFC3339(t) + "\",\"active\":" + active +
           ",\"rxBps\":1000,\"txBps\":2000" + extra + "}";
  }
  void writePeer(const std::string& text, mode_t mode = 0600) {
    tree_.write("run/marlevo-dashboard-v2/live.json", text, mode);
  }

  Tree tree_;
  FakeClock clock_;
};

TEST_F(NodeFixture, CombinesAFreshPeerAndPublishesItsOwn) {
  NodeMonitor m = monitor();
  writePeer(peerFile(clock_.now() - 4s));
  NodeSummary s = m.sample(localSample(clock_.now(), 2, 500, 250));
  EXPECT_EQ(names(s), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(s.active, 5);
  EXPECT_DOUBLE_EQ(*s.rxBps, 1500);
  EXPECT_DOUBLE_EQ(*s.txBps, 2250);

  struct stat st {};
  const std::string own = tree_.path("run/marlevo-dashboard-v1/live.json");
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto text = readFile(own);
  ASSERT_TRUE(text);
  auto file = decodeNodeFile(*text);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->instance, "v1");
  EXPECT_EQ(file->time, clock_.now());
  EXPECT_EQ(file->active, 2);
  EXPECT_EQ(file->rxBps, 500);
  // Nothing but live.json is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tree_.path("run/marlevo-dashboard-v1"))) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // The v2 side reads what v1 wrote, and v1 comes first in its list too.
  tree_.write("units/marlevo-server.service", "[Service]\n");
  NodeSummary other = monitor("v2").sample(localSample(clock_.now() + 1s, 3, 1000, 2000));
  EXPECT_EQ(names(other), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(other.active, 5);
}

TEST_F(NodeFixture, RefusesPeerFilesThatCannotBeTrusted) {
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const SystemTime now = clock_.now();
  const std::vector<Case> cases = {
      {"mode 0640", [&] { writePeer(peerFile(now), 0640); }},
      {"mode 0400", [&] { writePeer(peerFile(now), 0400); }},
      {"an extra key", [&] { writePeer(peerFile(now, ",\"host\":\"x\"")); }},
      {"older than 15 seconds", [&] { writePeer(peerFile(now - 16s)); }},
      {"dated in the future", [&] { writePeer(peerFile(now + 1s)); }},
      {"another instance's name", [&] { writePeer(peerFile(now, "", "v1")); }},
      {"negative sessions", [&] { writePeer(peerFile(now, "", "v2", "-1")); }},
      {"fractional sessions", [&] { writePeer(peerFile(now, "", "v2", "1.5")); }},
      {"no sessions", [&] { writePeer(peerFile(now, "", "v2", "null")); }},
      {"a negative rate", [&] { writePeer(peerFile(now, "").replace(peerFile(now).find("1000"), 4, "-1")); }},
      {"version 2", [&] { writePeer(peerFile(now).replace(5, 1, "2")); }},
      {"data after the object", [&] { writePeer(peerFile(now) + "{}"); }},
      {"over 2048 bytes", [&] { writePeer(peerFile(now) + std::string(2100, ' ')); }},
      {"a symbolic link",
       [&] {
         tree_.write("elsewhere.json", peerFile(now), 0600);
         ASSERT_EQ(::symlink(tree_.path("elsewhere.json").c_str(), tree_.path("run/marlevo-dashboard-v2/live.json").c_str()), 0);
       }},
      {"a group-writable directory",
       [&] {
         writePeer(peerFile(now));
         ::chmod(tree_.path("run/marlevo-dashboard-v2").c_str(), 0775);
       }},
      {"no file", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.remove("run/marlevo-dashboard-v2");
    tree_.mkdir("run/marlevo-dashboard-v2", 0700);
    c.write();
    NodeSummary s = monitor().sample(localSample(now, 2, 500, 250));
    EXPECT_EQ(names(s), (std::vector<std::string>{"v1", "v2?"}));
    EXPECT_EQ(s.active, std::nullopt);
    EXPECT_EQ(s.rxBps, std::nullopt);
    EXPECT_EQ(s.txBps, std::nullopt);
  }
}

TEST_F(NodeFixture, RefusesAPeerFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  writePeer(peerFile(clock_.now()));
  ASSERT_EQ(::chown(tree_.path("run/marlevo-dashboard-v2/live.json").c_str(), 65534, 65534), 0);
  NodeSummary s = monitor().sample(localSample(clock_.now(), 2, 500, 250));
  EXPECT_EQ(names(s), (std::vector<std::string>{"v1", "v2?"}));
  EXPECT_EQ(s.active, std::nullopt);
}

TEST_F(NodeFixture, SumsOnlyWhatIsKnown) {
  NodeMonitor m = monitor();
  writePeer(peerFile(clock_.now()).replace(peerFile(clock_.now()).find("1000"), 4, "null"));
  NodeSummary s = m.sample(localSample(clock_.now(), 2, std::nullopt, 250));
  EXPECT_EQ(s.active, 5);
  EXPECT_EQ(s.rxBps, std::nullopt);
  EXPECT_DOUBLE_EQ(*s.txBps, 2250);

  writePeer(peerFile(clock_.now(), "", "v2", "2147483647"));
  EXPECT_EQ(m.sample(localSample(clock_.now(), 1, 1, 1)).active, std::nullopt);
  EXPECT_EQ(m.sample(localSample(clock_.now(), 0, 1, 1)).active, 2147483647);
}

TEST_F(NodeFixture, APeerThatIsNotInstalledIsNotShown) {
  tree_.remove("units/marlevo-v2.service");
  writePeer(peerFile(clock_.now()));
  NodeSummary s = monitor().sample(localSample(clock_.now(), 2, 500, 250));
  EXPECT_EQ(names(s), (std::vector<std::string>{"v1"}));
  EXPECT_EQ(s.active, 2);
  EXPECT_DOUBLE_EQ(*s.rxBps, 500);

  // The link that enabling the packaged unit leaves.
  tree_.mkdir("units/multi-user.target.wants", 0755);
  ASSERT_EQ(::symlink("/lib/systemd/system/marlevo-v2.service",
                      tree_.path("units/multi-user.target.wants/marlevo-v2.service").c_str()),
            0);
  EXPECT_EQ(names(monitor().sample(localSample(clock_.now(), 2, 500, 250))), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(NodeFixture, AFailedUnitLookupUsesARecentAnswer) {
  tree_.remove("units/marlevo-v2.service");
  writePeer(peerFile(clock_.now()));
  NodeMonitor m = monitor();
  EXPECT_EQ(names(m.sample(localSample(clock_.now(), 1, 1, 1))), (std::vector<std::string>{"v1"}));

  // The unit directory cannot be searched: the answer of 10 s ago holds...
  tree_.remove("units");
  tree_.write("units", "not a directory");
  clock_.advance(10s);
  writePeer(peerFile(clock_.now()));
  EXPECT_EQ(names(m.sample(localSample(clock_.now(), 1, 1, 1))), (std::vector<std::string>{"v1"}));
  // ...for 15 s; then the peer is assumed to be there.
  clock_.advance(6s);
  writePeer(peerFile(clock_.now()));
  EXPECT_EQ(names(m.sample(localSample(clock_.now(), 1, 1, 1))), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(NodeFixture, NothingAcrossInstancesWhenOff) {
  NodeMonitor off = monitor("");
  writePeer(peerFile(clock_.now()));
  NodeSummary s = off.sample(localSample(clock_.now(), 4, 10, 20));
  EXPECT_EQ(names(s), (std::vector<std::string>{"local"}));
  EXPECT_EQ(s.active, 4);
  EXPECT_FALSE(std::filesystem::exists(tree_.path("run/marlevo-dashboard-v1/live.json")));

  NodeMonitor single = monitor();
  single.setSingleOwner(true);
  EXPECT_EQ(names(single.sample(localSample(clock_.now(), 4, 10, 20))), (std::vector<std::string>{"v1"}));
  EXPECT_FALSE(std::filesystem::exists(tree_.path("run/marlevo-dashboard-v1/live.json")));

  // With the variable unset this test program is never a node.
  ::unsetenv(std::string(kNodeInstanceVariable).c_str());
  EXPECT_EQ(newNodeMonitor("v1")->instance(), "");
  ::setenv(std::string(kNodeInstanceVariable).c_str(), "v1", 1);
  EXPECT_EQ(newNodeMonitor("v1")->instance(), "");  // not an executable named marlevo
  ::unsetenv(std::string(kNodeInstanceVariable).c_str());
}

TEST_F(NodeFixture, PublishesOnlyIntoAPrivateDirectory) {
  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"mode 0750", [&] { tree_.mkdir("run/marlevo-dashboard-v1", 0750); }},
      {"mode 0777", [&] { tree_.mkdir("run/marlevo-dashboard-v1", 0777); }},
      {"a link to a directory",
       [&] {
         tree_.mkdir("real", 0700);
         ASSERT_EQ(::symlink(tree_.path("real").c_str(), tree_.path("run/marlevo-dashboard-v1").c_str()), 0);
       }},
      {"missing", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.remove("run/marlevo-dashboard-v1");
    tree_.remove("real");
    c.setup();
    monitor().sample(localSample(clock_.now(), 1, 1, 1));
    EXPECT_FALSE(std::filesystem::exists(tree_.path("run/marlevo-dashboard-v1/live.json")));
    EXPECT_FALSE(std::filesystem::exists(tree_.path("real/live.json")));
  }
}

TEST(NodeService, MatchesTheInstancesUnitOrInstallPath) {
  struct Case {
    std::string instance, exe, cgroup;
    bool want;
  };
  const std::vector<Case> cases = {
      {"v1", "/usr/bin/marlevo", "0::/system.slice/marlevo-server.service\n", true},
      {"v2", "/usr/bin/marlevo", "0::/system.slice/marlevo-v2.service\n", true},
      {"v1", "/usr/bin/marlevo", "0::/system.slice/marlevo-v2.service\n", false},
      {"v2", "/usr/bin/marlevo", "0::/system.slice/marlevo-server.service\n", false},
      {"v1", "/usr/bin/marlevo-x", "0::/system.slice/marlevo-server.service\n", false},
      // The first unit named decides, even with the install path right.
      {"v1", "/opt/marlevo-server/bin/marlevo", "1:name=x:/marlevo-v2.service/a\n0::/marlevo-server.service\n", false},
      {"v1", "/opt/marlevo-server/bin/marlevo", "0::/user.slice/session-1.scope\n", true},
      {"v1", "/usr/bin/marlevo", "0::/user.slice/session-1.scope\n", false},
      {"v2", "/opt/marlevo-v2/current/marlevo", "0::/\n", true},
      {"v2", "/opt/marlevo-v2/release-42/marlevo", "", true},
      {"v2", "/opt/marlevo-v2/old/marlevo", "", false},
      {"v2", "/opt/marlevo-v2/a/current/marlevo", "", false},
      // A unit name must be a whole path element.
      {"v1", "/usr/bin/marlevo", "0::/system.slice/marlevo-server.service.d\n", false},
      {"v1", "/usr/bin/marlevo", "garbage\n0::/x:y/marlevo-server.service\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance + " " + c.exe + " " + c.cgroup);
    EXPECT_EQ(matchesNodeService(c.instance, c.exe, c.cgroup), c.want);
  }
}

TEST(NodeSummaryJSON, ListsTheInstances) {
  NodeSummary s;
  s.active = 3;
  s.txBps = 2;
  s.instances = {{"v1", true}, {"v2", false}};
  EXPECT_EQ(json::writeCompact(encode(s)),
            "{\"active\":3,\"rxBps\":null,\"txBps\":2E0,\"instances\":[{\"name\":\"v1\",\"available\":true},"
            "{\"name\":\"v2\",\"available\":false}]}");
}

}  // namespace
}  // namespace marlevo::hostmetrics
