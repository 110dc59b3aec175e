#include "client/failure.hpp"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "client/connect.hpp"
#include "client/errors.hpp"
#include "support.hpp"
#include "tls/errors.hpp"

namespace marlevo::client {
namespace {

using namespace testing;

// Every kind of failure an attempt can end with, as the layers below make
// it, and what each question says of it.
struct Row {
  const char* name;
  Error err;
  std::string_view cls;
  bool permanent;
  bool tryNext;
  bool sessionLimit;
};

std::vector<Row> rows() {
  Error policy = wrap(errs::policyRejected(), "invalid peer token");
  return {
      {"no error", Error{}, "", false, false, false},
      {"silent tunnel", errs::noIPPackets(), "path_unresponsive", false, true, false},
      {"silent tunnel, wrapped", wrapPrefix("session", errs::noIPPackets()), "path_unresponsive", false, true, false},
      {"ECH rejected", wrapPrefix("tls", tls::errs::echRejected()), "ech", true, true, false},
      // A stale configuration whose outer handshake did not verify.
      {"ECH rejected, outer certificate unverified",
       join(tls::errs::echRejected(), tls::certificateError(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "front.example")),
       "ech", true, true, false},
      {"certificate", tls::certificateError(X509_V_ERR_CERT_HAS_EXPIRED, "vpn.example.com"), "certificate", true,
       true, false},
      {"403", responseError(403), "admission", true, false, false},
      {"401", responseError(401), "admission", true, false, false},
      {"admission sentinel", errs::admissionDenied(), "admission", true, false, false},
      {"policy", policy, "policy", true, false, false},
      {"refresh failed", join(wrap(errs::policyRejected(), "profile refresh failed"), Error::make("changed")),
       "policy", true, false, false},
      {"incompatible 200", responseError(200), "policy", true, false, false},
      {"409", responseError(409), "connection", false, false, true},
      {"429", responseError(429), "connection", false, false, true},
      {"500", responseError(500), "connection", false, true, false},
      {"503", responseError(503), "connection", false, true, false},
      {"599", responseError(599), "connection", false, true, false},
      {"600", responseError(600), "connection", false, false, false},
      {"dns", Error::wrapping("dial tcp: lookup vpn.example.com: Host not found", {errs::dnsLookup()}), "dns", false,
       true, false},
      {"deadline", marlevo::errs::deadlineExceeded(), "timeout", false, true, false},
      {"dial time-out", wrapPrefix("dial tcp 192.0.2.1:443", errs::ioTimeout()), "timeout", false, true, false},
      {"handshake time-out", tls::errs::handshakeTimeout(), "timeout", false, true, false},
      {"ETIMEDOUT", Error::fromErrno(ETIMEDOUT, "read"), "timeout", false, true, false},
      {"refused", Error::fromErrno(ECONNREFUSED, "dial tcp 192.0.2.1:443"), "connection", false, true, false},
      {"canceled", marlevo::errs::canceled(), "connection", false, false, false},
      {"permission", Error::fromErrno(EACCES, "open /dev/net/tun"), "connection", false, false, false},
      {"not permitted", Error::fromErrno(EPERM, "socket"), "connection", false, false, false},
      {"other", Error::make("EOF"), "connection", false, true, false},
  };
}

TEST(Failure, ClassifiesEveryKind) {
  for (const Row& r : rows()) {
    EXPECT_EQ(FailureClass(r.err), r.cls) << r.name;
    EXPECT_EQ(permanentFailure(r.err), r.permanent) << r.name;
    EXPECT_EQ(CanTryNext(r.err), r.tryNext) << r.name;
    EXPECT_EQ(IsSessionLimit(r.err), r.sessionLimit) << r.name;
  }
}

TEST(Failure, ResponseErrorsCarryTheirStatusThroughWrapping) {
  Error e = wrapPrefix("dial", responseError(503));
  EXPECT_EQ(e.text(), "dial: exit temporarily unavailable (HTTP 503)");
  EXPECT_EQ(HTTPStatus(e), 503);
  EXPECT_EQ(HTTPStatus(Error::make("plain")), std::nullopt);
}

// updateCredentials: only the token, trust certificates and ECH list may
// change under a running device.
TEST(UpdateCredentials, AcceptsRenewedSecretsAndKeepsTheRunningControls) {
  int leases = 0;
  Options current = baseOptions();
  current.trustPEM = "old pem";
  current.echConfigList = Bytes{1};
  current.dialAddress = "192.0.2.1:443";
  current.dialer = Dialer{std::chrono::seconds(3), std::chrono::seconds(4)};
  current.onLease = [&](const IPAddr&) { ++leases; };
  current.onConnect = [](std::string_view, Duration) {};
  current.onCarrier = [](std::string_view, std::string_view, std::string_view, Duration, const Error&) {};

  Options next = baseOptions();
  next.token = "new token";
  next.trustPEM = "new pem";
  next.echConfigList = Bytes{2, 3};
  next.dialAddress = "192.0.2.1:443";
  next.transport = "h2";  // the same as "" once normalised

  auto r = updateCredentials(current, next);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->token, "new token");
  EXPECT_EQ(r->trustPEM, "new pem");
  EXPECT_EQ(r->echConfigList, (Bytes{2, 3}));
  ASSERT_TRUE(r->dialer);
  EXPECT_EQ(r->dialer->timeout, std::chrono::seconds(3));
  ASSERT_TRUE(r->onLease && r->onConnect && r->onCarrier);
  r->onLease(ip("10.0.0.1"));
  EXPECT_EQ(leases, 1);
}

TEST(UpdateCredentials, RefusesChangesThatNeedARestart) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
  } cases[] = {
      {"reordered addresses",
       [](Options& o) { o.assigned = {ip("fd00::9"), ip("10.77.0.9")}; }},
      {"another address", [](Options& o) { o.assigned = {ip("10.77.0.10"), ip("fd00::9")}; }},
      {"one address fewer", [](Options& o) { o.assigned = {ip("10.77.0.9")}; }},
      {"transport", [](Options& o) { o.transport = "h3"; }},
      {"invalid transport", [](Options& o) { o.transport = "H2"; }},
      {"dynamic address", [](Options& o) { o.dynamicAddress = true; }},
      {"origin", [](Options& o) { o.origin = "https://other.example.com:8443"; }},
      {"dial address", [](Options& o) { o.dialAddress = "192.0.2.2:443"; }},
      {"ECH turned on", [](Options& o) { o.requireECH = true; }},
      {"ECH list added", [](Options& o) { o.echConfigList = Bytes{1}; }},
      {"trust store added", [](Options& o) { o.trustPEM = "pem"; }},
  };
  Options current = baseOptions();
  current.assigned = {ip("10.77.0.9"), ip("fd00::9")};
  for (const auto& c : cases) {
    Options next = current;
    c.change(next);
    auto r = updateCredentials(current, next);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "session policy rejected: route, addresses or trust policy changed; restart required")
        << c.name;
    EXPECT_TRUE(permanentFailure(r.error())) << c.name;
  }
  // An invalid name on the running side counts as a change too.
  Options broken = current;
  broken.transport = "quic";
  EXPECT_FALSE(updateCredentials(broken, broken));
}

}  // namespace
}  // namespace marlevo::client
