// The line each record kind becomes: keys in their fixed order, empty
// fields left out, "duration_ms" and the five totals kept even at 0.
#include "diag/record.hpp"

#include <gtest/gtest.h>

namespace marlevo::diag {
namespace {

TEST(RecordLine, KeyOrderOfEveryKind) {
  SystemTime t = SystemTime(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(120);
  auto at = [&](ServerRecord r) {
    r.time = t;
    return r;
  };
  ServerRecord loaded;
  loaded.event = "config_loaded";
  loaded.peerCount = 2;
  loaded.connectionLimit = 128;
  loaded.mtu = 1280;
  loaded.http3 = false;
  loaded.ech = true;
  ServerRecord session;
  session.event = "session_close";
  session.reason = "peer_eof";
  session.transport = "h2";
  session.session = "0123456789abcdef01234567";
  session.peer = "89abcdef0123456789abcdef";
  session.trace = "fedcba9876543210fedcba98";
  session.durationMS = 0;
  session.totals = PacketTotals{};
  ServerRecord rejected;
  rejected.event = "admission_rejected";
  rejected.transport = "h3";
  rejected.reason = "connection_limit";
  rejected.count = 9;
  ServerRecord failed;
  failed.event = "server_error";
  failed.stage = "h2_bind";
  failed.reason = "address_in_use";
  ServerRecord stop;
  stop.event = "server_stop";
  stop.reason = "shutdown_requested";
  stop.durationMS = 4711;
  ServerRecord ready;
  ready.event = "server_ready";
  ready.downlinkQueuePackets = 128;
  const std::string head = R"({"v":1,"component":"server","time":"2023-11-14T22:13:20.12Z",)";
  struct Case {
    ServerRecord r;
    std::string want;
  };
  const Case cases[] = {
      {loaded, head + R"("event":"config_loaded","mtu":1280,"peer_count":2,"connection_limit":128,)"
                      R"("http3_enabled":false,"ech_required":true})"},
      {session, head + R"("event":"session_close","reason":"peer_eof","transport":"h2",)"
                       R"("session":"0123456789abcdef01234567","peer":"89abcdef0123456789abcdef",)"
                       R"("trace":"fedcba9876543210fedcba98","duration_ms":0,"rx_packets":0,"rx_bytes":0,)"
                       R"("tx_packets":0,"tx_bytes":0,"tx_queue_dropped_packets":0})"},
      {rejected, head + R"("event":"admission_rejected","reason":"connection_limit","transport":"h3","count":9})"},
      {failed, head + R"("event":"server_error","stage":"h2_bind","reason":"address_in_use"})"},
      {stop, head + R"("event":"server_stop","reason":"shutdown_requested","duration_ms":4711})"},
      {ready, head + R"("event":"server_ready","downlink_queue_packets":128})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeLine(at(c.r)), c.want + "\n");
}

TEST(RecordLine, NothingBreaksTheJSON) {
  ServerRecord r;
  r.event = "x\"y\\z\n\x01\xff";
  std::string line = encodeLine(r);
  EXPECT_EQ(line.substr(line.find("\"event\"")), R"("event":"x\"y\\z\u000a\u0001\u00ff"})"
                                                 "\n");
}

}  // namespace
}  // namespace marlevo::diag
