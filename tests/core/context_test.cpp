#include "core/context.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"

namespace marlevo {
namespace {

using namespace std::chrono_literals;
using testing::runCo;

MARLEVO_SENTINEL(errRevoked, "credential revoked")

bool eventually(const Context& ctx, std::chrono::milliseconds limit = 2s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ctx.done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return ctx.done();
}

TEST(Context, CancelKeepsFirstCause) {
  Context root = Context::background();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.err());

  Context c = root.child();
  c.cancel(errRevoked());
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.err(), errs::canceled());
  EXPECT_EQ(c.err().text(), "context canceled");
  EXPECT_EQ(c.cause(), errRevoked());
  c.cancel(Error::make("later"));
  EXPECT_EQ(c.cause(), errRevoked());
  EXPECT_FALSE(root.done());

  Context plain = root.child();
  plain.cancel();
  EXPECT_EQ(plain.cause(), errs::canceled());
}

TEST(Context, ChildrenInheritEndAndCause) {
  Context root = Context::background();
  Context parent = root.child();
  Context child = parent.child();
  Context grandchild = child.child();
  Context sibling = parent.child();
  sibling.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(child.done());

  parent.cancel(errRevoked());
  for (const Context* c : {&child, &grandchild}) {
    EXPECT_TRUE(c->done());
    EXPECT_EQ(c->err(), errs::canceled());
    EXPECT_EQ(c->cause(), errRevoked());
  }
  // Born after the end: done at once.
  Context late = parent.child();
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.cause(), errRevoked());
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineFires) {
  Context root = Context::background();
  Context c = root.withTimeout(30ms);
  ASSERT_TRUE(c.deadline());
  EXPECT_FALSE(c.done());
  Context child = c.child();
  EXPECT_EQ(child.deadline(), c.deadline());
  ASSERT_TRUE(eventually(c));
  EXPECT_EQ(c.err(), errs::deadlineExceeded());
  EXPECT_EQ(c.err().text(), "context deadline exceeded");
  EXPECT_EQ(c.cause(), errs::deadlineExceeded());
  ASSERT_TRUE(eventually(child));
  EXPECT_EQ(child.err(), errs::deadlineExceeded());
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineRules) {
  Context root = Context::background();
  // A later deadline than the parent's changes nothing.
  Context near = root.withTimeout(1h);
  Context far = near.withTimeout(2h);
  EXPECT_EQ(far.deadline(), near.deadline());
  // An earlier one does.
  Context nearer = near.withTimeout(1min);
  EXPECT_LT(*nearer.deadline(), *near.deadline());
  // Cancel before the deadline: the cause is the cancel's, and the deadline
  // does not overwrite it later.
  Context c = root.withTimeout(20ms);
  c.cancel(errRevoked());
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(c.err(), errs::canceled());
  EXPECT_EQ(c.cause(), errRevoked());
  // A deadline already passed ends the context before it is handed out.
  for (auto d : {std::chrono::steady_clock::duration::zero(), -std::chrono::steady_clock::duration(1s)}) {
    Context past = root.withTimeout(d);
    EXPECT_TRUE(past.done());
    EXPECT_EQ(past.err(), errs::deadlineExceeded());
  }
  // Dropping a context with a pending deadline is fine.
  { Context dropped = root.withTimeout(10ms); }
  std::this_thread::sleep_for(20ms);
}

struct Lease {
  std::string addr;
};

TEST(Context, ValuesByTypeThroughDescendants) {
  Context root = Context::background();
  Context withInt = root.withValue(42);
  Context withLease = withInt.withValue(Lease{"10.77.0.2"});
  Context below = withLease.child().withTimeout(1h);
  ASSERT_NE(below.value<int>(), nullptr);
  EXPECT_EQ(*below.value<int>(), 42);
  ASSERT_NE(below.value<Lease>(), nullptr);
  EXPECT_EQ(below.value<Lease>()->addr, "10.77.0.2");
  EXPECT_EQ(below.value<std::string>(), nullptr);
  EXPECT_EQ(withInt.value<Lease>(), nullptr);  // not seen upwards
  Context shadow = below.withValue(7);
  EXPECT_EQ(*shadow.value<int>(), 7);
  EXPECT_EQ(*below.value<int>(), 42);
  EXPECT_EQ(root.value<int>(), nullptr);
}

TEST(Context, OnDoneRunsOnceUnlessDropped) {
  Context c = Context::background().child();
  int ran = 0, dropped = 0;
  Registration keep = c.onDone([&] { ++ran; });
  {
    Registration gone = c.onDone([&] { ++dropped; });
  }
  Registration reset = c.onDone([&] { ++dropped; });
  reset.reset();
  c.cancel();
  c.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int now = 0;
  Registration late = c.onDone([&] { ++now; });
  EXPECT_EQ(now, 1);
}

TEST(Context, CancelFromAnotherThread) {
  Context c = Context::background().child();
  std::atomic<std::thread::id> ranOn{};
  Registration r = c.onDone([&] { ranOn = std::this_thread::get_id(); });
  std::thread t([&] { c.cancel(errRevoked()); });
  auto tid = t.get_id();
  t.join();
  EXPECT_TRUE(c.done());
  EXPECT_EQ(ranOn.load(), tid);
  EXPECT_EQ(c.cause(), errRevoked());
}

// Many threads cancelling and creating children at once: exactly one cause
// wins and every child ends.
TEST(Context, ConcurrentCancelAndChildren) {
  for (int round = 0; round < 20; ++round) {
    Context parent = Context::background().child();
    std::vector<Context> kids;
    std::mutex mu;
    std::vector<std::thread> threads;
    std::vector<Error> causes;
    for (int i = 0; i < 4; ++i) causes.push_back(Error::make("cause " + std::to_string(i)));
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < 20; ++k) {
          Context kid = parent.child();
          std::lock_guard lock(mu);
          kids.push_back(kid);
        }
        parent.cancel(causes[std::size_t(i)]);
      });
    }
    for (auto& t : threads) t.join();
    Error won = parent.cause();
    EXPECT_NE(std::find(causes.begin(), causes.end(), won), causes.end());
    for (auto& k : kids) {
      ASSERT_TRUE(k.done());
      EXPECT_EQ(k.cause(), won);
    }
  }
}

class CancelScopeTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(CancelScopeTest, EndsTimerWaitWhenCancelledFromAnotherThread) {
  Context ctx = Context::background().child();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel(errRevoked());
  });
  auto start = std::chrono::steady_clock::now();
  auto ec = runCo(io, [&]() -> asio::awaitable<boost::system::error_code> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    CancelScope scope(ctx, co_await asio::this_coro::executor);
    auto [e] = co_await timer.async_wait(scope.token());
    co_return e;
  }());
  canceller.join();
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec, asio::error::operation_aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(CancelScopeTest, EndsSocketRead) {
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Context ctx = Context::background().withTimeout(30ms);
  auto got = runCo(io, [&]() -> asio::awaitable<boost::system::error_code> {
    CancelScope scope(ctx, co_await asio::this_coro::executor);
    char buf[16];
    auto [e, n] = co_await a.async_read_some(asio::buffer(buf), scope.token());
    (void)n;
    co_return e;
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, asio::error::operation_aborted);
  EXPECT_EQ(ctx.err(), errs::deadlineExceeded());
  // The socket is still usable: a later read gets the peer's data.
  b.write_some(asio::buffer("x", 1));
  char c = 0;
  EXPECT_EQ(a.read_some(asio::buffer(&c, 1)), 1u);
  EXPECT_EQ(c, 'x');
}

TEST_F(CancelScopeTest, AlreadyDoneContextEndsTheNextOperation) {
  Context ctx = Context::background().child();
  ctx.cancel();
  auto ec = runCo(io, [&]() -> asio::awaitable<boost::system::error_code> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    CancelScope scope(ctx, co_await asio::this_coro::executor);
    auto [e] = co_await timer.async_wait(scope.token());
    co_return e;
  }());
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec, asio::error::operation_aborted);
}

// One scope over a read loop: the context may end while the coroutine awaits
// something else; the next read on the scope must still end.
TEST_F(CancelScopeTest, ScopeReusedAfterContextEndedBetweenOperations) {
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Context ctx = Context::background().child();
  auto got = runCo(io, [&]() -> asio::awaitable<boost::system::error_code> {
    auto ex = co_await asio::this_coro::executor;
    CancelScope scope(ctx, ex);
    b.write_some(asio::buffer("x", 1));
    char buf[16];
    auto [e1, n1] = co_await a.async_read_some(asio::buffer(buf), scope.token());
    EXPECT_FALSE(e1);
    EXPECT_EQ(n1, 1u);
    ctx.cancel();
    // Let the cancellation be delivered while no operation is bound.
    asio::steady_timer pause(ex, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto [e2, n2] = co_await a.async_read_some(asio::buffer(buf), scope.token());
    (void)n2;
    co_return e2;
  }(), 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, asio::error::operation_aborted);
}

TEST_F(CancelScopeTest, SleepForAndWaitDone) {
  Context ctx = Context::background().child();
  auto slept = runCo(io, sleepFor(ctx, 5ms));
  ASSERT_TRUE(slept);
  EXPECT_TRUE(*slept);

  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel(errRevoked());
  });
  auto ended = runCo(io, sleepFor(ctx, 1h));
  canceller.join();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error(), errs::canceled());
  // Done already: no wait at all.
  auto again = runCo(io, sleepFor(ctx, 1h), 1s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  Context d = Context::background().withTimeout(20ms);
  EXPECT_TRUE(runCo(io, waitDone(d)));
  EXPECT_TRUE(d.done());
  EXPECT_TRUE(runCo(io, waitDone(d), 1s));
}

}  // namespace
}  // namespace marlevo
