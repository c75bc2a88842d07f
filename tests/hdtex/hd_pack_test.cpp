// The Hashes.ini layout on real pack folders: finding the image folder, numeric PNG names,
// Hashes.ini names, the fingerprint, ambiguous keys, the palette hash and every load failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hd_images.h"
#include "hdtex/hashes_pack.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using corvael_test::TempDir;

namespace {

// Loads a pack and keeps the result, the message and the pack together; the pack is destroyed with
// the object, which after a failed load means passing a null pointer.
struct Loaded {
  HashesPack* pack = nullptr;
  std::string err;
  int result = 0;
  explicit Loaded(const std::string& root) {
    // Starts with a text of its own, so an empty err after a load shows that the loader cleared
    // the buffer.
    char buf[256] = "x";
    result = hd_load_hashes_pack(root.c_str(), &pack, buf, sizeof buf);
    err = buf;
  }
  ~Loaded() { hd_destroy_hashes_pack(pack); }
};

// The size and colour are of no interest here, since these tests are about file names.
void touch_png(const std::string& path) { hdtest::put(path, hdtest::png(2, 2)); }

TEST(HashesPack, FingerprintsAndAmbiguousKeys) {
  TempDir a, b, c;
  touch_png(a.file("0-0.png"));
  touch_png(b.file("1-2.png"));
  Loaded la(a.path()), lb(b.path());
  ASSERT_EQ(la.result, 1) << la.err;
  EXPECT_EQ(la.err, "");
  EXPECT_EQ(la.pack->fingerprint, 0x9BE17165u);
  ASSERT_EQ(lb.result, 1) << lb.err;
  EXPECT_EQ(lb.pack->fingerprint, 0x0677F096u);

  // Both names read as the pair (1, 2) once leading zeros and letter case are set aside. Two files
  // are counted, but the key is ambiguous and gives no replacement.
  touch_png(c.file("1-0002.PNG"));
  touch_png(c.file("0001-2.png"));
  Loaded lc(c.path());
  ASSERT_EQ(lc.result, 1) << lc.err;
  EXPECT_EQ(lc.pack->png_count, 2u);
  EXPECT_EQ(lc.pack->ambiguous_count, 1u);
  EXPECT_EQ(hd_hashes_pack_replacements(lc.pack), 0u);
  // The key holds the first number in its upper 32 bits and the second in its lower 32. The file
  // kept is the first by name, although it was written second.
  EXPECT_EQ(lc.pack->index.at(0x100000002ull).file, c.file("0001-2.png"));
  EXPECT_EQ(lc.pack->fingerprint, lb.pack->fingerprint);  // the key set alone decides it
  TrackerMatch m;
  // The results are 2 for an ambiguous key, 1 for a match, 0 for no match and -1 without a pack.
  EXPECT_EQ(hd_hashes_pack_find(lc.pack, 1, 2, &m), 2);
  EXPECT_EQ(hd_hashes_pack_find(lb.pack, 1, 2, &m), 1);
  EXPECT_EQ(hd_hashes_pack_find(lb.pack, 1, 3, &m), 0);
  EXPECT_EQ(hd_hashes_pack_find(nullptr, 1, 2, &m), -1);
  // The upload hash is the first number of a name. The 2 of 1-2.png is the second one, so it is
  // not found.
  EXPECT_EQ(hd_pack_has_upload_hash(lb.pack, 1), 1);
  EXPECT_EQ(hd_pack_has_upload_hash(lb.pack, 2), 0);
}

TEST(HashesPack, FolderRulesAndFailures) {
  TempDir t;
  // Creates the folder with its parents and returns its path, so a file name can be appended on
  // the same line.
  const auto dir = [&](const std::string& rel) {
    fs::create_directories(t.file(rel));
    return t.file(rel);
  };
  // Images in the root win over a replacement folder; names come from the parent's Hashes.ini.
  touch_png(dir("p1") + "/1-2.png");
  touch_png(dir("p1/x-texture-replacements") + "/3-4.png");
  corvael_test::write_file(t.file("Hashes.ini"), "1-2=from-parent\n");
  {
    Loaded l(t.file("p1"));
    ASSERT_EQ(l.result, 1) << l.err;
    EXPECT_EQ(l.pack->replacement_dir, t.file("p1"));
    // A single entry shows that 3-4.png in the replacement folder was not loaded as well.
    EXPECT_EQ(l.pack->index.size(), 1u);
    EXPECT_EQ(l.pack->index.at(0x100000002ull).ini_name, "from-parent");
  }
  // One *-texture-replacements folder beside Hashes.ini; the name's case does not matter.
  corvael_test::write_file(dir("p2") + "/Hashes.ini", "  1-2 = a.png  \n[Textures]\n# 1-2=c.png\n1-2=\n1_2=d.png\n"
                                                      "1-2=b.png\r\nAB-CD=other\n");
  touch_png(dir("p2/-Texture-Replacements") + "/1-2.png");
  {
    Loaded l(t.file("p2"));
    ASSERT_EQ(l.result, 1) << l.err;
    // The later line for 1-2 replaces a.png, and the carriage return at its end is dropped. The
    // count of 2 stands for 1-2 and AB-CD: a pair counts without a picture of its own, while the
    // section, the comment and 1_2 add nothing.
    EXPECT_EQ(l.pack->index.at(0x100000002ull).ini_name, "b.png");
    EXPECT_EQ(l.pack->ini_count, 2u);
  }
  // p3 has Hashes.ini and two matching folders, so the choice is open. p4 has the two folders but
  // no Hashes.ini of its own, and the one in its parent does not help it.
  dir("p3/A-Texture-Replacements");
  dir("p3/b-texture-replacements");
  corvael_test::write_file(t.file("p3/Hashes.ini"), "");
  dir("p4/A-texture-replacements");
  dir("p4/b-texture-replacements");
  dir("p5/z-texture-replacements");
  corvael_test::write_file(t.file("p5/Hashes.ini"), "");
  for (const char* n : {"123456789-0.png", "1-2-3.png", "-5.png", "0x1-2.png", "1-2.png.bak"})
    touch_png(t.file(std::string("p5/z-texture-replacements/") + n));
  // A folder named like a numeric PNG must not count as one.
  dir("p5/z-texture-replacements/1-2.png");

  // An empty variable is treated like one that is not set, so the empty root below has nothing to
  // fall back on.
  setenv("CORVAEL_HD_TEXTURE_ROOT", "", 1);
  struct {
    std::string root;
    const char* err;
  } fails[] = {
      {"", "HD asset root is unset (CORVAEL_HD_TEXTURE_ROOT)"},
      {t.file("Hashes.ini"), "HD asset root is not a directory"},
      {t.file("gone"), "HD asset root is not a directory"},
      {t.file("p3"), "pack root must contain exactly one *-texture-replacements directory"},
      {t.file("p4"), "no numeric PNGs or Hashes.ini + replacement directory found"},
      {t.file("p5"), "replacement directory has no numeric PNGs"},
  };
  for (const auto& f : fails) {
    Loaded l(f.root);
    EXPECT_EQ(l.result, 0) << f.root;
    EXPECT_EQ(l.pack, nullptr);
    EXPECT_EQ(l.err, f.err) << f.root;
  }
  // With the variable naming a good pack, an empty root loads that pack.
  setenv("CORVAEL_HD_TEXTURE_ROOT", t.file("p2").c_str(), 1);
  {
    Loaded l("");
    EXPECT_EQ(l.result, 1) << l.err;
  }
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("CORVAEL_HD_TEXTURE_ROOT");
  EXPECT_EQ(hd_load_hashes_pack("x", nullptr, nullptr, 0), 0);
  // Four bytes hold three characters and the terminating zero, so the message is cut short but
  // still ends properly.
  char small[4];
  HashesPack* p = nullptr;
  EXPECT_EQ(hd_load_hashes_pack(t.file("gone").c_str(), &p, small, sizeof small), 0);
  EXPECT_STREQ(small, "HD ");
}

TEST(HashesPack, NamesPairsAndPalettes) {
  uint32_t a = 0, b = 0;
  // Both numbers are hexadecimal, so 00ab is 0xAB. Folders before the name are skipped.
  EXPECT_TRUE(hd_match_numeric_png("/x/00ab-1.PNG", &a, &b));
  EXPECT_EQ(a, 0xABu);
  EXPECT_EQ(b, 1u);
  for (const char* no : {"123456789-0.png", "1-2-3.png", "-5.png", "0x1-2.png", "1-2.png.bak", ".png", "1 -2.png"})
    EXPECT_FALSE(hd_match_numeric_png(no, &a, &b)) << no;
  EXPECT_EQ(hd_trim(" \t\v\fx y\r\n"), "x y");

  std::vector<uint16_t> vram(kHdVramHalfwords, 0);
  // The last argument is the colour mode. Mode 0 takes the CRC of its 16 palette entries, and mode
  // 2 has no palette and gives 0.
  EXPECT_EQ(hd_palette_crc(vram.data(), 0, 0, 0), 0x190A55ADu);
  EXPECT_EQ(hd_palette_crc(vram.data(), 0, 0, 2), 0u);
  // An 8-bit palette at x 1016 continues at column 0 of the same row.
  for (int i = 0; i < 1024; ++i) vram[7 * 1024 + i] = (uint16_t)(i * 3 + 1);
  std::vector<uint16_t> wrapped;
  for (int i = 0; i < 256; ++i) wrapped.push_back(vram[7 * 1024 + ((1016 + i) & 1023)]);
  // Row 7 + 512 wraps back to row 7. The entries come from columns 1016 to 1023 and then 0 to 247.
  EXPECT_EQ(hd_palette_crc(vram.data(), 1016, 7 + 512, 1), hd_crc32_halfwords(wrapped.data(), wrapped.size()));
}

}  // namespace
