// Makes the launcher's pictures at build time: the pad pictures, the brand mark, the verdict
// icons, the memory card, a box-art placeholder (TGA) and the 520 x 390 country-flag sheet (PNG,
// cells of 20 x 15, our own striped designs). Usage: corvael_launcher_art <output folder>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Pixels start as transparent black. Shapes simply overwrite what is there, without blending, so
// drawing order decides what shows.
struct Image {
  int w, h;
  std::vector<uint8_t> px;  // RGBA
  Image(int w_, int h_) : w(w_), h(h_), px((size_t)w_ * h_ * 4, 0) {}
  // The colour is packed with red in the top byte: 0xC8102EFF stores C8, 10, 2E, FF. Coordinates
  // outside the picture are dropped here, so fill and disc need no clipping of their own.
  void put(int x, int y, uint32_t rgba) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = &px[((size_t)y * w + x) * 4];
    p[0] = rgba >> 24;
    p[1] = (rgba >> 16) & 0xFF;
    p[2] = (rgba >> 8) & 0xFF;
    p[3] = rgba & 0xFF;
  }
  void fill(int x0, int y0, int x1, int y1, uint32_t rgba) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) put(x, y, rgba);
  }
  // Both ends are included, unlike fill, whose right and bottom edges are left out: radius 15
  // around 16 covers 1 to 31.
  void disc(int cx, int cy, int r, uint32_t rgba) {
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) put(x, y, rgba);
  }
};

// Uncompressed TGA, rows top to bottom; 24-bit drops alpha.
bool write_tga(const std::string& path, const Image& img, int depth) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Sizes go low byte first, so a width of 300 becomes 2C 01. In the last byte 0x20 marks the top
  // row as first, and the 8 declares eight alpha bits.
  uint8_t head[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      (uint8_t)img.w, (uint8_t)(img.w >> 8), (uint8_t)img.h, (uint8_t)(img.h >> 8), (uint8_t)depth,
                      (uint8_t)(0x20 | (depth == 32 ? 8 : 0))};
  bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
  for (int y = 0; y < img.h && ok; ++y)
    for (int x = 0; x < img.w && ok; ++x) {
      const uint8_t* p = &img.px[((size_t)y * img.w + x) * 4];
      // TGA wants blue first. Alpha comes last so that writing depth / 8 = 3 bytes leaves it out.
      const uint8_t bgra[4] = {p[2], p[1], p[0], p[3]};
      ok = std::fwrite(bgra, 1, (size_t)depth / 8, f) == (size_t)depth / 8;
    }
  // Closing comes first in the expression, so the file is closed after a failed write too, and a
  // failure while flushing buffered bytes still counts.
  return std::fclose(f) == 0 && ok;
}

Image pad(uint32_t body, bool sticks) {
  Image img(240, 150);
  img.fill(0, 0, 240, 150, 0xFF00FFFF);  // magenta: the colour key
  img.fill(40, 40, 200, 110, body);
  img.disc(50, 85, 40, body);
  img.disc(190, 85, 40, body);
  img.fill(45, 70, 75, 80, 0x303040FF);
  img.fill(55, 60, 65, 90, 0x303040FF);
  // Each button lies 14 pixels from (190, 85), the centre of the right grip.
  const int face[4][2] = {{190, 71}, {204, 85}, {190, 99}, {176, 85}};
  for (const auto& b : face) img.disc(b[0], b[1], 6, 0x505068FF);
  if (sticks) {
    img.disc(95, 105, 13, 0x202028FF);
    img.disc(145, 105, 13, 0x202028FF);
  }
  return img;
}

Image mark(bool ok, uint32_t colour) {
  Image img(32, 32);
  img.disc(16, 16, 15, colour);
  for (int i = 0; i < 14; ++i) {
    if (ok) {
      // The short stroke moves one pixel every second step, from (7, 15) to (13, 21), where the
      // long stroke starts and climbs to (26, 9).
      img.fill(7 + i / 2, 15 + i / 2, 9 + i / 2, 17 + i / 2, 0xFFFFFFFF);
      img.fill(13 + i, 22 - i, 15 + i, 24 - i, 0xFFFFFFFF);
    } else {
      // The two diagonals meet at (15, 15) when i is 6.
      img.fill(9 + i, 9 + i, 11 + i, 11 + i, 0xFFFFFFFF);
      img.fill(21 - i, 9 + i, 23 - i, 11 + i, 0xFFFFFFFF);
    }
  }
  return img;
}

// A letter pair's own three-band design.
void flag(Image& sheet, int r, int c) {
  const uint32_t palette[6] = {0xC8102EFF, 0xFFFFFFFF, 0x003DA5FF, 0xFFCD00FF, 0x009A44FF, 0x111111FF};
  const int x0 = c * 20, y0 = r * 15;
  for (int band = 0; band < 3; ++band) {
    // For "DE", r = 3 and c = 4 give palette entries 3, 5 and 1. Steps of 2 modulo 6 keep the
    // three bands different. An odd r + c lays them flat; otherwise they stand 7, 7 and 6 pixels
    // wide.
    const uint32_t colour = palette[(r * 7 + c * 3 + band * 2) % 6];
    if ((r + c) % 2)
      sheet.fill(x0, y0 + band * 5, x0 + 20, y0 + band * 5 + 5, colour);
    else
      sheet.fill(x0 + band * 7, y0, x0 + std::min(20, band * 7 + 7), y0 + 15, colour);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvael_launcher_art <output folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The &= below does not short-circuit, so one failed picture does not stop the others from being
  // written.
  bool ok = true;
  ok &= write_tga(dir + "/pad.tga", pad(0xB8B8C4FF, false), 24);
  ok &= write_tga(dir + "/pad_analog.tga", pad(0x9A9AA8FF, true), 24);
  ok &= write_tga(dir + "/pad_digital.tga", pad(0xC8C8D0FF, false), 24);
  Image brand(300, 60);
  brand.fill(0, 0, 300, 60, 0x00000000);
  for (int i = 0; i < 4; ++i) brand.disc(30 + i * 70, 30, 24, i % 2 ? 0x4F7CFFFF : 0xE8E8F0FF);
  ok &= write_tga(dir + "/brand_psx.tga", brand, 32);
  ok &= write_tga(dir + "/verdict_ok.tga", mark(true, 0x2FA84FFF), 32);
  ok &= write_tga(dir + "/verdict_warn.tga", mark(false, 0xE0A020FF), 32);
  ok &= write_tga(dir + "/verdict_bad.tga", mark(false, 0xD03030FF), 32);
  ok &= write_tga(dir + "/verdict_none.tga", mark(false, 0x606070FF), 32);
  Image card(64, 80);
  card.fill(4, 4, 60, 76, 0x505060FF);
  card.fill(12, 12, 52, 40, 0x8080A0FF);
  ok &= write_tga(dir + "/memcard.tga", card, 32);
  Image box(256, 256);
  box.fill(0, 0, 256, 256, 0x1A1D2BFF);
  box.disc(128, 128, 80, 0x2A3050FF);
  ok &= write_tga(dir + "/boxart.tga", box, 24);
  Image sheet(520, 390);
  const char* codes[] = {"DE", "FR", "JP", "US", "GB", "IT", "SE", "NL", "BR", "CA", "ES", "FI", "NO", "PL", "KR", "AU"};
  // The first letter picks the row and the second the column, so codes must be two capitals; 26 of
  // each fill 520 x 390. Unlisted cells stay transparent.
  for (const char* code : codes) flag(sheet, code[0] - 'A', code[1] - 'A');
  ok &= stbi_write_png((dir + "/flags.png").c_str(), sheet.w, sheet.h, 4, sheet.px.data(), sheet.w * 4) != 0;
  if (!ok) std::fprintf(stderr, "corvael_launcher_art: could not write the pictures into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
