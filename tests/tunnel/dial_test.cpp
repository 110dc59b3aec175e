// The client's dial refuses what it can before it connects.
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "tunnel/client.hpp"

namespace marlevo::tunnel {
namespace {

// Refusals come before any connection is attempted.
TEST(Dial, RefusesTokenAndOriginWithoutDialling) {
  int dials = 0;
  http::DialFunc dial = [&](Context, std::string, std::string) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    ++dials;
    co_return fail("no network in this test");
  };
  std::string token = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string origin, token, err;
  };
  const Case cases[] = {
      {"https://exit.example", "not-a-token", "session policy rejected: invalid peer token"},
      {"http://exit.example", token, "session policy rejected: expected an HTTPS origin"},
      {"https://exit.example", token, "no network in this test"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto r = marlevo::testing::runCo(
        io, DialWithLease(Context::background(), c.origin, c.token, std::nullopt, dial, {}, nullptr, nullptr));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().text(), c.err);
  }
  EXPECT_EQ(dials, 1);
}

}  // namespace
}  // namespace marlevo::tunnel
