#include "tls/errors.hpp"

#include <cctype>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/internal.hpp"

namespace marlevo::tls {

namespace errs {
#define MARLEVO_TLS_ERROR(name, text)             \
  const Error& name() {                           \
    static const Error e = Error::make(text);      \
    return e;                                     \
  }
MARLEVO_TLS_ERROR(handshake, "TLS handshake failed")
MARLEVO_TLS_ERROR(handshakeTimeout, "TLS handshake timeout")
MARLEVO_TLS_ERROR(certificate, "certificate verification failed")
MARLEVO_TLS_ERROR(echRejected, "server rejected ECH")
MARLEVO_TLS_ERROR(echUnsupported, "ECH configuration list has no supported configuration")
MARLEVO_TLS_ERROR(noApplicationProtocol, "no common application protocol")
#undef MARLEVO_TLS_ERROR
}  // namespace errs

namespace detail {

std::string reasonText(std::uint32_t packed) {
  const char* r = ERR_reason_error_string(packed);
  if (!r) return "error " + std::to_string(ERR_GET_REASON(packed));
  std::string s(r);
  for (char& c : s) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace detail

Error certificateError(int code, std::string_view name) {
  std::string detail;
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    detail = "certificate is not valid for \"" + std::string(name) + "\"";
  } else {
    detail = X509_verify_cert_error_string(code);
  }
  return Error::withPayload(errs::certificate().text() + ": " + detail, VerifyFailure{code}, {errs::certificate()});
}

Error handshakeError(const SSL* ssl, std::uint32_t packed) {
  const detail::SessionData* d = ssl ? detail::sessionData(ssl) : nullptr;
  if (d && d->helloError) return d->helloError;
  if (ERR_GET_LIB(packed) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(packed)) {
      case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        // After an ECH rejection the certificate was checked for the public
        // name. The rejection is what happened (a stale configuration, most
        // likely); that the outer handshake did not verify only means its
        // retry configurations cannot be trusted, so none are passed on.
        std::string name = d ? d->serverName : std::string();
        const char* override = nullptr;
        std::size_t overrideLen = 0;
        SSL_get0_ech_name_override(ssl, &override, &overrideLen);
        if (overrideLen == 0) return certificateError(static_cast<int>(SSL_get_verify_result(ssl)), name);
        name.assign(override, overrideLen);
        return join(errs::echRejected(), certificateError(static_cast<int>(SSL_get_verify_result(ssl)), name));
      }
      case SSL_R_ECH_REJECTED: {
        const std::uint8_t* list = nullptr;
        std::size_t len = 0;
        SSL_get0_ech_retry_configs(ssl, &list, &len);
        return Error::withPayload(errs::echRejected().text(), EchRetryConfigs{Bytes(list, list + len)},
                                  {errs::echRejected()});
      }
      case SSL_R_NO_APPLICATION_PROTOCOL:
      case SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL:
        return errs::noApplicationProtocol();
      default:
        break;
    }
  }
  if (packed == 0) return wrap(errs::handshake(), "unknown error");
  return wrap(errs::handshake(), detail::reasonText(packed));
}

Error lastHandshakeError(const SSL* ssl) {
  // The first error queued is the cause; later ones only add context.
  std::uint32_t packed = ERR_get_error();
  ERR_clear_error();
  return handshakeError(ssl, packed);
}

}  // namespace marlevo::tls
