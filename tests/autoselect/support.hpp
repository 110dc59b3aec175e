// Candidates for the selection tests: launch requests for exits at given
// addresses, wrapped as candidate objects of a list.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/material.hpp"

namespace marlevo::autoselect::testing {

namespace bj = boost::json;

inline const std::string& exitPEM() {
  static const std::string pem = config::certificate("198.51.100.7")->certificate;
  return pem;
}

// A launch request for an exit at `ip`, its origin the same address.
inline bj::object launchObject(const std::string& ip = "198.51.100.7", const std::string& transport = "h2",
                               const std::string& port = "8443") {
  const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
  bj::object profile{{"interface", "mar0"},
                     {"mtu", 1280},
                     {"transport", transport},
                     {"origin", "https://" + host + ":" + port},
                     {"trust_file", "exit.pem"},
                     {"dial_address", host + ":" + port},
                     {"addresses", bj::array{"10.77.0.2"}}};
  return bj::object{{"profile", profile}, {"trust_pem", exitPEM()}, {"dial_address", host + ":" + port}};
}

inline bj::object candidate(const std::string& id, const bj::object& launch = launchObject(),
                            const std::string& name = "Amsterdam") {
  return bj::object{{"id", id}, {"name", name}, {"launch", launch}};
}

// The i-th of a run of distinct identifiers.
inline std::string uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

inline std::string list(const std::vector<bj::object>& candidates) {
  bj::array a;
  for (const auto& c : candidates) a.push_back(c);
  return bj::serialize(a);
}

}  // namespace marlevo::autoselect::testing
