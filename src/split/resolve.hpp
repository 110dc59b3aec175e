// The split router's DNS service, apart from its connections: each query
// from the applications is answered by `lookup`, which refuses what it
// cannot serve, asks the resolvers (over the host network for direct names,
// through the tunnel for the rest), and turns the answers of direct names
// into aliases or real addresses of Russian networks. Where the exchanges
// go is the router's business: it supplies them as hooks, so that this
// logic is tested on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "dns/dns.hpp"

namespace marlevo::split {

namespace errs {
const Error& invalidResponse();  // "invalid DNS response"
}  // namespace errs

// Split's view of the Russian-services policy.
struct Policy {
  std::function<bool(std::string_view name)> Domain;
  std::function<bool(const IPAddr& address)> IP;
};

// The largest UDP answer a client may get, whatever it announces.
inline constexpr std::size_t kUDPCeiling = 1232;
// TTL ceiling of rewritten answers, equal to the longest alias lifetime.
inline constexpr std::uint32_t kMaxAnswerTTL = 30;
// CNAME links followed from the question name.
inline constexpr int kMaxChain = 16;

enum class Network : std::uint8_t { udp, tcp };

// ---- Message helpers --------------------------------------------------------------------

// A response to `query` with `rcode` and no records: the query's ID, its
// recursion-desired flag and question, recursion available, opcode 0.
Bytes dnsError(const dns::Message& query, std::uint16_t rcode);

// `reply` must parse, be a response with the query's ID and opcode and
// exactly its one question (the name compared without regard to case);
// else errs::invalidResponse().
Result<dns::Message> parseDNSReply(std::span<const std::uint8_t> reply, const dns::Message& query);

// The lower-cased question name and every name its CNAME chain in the
// answer leads to (at most kMaxChain links, stopping at a loop).
using Chain = std::vector<dns::Name>;
Chain cnameChain(const dns::Message& reply, const dns::Question& q);
bool inChain(const Chain& chain, const dns::Name& name);

// True when the address answers (of q's type, owned by the chain) hold an
// alias-range address and nothing that is neither alias nor public.
bool upstreamAlias(const dns::Message& reply, const dns::Question& q, const Chain& chain);

// Maps a real address of a direct answer to what the application gets.
using DirectAnswerFunc = std::function<Result<IPAddr>(const IPAddr& real, std::uint32_t ttl)>;

// The reply's chain records only: CNAMEs and the question type's addresses,
// TTLs at most kMaxAnswerTTL. With `direct`, each address becomes
// directAnswer's; without, only addresses the policy's IP holds for stay.
// Authority and additional sections go, and so does the AD flag.
Result<Bytes> addressResponse(const dns::Message& reply, const dns::Question& q, const Chain& chain, bool direct,
                              const Policy& policy, const DirectAnswerFunc& directAnswer);

// ---- The lookup -------------------------------------------------------------------------

struct Exchanged {
  Bytes wire;  // a reply parseDNSReply accepted
};

class Resolver {
 public:
  struct Hooks {
    // One query to `resolver` port 53 over `network`, direct (host network)
    // or through the tunnel; the reply checked with parseDNSReply.
    std::function<asio::awaitable<Result<Exchanged>>(Context ctx, Bytes query, Network network, IPAddr resolver,
                                                     bool direct)>
        exchange;
    // The same query over DNS over HTTPS from the resolver's operator.
    std::function<asio::awaitable<Result<Exchanged>>(Context ctx, Bytes query, IPAddr resolver)> recover;
    DirectAnswerFunc directAnswer;
  };

  // `tunnel` are the tunnel's addresses: a family it lacks is answered with
  // directly reachable addresses only.
  Resolver(Policy policy, std::vector<IPAddr> resolvers, const std::vector<IPAddr>& tunnel, Hooks hooks);

  // The response to one query, or nothing when it deserves no answer.
  asio::awaitable<std::optional<Bytes>> lookup(Context ctx, Bytes query, Network network);

  // Queries sent to resolvers, counted once per lookup.
  std::uint64_t directQueries() const { return directQueries_.load(std::memory_order_relaxed); }
  std::uint64_t tunnelQueries() const { return tunnelQueries_.load(std::memory_order_relaxed); }

 private:
  asio::awaitable<std::optional<Bytes>> answer(Context ctx, const Bytes& query, Network network);

  Policy policy_;
  std::vector<IPAddr> resolvers_;
  bool tunnel4_ = false;
  bool tunnel6_ = false;
  Hooks hooks_;
  std::atomic<std::uint64_t> directQueries_{0};
  std::atomic<std::uint64_t> tunnelQueries_{0};
};

}  // namespace marlevo::split
