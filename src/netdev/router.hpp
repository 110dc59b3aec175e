// The exit's packet router: joins the server's TUN device to every live
// tunnel session. Packets the kernel writes into the device go to the
// session that owns the destination address; packets the sessions send are
// written into the device one session after another, so that one busy
// client cannot starve the others. A session may only send from its own
// addresses, and no packet travels from one tunnel address to another.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/netaddr.hpp"
#include "core/channel.hpp"
#include "core/signal.hpp"
#include "carrier/endpoint.hpp"
#include "netdev/pair.hpp"

namespace marlevo::netdev {

namespace errs {
const Error& routerNeedsPeers();        // "router requires a device and at least one peer"
const Error& downlinkDepthInvalid();    // "downlink queue depth must be positive"
const Error& peerIncomplete();          // "peer requires an identity and at least one address"
const Error& routerAlreadyStarted();    // "router already started"
const Error& unknownPeer();             // "unknown peer"
const Error& peerActive();              // "peer already has an active session"
}  // namespace errs

// Optional capability of a session's endpoint: a counter of the downlink
// packets the router drops for it because its queue was full. The router
// adds to it; whoever measures the session reads it.
class DownlinkDropCounter {
 public:
  virtual ~DownlinkDropCounter() = default;
  virtual std::shared_ptr<std::atomic<std::uint64_t>> DownlinkQueueDropCounter() = 0;
};

// Slot name -> the tunnel addresses it owns.
using OwnerTable = std::map<std::string, std::vector<IPAddr>>;

class Router {
 public:
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // Moves packets between the device and the sessions until ctx ends or the
  // device fails; then stops the router (every session ends with "packet
  // router stopped"), waits until all sessions have unregistered, and
  // returns the context's error or the device reader's or writer's error.
  // Runs once.
  asio::awaitable<Status> Run(Context ctx);

  // Registers `endpoint` under the slot `name` and moves its packets until
  // ctx ends, the router stops, or the endpoint fails. The endpoint is
  // always closed before Serve returns, also when registration is refused.
  asio::awaitable<Status> Serve(Context ctx, std::string name, carrier::EndpointPtr endpoint);

  int DownlinkQueueDepth() const { return downlinkDepth_; }

  // The router's packet filters, pure functions of the owner table (for
  // the fuzz target and tests). slot < 0 means "no slot".
  int downlinkSlot(std::span<const std::uint8_t> packet) const;
  bool uplinkAllowed(int slot, std::span<const std::uint8_t> packet) const;

 private:
  struct session;
  friend Result<std::shared_ptr<Router>> NewRouterWithDownlink(carrier::EndpointPtr, const OwnerTable&, int);
  Router(carrier::EndpointPtr device, int downlinkDepth);

  asio::awaitable<Status> readDevice(Context done);
  asio::awaitable<Status> writeDevice(Context done);
  asio::awaitable<Status> readSession(session* s, Context done);
  asio::awaitable<Status> writeSession(session* s, Context);
  void deliver(carrier::Packet packet);
  void schedule(session* s);
  std::optional<carrier::Packet> takeUplink();
  void link(session* s);
  void unlink(session* s);
  void stop();

  const carrier::EndpointPtr dev_;
  const int downlinkDepth_;
  // Fixed at construction: address -> slot index, and slot names.
  std::unordered_map<IPAddr, int> owners_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> known_;

  Signal wake_;            // wakes the device writer; room for one signal
  Context done_;           // ends once, when the router stops
  Signal sessionsGone_;    // the last registered session unregistered

  std::mutex mu_;  // guards everything below and the ring links of every session
  bool started_ = false;
  bool stopped_ = false;
  std::vector<session*> active_;  // by slot; null when none is registered
  session* ready_ = nullptr;      // head of the ring of sessions with uplink packets
  int sessions_ = 0;
};

// Builds a router for `device` with the owner table and a downlink queue of
// `downlinkDepth` packets per session (128 in the server).
Result<std::shared_ptr<Router>> NewRouterWithDownlink(carrier::EndpointPtr device, const OwnerTable& owners,
                                                      int downlinkDepth);

}  // namespace marlevo::netdev
