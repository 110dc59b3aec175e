#include "tcpip/reassembly.hpp"

#include <gtest/gtest.h>

#include "script.hpp"
#include "tcpip/checksum.hpp"

namespace marlevo::tcpip {
namespace {

using namespace testing;

// Fragments of one UDP datagram of `size` payload bytes, as the engine
// itself cuts them for an MTU of 1280.
std::vector<Bytes> fragments(bool v6, std::size_t size, std::uint8_t fill) {
  Recorder rec;
  EngineOptions o;
  o.mtu = 1280;
  o.addresses = {addr(v6 ? "fd00::1" : "10.0.0.1")};
  Engine e(o, rec, kSecond);
  Tuple t{o.addresses[0], addr(v6 ? "fd00::2" : "10.0.0.2"), 53, 5353};
  Bytes payload(size, fill);
  for (std::size_t i = 0; i < size; i += 97) payload[i] = std::uint8_t(i);
  EXPECT_TRUE(e.sendUDP(t, payload));
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < e.outboundSize(); ++i) out.emplace_back(e.outbound(i).begin(), e.outbound(i).end());
  return out;
}

std::optional<Bytes> feed(Reassembler& r, const std::vector<Bytes>& frags, std::vector<std::size_t> order,
                          Time now = kSecond) {
  std::optional<Bytes> whole;
  for (std::size_t i : order) {
    IPPacket ip;
    EXPECT_EQ(parseIP(frags[i], ip), Malformed::none);
    EXPECT_TRUE(ip.fragment);
    if (auto w = r.add(ip, now)) whole.emplace(w->begin(), w->end());
  }
  return whole;
}

TEST(Reassembly, ReturnsTheDatagramWhateverTheOrder) {
  for (bool v6 : {false, true}) {
    auto frags = fragments(v6, 4000, 'u');
    ASSERT_EQ(frags.size(), 4u) << v6;
    Reassembler r;
    struct Case {
      const char* name;
      std::vector<std::size_t> order;
      bool whole;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, true},
        {"reversed", {3, 2, 1, 0}, true},
        {"shuffled with duplicates", {2, 0, 2, 3, 0, 1}, true},
        {"one missing", {0, 1, 3}, false},
    };
    for (const Case& c : cases) {
      Reassembler fresh;
      auto whole = feed(fresh, frags, c.order);
      ASSERT_EQ(whole.has_value(), c.whole) << c.name;
      if (!whole) continue;
      IPPacket ip;
      ASSERT_EQ(parseIP(*whole, ip), Malformed::none) << c.name;
      EXPECT_FALSE(ip.fragment);
      UDPHeader u;
      ASSERT_EQ(parseUDP(ip, u), Malformed::none) << c.name;  // the checksum covers all of it
      EXPECT_EQ(u.payload.size(), 4000u);
      EXPECT_EQ(u.srcPort, 53);
    }
  }
}

TEST(Reassembly, AbandonsOverlapsAndStaleDatagrams) {
  auto frags = fragments(false, 4000, 'a');
  // A fragment that overlaps another without matching it abandons the
  // datagram: here the second fragment again, its offset moved by 8.
  Bytes shifted = frags[1];
  std::uint16_t fo = load16(&shifted[6]);
  store16(&shifted[6], std::uint16_t(fo + 1));
  shifted[10] = shifted[11] = 0;
  Checksum c;
  c.add(shifted.data(), 20);
  store16(&shifted[10], c.value());
  Reassembler r;
  auto frags2 = frags;
  frags2.push_back(shifted);
  EXPECT_FALSE(feed(r, frags2, {0, 1, 4, 2, 3}));
  EXPECT_EQ(r.abandoned(), 1u);
  // Fragments older than the timeout do not complete a new arrival.
  Reassembler t;
  EXPECT_FALSE(feed(t, frags, {0, 1, 2}, kSecond));
  EXPECT_FALSE(feed(t, frags, {3}, kSecond + kReassemblyTimeout + 1));
  // Many datagrams at once: the oldest gives way, the newest completes.
  Reassembler m;
  for (std::uint8_t k = 0; k < kReassemblySlots + 4; ++k) {
    auto f = fragments(false, 3000, k);
    for (auto& b : f) store16(&b[4], std::uint16_t(100 + k));  // distinct IDs
    for (auto& b : f) {
      b[10] = b[11] = 0;
      Checksum h;
      h.add(b.data(), 20);
      store16(&b[10], h.value());
    }
    EXPECT_TRUE(feed(m, f, {0, 1, 2}, kSecond + k).has_value()) << int(k);
  }
}

}  // namespace
}  // namespace marlevo::tcpip
