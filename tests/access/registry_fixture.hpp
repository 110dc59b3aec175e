// A registry under a fake clock on a loop the test drives.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "access/registry.hpp"
#include "tls/tls.hpp"

namespace marlevo::access::testing {

namespace terrs = carrier::errs;
using namespace std::chrono_literals;

inline IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }
inline Prefix pfx(std::string_view s) { return *Prefix::parse(s); }

// A distinct lower-case version-4 UUID per n.
inline std::string uuid(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

// A real TLS configuration; each call gives a distinct one.
inline TLSConfigHandle tlsConfig() {
  auto now = std::chrono::system_clock::now();
  auto key = tls::makeCertificate({"exit.example", now - std::chrono::minutes(5), now + std::chrono::hours(1)});
  EXPECT_TRUE(key) << key.error().text();
  auto cfg = tls::ServerConfig::make({.certificates = {*key}});
  EXPECT_TRUE(cfg) << cfg.error().text();
  return cfg ? *cfg : nullptr;
}

class RegistryFixture : public ::testing::Test {
 protected:
  // The clock outlives the loop's handlers, the loop outlives the registries.
  FakeClock clock;
  asio::io_context io;
  std::vector<carrier::Admission> held;

  void TearDown() override {
    for (auto& a : held) a.release();
    pump();
  }

  void pump() {
    io.restart();
    io.poll();
  }
  // Moves the clock and lets timers that came due run.
  void advance(Clock::Duration d) {
    pump();
    clock.advance(d);
    pump();
  }
  SystemTime in(Clock::Duration d) const {
    return clock.now() + std::chrono::duration_cast<SystemTime::duration>(d);
  }

  static Policy policy(std::vector<Credential> creds, TLSConfigHandle tls = {}) {
    auto p = Policy(std::move(tls)).WithCredentials(creds);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Policy();
  }
  std::shared_ptr<Registry> leasing(std::string_view prefix, int limit, Policy p) {
    auto r = NewLeaseRegistry(std::move(p), pfx(prefix), limit, io.get_executor(), clock);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }
  std::shared_ptr<Registry> fixed(Policy p) { return NewStaticRegistry(std::move(p), io.get_executor(), clock); }

  // Admits with "Bearer <token>"; successful admissions are released at the
  // end of the test unless the test releases them.
  Result<carrier::Admission> admit(Registry& r, std::string_view token, Context request = Context::background()) {
    std::vector<std::string> h{"Bearer " + std::string(token)};
    auto a = r.Admit(request, h);
    if (a) held.push_back(*a);
    return a;
  }
  // The leased address of a successful dynamic admission, or the error text.
  std::string leased(Registry& r, std::string_view token) {
    auto a = admit(r, token);
    if (!a) return a.error().text();
    auto as = carrier::SessionAssignment(a->session);
    return as ? as->address.toString() : "no assignment";
  }
};

}  // namespace marlevo::access::testing
