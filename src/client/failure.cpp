#include "client/failure.hpp"

#include <cerrno>

#include "client/errors.hpp"
#include "core/context.hpp"
#include "http/http.hpp"
#include "tls/errors.hpp"

namespace marlevo::client {

bool isTimeout(const Error& err) {
  if (is(err, marlevo::errs::deadlineExceeded()) || is(err, errs::ioTimeout()) || is(err, http::errs::deadline()) ||
      is(err, tls::errs::handshakeTimeout())) {
    return true;
  }
  std::error_code code = systemCode(err);
  return code == std::errc::timed_out;
}

bool permanentFailure(const Error& err) {
  return is(err, errs::policyRejected()) || is(err, tls::errs::certificate()) || is(err, tls::errs::echRejected());
}

std::string_view FailureClass(const Error& err) {
  if (!err) return "";
  if (is(err, errs::noIPPackets())) return "path_unresponsive";
  if (is(err, tls::errs::echRejected())) return "ech";
  if (is(err, tls::errs::certificate())) return "certificate";
  if (is(err, errs::admissionDenied())) return "admission";
  if (permanentFailure(err)) return "policy";
  if (is(err, errs::dnsLookup())) return "dns";
  if (isTimeout(err)) return "timeout";
  return "connection";
}

bool CanTryNext(const Error& err) {
  if (!err || is(err, marlevo::errs::canceled()) || is(err, errs::admissionDenied())) return false;
  std::error_code code = systemCode(err);
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return false;
  if (auto status = HTTPStatus(err)) return *status >= 500 && *status <= 599;
  return !is(err, errs::policyRejected());
}

bool IsSessionLimit(const Error& err) {
  auto status = HTTPStatus(err);
  return status && (*status == 409 || *status == 429);
}

}  // namespace marlevo::client
