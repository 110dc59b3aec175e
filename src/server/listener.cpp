#include "server/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace marlevo::server {

namespace {

// The kernel's tcp_info up to the bytes received, which the C library's
// copy of the struct stops short of.
struct TcpInfo {
  tcp_info base;
  std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
};
static_assert(offsetof(TcpInfo, pacingRate) == 104, "the kernel's layout");

// What the kernel knows of a connection's silence:
// - mute: its peer has not sent a byte for longer than a client takes to
//   start its handshake; nothing is invested on either side;
// - owing: its peer has owed the exit its next bytes for longer than a
//   client takes to answer, the wait counted since either side last sent;
// - brief: made, or answered, too recently for its peer to have spoken: a
//   client's connection is so between the steps of its handshake;
// - owed: its bytes wait unread, so the exit owes it the next step: the
//   exit is behind, and this may be a client it has not got to yet.
// The waits are in milliseconds; the kernel counts bytes the moment they
// arrive, however far behind their loop is.
struct Silence {
  enum Rank { mute, owing, brief, owed } rank = owing;
  std::uint32_t waited = 0;
};

constexpr std::uint32_t kAnswersWithin = 100;  // milliseconds
// A request under way for less is spared: the exit may be admitting a
// client, which takes milliseconds, tens on a loaded exit.
constexpr auto kAdmitsWithin = std::chrono::seconds(1);
// How long one ranking of the slots serves. Under a flood the listener
// accepts thousands of connections a second, and asking the kernel about
// every slot for each took most of the accepting loop.
constexpr auto kRankingServes = std::chrono::milliseconds(20);

// `unread` asks whether bytes wait unread, which makes any connection owed.
Silence silenceOf(int fd, bool unread) {
  TcpInfo info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  const tcp_info& t = info.base;
  int bytes = 0;
  if (unread && ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0) return {Silence::owed, t.tcpi_last_data_recv};
  bool spoke = len < sizeof info || info.bytesReceived > 0;
  std::uint32_t waited = spoke ? std::min(t.tcpi_last_data_recv, t.tcpi_last_data_sent) : t.tcpi_last_data_recv;
  if (waited < kAnswersWithin) return {Silence::brief, waited};
  return {spoke ? Silence::owing : Silence::mute, waited};
}

// Where a slot stands, in the order slots give way.
enum class Standing { quiet, asking, brief, spared };

struct Look {
  Standing standing = Standing::spared;
  Silence silence;
};

template <class Entry>
Look lookAt(const Entry& entry, std::chrono::steady_clock::time_point now, bool unread) {
  const http::ConnectionSlot& slot = *entry.slot;
  if (slot.kept()) return {};
  if (slot.inRequest()) return {now - slot.requestsSince() < kAdmitsWithin ? Standing::spared : Standing::asking, {}};
  Silence silence = silenceOf(entry.fd, unread);
  switch (silence.rank) {
    case Silence::mute:
    case Silence::owing:
      return {Standing::quiet, silence};
    case Silence::brief:
      return {Standing::brief, silence};
    case Silence::owed:
      break;
  }
  return {};
}

// Before: the lower standing; among the quiet the mute, then the longest
// wait; among the brief the longest wait; otherwise the older.
bool before(const Look& a, const Look& b) {
  if (a.standing != b.standing) return a.standing < b.standing;
  if (a.standing == Standing::quiet && a.silence.rank != b.silence.rank) return a.silence.rank < b.silence.rank;
  if (a.standing == Standing::asking) return false;
  return a.silence.waited > b.silence.waited;
}

}  // namespace

// A ranking leaves out whether bytes wait unread, one system call per slot
// more: the pick is looked at afresh, with it, and taken only if it stands
// where it was ranked or lower. A ranking serves until it is used up or
// too old; one whose every slot turned out spared stands for its time.
auto ConnectionListener::giveWay(Table& table, Clock::time_point now) -> std::shared_ptr<Entry> {
  if (now - table.rankedAt >= kRankingServes) {
    std::vector<std::pair<Look, std::shared_ptr<Entry>>> looks;
    for (const auto& entry : table.live) {
      Look look = lookAt(*entry, now, false);
      if (look.standing != Standing::spared) looks.emplace_back(look, entry);
    }
    std::stable_sort(looks.begin(), looks.end(), [](const auto& a, const auto& b) { return before(a.first, b.first); });
    table.ranked.clear();
    for (const auto& [look, entry] : looks) table.ranked.push_back({entry, static_cast<int>(look.standing)});
    table.rankedAt = now;
  }
  while (!table.ranked.empty()) {
    Ranked next = std::move(table.ranked.front());
    table.ranked.pop_front();
    auto entry = next.entry.lock();
    if (!entry || !entry->holds) continue;
    if (static_cast<int>(lookAt(*entry, now, true).standing) <= next.standing) {
      if (table.ranked.empty()) table.rankedAt = {};
      return entry;
    }
  }
  return nullptr;
}

ConnectionListener::ConnectionListener(std::unique_ptr<http::Listener> inner, int limit, RejectFunc reject,
                                       WhenFull whenFull)
    : inner_(std::move(inner)), limit_(limit), reject_(std::move(reject)), whenFull_(whenFull) {}

int ConnectionListener::active() const {
  std::lock_guard lock(table_->mu);
  return table_->held;
}

asio::awaitable<Result<http::Accepted>> ConnectionListener::accept(asio::any_io_executor executor) {
  for (;;) {
    auto accepted = co_await inner_->accept(executor);
    if (!accepted) co_return accepted;
    auto entry = std::make_shared<Entry>(Entry{std::make_shared<http::ConnectionSlot>()});
    if (auto* tcp = std::get_if<asio::ip::tcp::socket>(&accepted->socket)) entry->fd = tcp->native_handle();
    std::shared_ptr<http::ConnectionSlot> yielding;
    bool taken = false;
    {
      std::lock_guard lock(table_->mu);
      if (table_->held >= limit_ && whenFull_ == WhenFull::yieldUnkept) {
        if (auto gone = giveWay(*table_, Clock::now())) {
          gone->holds = false;
          yielding = gone->slot;
          table_->live.remove(gone);
          --table_->held;
        }
      }
      if (table_->held < limit_) {
        ++table_->held;
        table_->live.push_back(entry);
        taken = true;
      }
    }
    if (yielding) {
      if (reject_) reject_("connection_limit");
      yielding->close();
    }
    if (!taken) {
      if (reject_) reject_("connection_limit");
      accepted->close();
      if (accepted->release) accepted->release();
      continue;
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    accepted->slot = entry->slot;
    accepted->release = [table = table_, entry, released, inner = std::move(accepted->release)] {
      if (released->exchange(true)) return;
      {
        std::lock_guard lock(table->mu);
        if (entry->holds) {
          entry->holds = false;
          --table->held;
          table->live.remove(entry);
        }
      }
      if (inner) inner();
    };
    co_return std::move(*accepted);
  }
}

void ConnectionListener::close() { inner_->close(); }

}  // namespace marlevo::server
