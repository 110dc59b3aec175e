// Capsules from a peer's request stream, read in chunks whose size the first
// byte picks, and every value through the checks each end applies: address
// entries, the client's validation, the exit's answer to address requests,
// the Capsule-Protocol field and the packet rules.
#include <cstdint>
#include <cstring>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/h3/frame.hpp"
#include "masque/filter.hpp"
#include "masque/wire.hpp"

using namespace marlevo;
using namespace marlevo::masque;

namespace {

class MemoryReader : public http::Reader {
 public:
  MemoryReader(std::span<const std::uint8_t> data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    if (data_.empty()) co_return fail(marlevo::errs::eof());
    std::size_t n = std::min({out.size(), chunk_, data_.size()});
    std::memcpy(out.data(), data_.data(), n);
    data_ = data_.subspan(n);
    co_return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
};

const Profile& profile() {
  static const Profile p = newProfile({IPAddr::v4(10, 0, 0, 2), IPAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0,
                                                                             0, 0, 0, 0, 0, 0, 2})});
  return p;
}

void check(std::uint64_t type, std::span<const std::uint8_t> value) {
  if (value.size() > kMaxCapsuleValue) __builtin_trap();
  const Profile& p = profile();

  std::span<const std::uint8_t> in = value;
  while (!in.empty()) {
    std::size_t before = in.size();
    auto e = parseAddress(in);
    if (!e) {
      if (in.size() != before) __builtin_trap();
      break;
    }
    std::size_t len = e->addr.size();
    if ((len != 4 && len != 16) || e->prefixLength > len * 8 || before - in.size() < len + 3) __builtin_trap();
  }

  (void)validate(p, type, value);
  if (auto answer = declineRequests(p, value)) {
    // One whole ADDRESS_ASSIGN capsule with at least the profile's entries.
    auto h = http::h3::readCapsuleHeader(*answer);
    if (!h || h->type != kAddressAssign || h->headerSize + h->length != answer->size()) __builtin_trap();
    std::span<const std::uint8_t> entries = std::span(*answer).subspan(h->headerSize);
    std::size_t n = 0;
    while (!entries.empty()) {
      if (!parseAddress(entries)) __builtin_trap();
      ++n;
    }
    if (n < p.addrs.size() + 1 || n > p.addrs.size() + kMaxAddresses) __builtin_trap();
  }

  (void)capsuleHeader(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  (void)allowed(p, value, Side::sending);
  (void)allowed(p, value, Side::receiving);
  (void)headerChecksum(value);
  if (value.size() <= kMaxPacket) {
    std::uint8_t copy[kMaxPacket];
    if (!value.empty()) std::memcpy(copy, value.data(), value.size());
    if (forward(std::span(copy, value.size())) && copy[0] >> 4 == 4 && headerChecksum(value) &&
        !headerChecksum(std::span<const std::uint8_t>(copy, value.size()))) {
      __builtin_trap();  // a forwarded IPv4 header must still verify
    }
  }
}

asio::awaitable<void> readAll(http::Reader& source) {
  CapsuleReader reader(source);
  while (true) {
    auto c = co_await reader.readCapsule();
    if (!c) co_return;
    check(c->type, c->value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  MemoryReader source(std::span(data + 1, size - 1), data[0] % 32 + 1);
  asio::io_context io;
  asio::co_spawn(io, readAll(source), asio::detached);
  io.run();
  return 0;
}
