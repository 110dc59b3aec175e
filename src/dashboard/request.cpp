#include "dashboard/request.hpp"

#include "http/http.hpp"

namespace marlevo::dashboard {

namespace {

std::string_view trim(std::string_view s, std::string_view blanks = " \t") {
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return fail("invalid URL escape");
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return fail("invalid URL escape");
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A cookie value byte: printable ASCII but the quote, ";" and "\".
bool cookieValueByte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

Result<FormFields> parseForm(std::string_view body) {
  FormFields out;
  while (!body.empty()) {
    std::string_view pair = body.substr(0, body.find('&'));
    body.remove_prefix(std::min(body.size(), pair.size() + 1));
    if (pair.find(';') != std::string_view::npos) return fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq));
    if (!name) return fail(name.error());
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return fail(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::vector<std::string> cookieValues(const std::vector<std::string_view>& headers, std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view line : headers) {
    while (!line.empty()) {
      std::string_view part = line.substr(0, line.find(';'));
      line.remove_prefix(std::min(line.size(), part.size() + 1));
      part = trim(part, " ");
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!http::isToken(key) || key != name) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (char c : value) valid = valid && cookieValueByte(c);
      if (valid) out.emplace_back(value);
    }
  }
  return out;
}

}  // namespace marlevo::dashboard
