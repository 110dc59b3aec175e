#include "autoselect/choose.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "autoselect/eligible.hpp"
#include "autoselect/errors.hpp"
#include "autoselect/race.hpp"
#include "core/files.hpp"

namespace marlevo::autoselect {

namespace {

Status printLine(std::FILE* out, const std::string& id) {
  std::string line = id + "\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return fail(Error::fromErrno(errno, "write"));
  }
  return {};
}

Status eligibleServers(const Context& ctx, const std::vector<Candidate>& candidates, std::FILE* out) {
  IDCounts counts(candidates);
  for (const Candidate& c : candidates) {
    if (ctx.done()) return fail(ctx.err());
    if (!counts.unique(c.id) || !Eligible(c.id, c.name)) continue;
    if ((!c.launch && !c.bundle) || c.Options()) {
      if (auto s = printLine(out, c.id); !s) return s;
    }
  }
  return {};
}

asio::awaitable<Status> selectServer(Context ctx, std::vector<Candidate> candidates, std::FILE* out, bool stream,
                                     ProbeFunc probe) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks;
  IDQueue ids = race(ex, tasks, ctx, std::move(candidates), std::move(probe));
  Status result;
  bool printed = false;
  for (;;) {
    auto id = co_await nextID(ids, ctx);
    if (!id) break;
    result = printLine(out, *id);
    if (!result) break;
    printed = true;
    if (!stream) break;
  }
  ctx.cancel();
  co_await tasks.join();
  if (result && !printed) result = fail(errs::noServer());
  co_return result;
}

}  // namespace

Status chooseRoute(const Context& parent, std::FILE* in, std::FILE* out, bool eligibleOnly, bool stream,
                   ProbeFunc probe) {
  Context ctx = parent.withTimeout(kSelectionTime);
  auto input = readAtMost(::fileno(in), kMaxCandidateList + 1);
  if (!input || input->size() > kMaxCandidateList) return fail(errs::invalidCandidateList());
  auto candidates = parseCandidates(*input);
  if (!candidates) return fail(candidates.error());
  if (eligibleOnly) return eligibleServers(ctx, *candidates, out);

  asio::io_context io(1);
  std::optional<Status> result;
  asio::co_spawn(io, selectServer(ctx, std::move(*candidates), out, stream, std::move(probe)),
                 [&](std::exception_ptr e, Status s) {
                   if (e) result = fail("select-server failed");
                   else result = std::move(s);
                 });
  io.run();
  return result.value_or(fail("select-server failed"));
}

}  // namespace marlevo::autoselect
