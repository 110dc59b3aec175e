#include "core/service.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"

namespace marlevo {
namespace {

using namespace std::chrono_literals;
using testing::runCo;

MARLEVO_SENTINEL(errListener, "listener failed")

// Runs until its context ends, then needs `linger` more to clean up.
Service untilDone(std::string name, bool* finished, std::chrono::milliseconds linger = 0ms) {
  return {std::move(name), [finished, linger](Context ctx) -> asio::awaitable<Status> {
            co_await waitDone(ctx);
            if (linger > 0ms) {
              // Deliberately not bound to ctx: cleanup after the end.
              asio::steady_timer t(co_await asio::this_coro::executor, linger);
              co_await t.async_wait(asio::use_awaitable);
            }
            *finished = true;
            co_return fail(wrap(ctx.err(), "serve"));
          }};
}

Service endsAfter(std::string name, std::chrono::milliseconds after, Status result) {
  return {std::move(name), [after, result](Context ctx) -> asio::awaitable<Status> {
            if (auto s = co_await sleepFor(ctx, after); !s) co_return s;
            co_return result;
          }};
}

class ServiceTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Context ctx = Context::background().child();
};

TEST_F(ServiceTest, FirstToEndStopsTheOthersAndWaitsForThem) {
  bool a = false, b = false;
  std::vector<Service> list;
  list.push_back(untilDone("router", &a, 30ms));
  list.push_back(endsAfter("h2_serve", 10ms, fail(errListener())));
  list.push_back(untilDone("monitor", &b));
  auto r = runCo(io, runServices(ctx, std::move(list)));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), errListener());
  // Every other service had ended, including the slow one.
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(ctx.done());  // the group's context was a child
}

TEST_F(ServiceTest, FirstResultWinsEvenWhenItIsSuccess) {
  bool other = false;
  std::vector<Service> list;
  list.push_back(endsAfter("quick", 5ms, Status{}));
  list.push_back(untilDone("slow", &other));
  auto r = runCo(io, runServices(ctx, std::move(list)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(other);

  auto none = runCo(io, runServices(ctx, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
}

TEST_F(ServiceTest, ExceptionBecomesAnErrorNamingTheService) {
  bool other = false;
  std::vector<Service> list;
  list.push_back(untilDone("router", &other));
  list.push_back({"dashboard_sampler", [](Context) -> asio::awaitable<Status> {
                    throw std::runtime_error("bad sample");
                    co_return Status{};
                  }});
  auto r = runCo(io, runServices(ctx, std::move(list)));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "dashboard_sampler failed: bad sample");
  EXPECT_TRUE(other);
}

TEST_F(ServiceTest, ParentEndGivesTheParentError) {
  bool a = false, b = false;
  std::vector<Service> list;
  list.push_back(untilDone("router", &a));
  list.push_back(untilDone("h2_serve", &b, 10ms));
  std::thread stopper([c = ctx] {
    std::this_thread::sleep_for(20ms);
    c.cancel(Error::make("signal: terminated"));
  });
  auto r = runCo(io, runServices(ctx, std::move(list)));
  stopper.join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // Not the service's own "context canceled: serve".
  EXPECT_EQ(r->error(), errs::canceled());
  EXPECT_TRUE(a && b);
}

}  // namespace
}  // namespace marlevo
