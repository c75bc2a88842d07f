/*
 * Hashes 16-bit texture data with streaming 64-bit XXH3, checks draws and keys against the limits
 * of VRAM, and turns keys into text names. The hash functions share one feeding step that takes at
 * most 1,024 halfwords at a time, so a rectangle cut out of VRAM and the same rows packed tightly
 * give the same value. Width and height do not enter the hash, so callers have to compare them
 * separately. Name formatting validates the key first.
 */
#include "hdtex/hd_hash.h"

#define XXH_STATIC_LINKING_ONLY  // the streaming state lives on the stack
#include <xxhash.h>

#include <cstdio>
#include <cstring>

namespace {

// One row (at most 1,024 halfwords) into bytes, low byte first whatever the host order.
void feed(XXH3_state_t* st, const uint16_t* px, uint32_t n) {
  // Holds exactly 1,024 halfwords and n is not checked here, so callers bound it: the rectangle
  // functions refuse wider rows and hd_hash_halfwords cuts its input into pieces.
  uint8_t buf[2048];
  for (uint32_t i = 0; i < n; ++i) {
    buf[2 * i] = (uint8_t)(px[i] & 0xFF);
    buf[2 * i + 1] = (uint8_t)(px[i] >> 8);
  }
  XXH3_64bits_update(st, buf, 2 * (size_t)n);
}

struct Xxh3 {
  XXH3_state_t st;
  Xxh3() { XXH3_64bits_reset(&st); }
  uint64_t digest() { return XXH3_64bits_digest(&st); }
};

// The extension of a path's last component as a path defines it ("" when it has none).
std::string last_extension(const char* path) {
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) return "";
  const char* dot = std::strrchr(name, '.');
  // A leading dot does not start an extension: ".png" gives an empty string, while "a.b.PNG" gives
  // ".png".
  if (!dot || dot == name) return "";
  std::string ext(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return ext;
}

}  // namespace

// Zero stands for refused input: a short VRAM, an empty rectangle, or one that crosses the right
// or bottom edge. Nothing wraps around.
uint64_t hd_hash_rect(const uint16_t* vram, uint64_t vram_length, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  if (!vram || vram_length < kHdVramHalfwords || w == 0 || h == 0 || (uint32_t)x + w > 1024 || (uint32_t)y + h > 512)
    return 0;
  Xxh3 s;
  for (uint32_t row = 0; row < h; ++row) feed(&s.st, vram + (size_t)(y + row) * 1024 + x, w);
  return s.digest();
}

uint64_t hd_hash_halfwords(const uint16_t* data, uint64_t count) {
  if (count > kHdVramHalfwords) return 0;
  // A count of zero is valid even with a null pointer and yields the digest of no data, not 0.
  if (!data && count) return 0;
  Xxh3 s;
  for (uint64_t done = 0; done < count;) {
    const uint32_t n = (uint32_t)(count - done < 1024 ? count - done : 1024);
    feed(&s.st, data + done, n);
    done += n;
  }
  return s.digest();
}

uint64_t hd_hash_image_rect(const HdImage16& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  Xxh3 s;
  // Unlike in hd_hash_rect, an empty rectangle is no error here and gives the digest of no data.
  if (w == 0 || h == 0) return s.digest();
  if (!image.pixels || w > 1024 || (uint64_t)x + w > image.width || (uint64_t)y + h > image.height) return 0;
  for (uint32_t row = 0; row < h; ++row) feed(&s.st, image.pixels + (size_t)(y + row) * image.width + x, w);
  return s.digest();
}

bool hd_draw_vram_rect(const TextureDrawKey& k, HdRect* out) {
  if (!k.vram || k.vram_length < kHdVramHalfwords || k.mode > 2 || k.u_max < k.u_min || k.v_max < k.v_min) return false;
  const uint32_t t = hd_texels_per_halfword(k.mode), page_w = 256 / t;
  if (k.page_x >= 1024 || k.page_x % 64 || (k.page_y != 0 && k.page_y != 256)) return false;
  // The whole page has to fit, not just the sampled part: a C16 page spans 256 halfwords, so
  // page_x 832 is refused even when u_max is 0.
  if ((uint32_t)k.page_x + page_w > 1024 || (uint32_t)k.page_x + k.u_max / t + 1 > 1024) return false;
  if ((uint32_t)k.page_y + k.v_max > 511) return false;
  // Columns widen to whole halfwords. In P4, u 10 to 21 starts at halfword 10 / 4 = 2 and ends at
  // 21 / 4 = 5, so the width is 5 + 1 - 2 = 4 and covers texels 8 to 23.
  if (out)
    *out = HdRect{(uint32_t)k.page_x + k.u_min / t, (uint32_t)k.page_y + k.v_min, k.u_max / t + 1 - k.u_min / t,
                  (uint32_t)k.v_max - k.v_min + 1};
  return true;
}

bool hd_key_valid(const ReplacementKey& k) {
  if (k.kind > 1 || k.mode > 2 || k.semi_transparent > 1) return false;
  if (k.source_width < 1 || k.source_width > 1024 || k.source_height < 1 || k.source_height > 512) return false;
  if (k.width < 1 || k.height < 1) return false;
  const uint32_t t = hd_texels_per_halfword(k.mode);
  // The used area starts and ends on halfword borders, which lets the lookup divide x and width by
  // t without a remainder.
  if (k.mode != 2 && (k.x % t || k.width % t)) return false;
  if ((uint32_t)k.x + k.width > (uint32_t)k.source_width * t || (uint32_t)k.y + k.height > k.source_height) return false;
  if (k.kind == 1 && (k.source_height != 256 || k.source_width != 256 / t || (uint32_t)k.x + k.width > 256 ||
                      (uint32_t)k.y + k.height > 256))
    return false;
  if (k.mode != 2) {
    if (k.palette_max < k.palette_min) return false;
    if (k.mode == 0 && k.palette_max > 15) return false;
  } else if (k.palette_hash || k.palette_min || k.palette_max) {
    // C16 has no palette, so nonzero palette fields are refused and would not show in the name
    // anyway.
    return false;
  }
  return true;
}

bool hd_format_name_checked(const ReplacementKey& k, char* buf, size_t size) {
  if (!buf || size == 0 || !hd_key_valid(k)) return false;
  const char* kind = k.kind ? "texpage" : "texupload";
  const char* st = k.semi_transparent ? "ST" : "";
  int n;
  if (k.mode == 2)
    n = std::snprintf(buf, size, "%s-%s%s-%016llX-%ux%u-%u-%u-%ux%u", kind, st, "C16", (unsigned long long)k.texture_hash,
                      k.source_width, k.source_height, k.x, k.y, k.width, k.height);
  else
    n = std::snprintf(buf, size, "%s-%s%s-%016llX-%016llX-%ux%u-%u-%u-%ux%u-P%u-%u", kind, st, k.mode ? "P8" : "P4",
                      (unsigned long long)k.texture_hash, (unsigned long long)k.palette_hash, k.source_width,
                      k.source_height, k.x, k.y, k.width, k.height, k.palette_min, k.palette_max);
  // snprintf returns the length it wanted, so a cut name is reported as false although buf then
  // holds its beginning.
  return n >= 0 && (size_t)n < size;
}

std::string hd_format_name(const ReplacementKey& k) {
  char buf[192];
  return hd_format_name_checked(k, buf, sizeof buf) ? std::string(buf) : std::string();
}

// Takes no sign, prefix or space, and writes out on success alone. max_digits should stay at 16 or
// below, since further digits would shift the first ones out.
bool hd_parse_hex(const std::string& text, size_t max_digits, uint64_t* out) {
  if (text.empty() || text.size() > max_digits) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | (uint64_t)d;
  }
  *out = v;
  return true;
}

bool hd_is_image_file(const char* path) {
  if (!path) return false;
  const std::string e = last_extension(path);
  return e == ".png" || e == ".jpg" || e == ".jpeg" || e == ".webp";
}
