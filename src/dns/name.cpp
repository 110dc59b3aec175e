// Domain names: the decoder every section uses, and the text form.
#include <cstring>

#include "dns/wire.hpp"

namespace marlevo::dns {

namespace detail {

// A pointer must point below the start of the labels read since the last
// jump (`bound`): below the name itself at first, then below its last target.
// Pointing into those labels again is a loop; pointing past the pointer
// itself is a forward pointer. Either way the bound falls with every jump, so
// decoding ends.
Result<std::size_t> readName(std::span<const std::uint8_t> msg, std::size_t pos, Name* out, std::size_t* decoded) {
  std::uint8_t* dst = out ? NameAccess::bytes(*out) : nullptr;
  std::size_t p = pos, bound = pos, len = 0, end = 0;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (p >= msg.size()) return fail(errs::truncatedName());
    std::uint8_t b = msg[p];
    if (b == 0) {
      if (dst) {
        dst[len] = 0;
        NameAccess::setLength(*out, len + 1);
      }
      if (decoded) *decoded = len + 1;
      return jumped ? end : p + 1;
    }
    switch (b & 0xC0) {
      case 0x00: {
        if (p + 1 + b > msg.size()) return fail(errs::truncatedName());
        // The label, its length byte and the root's byte still to come.
        if (len + 1 + b + 1 > kMaxName) return fail(errs::nameTooLong());
        if (dst) std::memcpy(dst + len, msg.data() + p, 1 + std::size_t{b});
        len += 1 + std::size_t{b};
        p += 1 + std::size_t{b};
        break;
      }
      case 0xC0: {
        if (p + 2 > msg.size()) return fail(errs::truncatedName());
        std::size_t target = std::size_t{b & 0x3Fu} << 8 | msg[p + 1];
        if (!jumped) end = p + 2;
        if (target < kHeaderSize) return fail(errs::pointerIntoHeader());
        if (target > p) return fail(errs::forwardPointer());
        if (target >= bound) return fail(errs::pointerLoop());
        if (++jumps > kMaxPointers) return fail(errs::tooManyPointers());
        jumped = true;
        bound = p = target;
        break;
      }
      default:
        return fail(errs::badLabelType());
    }
  }
}

}  // namespace detail

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::uint8_t foldByte(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

}  // namespace

Result<Name> Name::parse(std::string_view text) {
  if (text.empty()) return fail(errs::emptyName());
  Name n;
  if (text == ".") return n;
  std::uint8_t* dst = NameAccess::bytes(n);
  std::size_t len = 0;      // bytes written, label length bytes included
  std::size_t labelAt = 0;  // where the current label's length byte goes
  std::size_t labelLen = 0;
  bool inLabel = false;
  auto startLabel = [&]() -> Status {
    if (len + 1 >= kMaxName) return fail(errs::nameTextTooLong());
    labelAt = len++;
    labelLen = 0;
    inLabel = true;
    return {};
  };
  auto addByte = [&](std::uint8_t c) -> Status {
    if (!inLabel) {
      if (auto s = startLabel(); !s) return s;
    }
    if (labelLen == kMaxLabel) return fail(errs::labelTooLong());
    if (len + 1 >= kMaxName) return fail(errs::nameTextTooLong());
    dst[len++] = c;
    ++labelLen;
    return {};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (!inLabel) return fail(errs::emptyLabel());
      dst[labelAt] = static_cast<std::uint8_t>(labelLen);
      inLabel = false;
      continue;
    }
    std::uint8_t byte = static_cast<std::uint8_t>(c);
    if (c == '\\') {
      if (i + 1 >= text.size()) return fail(errs::badEscape());
      if (isDigit(text[i + 1])) {
        if (i + 3 >= text.size()) return fail(errs::badEscape());
        if (!isDigit(text[i + 2]) || !isDigit(text[i + 3])) return fail(errs::badEscape());
        int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return fail(errs::badEscape());
        byte = static_cast<std::uint8_t>(v);
        i += 3;
      } else {
        byte = static_cast<std::uint8_t>(text[++i]);
      }
    }
    if (auto s = addByte(byte); !s) return fail(s.error());
  }
  if (inLabel) dst[labelAt] = static_cast<std::uint8_t>(labelLen);
  dst[len] = 0;
  NameAccess::setLength(n, len + 1);
  return n;
}

std::size_t Name::labelCount() const {
  std::size_t n = 0;
  for (std::size_t i = 0; bytes_[i] != 0; i += 1 + std::size_t{bytes_[i]}) ++n;
  return n;
}

std::string_view Name::textInto(TextBuffer& out) const {
  if (isRoot()) {
    out[0] = '.';
    return {out.data(), 1};
  }
  std::size_t o = 0;
  for (std::size_t i = 0; bytes_[i] != 0;) {
    std::size_t n = bytes_[i++];
    if (o) out[o++] = '.';
    for (std::size_t k = 0; k < n; ++k, ++i) {
      std::uint8_t c = bytes_[i];
      if (c == '.' || c == '\\') {
        out[o++] = '\\';
        out[o++] = static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7E) {
        out[o++] = '\\';
        out[o++] = static_cast<char>('0' + c / 100);
        out[o++] = static_cast<char>('0' + c / 10 % 10);
        out[o++] = static_cast<char>('0' + c % 10);
      } else {
        out[o++] = static_cast<char>(c);
      }
    }
  }
  return {out.data(), o};
}

std::string Name::text() const {
  TextBuffer buf;
  return std::string(textInto(buf));
}

// Length bytes are at most 63 and never letters, so folding them is harmless.
Name Name::lower() const {
  Name n;
  const std::size_t len = len_;
  n.len_ = len_;
  for (std::size_t i = 0; i < len; ++i) n.bytes_[i] = foldByte(bytes_[i]);
  return n;
}

bool Name::equalFold(const Name& other) const {
  const std::size_t len = len_;
  if (len != other.len_) return false;
  for (std::size_t i = 0; i < len; ++i) {
    if (foldByte(bytes_[i]) != foldByte(other.bytes_[i])) return false;
  }
  return true;
}

}  // namespace marlevo::dns
