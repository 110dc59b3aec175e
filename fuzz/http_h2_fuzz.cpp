// Arbitrary bytes after the client preface into an HTTP/2 server session,
// without a socket: every complete request runs a handler that reads the
// body, sets a deadline and answers, and everything the session produces is
// drained. The input is fed in pieces whose sizes its first byte chooses.
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/h2/session.hpp"
#include "http/http.hpp"

using namespace marlevo;
using namespace marlevo::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  h2::Session::Hooks hooks;
  hooks.onRequest = [&io](std::shared_ptr<h2::Stream> st) {
    // The head is complete and within limits.
    const h2::Stream::Head& h = st->head();
    if (h.tooLarge) __builtin_trap();
    (void)splitTarget(h.path);
    st->armDeadline(true, std::chrono::steady_clock::now() + std::chrono::hours(1));
    asio::co_spawn(
        io,
        [st]() -> asio::awaitable<void> {
          std::uint8_t buf[512];
          std::size_t total = 0;
          for (int i = 0; i < 64; ++i) {
            auto n = co_await st->read(buf);
            if (!n) break;
            total += *n;
          }
          st->closeBody();
          co_await st->write(std::span<const std::uint8_t>(buf, std::min<std::size_t>(total, sizeof buf)));
          st->endWrite();
        },
        asio::detached);
  };
  h2::Settings settings;
  settings.maxConcurrentStreams = 8;
  settings.maxHeaderListBytes = 16384;
  auto session = h2::Session::make(h2::Session::Role::server, io.get_executor(), settings, std::move(hooks));
  if (!session) return 0;
  auto s = *session;
  static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<std::uint8_t> out;
  auto drain = [&] {
    for (int i = 0; i < 16; ++i) {
      out.clear();
      if (!s->produce(out) || out.empty()) break;
    }
    io.poll();
  };
  if (!s->receive({reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size()})) return 0;
  std::size_t step = data[0] == 0 ? size : data[0];
  for (std::size_t off = 1; off < size; off += step) {
    std::size_t n = std::min(step, size - off);
    if (!s->receive({data + off, n})) break;
    drain();
  }
  drain();
  s->close(http::errs::streamClosed());
  io.poll();
  return 0;
}
