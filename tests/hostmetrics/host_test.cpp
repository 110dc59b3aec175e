// The host sampler over fixture /proc and /sys trees, and its parsers.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "hostmetrics/fixture.hpp"
#include "hostmetrics/host.hpp"

namespace marlevo::hostmetrics {
namespace {

using namespace std::chrono_literals;
using testing::Tree;

constexpr std::string_view kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string route(std::string_view iface, std::string_view flags, int metric, std::string_view dest = "00000000",
                  std::string_view mask = "00000000") {
  return std::string(iface) + "\t" + std::string(dest) + "\t0102A8C0\t" + std::string(flags) + "\t0\t0\t" +
         std::to_string(metric) + "\t" + std::string(mask) + "\t0\t0\t0\n";
}

TEST(Procfs, PrimaryInterface) {
  struct Case {
    std::string name;
    std::string routes;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one default route", route("eth0", "0003", 0), "eth0"},
      {"the lowest metric wins", route("eth0", "0003", 100) + route("wlan0", "0003", 50), "wlan0"},
      {"equal metrics on two interfaces", route("eth0", "0003", 100) + route("eth1", "0003", 100), std::nullopt},
      {"a lower metric ends the tie", route("eth0", "0003", 100) + route("eth1", "0003", 100) + route("eth2", "0003", 10),
       "eth2"},
      {"equal metrics on one interface", route("eth0", "0003", 100) + route("eth0", "0003", 100), "eth0"},
      {"a route that is down", route("eth0", "0002", 0), std::nullopt},
      {"a reject route", route("eth0", "0203", 0) + route("eth1", "0003", 10), "eth1"},
      {"not a default route", route("eth0", "0001", 0, "0000A8C0", "00FFFFFF"), std::nullopt},
      {"loopback", route("lo", "0003", 0), std::nullopt},
      {"a name too long for an interface", route("abcdefghijklmnop", "0003", 0), std::nullopt},
      {"a dot-dot name", route("..", "0003", 0), std::nullopt},
      {"a metric that is not a number", "eth0\t00000000\t0102A8C0\t0003\t0\t0\tx\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"the header alone", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsePrimaryInterface(std::string(kRouteHeader) + c.routes), c.want);
  }
}

TEST(Procfs, SmallFiles) {
  EXPECT_EQ(parseUptime("12345.67 54321.00\n"), 12345u);
  EXPECT_EQ(parseUptime("0.00 0.00"), 0u);
  EXPECT_EQ(parseUptime("12.5"), std::nullopt);
  EXPECT_EQ(parseUptime("-1 2"), std::nullopt);
  EXPECT_EQ(parseUptime("nan 2"), std::nullopt);
  EXPECT_EQ(parseUptime("1e30 2"), std::nullopt);
  EXPECT_EQ(parseUptime("12x 2"), std::nullopt);

  Memory m = parseMeminfo("MemTotal:       16000 kB\nMemFree: 100 kB\nMemAvailable:    4000 kB\n");
  EXPECT_EQ(m.totalBytes, 16000u * 1024);
  EXPECT_EQ(m.availableBytes, 4000u * 1024);
  m = parseMeminfo("MemTotal: 16000 MB\nMemAvailable: 18014398509481984 kB\n");  // wrong unit; 2^54
  EXPECT_EQ(m.totalBytes, std::nullopt);
  EXPECT_EQ(m.availableBytes, std::nullopt);

  EXPECT_EQ(parseCPUStat("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n"), (CPUCounters{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(parseCPUStat("cpu  1 2 3 4 5 6 7\n"), std::nullopt);  // seven counters are too few
  EXPECT_EQ(parseCPUStat("cpu0 1 2 3 4 5 6 7 8 9\n"), std::nullopt);
  EXPECT_EQ(parseCPUStat("cpu 1 2 -3 4 5 6 7 8 9\n"), std::nullopt);
  // 60 busy (user, nice, system, irq, softirq) of 100; idle, iowait and steal are not busy.
  EXPECT_DOUBLE_EQ(*cpuPercent({0, 0, 0, 0, 0, 0, 0, 0}, {20, 10, 10, 20, 10, 10, 10, 10}), 60);
  EXPECT_EQ(cpuPercent({5, 0, 0, 0, 0, 0, 0, 0}, {4, 0, 0, 10, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(cpuPercent({5, 0, 0, 0, 0, 0, 0, 0}, {5, 0, 0, 0, 0, 0, 0, 0}), std::nullopt);
  // Counters near 2^64, all busy but for rounding: never above 100.
  auto nearlyAll = cpuPercent({}, {1, 2, 3, 4, 5, 14815419761666672413u, 7, 8});
  ASSERT_TRUE(nearlyAll);
  EXPECT_LE(*nearlyAll, 100);

  EXPECT_EQ(parseCounter(" 42\n"), 42u);
  EXPECT_EQ(parseCounter("4 2"), std::nullopt);
  EXPECT_EQ(parseCounter(""), std::nullopt);
  EXPECT_EQ(parseCounter("-1"), std::nullopt);
}

// A host in a directory: /proc and /sys below it, and the directory itself
// as the root file system (its block device gets a stat file).
class FakeHost {
 public:
  FakeHost() : sampler_(Paths{tree_.root(), tree_.path("proc"), tree_.path("sys")}, clock_) {
    struct stat st {};
    ::stat(tree_.root().c_str(), &st);
    device_ = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    tree_.write("proc/uptime", "3600.75 100.00\n");
    tree_.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    setCPU(100, 0, 100, 800, 0, 0, 0, 0);
    setDisk(0, 0, 0);
    tree_.write("proc/net/route", std::string(kRouteHeader) + route("eth0", "0003", 0));
    tree_.write("sys/class/net/eth0/type", "1\n");
    tree_.write("sys/class/net/eth0/ifindex", "2\n");
    setNet(1000, 2000);
  }
  void setCPU(int user, int nice, int system, int idle, int iowait, int irq, int softirq, int steal) {
    tree_.write("proc/stat", "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " +
                                 std::to_string(system) + " " + std::to_string(idle) + " " + std::to_string(iowait) +
                                 " " + std::to_string(irq) + " " + std::to_string(softirq) + " " +
                                 std::to_string(steal) + " 0 0\nintr 0\n");
  }
  void setDisk(std::uint64_t read, std::uint64_t written, std::uint64_t busy) {
    tree_.write("sys/dev/block/" + device_ + "/stat", "100 0 " + std::to_string(read) + " 0 50 0 " +
                                                          std::to_string(written) + " 0 0 " + std::to_string(busy) +
                                                          " 0\n");
  }
  void setNet(std::uint64_t rx, std::uint64_t tx) {
    tree_.write("sys/class/net/eth0/statistics/rx_bytes", std::to_string(rx) + "\n");
    tree_.write("sys/class/net/eth0/statistics/tx_bytes", std::to_string(tx) + "\n");
  }

  Tree tree_;
  FakeClock clock_;
  Sampler sampler_;
  std::string device_;
};

class HostFixture : public ::testing::Test, public FakeHost {};

TEST_F(HostFixture, FirstSampleHasFiguresButNoRates) {
  Snapshot s = sampler_.Sample();
  EXPECT_FALSE(s.hostName.empty());
  EXPECT_EQ(s.uptimeSeconds, 3600u);
  EXPECT_EQ(s.memoryTotalBytes, 1000u * 1024);
  EXPECT_EQ(s.memoryUsedBytes, 750u * 1024);
  ASSERT_TRUE(s.diskTotalBytes);
  EXPECT_LE(*s.diskUsedBytes, *s.diskTotalBytes);
  EXPECT_EQ(s.netInterface, "eth0");
  EXPECT_EQ(s.cpuPercent, std::nullopt);
  EXPECT_EQ(s.diskReadBps, std::nullopt);
  EXPECT_EQ(s.netRxBps, std::nullopt);
}

TEST_F(HostFixture, RatesFromTheSecondSample) {
  sampler_.Sample();
  setCPU(150, 0, 150, 900, 0, 0, 0, 0);
  setDisk(20, 40, 1000);
  setNet(6000, 12000);
  clock_.advance(2s);
  Snapshot s = sampler_.Sample();
  ASSERT_TRUE(s.cpuPercent);
  EXPECT_DOUBLE_EQ(*s.cpuPercent, 50);
  EXPECT_DOUBLE_EQ(*s.diskReadBps, 20 * 512 / 2.0);
  EXPECT_DOUBLE_EQ(*s.diskWriteBps, 40 * 512 / 2.0);
  EXPECT_DOUBLE_EQ(*s.diskBusyPercent, 50);
  EXPECT_DOUBLE_EQ(*s.netRxBps, 2500);
  EXPECT_DOUBLE_EQ(*s.netTxBps, 5000);

  // Busy longer than the interval (several queues) is capped at 100 %.
  setDisk(20, 40, 10000);
  clock_.advance(2s);
  EXPECT_DOUBLE_EQ(*sampler_.Sample().diskBusyPercent, 100);
}

TEST_F(HostFixture, ACounterGoingDownSkipsOneRate) {
  sampler_.Sample();
  setNet(500, 3000);  // the interface's counters were reset
  setCPU(50, 0, 150, 900, 0, 0, 0, 0);
  setDisk(20, 40, 1000);
  clock_.advance(5s);
  Snapshot reset = sampler_.Sample();
  EXPECT_EQ(reset.netRxBps, std::nullopt);
  EXPECT_EQ(reset.netTxBps, std::nullopt);
  EXPECT_EQ(reset.cpuPercent, std::nullopt);
  EXPECT_TRUE(reset.diskReadBps);

  setNet(1500, 4000);
  clock_.advance(5s);
  Snapshot next = sampler_.Sample();
  EXPECT_DOUBLE_EQ(*next.netRxBps, 200);
}

TEST_F(HostFixture, AReplacedInterfaceSkipsOneRate) {
  sampler_.Sample();
  tree_.write("sys/class/net/eth0/ifindex", "7\n");
  setNet(9000, 9000);
  clock_.advance(5s);
  EXPECT_EQ(sampler_.Sample().netRxBps, std::nullopt);
}

TEST(HostSampler, MissingOrOddInputsLeaveFiguresUnknown) {
  struct Case {
    std::string name;
    std::function<void(Tree&)> change;
    std::function<void(const Snapshot&)> check;
  };
  const std::vector<Case> cases = {
      {"meminfo without MemAvailable",
       [](Tree& t) { t.write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n"); },
       [](const Snapshot& s) {
         EXPECT_EQ(s.memoryTotalBytes, 1000u * 1024);
         EXPECT_EQ(s.memoryUsedBytes, std::nullopt);
       }},
      {"more available than total", [](Tree& t) { t.write("proc/meminfo", "MemTotal: 10 kB\nMemAvailable: 11 kB\n"); },
       [](const Snapshot& s) {
         EXPECT_EQ(s.memoryTotalBytes, 10u * 1024);
         EXPECT_EQ(s.memoryUsedBytes, std::nullopt);
       }},
      {"zero total", [](Tree& t) { t.write("proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n"); },
       [](const Snapshot& s) { EXPECT_EQ(s.memoryTotalBytes, std::nullopt); }},
      {"a TUN device as primary interface", [](Tree& t) { t.write("sys/class/net/eth0/tun_flags", "0x1002\n"); },
       [](const Snapshot& s) {
         EXPECT_EQ(s.netInterface, std::nullopt);
         EXPECT_EQ(s.netRxBps, std::nullopt);
       }},
      {"equal-metric default routes",
       [](Tree& t) {
         t.write("proc/net/route", std::string(kRouteHeader) + route("eth0", "0003", 5) + route("eth1", "0003", 5));
       },
       [](const Snapshot& s) {
         EXPECT_EQ(s.netInterface, std::nullopt);
         EXPECT_EQ(s.netRxBps, std::nullopt);
       }},
      {"an interface type that is not Ethernet", [](Tree& t) { t.write("sys/class/net/eth0/type", "772\n"); },
       [](const Snapshot& s) { EXPECT_EQ(s.netInterface, std::nullopt); }},
      {"ifindex 0", [](Tree& t) { t.write("sys/class/net/eth0/ifindex", "0\n"); },
       [](const Snapshot& s) { EXPECT_EQ(s.netInterface, std::nullopt); }},
      {"no route file", [](Tree& t) { t.remove("proc/net/route"); },
       [](const Snapshot& s) { EXPECT_EQ(s.netInterface, std::nullopt); }},
      {"no block device stat", [](Tree& t) { t.remove("sys/dev/block"); },
       [](const Snapshot& s) {
         EXPECT_EQ(s.diskReadBps, std::nullopt);
         EXPECT_TRUE(s.diskTotalBytes);
       }},
      {"no uptime", [](Tree& t) { t.write("proc/uptime", "\n"); },
       [](const Snapshot& s) { EXPECT_EQ(s.uptimeSeconds, std::nullopt); }},
      {"a bad cpu line", [](Tree& t) { t.write("proc/stat", "intr 1 2 3 4 5 6 7 8 9\n"); },
       [](const Snapshot& s) { EXPECT_EQ(s.cpuPercent, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    // Two samples, so that rates could be formed where the inputs allow.
    h.sampler_.Sample();
    h.setNet(9000, 9000);
    h.setDisk(10, 10, 10);
    c.change(h.tree_);
    h.clock_.advance(5s);
    c.check(h.sampler_.Sample());
  }
}

TEST(HostSnapshot, EncodesUnknownFiguresAsNull) {
  Snapshot s;
  s.hostName = "exit-1";
  s.memoryTotalBytes = 1u << 30;
  s.cpuPercent = 12.5;
  std::string text = json::writeCompact(encode(s));
  EXPECT_EQ(text,
            "{\"hostName\":\"exit-1\",\"uptimeSeconds\":null,\"cpuPercent\":1.25E1,\"memoryUsedBytes\":null,"
            "\"memoryTotalBytes\":1073741824,\"diskUsedBytes\":null,\"diskTotalBytes\":null,\"diskReadBps\":null,"
            "\"diskWriteBps\":null,\"diskBusyPercent\":null,\"netInterface\":null,\"netRxBps\":null,"
            "\"netTxBps\":null}");
}

TEST(HostSampler, ReadsThisHost) {
  auto sampler = New();
  sampler->Sample();
  Snapshot s = sampler->Sample();
  EXPECT_FALSE(s.hostName.empty());
  EXPECT_TRUE(s.uptimeSeconds);
  EXPECT_TRUE(s.memoryTotalBytes);
  EXPECT_TRUE(s.diskTotalBytes);
}

}  // namespace
}  // namespace marlevo::hostmetrics
