// The local administration socket: a Unix-domain socket at the issuance
// `socket` path, on which the operator's tools issue and revoke credentials
// over plain HTTP/1.1. File ownership and permissions are its only guard,
// so it is created where nobody else can reach it first and moved into
// place whole.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/server.hpp"
#include "profile/profile.hpp"

namespace marlevo::api {

namespace errs {
// "issuer socket directory must be service-owned and not writable by other users"
const Error& socketDirectoryUnsafe();
// "issuer socket path is occupied": something other than our user's socket
const Error& socketPathOccupied();
// "issuer socket already active": a server answers on it
const Error& socketActive();
}  // namespace errs

// How long the probe of an existing socket may try to connect.
inline constexpr std::chrono::milliseconds kSocketProbeTimeout{500};
// Connections the socket serves at once; more are closed at accept.
inline constexpr int kIssuerConnectionLimit = 16;

// The socket's listener and the function that ends it: it closes the
// listener and removes the socket path only while that path is still the
// socket this call created, so a newer server's socket is never removed.
struct IssuerListener {
  std::unique_ptr<http::Listener> listener;
  std::function<void()> close;
};

// Creates the socket of `settings`:
//   1. its directory must belong to this user and not be writable by group
//      or others;
//   2. `socket_group`, when set, is looked up by name;
//   3. an existing path must be a socket of this user, and one that accepts
//      a connection within kSocketProbeTimeout is in use; a refused
//      connection marks it stale, to be replaced;
//   4. the socket is bound as "s" in a fresh private directory ".s-…" beside
//      the path, given the group and mode 0660 (without a group 0600),
//      and renamed onto the path, which replaces a stale socket atomically;
//   5. the temporary directory is removed on every path, and on failure
//      the listener is closed.
Result<IssuerListener> listenIssuer(asio::any_io_executor executor, const profile::IssuanceConfig& settings);

// Serves plain HTTP/1.1 on `listener` with the socket's limits (10 s to read
// a request, 15 s to write the answer, 15 s idle, 4096 header bytes) until
// ctx ends; the server's error lines are discarded and every request's
// context derives from ctx. The caller wraps the listener in the exit's
// connection limit (kIssuerConnectionLimit). Returns ctx's error, or the
// accept error that ended it.
asio::awaitable<Status> serveIssuer(Context ctx, http::Listener& listener, http::HandlerPtr handler);

// The server options serveIssuer uses.
http::ServerOptions issuerServerOptions();

}  // namespace marlevo::api
