// The HTTP face of the issuer: the local socket's "/v1/peers", the public
// "/v1/enroll" and the management "/v1/admin/peers", and the route wrapper
// that puts the two public ones in front of the exit's handlers.
//
// Every answer carries "Cache-Control: no-store"; an error is
// {"error":"CODE"} and a line feed as application/json. A successful
// issuance answers with the client bundle and names its record in
// "Marlevo-Peer-ID".
//
// The issuer persists every change (written, flushed, renamed, the
// directory flushed) before it answers, which blocks. Those calls run on
// `worker`, a loop of their own, so that the connection loops that also
// carry tunnel sessions never wait for the disk; the handler awaits them.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/management.hpp"
#include "config/live.hpp"
#include "diag/collector.hpp"
#include "http/http.hpp"

namespace marlevo::api {

inline constexpr std::string_view kEnrollPath = "/v1/enroll";
inline constexpr std::string_view kAdminPeersPath = "/v1/admin/peers";
inline constexpr std::string_view kPeersPath = "/v1/peers";
inline constexpr std::string_view kPeerIDHeader = "Marlevo-Peer-ID";
inline constexpr std::string_view kExpiresHeader = "Marlevo-Expires-At";
// The largest management request body.
inline constexpr std::size_t kManagementBodyLimit = 1024;

// Writes an error answer: the status, "Content-Type: application/json",
// "Cache-Control: no-store" and {"error":"CODE"} with a line feed.
asio::awaitable<void> issueError(http::ResponseWriter& w, int status, std::string_view code);

// How an issuer error is answered.
struct FailureAnswer {
  int status;
  std::string_view code;
  std::string_view retryAfter;  // "" for none
};
// "invalid issuance request" 400 "request", "issuance record missing" 404
// "not_found", the conflict 409 "conflict", a retired credential 410
// "retired", the public quota 429 "quota" (Retry-After 3600), anything
// else 503 "unavailable" (Retry-After 60).
FailureAnswer failureAnswer(const Error& err);
asio::awaitable<void> writeIssuanceFailure(http::ResponseWriter& w, const Error& err);

// The local socket's handler (isPublic false): POST "/v1/peers" issues a
// "subscription" credential named by the request's 43-character bearer
// token, optionally with "Marlevo-Expires-At"; DELETE "/v1/peers/ID"
// revokes a record. The public one (isPublic true): POST "/v1/enroll" over
// TLS issues an "installation" credential within the public quota, by the
// connection's remote address. Both refuse a request body. `diagnostics`
// may be null.
http::HandlerPtr issuanceHandler(bool isPublic, std::shared_ptr<config::LiveServer> live,
                                 diag::Collector* diagnostics, asio::any_io_executor worker);

// "/v1/admin/peers": POST over TLS with the management bearer token and a
// JSON body {"token":"UUID"} issues that UUID credential, 201 when it was
// created and 200 when it existed.
http::HandlerPtr adminPeersHandler(const ManagementDigest& digest, std::shared_ptr<config::LiveServer> live,
                                   diag::Collector* diagnostics, asio::any_io_executor worker);

// Requests whose escaped path is exactly "/v1/enroll" go to `enroll`,
// exactly "/v1/admin/peers" to `admin`, each only when it is set; every
// other request (and those, without their handler) goes to `fallback`, so
// a disabled route answers as the public site does.
http::HandlerPtr withIssuanceRoutes(http::HandlerPtr enroll, http::HandlerPtr admin, http::HandlerPtr fallback);

// True for a Content-Type whose media type is application/json (any case),
// with well-formed parameters if any.
bool jsonMediaType(std::string_view contentType);

}  // namespace marlevo::api
