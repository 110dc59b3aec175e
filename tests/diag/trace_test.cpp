// The trace identifier only ever comes from a completed TLS 1.3 handshake.
#include "diag/trace.hpp"

#include <gtest/gtest.h>

namespace marlevo::diag {
namespace {

TEST(TraceID, OnlyFromACompletedTLS13Handshake) {
  Exporter works = [](std::string_view label, std::size_t n) -> Result<Bytes> {
    EXPECT_EQ(label, "EXPORTER-Marlevo-Diagnostics-v1");
    return Bytes(n, 0xab);
  };
  Exporter broken = [](std::string_view, std::size_t) -> Result<Bytes> { return fail("no connection"); };
  Exporter shortOne = [](std::string_view, std::size_t) -> Result<Bytes> { return Bytes(4, 1); };
  auto state = [](bool complete, std::uint16_t version) {
    tls::ConnectionState s;
    s.handshakeComplete = complete;
    s.version = version;
    return s;
  };
  const tls::ConnectionState tls13 = state(true, 0x0304), tls12 = state(true, 0x0303), halfway = state(false, 0x0304);
  struct Case {
    const char* name;
    const tls::ConnectionState* state;
    Exporter exporter;
    std::string want;
  };
  const Case cases[] = {
      {"TLS 1.3", &tls13, works, "abababababababababababab"},
      {"no TLS state", nullptr, works, ""},
      {"TLS 1.2", &tls12, works, ""},
      {"handshake incomplete", &halfway, works, ""},
      {"export fails", &tls13, broken, ""},
      {"export too short", &tls13, shortOne, ""},
      {"no exporter", &tls13, nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceID(c.state, c.exporter), c.want) << c.name;
}

}  // namespace
}  // namespace marlevo::diag
