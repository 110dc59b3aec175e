// Shared material of the bundle tests: an exit certificate, a valid token,
// and client profiles, bundles and launch requests built as JSON objects
// that a case then changes.
#pragma once

#include <functional>
#include <string>

#include <boost/json.hpp>

#include "carrier/token.hpp"
#include "config/material.hpp"
#include "tls/ech.hpp"

namespace marlevo::bundle::testing {

namespace bj = boost::json;

struct Material {
  std::string certPEM;
  std::string otherCertPEM;
  std::string keyPEM;
  std::string token;
  Bytes echList;

  static const Material& get() {
    static const Material m = [] {
      Material out;
      auto cert = config::certificate("198.51.100.7");
      auto other = config::certificate("vpn.example.com");
      out.certPEM = cert->certificate;
      out.keyPEM = cert->key;
      out.otherCertPEM = other->certificate;
      out.token = *carrier::NewToken();
      auto key = tls::generateEchKey(1, "front.example.com");
      out.echList = tls::echConfigList(std::vector<Bytes>{key->config});
      return out;
    }();
    return m;
  }
};

// A profile as provision writes it: HTTP/3 with fall-back, one IPv4 address,
// trust from "exit.pem".
inline bj::object profileObject() {
  return bj::object{{"interface", "mar0"},
                    {"mtu", 1280},
                    {"transport", "h3-h2"},
                    {"origin", "https://198.51.100.7:8443"},
                    {"token", Material::get().token},
                    {"trust_file", "exit.pem"},
                    {"dial_address", "198.51.100.7:8443"},
                    {"addresses", bj::array{"10.77.0.2"}}};
}

inline bj::object bundleObject(bj::object profile = profileObject()) {
  return bj::object{{"format", "marlevo-client-v1"}, {"profile", profile}, {"trust_pem", Material::get().certPEM}};
}

inline std::string text(const bj::value& v) { return bj::serialize(v); }

}  // namespace marlevo::bundle::testing
