#pragma once
// Content names of textures: 64-bit hashes of VRAM rectangles and palettes, the key a
// replacement or dump name carries, its validity rules and its text form.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint64_t kHdVramHalfwords = 1024u * 512u;

// What one textured draw samples.
struct TextureDrawKey {
  uint16_t page_x;  // halfwords, a multiple of 64
  uint16_t page_y;  // 0 or 256
  uint8_t mode;     // 0 P4, 1 P8, 2 C16
  uint8_t u_min, u_max, v_min, v_max;  // inclusive, texels of the mode from the page's corner
  uint16_t clut_x, clut_y;
  const uint16_t* vram;  // 1024 x 512 halfwords
  uint64_t vram_length;  // in halfwords
};

// The fields of one replacement or dump name.
struct ReplacementKey {
  uint64_t texture_hash;
  uint64_t palette_hash;  // 0 for C16
  uint16_t source_width;  // halfwords of the hashed source
  uint16_t source_height;
  uint16_t x, y;          // first texel column and line of the used area
  uint16_t width, height; // texels and lines
  uint8_t kind;           // 0 texupload, 1 texpage
  uint8_t mode;           // 0 P4, 1 P8, 2 C16
  uint8_t semi_transparent;
  uint8_t palette_min, palette_max;
};

struct HdRect {
  uint32_t x, y, width, height;
};

// A captured 16-bit image: width pixels per row (also the row stride).
struct HdImage16 {
  uint32_t width;
  uint32_t height;
  const uint16_t* pixels;
};

uint64_t hd_hash_rect(const uint16_t* vram, uint64_t vram_length, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
uint64_t hd_hash_halfwords(const uint16_t* data, uint64_t count);
uint64_t hd_hash_image_rect(const HdImage16& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
bool hd_draw_vram_rect(const TextureDrawKey& key, HdRect* out);
bool hd_key_valid(const ReplacementKey& key);
std::string hd_format_name(const ReplacementKey& key);
bool hd_format_name_checked(const ReplacementKey& key, char* buf, size_t size);
// ".png", ".jpg", ".jpeg" or ".webp" (any letter case) as the last component's extension.
bool hd_is_image_file(const char* path);
// The value of a text of 1 to max_digits hexadecimal digits (either case) and nothing else.
bool hd_parse_hex(const std::string& text, size_t max_digits, uint64_t* out);
// Texels per halfword of a colour mode (4, 2, 1); 0 for an unknown mode.
inline uint32_t hd_texels_per_halfword(uint32_t mode) { return mode == 0 ? 4 : mode == 1 ? 2 : mode == 2 ? 1 : 0; }
