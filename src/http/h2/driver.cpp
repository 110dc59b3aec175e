#include "http/h2/driver.hpp"

namespace marlevo::http::h2::errs {

const Error& pingTimeout() {
  static const Error e = Error::make("http2: ping timeout");
  return e;
}
const Error& writeStall() {
  static const Error e = Error::make("http2: write stalled");
  return e;
}
const Error& idle() {
  static const Error e = Error::make("http2: idle connection closed");
  return e;
}
const Error& peerClosed() {
  static const Error e = Error::make("http2: connection closed by peer");
  return e;
}

}  // namespace marlevo::http::h2::errs
