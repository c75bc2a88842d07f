// Texture dumps: the PNG bytes the writer stores, the colours of a dump, the files a failed or
// repeated write leaves, and a worker error that holds until dumping is switched on again.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/resource.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "hdtex/yaml_pack.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Appends the same four bytes once per pixel, so rgba ends up holding 4 * w * h bytes with no
// padding between rows.
Image solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image img;
  img.width = w;
  img.height = h;
  for (uint32_t i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, a});
  return img;
}

// Reads a PNG integer, which is stored high byte first. The casts to uint32_t keep the shift by 24
// unsigned for bytes of 0x80 and above. The caller must make sure that four bytes follow at.
uint32_t be32(const std::vector<uint8_t>& f, size_t at) {
  return (uint32_t)f[at] << 24 | (uint32_t)f[at + 1] << 16 | (uint32_t)f[at + 2] << 8 | f[at + 3];
}

// Decodes a dump with stb_image and its zlib stream with zlib: both must give the picture.
void expect_round_trip(const std::vector<uint8_t>& file, const Image& img) {
  // The last argument asks stb_image for four channels whatever the file holds, so px has the
  // layout of img.rgba and can be compared byte for byte.
  int w = 0, h = 0, n = 0;
  uint8_t* px = stbi_load_from_memory(file.data(), (int)file.size(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ((uint32_t)w, img.width);
  EXPECT_EQ((uint32_t)h, img.height);
  EXPECT_EQ(std::vector<uint8_t>(px, px + img.rgba.size()), img.rgba);
  stbi_image_free(px);
  // The signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, so the IDAT length is at
  // 33, its type at 37 and its data at 41. This relies on one IDAT chunk directly after IHDR.
  const uint32_t n_z = be32(file, 33);
  // Each row has a filter byte in front of its 4 * width colour bytes. A stream that unpacks to
  // more fails in uncompress, and one that unpacks to less shows in got.
  std::vector<uint8_t> raw((1 + 4 * (size_t)img.width) * img.height);
  uLongf got = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &got, &file[41], n_z), Z_OK);
  EXPECT_EQ(got, raw.size());
}

// Names of the temporary files a write left behind in dir. An empty result means the writer tidied
// up after itself.
std::vector<std::string> partials(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : corvael_test::list_dir(dir))
    if (name.find(".partial-") != std::string::npos) out.push_back(name);
  return out;
}

// The size adds up as signature 8, IHDR 25, IDAT 12 + 16 and IEND 12, which makes 73.
TEST(DumpPng, OnePixelIsA73ByteFileOfOneStoredBlock) {
  const Image img = solid(1, 1, 10, 20, 30, 40);
  std::vector<uint8_t> f;
  ASSERT_TRUE(hd_png_encode(img, &f));
  ASSERT_EQ(f.size(), 73u);
  // R is the raw size, here 1 filter byte + 4 colour bytes = 5. A stored block header adds 5, and
  // the zlib header and Adler-32 add 2 + 4, giving 16.
  EXPECT_EQ(be32(f, 33), 16u);  // n = R + 5 + 6
  const std::vector<uint8_t> stream(f.begin() + 41, f.begin() + 57);
  // In order: the two-byte zlib header, the flag of a final stored block, the length 5 low byte
  // first, its complement 0xFFFA, the row's filter byte 0 and the pixel.
  const std::vector<uint8_t> want = {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0, 10, 20, 30, 40};
  EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 12), want);
  const uint8_t raw[5] = {0, 10, 20, 30, 40};
  // The checksum follows the 12 bytes above, at 41 + 12 = 53, and covers the unpacked bytes
  // including the filter byte.
  EXPECT_EQ(be32(f, 53), (uint32_t)adler32(1, raw, 5));
  EXPECT_EQ(std::vector<uint8_t>(f.end() - 8, f.end()), (std::vector<uint8_t>{'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
  // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12.
  EXPECT_EQ(be32(f, 29), (uint32_t)crc32(0, &f[12], 17));  // the IHDR CRC
  expect_round_trip(f, img);
}

// A row of 64 pixels takes 1 + 256 = 257 bytes. 255 rows fill one block exactly (65535), and one
// more row spills 257 bytes into a second block, so blocks may end without regard to rows.
TEST(DumpPng, RowsSplitIntoStoredBlocksOf65535Bytes) {
  struct Case {
    uint32_t h;
    std::vector<uint32_t> blocks;
  } cases[] = {{255, {65535}}, {256, {65535, 257}}};
  for (const Case& c : cases) {
    Image img = solid(64, c.h, 1, 2, 3, 4);
    // A changing pattern replaces the single colour, so bytes lost or moved at a block border
    // would show in the round trip.
    for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = (uint8_t)(i * 7);
    std::vector<uint8_t> f;
    ASSERT_TRUE(hd_png_encode(img, &f));
    // The first block header comes after the two-byte zlib header at 41.
    size_t at = 43;
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      const uint32_t len = f[at + 1] | f[at + 2] << 8, inv = f[at + 3] | f[at + 4] << 8;
      // The final flag belongs to the last block alone. An earlier flag would end the stream there
      // for a decoder.
      EXPECT_EQ(f[at], b + 1 == c.blocks.size() ? 1 : 0) << c.h << " block " << b;
      EXPECT_EQ(len, c.blocks[b]) << c.h;
      EXPECT_EQ(inv, 0xFFFFu ^ len);
      at += 5 + len;
    }
    EXPECT_EQ(at + 4, 41 + be32(f, 33)) << "the Adler-32 ends the stream";
    expect_round_trip(f, img);
  }
}

// Red sits in the low five bits, then green, then blue. A level of 1 becomes 8, 16 becomes 132 and
// 31 becomes 255. Alpha is 0 for the colour 0x0000 unless force is set, and 143 where semi is set
// and bit 15 is on, as for 0x8000; the other cases are opaque.
TEST(DumpPng, ColoursOfADump) {
  struct Case {
    uint16_t c;
    bool semi, force;
    uint8_t rgba[4];
  } cases[] = {
      {1, false, false, {8, 0, 0, 255}},
      {16 << 5, false, false, {0, 132, 0, 255}},
      {31 << 10, false, false, {0, 0, 255, 255}},
      {0x0000, false, false, {0, 0, 0, 0}},
      {0x8000, true, false, {0, 0, 0, 143}},
      {0x8000, false, false, {0, 0, 0, 255}},
      {0x7FFF, true, false, {255, 255, 255, 255}},
      {0x0000, true, true, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    uint8_t out[4];
    hd_dump_colour(c.c, c.semi, c.force, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(c.rgba, c.rgba + 4)) << std::hex << c.c;
  }
}

TEST(DumpFile, AFailedWriteLeavesNoFileAndSaysSo) {
  corvael_test::TempDir dir;
  const std::string path = dir.file("dumps/big.png");
  // The file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignoring it turns the overrun into an ordinary write
  // error that the writer can report.
  void (*was)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering the soft limit alone lets the process raise it again afterwards. The picture needs 64
  // * 257 = 16448 raw bytes, far more than 1000.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = hd_write_dump_file(path, solid(64, 64, 1, 2, 3, 255));
  // The limit holds for the whole process, so it is lifted before any check can write test output
  // to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, was);
  EXPECT_EQ(error, "cannot write texture dump PNG");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(partials(dir.file("dumps")).empty());
}

TEST(DumpFile, AnExistingFileIsKeptAndTheNextOneIsWritten) {
  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("a.png"), "mine");
  // An empty string means success, and a name that is already taken counts as success too: the old
  // content stays.
  EXPECT_EQ(hd_write_dump_file(dir.file("a.png"), solid(2, 2, 1, 1, 1, 1)), "");
  EXPECT_EQ(corvael_test::read_text(dir.file("a.png")), "mine");
  EXPECT_EQ(hd_write_dump_file(dir.file("b.png"), solid(2, 2, 1, 1, 1, 1)), "");
  std::vector<uint8_t> f;
  ASSERT_TRUE(corvael_test::read_file(dir.file("b.png"), f));
  // 57 bytes of signature and chunk framing, two rows of 1 + 8 bytes, and 11 bytes of block
  // header, zlib header and Adler-32 make 86.
  EXPECT_EQ(f.size(), 57u + 2 * 9 + 11);
  EXPECT_TRUE(partials(dir.path()).empty());
  EXPECT_EQ((fs::status(dir.file("b.png")).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

// A pack whose dumps folder is given; one upload Source with one 15-bit record.
struct DumpPack {
  ConfigYamlPack* pack = hd_yaml_pack_create();
  std::vector<uint16_t> vram = std::vector<uint16_t>(kHdVramHalfwords);
  explicit DumpPack(const std::string& dumps) {
    // The mask keeps bit 15 clear. The values change along a row, so uploads at x 0, 64 and 128
    // have different contents and their dumps get different names.
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = (uint16_t)(i * 37 & 0x7FFF);
    pack->dumps_dir = dumps;
    pack->root = dumps;
    pack->options.dump_c16_textures = 1;
  }
  // The pack is freed in the destructor's body, while vram, which the draw keys point into, is
  // still alive.
  ~DumpPack() { hd_yaml_pack_free(pack); }
  // Uploads w x 16 halfwords and draws exactly that area as 15-bit texels, returning the draw's
  // result. With w = 16, u runs from 0 to 15. The page row stays 0, so y is also the first v and
  // must be at most 240.
  int draw(uint16_t x, uint16_t y, uint16_t w) {
    EXPECT_EQ(hd_track_upload(pack, x, y, w, 16, vram.data(), vram.size()), 1);
    TextureDrawKey k{};
    k.page_x = x;
    k.mode = 2;
    k.u_max = (uint8_t)(w - 1);
    k.v_min = (uint8_t)y;
    k.v_max = (uint8_t)(y + 15);
    k.vram = vram.data();
    k.vram_length = vram.size();
    char msg[128] = "";
    return hd_track_draw(pack, &k, 0, msg, sizeof msg);
  }
};

TEST(DumpQueue, AWorkerErrorHoldsUntilTheErrorsAreCleared) {
  corvael_test::TempDir dir;
  // A plain file stands where the parent folder should be, so creating file/dumps below it has to
  // fail.
  corvael_test::write_file(dir.file("file"), "not a folder");
  DumpPack p(dir.file("file/dumps"));
  // The draw still succeeds, because the dump is written later by the worker; the flush is what
  // brings the failure out.
  EXPECT_EQ(p.draw(0, 0, 16), 1);
  char msg[256] = "";
  EXPECT_EQ(hd_flush_dumps(p.pack, msg, sizeof msg), -1);
  // Compares the start of the text, since the rest depends on the system.
  EXPECT_EQ(std::string(msg).rfind("cannot create texture dump directory: ", 0), 0u) << msg;
  EXPECT_EQ(p.draw(64, 0, 16), -1) << "later draws fail on the worker's error";
  // Room again (the folder can now be made), and dumping switched back on.
  fs::remove(dir.file("file"));
  hd_clear_dump_errors(p.pack);
  EXPECT_EQ(p.draw(128, 0, 16), 1);
  EXPECT_EQ(hd_flush_dumps(p.pack, msg, sizeof msg), 1) << msg;
  // One file, from the third draw: the dump that failed and the draw that was refused are not made
  // up for later.
  EXPECT_EQ(corvael_test::list_dir(dir.file("file/dumps")).size(), 1u);
}

TEST(DumpQueue, NamesAlreadyDumpedAreSkipped) {
  corvael_test::TempDir dir;
  DumpPack p(dir.file("dumps"));
  EXPECT_EQ(p.draw(0, 0, 16), 1);
  // Waiting here makes sure the first file is finished before the same name is asked for again.
  ASSERT_EQ(hd_flush_dumps(p.pack, nullptr, 0), 1);
  EXPECT_EQ(p.pack->dumped_textures, 1u);
  EXPECT_EQ(p.draw(0, 0, 16), 1) << "the same upload again makes the same name";
  ASSERT_EQ(hd_flush_dumps(p.pack, nullptr, 0), 1);
  EXPECT_EQ(p.pack->dumped_textures, 1u);
  const std::vector<std::string> files = corvael_test::list_dir(dir.file("dumps"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("texupload-C16-", 0), 0u) << files[0];
  EXPECT_NE(files[0].find("-16x16-0-0-16x16.png"), std::string::npos) << files[0];
}

}  // namespace
