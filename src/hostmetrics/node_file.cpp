#include "hostmetrics/node_file.hpp"

#include <cmath>

#include "core/json.hpp"

namespace marlevo::hostmetrics {

namespace {

Status decodeRate(const json::Value& v, std::optional<double>& out) {
  out.reset();
  if (v.is_null()) return {};
  if (v.is_double()) out = v.as_double();
  else if (v.is_int64()) out = double(v.as_int64());
  else if (v.is_uint64()) out = double(v.as_uint64());
  else return fail("json: rate must be a number");
  return {};
}

Status decodeCount(const json::Value& v, std::optional<std::int64_t>& out) {
  out.reset();
  if (v.is_null()) return {};
  if (!v.is_int64()) return fail("json: active must be an integer");
  out = v.as_int64();
  return {};
}

json::Value rate(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

}  // namespace

std::string encodeNodeFile(const NodeFile& f) {
  json::ObjectWriter w;
  w.put("v", f.version).put("instance", json::Value(f.instance));
  w.put("time", f.time ? json::encode(*f.time) : json::Value(nullptr));
  w.put("active", f.active ? json::Value(*f.active) : json::Value(nullptr));
  w.put("rxBps", rate(f.rxBps)).put("txBps", rate(f.txBps));
  return json::writeCompact(std::move(w).done());
}

Result<NodeFile> decodeNodeFile(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  NodeFile f;
  f.version = 0;
  json::ObjectReader r(*value, "node file");
  r.field("v", f.version)
      .field("instance", f.instance)
      .field("time", f.time)
      .custom("active", [&f](const json::Value& v) { return decodeCount(v, f.active); })
      .custom("rxBps", [&f](const json::Value& v) { return decodeRate(v, f.rxBps); })
      .custom("txBps", [&f](const json::Value& v) { return decodeRate(v, f.txBps); });
  if (auto s = r.finish(); !s) return fail(s.error());
  return f;
}

}  // namespace marlevo::hostmetrics
