// The candidate list a subscription front end hands in: a JSON array of
// {"id", "name", "launch" or "bundle"}, and what one candidate gives a probe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/options.hpp"

namespace marlevo::autoselect {

struct Candidate {
  // Kept as written; compared lower-cased.
  std::string id;
  // Only for the country filter.
  std::string name;
  // The raw JSON of a launch request or of a client bundle, when present
  // (a null counts as present, and then as invalid).
  std::optional<std::string> launch;
  std::optional<std::string> bundle;

  // The options to probe this candidate with: it is Eligible, has exactly
  // one of launch and bundle, that parses as a launch request in probe mode
  // (a bundle is read first, its token dropped), and the route is Allowed.
  // The token is always cleared: probes never carry a credential.
  std::optional<client::Options> Options() const;
};

// A JSON array of candidate objects (null elements are empty candidates;
// unknown keys are ignored); anything else is errs::invalidCandidateList().
Result<std::vector<Candidate>> parseCandidates(std::string_view text);

// How often each lower-cased identifier occurs; only those that occur once
// take part.
class IDCounts {
 public:
  explicit IDCounts(const std::vector<Candidate>& candidates);
  bool unique(std::string_view id) const;

 private:
  std::map<std::string, int, std::less<>> counts_;
};

}  // namespace marlevo::autoselect
