#include "autoselect/candidate.hpp"

#include "autoselect/eligible.hpp"
#include "autoselect/errors.hpp"
#include "bundle/prepare.hpp"
#include "bundle/raw.hpp"
#include "core/json.hpp"

namespace marlevo::autoselect {

namespace {

Status decodeText(std::string_view raw, std::string& out) {
  auto v = json::parse(raw);
  if (!v) return fail(v.error());
  return json::decode(*v, out);
}

}  // namespace

std::optional<client::Options> Candidate::Options() const {
  if (!Eligible(id, name) || launch.has_value() == bundle.has_value()) return std::nullopt;
  std::string request;
  if (bundle) {
    auto rq = bundle::Prepare(*bundle);
    if (!rq) return std::nullopt;
    rq->profile.token.clear();
    request = bundle::writeLaunch(*rq);
  } else {
    request = *launch;
  }
  auto parsed = bundle::ParseProbe(request);
  if (!parsed) return std::nullopt;
  parsed->options.token.clear();
  if (!Allowed(id, name, parsed->options)) return std::nullopt;
  return std::move(parsed->options);
}

Result<std::vector<Candidate>> parseCandidates(std::string_view text) {
  auto elements = bundle::rawElements(text);
  if (!elements) return fail(errs::invalidCandidateList());
  std::vector<Candidate> out;
  out.reserve(elements->size());
  for (std::string_view element : *elements) {
    Candidate c;
    if (element != "null") {
      auto members = bundle::rawMembers(element);
      if (!members) return fail(errs::invalidCandidateList());
      // A key written twice: the last one counts.
      for (const bundle::RawMember& m : *members) {
        Status ok;
        if (m.key == "id") ok = decodeText(m.value, c.id);
        else if (m.key == "name") ok = decodeText(m.value, c.name);
        else if (m.key == "launch") c.launch = std::string(m.value);
        else if (m.key == "bundle") c.bundle = std::string(m.value);
        if (!ok) return fail(errs::invalidCandidateList());
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

IDCounts::IDCounts(const std::vector<Candidate>& candidates) {
  for (const Candidate& c : candidates) ++counts_[lowerID(c.id)];
}

bool IDCounts::unique(std::string_view id) const {
  auto it = counts_.find(lowerID(id));
  return it != counts_.end() && it->second == 1;
}

}  // namespace marlevo::autoselect
