// A fixed-capacity ring of the newest entries: the collector's event history
// and the dashboard's samples. Capacity 0 keeps nothing.
#pragma once

#include <cstddef>
#include <vector>

namespace marlevo::diag {

template <class T>
class History {
 public:
  explicit History(std::size_t capacity = 0) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }

  // Keeps the newest entries only: what fits now is dropped oldest first.
  void setCapacity(std::size_t capacity) {
    std::vector<T> kept = newestFirst();
    if (kept.size() > capacity) kept.resize(capacity);
    entries_.assign(kept.rbegin(), kept.rend());
    capacity_ = capacity;
    next_ = 0;
  }

  void add(T entry) {
    if (capacity_ == 0) return;
    if (entries_.size() < capacity_) {
      entries_.push_back(std::move(entry));
      return;
    }
    entries_[next_] = std::move(entry);
    next_ = (next_ + 1) % entries_.size();
  }

  std::vector<T> newestFirst() const {
    std::vector<T> out;
    out.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t back = (next_ + entries_.size() - 1 - i) % entries_.size();
      out.push_back(entries_[back]);
    }
    return out;
  }

 private:
  std::size_t capacity_;
  std::vector<T> entries_;
  std::size_t next_ = 0;  // the oldest entry once the ring is full
};

}  // namespace marlevo::diag
