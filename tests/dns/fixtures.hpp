// Hand-written DNS messages, byte by byte as RFC 1035 lays them out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "dns/dns.hpp"

namespace marlevo::dns::testing {

// Appends wire fields in order; every method returns the writer.
struct Wire {
  Bytes b;

  Wire& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Wire& u16(std::uint16_t v) { return u8(std::uint8_t(v >> 8)).u8(std::uint8_t(v)); }
  Wire& u32(std::uint32_t v) { return u16(std::uint16_t(v >> 16)).u16(std::uint16_t(v)); }
  Wire& raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Wire& raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Wire& label(std::string_view l) {
    u8(std::uint8_t(l.size()));
    b.insert(b.end(), l.begin(), l.end());
    return *this;
  }
  // Dotted labels, then the root ("" is the root alone).
  Wire& name(std::string_view dotted) {
    labels(dotted);
    return u8(0);
  }
  // Dotted labels without the root (a pointer follows).
  Wire& labels(std::string_view dotted) {
    while (!dotted.empty()) {
      auto dot = dotted.find('.');
      label(dotted.substr(0, dot));
      dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    return *this;
  }
  Wire& ptr(std::uint16_t offset) { return u16(std::uint16_t(0xC000 | offset)); }
  Wire& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
               std::uint16_t ar) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // TYPE, CLASS, TTL and RDLENGTH of a record whose owner was just written.
  Wire& rr(std::uint16_t type, std::uint16_t klass, std::uint32_t ttl, std::uint16_t rdlength) {
    return u16(type).u16(klass).u32(ttl).u16(rdlength);
  }
  std::uint16_t here() const { return std::uint16_t(b.size()); }
};

inline Name N(std::string_view text) {
  auto n = Name::parse(text);
  EXPECT_TRUE(n) << text << ": " << n.error().text();
  return n ? *n : Name{};
}

inline IPAddr ip(std::string_view text) {
  auto a = IPAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : IPAddr{};
}

// The view refers to `wire`, which must outlive it.
Message parsed(Bytes&& wire) = delete;
inline Message parsed(const Bytes& wire) {
  auto m = Message::parse(wire);
  EXPECT_TRUE(m) << m.error().text();
  static const Bytes empty(kHeaderSize, 0);
  return m ? *m : *Message::parse(empty);
}

}  // namespace marlevo::dns::testing
