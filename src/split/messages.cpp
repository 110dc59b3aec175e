#include "split/messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dns/dns.hpp"

namespace marlevo::split {

namespace errs {
MARLEVO_SENTINEL(invalidFrameE, "invalid DNS frame")
const Error& invalidFrame() { return invalidFrameE(); }
}  // namespace errs

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The frame length of a stream, checked.
Result<std::size_t> frameLength(const std::uint8_t* p, std::size_t room) {
  std::size_t n = (std::size_t(p[0]) << 8) | p[1];
  if (n < dns::kHeaderSize || n > room) return fail(errs::invalidFrame());
  return n;
}

class StackStream final : public MessageConn {
 public:
  explicit StackStream(tcpip::TCPConnPtr c) : c_(std::move(c)) {}
  ~StackStream() override { c_->Close(); }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    std::uint8_t len[2];
    auto s = co_await exact(std::span(len, 2));
    if (!s) co_return fail(s.error());
    auto n = frameLength(len, buf.size());
    if (!n) co_return fail(n.error());
    s = co_await exact(buf.first(*n));
    if (!s) co_return fail(s.error());
    co_return *n;
  }
  asio::awaitable<Status> write(std::span<const std::uint8_t> m) override {
    std::uint8_t len[2] = {std::uint8_t(m.size() >> 8), std::uint8_t(m.size())};
    auto s = co_await c_->Write(std::span<const std::uint8_t>(len, 2));
    if (!s) co_return s;
    co_return co_await c_->Write(m);
  }
  void close() override { c_->Close(); }
  Registration closeOnDone(const Context& ctx) override { return c_->CloseOnDone(ctx); }

 private:
  asio::awaitable<Status> exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      auto n = co_await c_->Read(out);
      if (!n) co_return fail(n.error());
      out = out.subspan(*n);
    }
    co_return Status{};
  }
  tcpip::TCPConnPtr c_;
};

class StackDatagrams final : public MessageConn {
 public:
  explicit StackDatagrams(tcpip::UDPEndpointPtr e) : e_(std::move(e)) {}
  ~StackDatagrams() override { e_->Close(); }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override { return e_->Read(buf); }
  asio::awaitable<Status> write(std::span<const std::uint8_t> m) override { return e_->Write(m); }
  void close() override { e_->Close(); }
  Registration closeOnDone(const Context& ctx) override { return e_->CloseOnDone(ctx); }

 private:
  tcpip::UDPEndpointPtr e_;
};

class HostStream final : public MessageConn {
 public:
  HostStream(tcp::socket s, asio::any_io_executor ex) : s_(std::make_shared<tcp::socket>(std::move(s))), ex_(ex) {}
  ~HostStream() override { close(); }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    std::uint8_t len[2];
    auto [ec, got] = co_await asio::async_read(*s_, asio::buffer(len, 2), kToken);
    if (ec) co_return fail(Error::fromSystem(ec, "read"));
    auto n = frameLength(len, buf.size());
    if (!n) co_return fail(n.error());
    auto [ec2, got2] = co_await asio::async_read(*s_, asio::buffer(buf.data(), *n), kToken);
    if (ec2) co_return fail(Error::fromSystem(ec2, "read"));
    co_return *n;
  }
  asio::awaitable<Status> write(std::span<const std::uint8_t> m) override {
    std::uint8_t len[2] = {std::uint8_t(m.size() >> 8), std::uint8_t(m.size())};
    std::array<asio::const_buffer, 2> bufs{asio::buffer(len, 2), asio::buffer(m.data(), m.size())};
    auto [ec, n] = co_await asio::async_write(*s_, bufs, kToken);
    if (ec) co_return fail(Error::fromSystem(ec, "write"));
    co_return Status{};
  }
  void close() override {
    boost::system::error_code ignored;
    s_->close(ignored);
  }
  Registration closeOnDone(const Context& ctx) override { return closeSocketOnDone(ctx, s_, ex_); }

 private:
  std::shared_ptr<tcp::socket> s_;
  asio::any_io_executor ex_;
};

class HostDatagrams final : public MessageConn {
 public:
  HostDatagrams(udp::socket s, asio::any_io_executor ex) : s_(std::make_shared<udp::socket>(std::move(s))), ex_(ex) {}
  ~HostDatagrams() override { close(); }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_->async_receive(asio::buffer(buf.data(), buf.size()), kToken);
    if (ec) co_return fail(Error::fromSystem(ec, "read"));
    co_return n;
  }
  asio::awaitable<Status> write(std::span<const std::uint8_t> m) override {
    auto [ec, n] = co_await s_->async_send(asio::buffer(m.data(), m.size()), kToken);
    if (ec) co_return fail(Error::fromSystem(ec, "write"));
    if (n != m.size()) co_return fail(marlevo::errs::shortWrite());
    co_return Status{};
  }
  void close() override {
    boost::system::error_code ignored;
    s_->close(ignored);
  }
  Registration closeOnDone(const Context& ctx) override { return closeSocketOnDone(ctx, s_, ex_); }

 private:
  std::shared_ptr<udp::socket> s_;
  asio::any_io_executor ex_;
};

}  // namespace

MessageConnPtr messagesOver(tcpip::TCPConnPtr conn) { return std::make_unique<StackStream>(std::move(conn)); }
MessageConnPtr messagesOver(tcpip::UDPEndpointPtr endpoint) {
  return std::make_unique<StackDatagrams>(std::move(endpoint));
}
MessageConnPtr messagesOver(HostSocket socket, asio::any_io_executor executor) {
  if (auto* t = std::get_if<tcp::socket>(&socket)) return std::make_unique<HostStream>(std::move(*t), executor);
  return std::make_unique<HostDatagrams>(std::move(std::get<udp::socket>(socket)), executor);
}

}  // namespace marlevo::split
