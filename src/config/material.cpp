#include "config/material.hpp"

#include <chrono>

#include "core/netaddr.hpp"
#include "core/random.hpp"
#include "tls/cert.hpp"
#include "tls/ech.hpp"

namespace marlevo::config {

namespace {

using namespace std::chrono;

constexpr std::string_view kOuterCertFile = "public.pem";
constexpr std::string_view kOuterKeyFile = "public-key.pem";

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The same calendar moment a year later; 29 February rolls to 1 March.
SystemTime oneYearAfter(SystemTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  year_month_day next{ymd.year() + years(1), ymd.month(), ymd.day()};
  sys_days nextDay = next.ok() ? sys_days(next) : sys_days(year_month_day{next.year(), next.month(), std::chrono::day(28)}) + days(1);
  return nextDay + (t - day);
}

}  // namespace

bool validHost(std::string_view host) {
  if (auto ip = IPAddr::parse(host)) {
    return ip->zone().empty() && !ip->isUnspecified() && !ip->isMulticast();
  }
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    if (!validLabel(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<CertificatePEM> certificate(std::string_view host) {
  SystemTime now = system_clock::now();
  tls::CertificateRequest req{std::string(host), now - minutes(5), oneYearAfter(now)};
  auto made = tls::makeCertificate(req);
  if (!made) return fail(made.error());
  return CertificatePEM{made->leaf().pem(), made->key.pem()};
}

Result<NewECHResult> newECH(std::string_view publicName) {
  std::uint8_t id = 0;
  if (auto s = randomBytes(std::span(&id, 1)); !s) return fail(s.error());
  auto pair = tls::generateEchKey(id, publicName);
  if (!pair) return fail(pair.error());
  NewECHResult out;
  out.ech.config = pair->config;
  out.ech.privateKey = pair->privateKey;
  out.ech.outerCertFile = std::string(kOuterCertFile);
  out.ech.outerKeyFile = std::string(kOuterKeyFile);
  Bytes configs[] = {pair->config};
  out.configList = tls::echConfigList(configs);
  return out;
}

}  // namespace marlevo::config
