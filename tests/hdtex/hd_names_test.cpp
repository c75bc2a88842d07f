// Content hashes of VRAM rectangles and palettes, replacement keys, their names and the parser
// that reads them back.
#include <gtest/gtest.h>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <string>
#include <vector>

#include "hdtex/hd_hash.h"
#include "hdtex/yaml_pack.h"

namespace {

std::vector<uint16_t> vram_of(uint16_t fill = 0) { return std::vector<uint16_t>(kHdVramHalfwords, fill); }

// A valid key that the tests bend one field at a time. At four texels per halfword, the 64
// halfwords of source width are 256 texels, which is exactly the width of the replaced area.
ReplacementKey p4_upload() {
  ReplacementKey k{};
  k.texture_hash = 0x0123456789ABCDEFull;
  k.palette_hash = 0xFEDCBA9876543210ull;
  k.source_width = 64;
  k.source_height = 256;
  k.width = 256;
  k.height = 256;
  k.kind = 0;
  k.mode = 0;
  k.palette_min = 0;
  k.palette_max = 15;
  return k;
}

TEST(HdHash, BytesLowFirstAndBounds) {
  // Empty input has a hash of its own, the XXH3 value of no bytes. That keeps it apart from 0,
  // which stands for a refused request.
  EXPECT_EQ(hd_hash_halfwords(nullptr, 0), 0x2D06800538D394C2ull);
  EXPECT_EQ(XXH3_64bits(nullptr, 0), 0x2D06800538D394C2ull);
  std::vector<uint16_t> v = vram_of();
  const uint16_t six[6] = {0x1234, 0xABCD, 0x0001, 0xFF00, 0x8000, 0x7FFF};
  // Places the six halfwords as two rows of three at (5, 10). Rows of VRAM are 1024 halfwords
  // apart, so the hash of the rectangle must join the rows without what lies between them.
  for (int i = 0; i < 3; ++i) v[10 * 1024 + 5 + i] = six[i], v[11 * 1024 + 5 + i] = six[3 + i];
  // The same halfwords with the low byte first, so 0x1234 becomes 34 12. The hash is thus tied to
  // a byte order and not to the machine.
  const uint8_t bytes[12] = {0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x80, 0xFF, 0x7F};
  const uint64_t want = XXH3_64bits(bytes, 12);
  EXPECT_EQ(hd_hash_rect(v.data(), v.size(), 5, 10, 3, 2), want);
  EXPECT_EQ(hd_hash_halfwords(six, 6), want);
  const HdImage16 img{3, 2, six};
  EXPECT_EQ(hd_hash_image_rect(img, 0, 0, 3, 2), want);
  EXPECT_EQ(hd_hash_image_rect(img, 0, 0, 0, 2), 0x2D06800538D394C2ull);

  // 1000 + 24 reaches the right edge at 1024 exactly and is accepted, while 25 would cross it.
  // Rectangles are refused there, not wrapped; the same holds for 500 + 12 rows against 512.
  EXPECT_NE(hd_hash_rect(v.data(), v.size(), 1000, 0, 24, 1), 0u);
  EXPECT_EQ(hd_hash_rect(v.data(), v.size(), 1000, 0, 25, 1), 0u);
  EXPECT_NE(hd_hash_rect(v.data(), v.size(), 0, 500, 1, 12), 0u);
  EXPECT_EQ(hd_hash_rect(v.data(), v.size(), 0, 500, 1, 13), 0u);
  // The buffer has to hold the whole of VRAM even when the rectangle is a single halfword.
  EXPECT_EQ(hd_hash_rect(v.data(), kHdVramHalfwords - 1, 0, 0, 1, 1), 0u);
  EXPECT_EQ(hd_hash_rect(nullptr, v.size(), 0, 0, 1, 1), 0u);
  EXPECT_NE(hd_hash_halfwords(v.data(), kHdVramHalfwords), 0u);
  // The vector has no halfword beyond that count, so the refusal must come before the data is
  // read.
  EXPECT_EQ(hd_hash_halfwords(v.data(), kHdVramHalfwords + 1), 0u);
  EXPECT_EQ(hd_hash_halfwords(nullptr, 1), 0u);
}

TEST(HdNames, FormatAndParseBack) {
  ReplacementKey k = p4_upload();
  const std::string name = hd_format_name(k);
  EXPECT_EQ(name, "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x256-0-0-256x256-P0-15");
  ReplacementKey back{};
  ASSERT_TRUE(hd_parse_replacement_name((name + ".png").c_str(), &back));
  // Comparing the names again covers every field that a name carries.
  EXPECT_EQ(hd_format_name(back), name);

  k.semi_transparent = 1;
  EXPECT_EQ(hd_format_name(k).rfind("texupload-STP4-", 0), 0u);

  // A 15-bit key has no palette, so its name drops the palette hash and the palette range: 7
  // fields instead of the 10 of a P4 name.
  ReplacementKey c{};
  c.texture_hash = 0xABC;
  c.source_width = 16;
  c.source_height = 16;
  c.width = 16;
  c.height = 16;
  c.mode = 2;
  const std::string cn = hd_format_name(c);
  EXPECT_EQ(cn, "texupload-C16-0000000000000ABC-16x16-0-0-16x16");
  EXPECT_EQ(std::count(cn.begin(), cn.end(), '-') + 1, 7);
  // Lower-case hash digits and an upper-case extension are read as well, and ST in front of the
  // mode sets semi_transparent.
  ASSERT_TRUE(hd_parse_replacement_name("texupload-STC16-0000000000000abc-16x16-0-0-16x16.WEBP", &back));
  EXPECT_EQ(back.semi_transparent, 1);
  EXPECT_EQ(back.texture_hash, 0xABCu);

  char buf[128];
  // The capacity includes the terminating zero: the length + 1 is just enough, and the length
  // alone is refused.
  EXPECT_TRUE(hd_format_name_checked(c, buf, cn.size() + 1));
  EXPECT_FALSE(hd_format_name_checked(c, buf, cn.size()));
  EXPECT_FALSE(hd_format_name_checked(c, nullptr, sizeof buf));
}

// Positions and widths count texels while source_width counts halfwords. A P4 area starts on a
// multiple of 4, so x = 2 fails although 2 + 252 fits. A P8 source of 128 halfwords is 256 texels
// wide, so 254 + 2 fits and 254 + 4 does not.
TEST(HdNames, Validity) {
  struct Case {
    const char* what;
    void (*edit)(ReplacementKey&);
    bool valid;
  } cases[] = {
      {"as built", [](ReplacementKey&) {}, true},
      {"P4 x 2", [](ReplacementKey& k) { k.x = 2; k.width = 252; }, false},
      {"P4 palette max 16", [](ReplacementKey& k) { k.palette_max = 16; }, false},
      {"P8 min 7 max 3", [](ReplacementKey& k) { k.mode = 1; k.source_width = 128; k.palette_min = 7; k.palette_max = 3; }, false},
      {"P8 0..200", [](ReplacementKey& k) { k.mode = 1; k.source_width = 128; k.palette_max = 200; }, true},
      {"C16 palette max 1", [](ReplacementKey& k) { k.mode = 2; k.palette_hash = 0; k.palette_min = 0; k.palette_max = 1; }, false},
      {"texpage P8 width 256", [](ReplacementKey& k) { k.kind = 1; k.mode = 1; k.source_width = 256; }, false},
      {"texpage P8 x 254 width 2",
       [](ReplacementKey& k) { k.kind = 1; k.mode = 1; k.source_width = 128; k.x = 254; k.width = 2; }, true},
      {"texpage P8 x 254 width 4",
       [](ReplacementKey& k) { k.kind = 1; k.mode = 1; k.source_width = 128; k.x = 254; k.width = 4; }, false},
      {"wider than the source", [](ReplacementKey& k) { k.width = 260; }, false},
      {"zero height", [](ReplacementKey& k) { k.height = 0; }, false},
      {"kind 2", [](ReplacementKey& k) { k.kind = 2; }, false},
  };
  for (const Case& c : cases) {
    // A fresh key for each case keeps one edit from reaching the next.
    ReplacementKey k = p4_upload();
    c.edit(k);
    EXPECT_EQ(hd_key_valid(k), c.valid) << c.what;
    // An invalid key formats to an empty string, so no file name can arise from a key that
    // hd_key_valid refuses.
    EXPECT_EQ(hd_format_name(k).empty(), !c.valid) << c.what;
  }
}

TEST(HdNames, ParserRefusals) {
  const std::string good = "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x256-0-0-256x256-P0-15";
  ReplacementKey k;
  // The unchanged name must pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(hd_parse_replacement_name(good.c_str(), &k));
  // The first entry pads the 71 characters of the good name to 193. The others break the number of
  // fields, the digits of a hash, a range, the mode, the extension or the prefix. A folder in
  // front of the name and a plus sign before a number are refused too.
  const std::string refused[] = {
      good + std::string(193 - good.size(), 'x'),
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x256-0-0-256x256-P0",          // 9 fields
      "texupload-P4-0123456789ABCDE-FEDCBA9876543210-64x256-0-0-256x256-P0-15",         // 15 digits
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x256-0-0-256x256-P256-15",      // palette min 256
      "texupload-C16-0123456789ABCDEF-0x16-0-0-16x16",                                  // width 0
      "texupload-ST-0123456789ABCDEF-16x16-0-0-16x16",                                  // "ST" is no mode
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x256-0-0-256x256-P0-15.bmp",
      "sub/texupload-C16-0123456789ABCDEF-16x16-0-0-16x16",
      "texblob-C16-0123456789ABCDEF-16x16-0-0-16x16",
      "texupload-C16-0123456789ABCDEF-16x16-+0-0-16x16",
  };
  for (const std::string& n : refused) EXPECT_FALSE(hd_parse_replacement_name(n.c_str(), &k)) << n;
  EXPECT_FALSE(hd_parse_replacement_name(nullptr, &k));
  // Leading zeros and the letter case of hashes give the same name text.
  ASSERT_TRUE(hd_parse_replacement_name("texupload-C16-00000000000000ab-016x16-0-00-16x16.png", &k));
  EXPECT_EQ(hd_format_name(k), "texupload-C16-00000000000000AB-16x16-0-0-16x16");
}

TEST(HdNames, ImageFilesAndDrawRects) {
  // The extension decides, whatever its letter case, and dots in folder names do not matter.
  for (const char* yes : {"a.PNG", "b.JpEg", "c.webp", "dir.x/e.jpg"}) EXPECT_TRUE(hd_is_image_file(yes)) << yes;
  // A name needs something before the extension, so .png and x/.webp are not images, nor is a path
  // that ends in a slash.
  for (const char* no : {"d.gif", "e.png.txt", ".png", "noext", "dir.png/", "..", "x/.webp"})
    EXPECT_FALSE(hd_is_image_file(no)) << no;

  std::vector<uint16_t> v = vram_of();
  // A page of 256 texels spans 64 halfwords in mode 0, 128 in mode 1 and 256 in mode 2. At page_x
  // 960 mode 0 just reaches 1024, while mode 1 would end at 1088. Page 992 and page row 128 are
  // refused for their position, since the small areas drawn there would fit.
  struct {
    uint16_t page_x, page_y;
    uint8_t mode, u_max, v_max;
    bool ok;
  } cases[] = {{960, 0, 0, 255, 255, true},  {960, 0, 1, 255, 255, false}, {992, 0, 0, 10, 10, false},
               {0, 256, 2, 255, 255, true},  {0, 128, 0, 1, 1, false},     {768, 0, 2, 255, 0, true},
               {832, 0, 2, 255, 0, false}};
  for (const auto& c : cases) {
    TextureDrawKey k{c.page_x, c.page_y, c.mode, 0, c.u_max, 0, c.v_max, 0, 0, v.data(), v.size()};
    HdRect r;
    EXPECT_EQ(hd_draw_vram_rect(k, &r), c.ok) << c.page_x << " " << (int)c.mode;
  }
  // u runs from 4 to 255 at four texels per halfword, so the columns are 960 + 1 to 960 + 63,
  // which makes 63. v runs from 1 to 255 below row 256, which makes 255 rows from 257.
  TextureDrawKey k{960, 256, 0, 4, 255, 1, 255, 0, 0, v.data(), v.size()};
  HdRect r;
  ASSERT_TRUE(hd_draw_vram_rect(k, &r));
  EXPECT_EQ(r.x, 961u);
  EXPECT_EQ(r.width, 63u);
  EXPECT_EQ(r.y, 257u);
  EXPECT_EQ(r.height, 255u);
}

}  // namespace
