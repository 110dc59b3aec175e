// The refusals of the carrier and the class of a failed handshake, which
// decides whether a client may fall back to HTTP/2.
#include <cerrno>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "masque/errors.hpp"
#include "quic/errors.hpp"
#include "tunnel/errors.hpp"

namespace marlevo::masque {
namespace {

TEST(Errors, RefusalsWrapPolicyRejected) {
  const std::pair<const Error*, std::string_view> cases[] = {
      {&errs::incompatibleCapsule(), "incompatible CONNECT-IP capsule"},
      {&errs::invalidProfile(), "invalid CONNECT-IP profile"},
      {&errs::literalEndpoint(), "literal UDP endpoint required"},
      {&errs::tlsNameMismatch(), "TLS name must match origin"},
      {&errs::incompatibleTransport(), "incompatible negotiated transport"},
      {&errs::incompatibleSettings(), "incompatible HTTP/3 settings"},
      {&errs::pathMTU(), "path cannot carry the CONNECT-IP MTU"},
  };
  for (const auto& [err, detail] : cases) {
    EXPECT_EQ(err->text(), "session policy rejected: " + std::string(detail));
    EXPECT_TRUE(is(*err, carrier::ErrPolicyRejected())) << detail;
    EXPECT_FALSE(CanFallback(*err)) << detail;
  }
  EXPECT_EQ(errs::udpUnavailable().text(), "UDP path unavailable before authentication");
  EXPECT_FALSE(is(errs::udpUnavailable(), carrier::ErrPolicyRejected()));
}

enum class Class { unchanged, policy, fallback };

TEST(ClassifyHandshake, Table) {
  const std::string_view network = "udp4", local = "0.0.0.0:0", remote = "192.0.2.1:443";
  const Error tooLong = Error::fromErrno(EMSGSIZE, "sendmsg");
  auto transport = [](std::uint64_t code, bool remoteSide, std::string reason = "x", Error cause = {},
                      bool application = false) {
    return quic::transportError({code, application, remoteSide, std::move(reason)}, cause);
  };
  struct Case {
    const char* name;
    Error err;
    Class want;
  };
  const Case cases[] = {
      {"TLS alert, local", transport(0x12a, false, "certificate verify failed"), Class::policy},
      {"TLS alert, from peer", transport(0x128, true, "handshake failure"), Class::policy},
      {"application code in the alert range", transport(0x12a, true, "", {}, true), Class::unchanged},
      {"other transport error from peer", transport(0x0a, true, "protocol violation"), Class::unchanged},
      {"a full exit refusing the connection", transport(0x02, true, "server busy"), Class::fallback},
      {"refused, but by us", transport(0x02, false, "server busy"), Class::unchanged},
      {"refused as an application code", transport(0x02, true, "", {}, true), Class::unchanged},
      {"internal error from peer naming a write", transport(1, true, tooLong.text()), Class::unchanged},
      {"internal error over a failed send", transport(1, false, tooLong.text(), tooLong), Class::fallback},
      {"internal error naming the failed send",
       transport(1, false, "write udp4 0.0.0.0:0->192.0.2.1:443: sendmsg: Message too long"), Class::fallback},
      {"internal error naming a sendto", transport(1, false, "sendto: Message too long"), Class::fallback},
      {"internal error naming another path",
       transport(1, false, "write udp4 0.0.0.0:0->198.51.100.1:443: sendmsg: Message too long"), Class::unchanged},
      {"internal error for another reason", transport(1, false, "callback failed"), Class::unchanged},
      {"handshake timeout", quic::errs::handshakeTimeout(), Class::fallback},
      {"idle timeout", quic::errs::idleTimeout(), Class::fallback},
      {"connection refused", Error::fromErrno(ECONNREFUSED, "recvmsg"), Class::fallback},
      {"message too long", tooLong, Class::fallback},
      {"wrapped connection refused", wrapPrefix("dial", Error::fromErrno(ECONNREFUSED, "recvmsg")), Class::fallback},
      {"other system error", Error::fromErrno(EHOSTUNREACH, "sendmsg"), Class::unchanged},
      {"other error", Error::make("no usable socket"), Class::unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = classifyHandshake(Context::background(), c.err, network, local, remote);
    switch (c.want) {
      case Class::unchanged:
        EXPECT_EQ(got, c.err) << got.text();
        EXPECT_FALSE(CanFallback(got));
        break;
      case Class::policy:
        EXPECT_TRUE(is(got, carrier::ErrPolicyRejected()));
        EXPECT_TRUE(is(got, c.err));
        EXPECT_EQ(got.text(), "session policy rejected: " + c.err.text());
        EXPECT_FALSE(CanFallback(got));
        break;
      case Class::fallback:
        EXPECT_TRUE(is(got, errs::udpUnavailable()));
        EXPECT_TRUE(is(got, c.err));
        EXPECT_EQ(got.text(), "UDP path unavailable before authentication: " + c.err.text());
        EXPECT_TRUE(CanFallback(got));
        EXPECT_FALSE(is(got, carrier::ErrPolicyRejected()));
        break;
    }
  }
}

TEST(ClassifyHandshake, AnEndedContextWins) {
  Context ctx = Context::background().child();
  ctx.cancel(Error::make("shutting down"));
  for (const Error& err : {quic::errs::handshakeTimeout(), Error::fromErrno(ECONNREFUSED, "recvmsg"),
                           quic::transportError({0x12a, false, false, "bad certificate"})}) {
    Error got = classifyHandshake(ctx, err, "udp4", "0.0.0.0:0", "192.0.2.1:443");
    EXPECT_EQ(got, marlevo::errs::canceled()) << got.text();
    EXPECT_FALSE(CanFallback(got));
  }
}

TEST(LocalUDPPathError, AnyLinkOfTheChain) {
  EXPECT_TRUE(localUDPPathError(Error::fromErrno(ECONNREFUSED, "recvmsg")));
  EXPECT_TRUE(localUDPPathError(Error::fromErrno(EMSGSIZE, "sendmsg")));
  // The first code in the chain is another one.
  EXPECT_TRUE(localUDPPathError(join(Error::fromErrno(EPERM, "bind"), Error::fromErrno(ECONNREFUSED, "recvmsg"))));
  EXPECT_FALSE(localUDPPathError(Error::fromErrno(ENETUNREACH, "sendmsg")));
  EXPECT_FALSE(localUDPPathError(Error::make("connection refused")));
  EXPECT_FALSE(localUDPPathError(Error{}));
}

TEST(CanFallback, OnlyThroughTheUDPSentinel) {
  EXPECT_TRUE(CanFallback(errs::udpUnavailable()));
  EXPECT_TRUE(CanFallback(wrapPrefix("dial", join(errs::udpUnavailable(), quic::errs::idleTimeout()))));
  EXPECT_FALSE(CanFallback(quic::errs::handshakeTimeout()));
  EXPECT_FALSE(CanFallback(Error::make(errs::udpUnavailable().text())));
  EXPECT_FALSE(CanFallback(Error{}));
}

}  // namespace
}  // namespace marlevo::masque
