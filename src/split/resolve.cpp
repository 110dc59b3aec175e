// lookup, in order:
//   1. a query that does not parse, or is a response, gets no answer;
//   2. an opcode other than QUERY, or anything but one IN question: REFUSED;
//   3. direct = the policy's Domain of the question name;
//   4. a direct name asking SVCB, HTTPS or ANY: NOERROR without records;
//   5. the resolvers in order (a tunnel name skips those inside the direct
//      prefixes, a direct name those that are not public), UDP retried over
//      TCP when it failed or came back truncated;
//   6. none usable: REFUSED; all failed: SERVFAIL;
//   7. a direct name's error reply that still carries answers: a bare error;
//   8. a name direct through its CNAME chain asking SVCB or HTTPS: NOERROR;
//   9-10. direct names, and address questions of a family the tunnel lacks,
//      get rewritten address answers; an upstream that answered a direct
//      name with aliases of its own is bypassed over DNS over HTTPS;
//   11. anything else goes back as the resolver sent it;
//   12. over UDP, cut to the client's size limit (TC set, no records).
#include "split/resolve.hpp"

#include "split/addresses.hpp"
#include "split/aliases.hpp"

namespace marlevo::split {

namespace errs {
MARLEVO_SENTINEL(invalidResponseE, "invalid DNS response")
const Error& invalidResponse() { return invalidResponseE(); }
}  // namespace errs

namespace {

bool addressType(std::uint16_t t) { return t == dns::kTypeA || t == dns::kTypeAAAA; }

std::string_view nameText(const dns::Name& n, dns::Name::TextBuffer& buf) { return n.textInto(buf); }

Bytes finished(Bytes& buf, Result<std::size_t> n) {
  buf.resize(n ? *n : 0);
  return std::move(buf);
}

}  // namespace

Bytes dnsError(const dns::Message& query, std::uint16_t rcode) {
  Bytes buf(dns::kHeaderSize + dns::kMaxName + 4);
  dns::Header h{.id = query.header().id,
                .response = true,
                .recursionDesired = query.header().recursionDesired,
                .recursionAvailable = true,
                .rcode = std::uint16_t(rcode > 15 ? dns::kRcodeServFail : rcode)};
  dns::Builder b(buf, h);
  if (query.count(dns::Section::question) > 0) (void)b.addQuestion(query.question());
  return finished(buf, b.finish());
}

Result<dns::Message> parseDNSReply(std::span<const std::uint8_t> reply, const dns::Message& query) {
  auto m = dns::Message::parse(reply);
  if (!m) return fail(errs::invalidResponse());
  const dns::Header& h = m->header();
  const dns::Question& q = query.question();
  if (!h.response || h.id != query.header().id || h.opcode != query.header().opcode ||
      m->count(dns::Section::question) != 1 || m->question().type != q.type || m->question().klass != q.klass ||
      !m->question().name.equalFold(q.name)) {
    return fail(errs::invalidResponse());
  }
  return m;
}

bool inChain(const Chain& chain, const dns::Name& name) {
  for (const dns::Name& n : chain) {
    if (n == name) return true;
  }
  return false;
}

Chain cnameChain(const dns::Message& reply, const dns::Question& q) {
  Chain chain{q.name.lower()};
  dns::Name at = chain.front();
  for (int step = 0; step < kMaxChain; ++step) {
    std::optional<dns::Name> target;
    for (const dns::Record& rr : reply.answers()) {
      if (rr.type != dns::kTypeCNAME || rr.klass != dns::kClassIN || rr.name.lower() != at) continue;
      if (auto t = rr.target()) target = t->lower();
      break;
    }
    if (!target || inChain(chain, *target)) break;
    chain.push_back(*target);
    at = *target;
  }
  return chain;
}

bool upstreamAlias(const dns::Message& reply, const dns::Question& q, const Chain& chain) {
  bool alias = false;
  for (const dns::Record& rr : reply.answers()) {
    if (rr.type != q.type || rr.klass != dns::kClassIN || !inChain(chain, rr.name.lower())) continue;
    auto a = rr.address();
    if (!a) continue;
    if (isAlias(*a)) {
      alias = true;
    } else if (!publicTarget(*a)) {
      return false;
    }
  }
  return alias;
}

Result<Bytes> addressResponse(const dns::Message& reply, const dns::Question& q, const Chain& chain, bool direct,
                              const Policy& policy, const DirectAnswerFunc& directAnswer) {
  dns::Header h = reply.header();
  h.authenticData = false;
  h.rcode &= 0xF;
  Bytes buf(dns::kMaxMessage);
  dns::Builder b(buf, h);
  if (auto s = b.addQuestion(reply.question()); !s) return fail(s.error());
  for (const dns::Record& rr : reply.answers()) {
    if (rr.klass != dns::kClassIN || !inChain(chain, rr.name.lower())) continue;
    if (rr.type == dns::kTypeCNAME) {
      if (auto s = b.addRecord(dns::Section::answer, rr.withTTL(std::min(rr.ttl, kMaxAnswerTTL))); !s) {
        return fail(s.error());
      }
      continue;
    }
    if (rr.type != q.type || !addressType(rr.type)) continue;
    auto addr = rr.address();
    if (!addr) continue;
    if (direct) {
      auto given = directAnswer(*addr, rr.ttl);
      if (!given) return fail(given.error());
      if (auto s = b.addAddress(dns::Section::answer, rr.name, std::min(rr.ttl, kMaxAnswerTTL), *given); !s) {
        return fail(s.error());
      }
    } else if (policy.IP(*addr)) {
      if (auto s = b.addRecord(dns::Section::answer, rr); !s) return fail(s.error());
    }
  }
  return finished(buf, b.finish());
}

Resolver::Resolver(Policy policy, std::vector<IPAddr> resolvers, const std::vector<IPAddr>& tunnel, Hooks hooks)
    : policy_(std::move(policy)), resolvers_(std::move(resolvers)), hooks_(std::move(hooks)) {
  for (const IPAddr& a : tunnel) {
    if (a.unmap().is4()) tunnel4_ = true;
    else if (a.is6()) tunnel6_ = true;
  }
}

asio::awaitable<std::optional<Bytes>> Resolver::lookup(Context ctx, Bytes query, Network network) {
  auto response = co_await answer(ctx, query, network);
  if (!response || network != Network::udp) co_return response;
  auto q = dns::Message::parse(query);
  std::size_t limit = q ? dns::UDPPayloadLimit(*q, kUDPCeiling) : dns::kMinUDPPayload;
  if (response->size() <= limit) co_return response;
  auto m = dns::Message::parse(*response);
  if (!m) co_return std::nullopt;
  Bytes cut(limit);
  auto n = dns::Truncate(*m, cut, limit);
  if (!n) co_return std::nullopt;
  cut.resize(*n);
  co_return cut;
}

asio::awaitable<std::optional<Bytes>> Resolver::answer(Context ctx, const Bytes& query, Network network) {
  auto parsed = dns::Message::parse(query);
  if (!parsed || parsed->header().response) co_return std::nullopt;
  const dns::Message& qm = *parsed;
  const dns::Question& q = qm.question();
  if (qm.header().opcode != dns::kOpcodeQuery || qm.count(dns::Section::question) != 1 || q.klass != dns::kClassIN) {
    co_return dnsError(qm, dns::kRcodeRefused);
  }
  dns::Name::TextBuffer text;
  const bool direct = policy_.Domain(nameText(q.name.lower(), text));
  const bool svcb = q.type == dns::kTypeSVCB || q.type == dns::kTypeHTTPS;
  if (direct && (svcb || q.type == dns::kTypeANY)) co_return dnsError(qm, dns::kRcodeNoError);

  std::optional<Exchanged> reply;
  IPAddr used;
  bool tried = false;
  for (const IPAddr& resolver : resolvers_) {
    if (direct ? !publicTarget(resolver) : policy_.IP(resolver)) continue;
    if (!tried) {
      (direct ? directQueries_ : tunnelQueries_).fetch_add(1, std::memory_order_relaxed);
      tried = true;
    }
    auto got = co_await hooks_.exchange(ctx, query, network, resolver, direct);
    if (network == Network::udp) {
      bool cut = false;
      if (got) {
        auto m = dns::Message::parse(got->wire);
        cut = m && m->header().truncated;
      }
      if (!got || cut) got = co_await hooks_.exchange(ctx, query, Network::tcp, resolver, direct);
    }
    if (got && !ctx.done()) {
      reply = std::move(*got);
      used = resolver;
      break;
    }
  }
  if (!tried) co_return dnsError(qm, dns::kRcodeRefused);
  if (!reply) co_return dnsError(qm, dns::kRcodeServFail);

  auto rm = dns::Message::parse(reply->wire);
  if (!rm) co_return dnsError(qm, dns::kRcodeServFail);
  const std::uint16_t rcode = rm->header().rcode;
  if (direct && rcode != dns::kRcodeNoError && rm->count(dns::Section::answer) > 0 && addressType(q.type)) {
    co_return dnsError(qm, rcode);
  }
  Chain chain = cnameChain(*rm, q);
  bool d = direct;
  for (std::size_t i = 1; !d && i < chain.size(); ++i) d = policy_.Domain(nameText(chain[i], text));
  if (!direct && d && svcb) co_return dnsError(qm, dns::kRcodeNoError);

  const bool directOnlyFamily = (q.type == dns::kTypeA && !tunnel4_) || (q.type == dns::kTypeAAAA && !tunnel6_);
  if (!((d || directOnlyFamily) && addressType(q.type) && rcode == dns::kRcodeNoError)) co_return reply->wire;

  auto built = addressResponse(*rm, q, chain, d, policy_, hooks_.directAnswer);
  if (built) co_return std::move(*built);
  if (!direct || rm->header().truncated || !upstreamAlias(*rm, q, chain) || !hooks_.recover) {
    co_return dnsError(qm, dns::kRcodeServFail);
  }
  auto recovered = co_await hooks_.recover(ctx, query, used);
  if (!recovered) co_return dnsError(qm, dns::kRcodeServFail);
  auto again = dns::Message::parse(recovered->wire);
  if (!again) co_return dnsError(qm, dns::kRcodeServFail);
  if (again->header().rcode != dns::kRcodeNoError) co_return dnsError(qm, again->header().rcode);
  Chain chain2 = cnameChain(*again, q);
  auto rebuilt = addressResponse(*again, q, chain2, true, policy_, hooks_.directAnswer);
  if (!rebuilt) co_return dnsError(qm, dns::kRcodeServFail);
  co_return std::move(*rebuilt);
}

}  // namespace marlevo::split
