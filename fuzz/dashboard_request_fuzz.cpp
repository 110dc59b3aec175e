// What a browser sends the dashboard: the login form, the media type and
// the cookies, and the base path file's content. Each must refuse or accept
// without crashing; a parsed form's fields are plain decoded text.
#include <cstdint>
#include <string_view>

#include "dashboard/path.hpp"
#include "dashboard/request.hpp"
#include "http/http.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlevo::dashboard;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto form = parseForm(s)) {
    check(s.find(';') == std::string_view::npos);
    for (const auto& [name, value] : *form) check(name.size() + value.size() <= s.size());
  }
  if (auto type = marlevo::http::mediaType(s)) {
    check(type->find('/') != std::string::npos);
    for (char c : *type) check(!(c >= 'A' && c <= 'Z'));
  }
  auto split = s.find('\n');
  std::string_view name = s.substr(0, split == std::string_view::npos ? 0 : split);
  std::string_view headers = split == std::string_view::npos ? s : s.substr(split + 1);
  for (const auto& v : cookieValues({headers}, name)) {
    for (char c : v) check(c >= 0x20 && c < 0x7f && c != ';' && c != '"' && c != '\\');
  }
  if (validBasePath(s)) check(s.size() == 34);
  return 0;
}
