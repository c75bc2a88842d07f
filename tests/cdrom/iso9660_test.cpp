// ISO9660 lookup on the fixture disc (built by genisoimage through mkdisc) and on damaged images.
#include <gtest/gtest.h>

#include "cdrom/disc_image.h"
#include "disc_test_util.h"

using corvael_test::TempDir;
using corvael_test::write_file;
using disc_test::file_bytes;
using disc_test::fixture;

namespace {

struct Disc {
  DiscImage d;
  explicit Disc(const std::string& p) {
    disc_image_init(&d);
    ok = disc_image_open(&d, p);
  }
  ~Disc() { disc_image_destroy(&d); }
  bool ok;
};

}  // namespace

TEST(Iso9660, FindsEntriesByShortPaths) {
  Disc disc(fixture("two/disc.cue"));
  ASSERT_TRUE(disc.ok);
  struct {
    const char* path;
    bool found;
  } cases[] = {
      {"SYSTEM.CNF", true},      {"system.cnf", true},       {"/SYSTEM.CNF", true},
      {"\\SYSTEM.CNF", true},    {"SYSTEM.CNF;1", false},    {"DATA/FILE.BIN", true},
      {"data\\file.bin", true},  {"DATA/FILE.BIN/X", false}, {"DATA", true},
      {"NOEXT.", true},          {"NOEXT", false},           {"MISSING.TXT", false},
  };
  for (const auto& c : cases) {
    IsoDirEntry e;
    EXPECT_EQ(iso9660_find_entry(&disc.d, c.path, &e), c.found) << c.path;
  }
  IsoDirEntry dir;
  ASSERT_TRUE(iso9660_find_entry(&disc.d, "DATA", &dir));
  EXPECT_TRUE(dir.directory);
  EXPECT_EQ(iso9660_file_size(&disc.d, "DATA/FILE.BIN"), 5000u);
  std::vector<IsoDirEntry> root = iso9660_list_subdirectory(&disc.d, "");
  EXPECT_EQ(root.size(), 4u);  // DATA, NOEXT., SYSTEM.CNF, TEST_123.45 ("." and ".." dropped)
}

TEST(Iso9660, ReadsFilesUpToTheLimit) {
  Disc disc(fixture("two/disc.cue"));
  ASSERT_TRUE(disc.ok);
  std::vector<uint8_t> want = file_bytes(disc_test::data("root/DATA/FILE.BIN"));
  ASSERT_EQ(want.size(), 5000u);
  std::vector<uint8_t> buf(8192, 0xEE);
  EXPECT_EQ(iso9660_read_file(&disc.d, "DATA/FILE.BIN", buf.data(), 2047), 2047u);
  EXPECT_EQ(0, memcmp(buf.data(), want.data(), 2047));
  EXPECT_EQ(buf[2047], 0xEE);
  EXPECT_EQ(iso9660_read_file(&disc.d, "DATA/FILE.BIN", buf.data(), 8192), 5000u);
  EXPECT_EQ(0, memcmp(buf.data(), want.data(), 5000));
  EXPECT_EQ(iso9660_read_file(&disc.d, "DATA/FILE.BIN", nullptr, 8192), 0u);
  EXPECT_EQ(iso9660_read_file(&disc.d, "NONE", buf.data(), 8192), 0u);
}

TEST(Iso9660, RecordNameNeverReadsPastTheRecord) {
  uint8_t rec[64] = {0};
  rec[0] = 40;       // record length
  rec[32] = 200;     // identifier length running far past it
  memcpy(rec + 33, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26);
  IsoDirEntry e;
  ASSERT_TRUE(iso9660_parse_dir_record(rec, &e, sizeof rec));
  EXPECT_EQ(e.name, "ABCDEFG");  // bytes 33..39
  rec[0] = 32;
  EXPECT_FALSE(iso9660_parse_dir_record(rec, &e, sizeof rec));
}

// The directory length comes from the disc: a corrupt one must not size a huge buffer.
TEST(Iso9660, DamagedDirectoryLengthIsRefusedWithAMessage) {
  TempDir dir;
  std::vector<uint8_t> iso = file_bytes(fixture("two/disc.iso"));
  ASSERT_GT(iso.size(), 17u * 2048);
  uint8_t* len = &iso[16 * 2048 + 166];
  len[0] = 0x00; len[1] = 0x00; len[2] = 0x00; len[3] = 0x7F;  // 2 GiB root directory
  write_file(dir.file("bad.iso"), iso.data(), iso.size());
  Disc disc(dir.file("bad.iso"));
  ASSERT_TRUE(disc.ok);
  std::string error;
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(iso9660_read_file(&disc.d, "SYSTEM.CNF", buf.data(), 4096, &error), 0u);
  EXPECT_NE(error.find("image is damaged"), std::string::npos) << error;
}

TEST(Iso9660, NoVolumeDescriptorMeansNoFiles) {
  TempDir dir;
  std::vector<uint8_t> blank(40 * 2048, 0);
  write_file(dir.file("blank.iso"), blank.data(), blank.size());
  Disc disc(dir.file("blank.iso"));
  ASSERT_TRUE(disc.ok);
  IsoDirEntry e;
  EXPECT_FALSE(iso9660_find_entry(&disc.d, "SYSTEM.CNF", &e));
  uint8_t buf[16];
  EXPECT_EQ(iso9660_read_file(&disc.d, "SYSTEM.CNF", buf, sizeof buf), 0u);
}
