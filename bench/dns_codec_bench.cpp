// The DNS codec on the paths a resolver in the middle takes per message, each
// against a plain memcpy of the same message measured in the same run.
//
//   BM_ParseQuery     parse a query as dig sends it (EDNS0 and a cookie) and
//                     read its question and UDP size
//   BM_ParseReply     parse an upstream reply (a CNAME chain to four
//                     addresses, compressed, with EDNS0) and read every
//                     answer's owner, target or address
//   BM_BuildReply     write the answer back: header, question, the CNAMEs
//                     with lowered TTLs, the addresses replaced, compressed,
//                     into a reused buffer under the UDP limit
//   BM_BuildTruncated a 100-address answer that passes 1232 bytes and is cut
//                     to header, question and OPT
//   BM_Encode         a whole parsed reply written anew
// Counters: codec_ns and memcpy_ns per message, ratio (codec / memcpy) and
// allocs_per_message (heap allocations of the process per message).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "core/encoding.hpp"
#include "dns/dns.hpp"
#include "support/allocations.hpp"

using marlevo::bench::allocations;

namespace marlevo::dns {
namespace {

using Clock = std::chrono::steady_clock;

Name name(std::string_view text) { return *Name::parse(text); }

Bytes finished(Builder& b, Bytes& buf) {
  buf.resize(*b.finish());
  return buf;
}

Bytes digQuery() {
  Bytes buf(512);
  Builder b(buf, Header{.id = 0x24D2, .recursionDesired = true, .authenticData = true});
  const Bytes cookie{0, 10, 0, 8, 0xd8, 0xb9, 0x89, 0x5f, 0xe1, 0xbb, 0xa0, 0x19};
  (void)b.addQuestion({name("www.example.com"), kTypeA, kClassIN});
  (void)b.addEDNS(Edns{.udpSize = 1232, .options = cookie});
  return finished(b, buf);
}

Bytes upstreamReply() {
  Bytes buf(1232);
  Builder b(
      buf,
      Header{
          .id = 0x24D2, .response = true, .recursionDesired = true, .recursionAvailable = true, .authenticData = true});
  (void)b.addQuestion({name("www.example.com"), kTypeA, kClassIN});
  (void)b.addCNAME(Section::answer, name("www.example.com"), 3600, name("www.example.com.cdn.example.net"));
  (void)b.addCNAME(Section::answer, name("www.example.com.cdn.example.net"), 60, name("e7.cdn.example.net"));
  for (std::uint8_t i = 1; i <= 4; ++i) {
    (void)b.addAddress(Section::answer, name("e7.cdn.example.net"), 20, IPAddr::v4(93, 184, 216, i));
  }
  (void)b.addEDNS(Edns{.udpSize = 1232});
  return finished(b, buf);
}

Bytes bigReply() {
  Bytes buf(65535);
  Builder b(buf, Header{.id = 7, .response = true});
  (void)b.addQuestion({name("big.example.com"), kTypeA, kClassIN});
  for (std::uint32_t i = 0; i < 100; ++i)
    (void)b.addAddress(Section::answer, name("big.example.com"), 60, IPAddr::v4(0xC6336400 + i));
  (void)b.addEDNS(Edns{.udpSize = 1232});
  return finished(b, buf);
}

double nsPer(Clock::duration d, std::uint64_t n) {
  return n ? std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n) : 0;
}

// The same number of messages through memcpy, timed.
Clock::duration memcpyTime(std::size_t size, std::uint64_t n) {
  Bytes src(size, 1), dst(size);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return Clock::now() - start;
}

// Runs `body` once per iteration and reports it against memcpy of `size` bytes.
template <class F>
void measure(benchmark::State& state, std::size_t size, F&& body) {
  body();  // warm
  std::uint64_t n = 0;
  std::uint64_t before = allocations.load();
  auto start = Clock::now();
  for (auto _ : state) {
    body();
    ++n;
  }
  auto took = Clock::now() - start;
  std::uint64_t allocs = allocations.load() - before;
  double base = nsPer(memcpyTime(size, n), n);
  state.counters["codec_ns"] = nsPer(took, n);
  state.counters["memcpy_ns"] = base;
  state.counters["ratio"] = base > 0 ? nsPer(took, n) / base : 0;
  state.counters["allocs_per_message"] = n ? double(allocs) / double(n) : 0;
  state.counters["bytes"] = double(size);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_ParseQuery(benchmark::State& state) {
  const Bytes q = digQuery();
  measure(state, q.size(), [&] {
    auto m = Message::parse(q);
    if (!m) state.SkipWithError("query did not parse");
    benchmark::DoNotOptimize(m->question().type);
    benchmark::DoNotOptimize(UDPPayloadLimit(*m, 1232));
  });
}
BENCHMARK(BM_ParseQuery);

void BM_ParseReply(benchmark::State& state) {
  const Bytes r = upstreamReply();
  measure(state, r.size(), [&] {
    auto m = Message::parse(r);
    if (!m) state.SkipWithError("reply did not parse");
    for (const Record& rr : m->answers()) {
      benchmark::DoNotOptimize(rr.name.lower());
      if (rr.type == kTypeCNAME) benchmark::DoNotOptimize(rr.target());
      if (rr.type == kTypeA) benchmark::DoNotOptimize(rr.address());
    }
  });
}
BENCHMARK(BM_ParseReply);

void BM_BuildReply(benchmark::State& state) {
  const Bytes r = upstreamReply();
  const Message reply = *Message::parse(r);
  Bytes out(65535);
  std::size_t size = 0;
  const IPAddr alias = IPAddr::v4(198, 18, 0, 7);
  measure(state, r.size(), [&] {
    Header h = reply.header();
    h.authenticData = false;
    Builder b(out, h, 1232);
    (void)b.addQuestion(reply.question());
    for (const Record& rr : reply.answers()) {
      if (rr.type == kTypeCNAME) (void)b.addRecord(Section::answer, rr.withTTL(std::min<std::uint32_t>(rr.ttl, 30)));
      if (rr.type == kTypeA) (void)b.addAddress(Section::answer, rr.name, 20, alias);
    }
    auto n = b.finish();
    if (!n) state.SkipWithError("build failed");
    size = *n;
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["built_bytes"] = double(size);
}
BENCHMARK(BM_BuildReply);

void BM_BuildTruncated(benchmark::State& state) {
  Bytes out(65535);
  const Name owner = name("big.example.com");
  measure(state, 1232, [&] {
    Builder b(out, Header{.id = 7, .response = true}, 1232);
    (void)b.addQuestion({owner, kTypeA, kClassIN});
    for (std::uint32_t i = 0; i < 100; ++i) (void)b.addAddress(Section::answer, owner, 60, IPAddr::v4(0xC6336400 + i));
    (void)b.addEDNS(Edns{.udpSize = 1232});
    if (!b.finish() || !b.truncated()) state.SkipWithError("not truncated");
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_BuildTruncated);

void BM_Encode(benchmark::State& state) {
  const Bytes r = bigReply();
  const Message m = *Message::parse(r);
  Bytes out(65535);
  measure(state, r.size(), [&] {
    auto n = Encode(m, out);
    if (!n || *n != r.size()) state.SkipWithError("encode differs");
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_Encode);

}  // namespace
}  // namespace marlevo::dns
