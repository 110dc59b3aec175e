// The kernel's accounting files and a peer instance's live.json: every
// parser must refuse or accept without crashing, and what it accepts must
// hold together (a primary interface is a plain name, a decoded node file
// encodes and decodes to the same figures).
#include <cstdint>
#include <string_view>

#include "hostmetrics/node_file.hpp"
#include "hostmetrics/procfs.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlevo::hostmetrics;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  (void)parseUptime(s);
  Memory m = parseMeminfo(s);
  if (m.totalBytes) check(*m.totalBytes % 1024 == 0);
  auto cpu = parseCPUStat(s);
  if (cpu) {
    auto p = cpuPercent(CPUCounters{}, *cpu);
    if (p) check(*p >= 0 && *p <= 100);
  }
  (void)parseBlockStat(s);
  (void)parseCounter(s);
  if (auto name = parsePrimaryInterface(s)) {
    check(!name->empty() && name->size() < 16 && name->find('/') == std::string::npos && *name != "." &&
          *name != ".." && *name != "lo");
  }

  if (auto f = decodeNodeFile(s)) {
    auto again = decodeNodeFile(encodeNodeFile(*f));
    check(again.has_value());
    check(again->version == f->version && again->instance == f->instance && again->time == f->time &&
          again->active == f->active);
  }
  return 0;
}
