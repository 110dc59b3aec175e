// TLS material that arrives from files and bundles: PEM certificates and
// keys, DER certificates, one ECHConfig, and an ECHConfigList handed to a
// client connection. The first byte picks the parser. Whatever is accepted
// must survive the accessors callers use next.
#include <cstdint>
#include <span>
#include <string_view>

#include "tls/tls.hpp"

using namespace marlevo;
using namespace marlevo::tls;

namespace {

const ClientContext& client() {
  static const ClientContext c = *ClientContext::make({Roots::fromCertificates({}), {"h2"}, true});
  return c;
}

void touch(const Certificate& c) {
  (void)c.der();
  (void)c.commonName();
  (void)c.dnsNames();
  (void)c.ipAddresses();
  (void)c.notAfter();
  (void)c.matchesHost("exit.example");
  (void)c.matchesHost("192.0.2.1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 5) {
    case 0:
      if (auto certs = parseCertificates(text)) {
        for (const Certificate& c : *certs) touch(c);
      }
      break;
    case 1:
      if (auto key = parsePrivateKey(text)) (void)key->pem();
      break;
    case 2:
      if (auto c = Certificate::fromDER(in)) touch(*c);
      break;
    case 3:
      if (auto name = echConfigPublicName(in)) {
        if (name->empty()) __builtin_trap();
      }
      (void)checkEchKey(EchKey{Bytes(in.begin(), in.end()), Bytes(32, 7), true, {}});
      break;
    case 4:
      (void)client().newSession("exit.example", in);
      break;
  }
  return 0;
}
