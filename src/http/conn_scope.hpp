// What the HTTPS server hands the connection loop of the HTTP version a
// connection speaks (h1/server.hpp, h2/server.hpp). Internal to src/http.
#pragma once

#include <functional>
#include <memory>

#include "http/http.hpp"
#include "http/server.hpp"

namespace marlevo::http::detail {

struct ConnScope {
  HandlerPtr handler;
  const ServerOptions* options = nullptr;
  std::shared_ptr<const ConnectionInfo> info;
  // The connection's context; requests derive theirs from it.
  Context ctx = Context::background();
  // Installs the operation that closes this connection at once (connection
  // loop); null removes it.
  std::function<void(std::function<void()>)> setCloser;
};

}  // namespace marlevo::http::detail
