// A hierarchical timer wheel: four levels of 64 slots, 1 ms ticks at the
// bottom, so scheduling, rescheduling and cancelling are O(1) and a tick
// costs nothing when its slot is empty. Nodes are intrusive: a connection
// embeds one and is scheduled at its earliest deadline. Deadlines beyond the
// top level (about 4.6 hours) are held at its end and re-checked.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace marlevo::tcpip {

// Engine time: nanoseconds on a monotonic clock.
using Time = std::int64_t;
inline constexpr Time kMillisecond = 1'000'000;
inline constexpr Time kSecond = 1'000'000'000;

struct TimerNode {
  TimerNode* next = nullptr;
  TimerNode** pprev = nullptr;
  std::uint64_t expiry = 0;  // tick
  std::uint32_t owner = 0;   // whatever the user puts there
  bool armed() const { return pprev != nullptr; }
};

class TimerWheel {
 public:
  static constexpr Time kTick = kMillisecond;

  explicit TimerWheel(Time now = 0) : base_(tickOf(now)) {}

  // Fires at the first tick at or after `at`; one already past fires at
  // the next advance (a node rescheduled from its own firing into the past
  // fires one tick later, so that a loop cannot keep it in place).
  void schedule(TimerNode& n, Time at) {
    if (n.armed()) {
      unlink(n);
      --count_;
    }
    std::uint64_t t = tickCeil(at);
    std::uint64_t floor = firing_ ? base_ + 1 : base_;
    n.expiry = t < floor ? floor : t;
    place(n);
    ++count_;
  }
  void cancel(TimerNode& n) {
    if (!n.armed()) return;
    unlink(n);
    --count_;
  }
  std::size_t size() const { return count_; }

  // Fires every node due at `now`, earliest tick first; `fire(node)` may
  // schedule or cancel any node.
  template <class F>
  void advance(Time now, F&& fire) {
    std::uint64_t target = tickOf(now);
    while (base_ <= target) {
      if (count_ == 0) {
        base_ = target + 1;
        return;
      }
      std::size_t idx = base_ & kMask;
      if (idx == 0) cascade();
      if ((bits_[0] >> idx) == 0) {
        // Nothing at the bottom until the next cascade: jump there.
        std::uint64_t next = (base_ | kMask) + 1;
        base_ = next > target + 1 ? target + 1 : next;
        continue;
      }
      firing_ = true;
      while (TimerNode* n = slots_[0][idx]) {
        unlink(*n);
        if (n->expiry > base_) {
          place(*n);  // a clamped far deadline on its way down
        } else {
          --count_;
          fire(*n);
        }
      }
      firing_ = false;
      ++base_;
    }
  }

  // A time by which advance() must be called next: never later than the
  // earliest deadline, possibly earlier (at a cascade); none when empty.
  std::optional<Time> next() const {
    if (count_ == 0) return std::nullopt;
    std::size_t idx = base_ & kMask;
    if (idx == 0 && (bits_[1] | bits_[2] | bits_[3])) return timeOf(base_);
    std::uint64_t rot = bits_[0] >> idx;
    if (rot) return timeOf(base_ + std::uint64_t(std::countr_zero(rot)));
    return timeOf((base_ | kMask) + 1);
  }

  static std::uint64_t tickOf(Time t) { return t <= 0 ? 0 : std::uint64_t(t / kTick); }
  static std::uint64_t tickCeil(Time t) { return t <= 0 ? 0 : std::uint64_t((t + kTick - 1) / kTick); }
  static Time timeOf(std::uint64_t tick) { return Time(tick) * kTick; }

 private:
  static constexpr std::size_t kLevels = 4;
  static constexpr std::size_t kBits = 6;
  static constexpr std::size_t kSlots = 1 << kBits;
  static constexpr std::uint64_t kMask = kSlots - 1;
  static constexpr std::uint64_t kSpan = std::uint64_t(1) << (kBits * kLevels);

  void place(TimerNode& n) {
    std::uint64_t delta = n.expiry - base_;
    if (delta >= kSpan) delta = kSpan - 1;
    std::uint64_t at = base_ + delta;
    std::size_t level = 0;
    while (level + 1 < kLevels && delta >= (std::uint64_t(1) << (kBits * (level + 1)))) ++level;
    std::size_t idx = (at >> (kBits * level)) & kMask;
    link(n, level, idx);
  }
  void link(TimerNode& n, std::size_t level, std::size_t idx) {
    TimerNode*& head = slots_[level][idx];
    n.next = head;
    if (head) head->pprev = &n.next;
    head = &n;
    n.pprev = &head;
    bits_[level] |= std::uint64_t(1) << idx;
  }
  void unlink(TimerNode& n) {
    *n.pprev = n.next;
    if (n.next) n.next->pprev = n.pprev;
    // Clear the slot's bit when it became empty: find the slot by address.
    for (std::size_t level = 0; level < kLevels; ++level) {
      auto* first = &slots_[level][0];
      if (n.pprev >= first && n.pprev < first + kSlots) {
        std::size_t idx = std::size_t(n.pprev - first);
        if (!slots_[level][idx]) bits_[level] &= ~(std::uint64_t(1) << idx);
        break;
      }
    }
    n.next = nullptr;
    n.pprev = nullptr;
  }
  // Moves the slot of each higher level that now comes into range down.
  void cascade() {
    for (std::size_t level = 1; level < kLevels; ++level) {
      std::size_t idx = (base_ >> (kBits * level)) & kMask;
      TimerNode* head = slots_[level][idx];
      slots_[level][idx] = nullptr;
      bits_[level] &= ~(std::uint64_t(1) << idx);
      while (head) {
        TimerNode* n = head;
        head = n->next;
        n->next = nullptr;
        n->pprev = nullptr;
        place(*n);
      }
      if (idx != 0) break;
    }
  }

  std::array<std::array<TimerNode*, kSlots>, kLevels> slots_{};
  std::array<std::uint64_t, kLevels> bits_{};
  std::uint64_t base_;
  std::size_t count_ = 0;
  bool firing_ = false;
};

}  // namespace marlevo::tcpip
