#include "dashboard/assets.hpp"

#include <array>

// Each file becomes a read-only symbol pair, start and end, assembled
// straight from the source tree.
#define MARLEVO_EMBED(sym, file)                                         \
  __asm__(".pushsection .rodata." #sym ",\"a\",@progbits\n"             \
          ".global " #sym "\n.hidden " #sym "\n.balign 16\n" #sym ":\n"  \
          ".incbin \"" MARLEVO_DASHBOARD_ASSETS "/" file "\"\n"          \
          ".global " #sym "_end\n.hidden " #sym "_end\n" #sym "_end:\n"  \
          ".byte 0\n.popsection\n");                                     \
  extern "C" const char sym[];                                           \
  extern "C" const char sym##_end[];

MARLEVO_EMBED(marlevo_dashboard_login_html, "login.html")
MARLEVO_EMBED(marlevo_dashboard_login_css, "login.css")
MARLEVO_EMBED(marlevo_dashboard_page_html, "dashboard.html")
MARLEVO_EMBED(marlevo_dashboard_page_css, "dashboard.css")
MARLEVO_EMBED(marlevo_dashboard_page_js, "dashboard.js")

namespace marlevo::dashboard {

namespace {

struct File {
  std::string_view name;
  const char* begin;
  const char* end;
};

const std::array<File, 5> kFiles{{
    {"login.html", marlevo_dashboard_login_html, marlevo_dashboard_login_html_end},
    {"login.css", marlevo_dashboard_login_css, marlevo_dashboard_login_css_end},
    {"dashboard.html", marlevo_dashboard_page_html, marlevo_dashboard_page_html_end},
    {"dashboard.css", marlevo_dashboard_page_css, marlevo_dashboard_page_css_end},
    {"dashboard.js", marlevo_dashboard_page_js, marlevo_dashboard_page_js_end},
}};

// Where login.html takes the message.
constexpr std::string_view kMessageMark = "<!-- message -->";

}  // namespace

Result<std::string_view> asset(std::string_view name) {
  for (const File& f : kFiles) {
    if (f.name == name) return std::string_view(f.begin, std::size_t(f.end - f.begin));
  }
  return fail("open " + std::string(name) + ": file does not exist");
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::string> renderLogin(std::string_view message) {
  auto page = asset("login.html");
  if (!page) return fail(page.error());
  std::string out(*page);
  auto at = out.find(kMessageMark);
  if (at == std::string::npos) return fail("login.html: no place for the message");
  std::string shown;
  if (!message.empty()) shown = "<p class=\"message\" role=\"alert\">" + htmlEscape(message) + "</p>";
  out.replace(at, kMessageMark.size(), shown);
  return out;
}

}  // namespace marlevo::dashboard
