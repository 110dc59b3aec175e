// The exit's packet router: joins the server's TUN device to every live
// tunnel session. Packets the kernel writes into the device go to the
// session that owns the destination address; packets the sessions send are
// written into the device one session after another, so that one busy
// client cannot starve the others. A session may only send from its own
// addresses, and no packet travels from one tunnel address to another.
//
// The device may have several queues, each read and written on an event
// loop of its own. A session uses the queue of the loop it is served on (or
// one chosen by its slot), so its packets, and the kernel's answers, which
// come back on the queue that wrote the flow, stay on one loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/netaddr.hpp"
#include "core/channel.hpp"
#include "core/signal.hpp"
#include "carrier/endpoint.hpp"
#include "netdev/constants.hpp"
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

// Slot name -> the tunnel addresses it owns.
using OwnerTable = std::map<std::string, std::vector<IPAddr>>;

// One queue of the device and the loop its pumps run on (the loop of Run
// when none is given).
struct DeviceQueue {
  carrier::EndpointPtr device;
  std::optional<asio::any_io_executor> loop;
};

struct RouterOptions {
  int downlinkDepth = kServerDownlinkDepth;
  // Packets a session may have waiting for the device writer.
  std::size_t uplinkDepth = kRouterUplinkDepth;
  // Packets one device read or write carries at most; the writer takes
  // them one per session in turn.
  std::size_t batch = kRouterBatch;
};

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

  int DownlinkQueueDepth() const { return options_.downlinkDepth; }
  std::size_t queues() const { return queues_.size(); }

  // The router's packet filters, pure functions of the owner table (for
  // the fuzz target and tests). slot < 0 means "no slot".
  int downlinkSlot(std::span<const std::uint8_t> packet) const;
  bool uplinkAllowed(int slot, std::span<const std::uint8_t> packet) const;

 private:
  struct session;
  struct queue;
  friend Result<std::shared_ptr<Router>> NewRouter(std::vector<DeviceQueue>, const OwnerTable&, RouterOptions);
  Router(std::vector<DeviceQueue> queues, RouterOptions options);

  asio::awaitable<Status> readDevice(queue* q, Context done);
  asio::awaitable<Status> writeDevice(queue* q, Context done);
  asio::awaitable<Status> readSession(session* s, Context done);
  asio::awaitable<Status> writeSession(session* s, Context);
  void deliver(std::vector<carrier::Packet>& batch);
  void schedule(session* s);
  void takeUplink(queue* q, std::vector<carrier::Packet>& out);
  void link(session* s);
  void unlink(session* s);
  void stop();

  const RouterOptions options_;
  std::vector<std::unique_ptr<queue>> queues_;
  // Fixed at construction: address -> slot index, and slot names.
  std::unordered_map<IPAddr, int> owners_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> known_;

  Context done_;           // ends once, when the router stops
  Signal sessionsGone_;    // the last registered session unregistered

  std::mutex mu_;  // guards everything below and the rings of every queue and session
  bool started_ = false;
  bool stopped_ = false;
  std::vector<session*> active_;  // by slot; null when none is registered
  int sessions_ = 0;
};

// Builds a router for `device` with the owner table and a downlink queue of
// `downlinkDepth` packets per session (128 in the server).
Result<std::shared_ptr<Router>> NewRouterWithDownlink(carrier::EndpointPtr device, const OwnerTable& owners,
                                                      int downlinkDepth);

// The same over the queues of one device.
Result<std::shared_ptr<Router>> NewRouter(std::vector<DeviceQueue> queues, const OwnerTable& owners,
                                          RouterOptions options = {});

}  // namespace marlevo::netdev
