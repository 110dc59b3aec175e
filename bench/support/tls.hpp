// A certificate for 127.0.0.1 and the TLS ends that serve and trust it, for
// the loopback benchmarks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tls/cert.hpp"

namespace marlevo::bench {

struct LoopbackPki {
  tls::CertifiedKey cert;
  LoopbackPki() {
    auto now = std::chrono::system_clock::now();
    cert = *tls::makeCertificate({"127.0.0.1", now - std::chrono::hours(1), now + std::chrono::hours(24)});
  }
  tls::ServerContext server(std::vector<std::string> alpn = {"h3"}) const {
    std::shared_ptr<const tls::ServerConfig> cfg = *tls::ServerConfig::make({{cert}});
    return *tls::ServerContext::make([cfg] { return cfg; }, std::move(alpn));
  }
  tls::Roots roots() const { return tls::Roots::fromCertificates(cert.chain); }
  tls::ClientContext client(std::vector<std::string> alpn = {"h3"}) const {
    return *tls::ClientContext::make({roots(), std::move(alpn)});
  }
};

}  // namespace marlevo::bench
