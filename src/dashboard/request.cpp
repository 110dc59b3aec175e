#include "dashboard/request.hpp"

namespace marlevo::dashboard {

namespace {

bool tokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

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

std::optional<std::string> mediaType(std::string_view contentType) {
  std::string_view rest = contentType;
  std::string_view type = trim(rest.substr(0, rest.find(';')));
  rest.remove_prefix(std::min(rest.size(), rest.find(';')));
  auto slash = type.find('/');
  if (slash == std::string_view::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1))) {
    return std::nullopt;
  }
  // Parameters: ";" name "=" (token or quoted string), blanks around.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    rest = trim(rest);
    if (rest.empty()) break;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos || !token(trim(rest.substr(0, eq)))) return std::nullopt;
    rest = trim(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t n = 0;
      while (n < rest.size() && tokenChar(rest[n])) ++n;
      if (n == 0) return std::nullopt;
      rest.remove_prefix(n);
    }
    rest = trim(rest);
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
  }
  std::string lower(type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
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
      if (!token(key) || key != name) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (char c : value) valid = valid && cookieValueByte(c);
      if (valid) out.emplace_back(value);
    }
  }
  return out;
}

}  // namespace marlevo::dashboard
