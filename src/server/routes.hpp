// The exit's route wrappers in front of the tunnel handlers, and the public
// site that answers everything that is not a tunnel.
#pragma once

#include <functional>
#include <string>

#include "http/http.hpp"
#include "server/listener.hpp"

namespace marlevo::server {

// The home file read once; "/" by GET or HEAD as text/html, every other
// request 404 "404 page not found". An empty path answers 404 to all.
Result<http::HandlerPtr> publicSite(const std::string& path);

// "POST /v1/stream" or "CONNECT /.well-known/masque/ip/*/*/".
bool tunnelShaped(const http::Request& r);

// Passes only requests whose connection accepted ECH; every other request
// goes to the public site, tunnel-shaped ones reported "ech_required".
http::HandlerPtr requireECH(http::HandlerPtr next, http::HandlerPtr site, carrier::RejectFunc reject);

// For a leasing exit: refreshes mirrored credentials before a well-formed
// leased tunnel request reaches admission. A failed refresh is reported
// "credential_source_unavailable" and answered 503.
http::HandlerPtr withCredentialRefresh(http::HandlerPtr next, std::function<Status()> refresh, carrier::RejectFunc reject);

}  // namespace marlevo::server
