// Request-line readers and shared JSON writers of the debug server.
#include "debug/request.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// End of the quoted text that opens at s[0] == '"': the position of its closing quote, or null
// when the line ends first. A backslash hides the character after it.
const char* quoted_end(const char* s) {
  for (const char* p = s + 1; *p; ++p) {
    if (*p == '\\') {
      // A backslash right before the NUL has nothing to hide; stepping over two characters here
      // would run past the end of the line.
      if (!p[1]) return nullptr;
      ++p;
    } else if (*p == '"') {
      return p;
    }
  }
  return nullptr;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

// Walks the line from one quoted text to the next, so the first match wins when a key occurs
// twice. The result points into line itself and is valid only as long as line is. An unclosed
// quote ends the search.
const char* request_find_key(const char* line, const char* key) {
  if (!line || !key) return nullptr;
  const size_t klen = std::strlen(key);
  if (klen > 125) return nullptr;
  for (const char* p = line; *p;) {
    if (*p != '"') {
      ++p;
      continue;
    }
    const char* end = quoted_end(p);
    if (!end) return nullptr;
    const char* after = skip_blanks(end + 1);
    // A quoted text followed by a colon is a key; any other quoted text is a value and is
    // skipped whole, so keys named inside string values are never found.
    if (*after == ':' && size_t(end - p - 1) == klen && std::memcmp(p + 1, key, klen) == 0) {
      while (*after == ' ' || *after == ':') ++after;
      return after;
    }
    // Resuming after the closing quote keeps the quotes paired; one step from the opening quote
    // would later take the closing one as the start of a new text.
    p = end + 1;
  }
  return nullptr;
}

int32_t arg_int(const char* line, const char* key, int32_t def) {
  const char* p = request_find_key(line, key);
  if (!p) return def;
  if (*p == '"') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '-') return def;
  errno = 0;
  // Parsing stops at the first character that does not fit, so 12abc gives 12, and a lone minus
  // sign gives 0 rather than def.
  const long long v = std::strtoll(p, nullptr, 0);
  // Going through unsigned keeps the low 32 bits: 0xFFFFFFFF becomes -1 and 4294967296 becomes 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

char* arg_str(const char* line, const char* key, char* out, size_t cap) {
  const char* p = request_find_key(line, key);
  if (!p) return nullptr;
  if (!out || cap == 0) return out;
  size_t n = 0;
  if (*p == '"') {
    ++p;
    // The n + 1 < cap test keeps a byte for the NUL; a longer value is cut without notice.
    while (p[n] && p[n] != '"' && n + 1 < cap) {
      out[n] = p[n];
      ++n;
    }
    out[n] = 0;
    return out;
  }
  bool digits = true;
  while (p[n] && p[n] != ',' && p[n] != '}' && p[n] != ' ' && n + 1 < cap) {
    if (!std::isdigit(static_cast<unsigned char>(p[n]))) digits = false;
    out[n] = p[n];
    ++n;
  }
  out[n] = 0;
  if (n > 0 && digits) {
    // Read in base 10, so a bare 010 becomes "0xA", whereas arg_int reads the same text as octal
    // 8. The prefix lets base-16 and automatic-base readers recover the same number: 4096 arrives
    // as "0x1000".
    const unsigned long long v = std::strtoull(out, nullptr, 10);
    std::snprintf(out, cap, "0x%llX", v);
  }
  return out;
}

void json_escape_into(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  size_t o = 0;
  if (text) {
    // Bytes are taken as unsigned so that those from 0x80 up, as in UTF-8, do not compare below
    // 0x20 and are copied unchanged.
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
      char piece[8];
      size_t len;
      if (*s == '"' || *s == '\\') {
        piece[0] = '\\';
        piece[1] = char(*s);
        len = 2;
      } else if (*s < 0x20) {
        std::snprintf(piece, sizeof piece, "\\u%04x", unsigned(*s));
        len = 6;
      } else {
        piece[0] = char(*s);
        len = 1;
      }
      // A piece goes in whole or not at all: with size 4, the text ab" stops at ab, because the
      // two-byte escape and the NUL would need 5.
      if (o + len + 1 > size) break;
      std::memcpy(out + o, piece, len);
      o += len;
    }
  }
  out[o] = 0;
}

void json_hex_array(char* buf, size_t size, size_t* pos, const uint32_t* values, size_t count) {
  if (!buf || !pos || *pos + 2 > size) return;
  buf[(*pos)++] = '[';
  for (size_t i = 0; i < count; ++i) {
    // An element takes at most 13 characters plus the NUL, so with this margin snprintf never
    // truncates, n is the length really written, and the closing bracket still fits.
    if (*pos + 16 >= size) break;
    const int n = std::snprintf(buf + *pos, size - *pos, "%s\"0x%08X\"", i ? "," : "", values[i]);
    if (n < 0) break;
    *pos += size_t(n);
  }
  if (*pos + 2 <= size) {
    buf[(*pos)++] = ']';
    // *pos is left on the NUL, so the caller can go on appending there.
    buf[*pos] = 0;
  }
}

int parse_address_ranges(const char* text, uint32_t (*pairs)[2], int max) {
  if (!text) return 0;
  const char* p = skip_blanks(text);
  // Blank text is a valid empty list, not a syntax error.
  if (!*p) return 0;
  int count = 0;
  for (;;) {
    uint32_t v[2];
    for (int k = 0; k < 2; ++k) {
      p = skip_blanks(p);
      if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
      char* end = nullptr;
      v[k] = uint32_t(std::strtoull(p, &end, 0)) & 0x1FFFFFFFu;
      p = skip_blanks(end);
      if (k == 0) {
        if (*p != ',') return -1;
        ++p;
      }
    }
    // Compared after the reduction to 29 bits: 0x80000000,0x1000 is accepted as 0..0x1000, while
    // 0x1000,0x20000000 fails because its end becomes 0.
    if (v[0] >= v[1]) return -1;
    if (count >= max) return -2;
    // With null pairs the ranges are only checked and counted.
    if (pairs) {
      pairs[count][0] = v[0];
      pairs[count][1] = v[1];
    }
    ++count;
    if (!*p) return count;
    if (*p != ';') return -1;
    // A semicolon promises another range, so a trailing one fails the digit test above and gives
    // -1.
    ++p;
  }
}

bool parse_u64_auto(const char* text, uint64_t* out) {
  // The digit test matters because strtoull itself would take leading blanks and a minus sign,
  // turning -1 into a huge value.
  if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // Overflow and leftover text both fail, so "08" is refused: octal stops at the 8. The output
  // stays untouched then, which lets parse_ring_window_args keep its defaults.
  if (errno || !end || *end) return false;
  *out = v;
  return true;
}

void parse_ring_window_args(const char* line, uint64_t total, uint64_t* seq_lo, uint64_t* seq_hi,
                            uint32_t* addr_lo, uint32_t* addr_hi, int* count) {
  char text[32];
  uint64_t v = 0;
  *seq_lo = total > 1048576 ? total - 1048576 : 0;
  *seq_hi = total;
  if (arg_str(line, "seq_lo", text, sizeof text) && parse_u64_auto(text, &v)) *seq_lo = v;
  if (arg_str(line, "seq_hi", text, sizeof text) && parse_u64_auto(text, &v)) *seq_hi = v;
  *addr_lo = 0;
  *addr_hi = 0xFFFFFFFFu;
  // Without a hexadecimal digit the default stays. A quoted "8000" means 0x8000, but a bare 8000
  // arrives from arg_str as "0x1F40" and keeps its decimal value.
  auto hex = [](const char* t, uint32_t* out) {
    if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t += 2;
    if (!std::isxdigit(static_cast<unsigned char>(*t))) return;
    *out = uint32_t(std::strtoull(t, nullptr, 16));
  };
  if (arg_str(line, "addr_lo", text, sizeof text)) hex(text, addr_lo);
  if (arg_str(line, "addr_hi", text, sizeof text)) hex(text, addr_hi);
  int n = arg_int(line, "count", 256);
  *count = n < 1 ? 1 : n > 2048 ? 2048 : n;
}

bool debug_plain_file_name(const char* name) {
  if (!name || !name[0] || name[0] == '.') return false;
  size_t n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    // Converted to unsigned because isalnum is undefined for negative character values.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (n >= 128) return false;
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool arg_hex(const char* line, const char* key, size_t cap, uint32_t* out) {
  char text[64];
  // The caller's cap can only shorten the text; it never exceeds the local buffer.
  if (cap > sizeof text) cap = sizeof text;
  if (!arg_str(line, key, text, cap)) return false;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t v = 0;
  for (; *p; ++p) {
    const char c = *p;
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    // Each digit shifts the value by four bits, so only the last eight digits count: 180010000
    // gives 0x80010000.
    v = (v << 4) | uint32_t(d);
  }
  *out = v;
  return true;
}

bool arg_auto(const char* line, const char* key, uint64_t* out) {
  char text[32];
  if (!arg_str(line, key, text, sizeof text)) return false;
  *out = std::strtoull(text, nullptr, 0);
  return true;
}
