#include "rupolicy/embedded.hpp"

#include <array>

// Each file becomes a read-only symbol pair, start and end, assembled
// straight from the source tree: no generated sources, and the bytes are
// exactly those of the file.
#define MARLEVO_EMBED(sym, file)                                         \
  __asm__(".pushsection .rodata." #sym ",\"a\",@progbits\n"             \
          ".global " #sym "\n.hidden " #sym "\n.balign 16\n" #sym ":\n"  \
          ".incbin \"" MARLEVO_RUPOLICY_DATA "/" file "\"\n"             \
          ".global " #sym "_end\n.hidden " #sym "_end\n" #sym "_end:\n"  \
          ".byte 0\n.popsection\n");                                     \
  extern "C" const char sym[];                                           \
  extern "C" const char sym##_end[];

MARLEVO_EMBED(marlevo_rupolicy_manifest, "manifest.json")
MARLEVO_EMBED(marlevo_rupolicy_domains, "domains.txt")
MARLEVO_EMBED(marlevo_rupolicy_ipv4, "ipv4.txt")
MARLEVO_EMBED(marlevo_rupolicy_ipv6, "ipv6.txt")
MARLEVO_EMBED(marlevo_rupolicy_notice, "NOTICE")

namespace marlevo::rupolicy {

namespace {

struct File {
  std::string_view path;
  const char* begin;
  const char* end;
};

const std::array<File, 5> kFiles{{
    {"data/manifest.json", marlevo_rupolicy_manifest, marlevo_rupolicy_manifest_end},
    {"data/domains.txt", marlevo_rupolicy_domains, marlevo_rupolicy_domains_end},
    {"data/ipv4.txt", marlevo_rupolicy_ipv4, marlevo_rupolicy_ipv4_end},
    {"data/ipv6.txt", marlevo_rupolicy_ipv6, marlevo_rupolicy_ipv6_end},
    {"data/NOTICE", marlevo_rupolicy_notice, marlevo_rupolicy_notice_end},
}};

}  // namespace

Result<std::string_view> embeddedFile(std::string_view path) {
  for (const File& f : kFiles) {
    if (f.path == path) return std::string_view(f.begin, std::size_t(f.end - f.begin));
  }
  return fail("open " + std::string(path) + ": file does not exist");
}

}  // namespace marlevo::rupolicy
