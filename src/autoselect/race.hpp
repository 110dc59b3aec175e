// The race between candidates: every eligible candidate is probed, at most
// eight at a time and all within one second, and the identifiers of those
// that answered come out in the order they finished.
//
//   1. The race gets one second from its caller's context.
//   2. Identifiers that occur more than once (in any letter case) drop out;
//      the others become jobs, in input order, when their Options are ok.
//   3. schedule(): more than eight jobs are shuffled, so that no position
//      in the list is favoured. Up to eight probes run; whenever one ends,
//      every result already in is taken as a batch, sorted by finish time
//      (then by identifier), and its successes go out, until the deadline.
//   4. When it ends, the queue closes and the probes still running are
//      cancelled; their results no longer count.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "autoselect/candidate.hpp"
#include "autoselect/probe.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/task_group.hpp"

namespace marlevo::autoselect {

inline constexpr std::chrono::seconds kSelectionTime{1};
inline constexpr std::size_t kMaxInFlight = 8;

using IDQueue = std::shared_ptr<Channel<std::string>>;

// Starts the race on `ex` as a task of `tasks`, which the caller joins; the
// queue holds one identifier per candidate and is closed when the race
// ends. `clock` stamps the finish times and must outlive the race.
IDQueue race(asio::any_io_executor ex, TaskGroup& tasks, Context ctx, std::vector<Candidate> candidates,
             ProbeFunc probe, Clock& clock = systemClock());

// The next identifier, including those still queued when the race ended;
// nullopt once the queue is closed and empty, or ctx has ended.
asio::awaitable<std::optional<std::string>> nextID(const IDQueue& ids, Context ctx);

// Step 3 over `jobs` until they are done or ctx ends; the probes run as
// tasks of `probes`, which outlive this call.
asio::awaitable<void> schedule(Context ctx, std::vector<Job> jobs, ProbeFunc probe, Channel<std::string>& out,
                               TaskGroup& probes, Clock& clock);

}  // namespace marlevo::autoselect
