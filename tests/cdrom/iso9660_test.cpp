// ISO9660 lookup on the fixture disc (built by genisoimage through mkdisc) and on damaged images.
#include <gtest/gtest.h>

#include <algorithm>

#include "cdrom/disc_image.h"
#include "cdrom/disc_probe.h"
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

// A 20-sector image whose one-sector root directory is filled exactly: ".", "..", eight
// ordinary records and, last, a record of `last_len` bytes whose identifier length is 1.
std::vector<uint8_t> iso_with_last_record(uint8_t last_len) {
  std::vector<uint8_t> iso(20 * 2048, 0);
  auto le32 = [](uint8_t* p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i)); };
  uint8_t* pvd = &iso[16 * 2048];
  pvd[0] = 1;
  memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  memcpy(pvd + 40, "EDGE", 4);
  pvd[156] = 34;
  le32(pvd + 158, 18);
  le32(pvd + 166, 2048);
  pvd[156 + 25] = 2;
  uint8_t* term = &iso[17 * 2048];
  term[0] = 255;
  memcpy(term + 1, "CD001", 5);
  uint8_t* dir = &iso[18 * 2048];
  size_t p = 0;
  auto record = [&](uint8_t len, const char* id, uint8_t id_len) {
    dir[p] = len;
    le32(dir + p + 2, 18);
    le32(dir + p + 10, 2048);
    dir[p + 32] = id_len;
    memcpy(dir + p + 33, id, len > 33 ? (len - 33 < id_len ? len - 33 : id_len) : 0);
    p += len;
  };
  record(34, "\0", 1);
  record(34, "\1", 1);
  const size_t filler = 2048 - 68 - last_len;
  for (int i = 0; i < 8; i++) {
    const size_t left = filler - (p - 68);
    record(uint8_t(i < 7 ? left / (8 - i) : left), "FILL.BIN;1", 10);
  }
  record(last_len, "A", 1);
  EXPECT_EQ(p, 2048u);
  return iso;
}

// A record that ends the directory buffer with no room for its one identifier byte: that byte is
// never read, and the probe at game start reports the image as damaged. A 34-byte record in the
// same place is an ordinary file.
TEST(Iso9660, RecordWithoutRoomForItsNameMarksTheImageDamaged) {
  TempDir dir;
  for (uint8_t last : {uint8_t(33), uint8_t(34)}) {
    std::vector<uint8_t> iso = iso_with_last_record(last);
    const std::string path = dir.file("edge" + std::to_string(last) + ".iso");
    write_file(path, iso.data(), iso.size());
    Disc disc(path);
    ASSERT_TRUE(disc.ok);
    std::string error;
    std::vector<IsoDirEntry> root = iso9660_list_subdirectory(&disc.d, "", &error);
    DiscProbe probe = probe_disc_image(path, "", 0, false, false, nullptr);
    if (last == 33) {
      EXPECT_TRUE(root.empty());
      EXPECT_NE(error.find("malformed 33-byte record at byte 2015; the image is damaged"),
                std::string::npos) << error;
      EXPECT_NE(probe.error.find("the image is damaged"), std::string::npos) << probe.error;
    } else {
      EXPECT_EQ(error, "");
      ASSERT_EQ(root.size(), 9u);
      EXPECT_EQ(root.back().name, "A");
      EXPECT_EQ(probe.error, "");
    }
  }
  // The parser alone: a 33-byte record and fewer bytes available than the fixed part.
  uint8_t rec[40] = {33};
  rec[32] = 1;
  IsoDirEntry e;
  EXPECT_FALSE(iso9660_parse_dir_record(rec, &e, 33));
  rec[0] = 34;
  EXPECT_FALSE(iso9660_parse_dir_record(rec, &e, 20));
  EXPECT_TRUE(iso9660_parse_dir_record(rec, &e, 34));
  EXPECT_EQ(e.name, ".");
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

// Damaged root directories are named with the reason, not only as a missing SYSTEM.CNF; the
// image itself is only read.
TEST(Iso9660, DamagedDirectoryRecordsAreNamed) {
  TempDir dir;
  const std::vector<uint8_t> good = file_bytes(fixture("two/disc.iso"));
  const size_t root = corvael_test::iso_root_offset(good);
  ASSERT_LT(root + 2048, good.size());
  const size_t second = root + good[root];  // the ".." record
  const size_t third = second + good[second];  // the first file's
  const size_t cnf = corvael_test::iso_root_record(good, "SYSTEM.CNF");
  ASSERT_NE(cnf, 0u);
  const size_t cnf_extent = cnf + 2;  // its extent's LBA
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"a sector of 0xFF", root, std::vector<uint8_t>(2048, 0xFF), "does not begin with its own \".\" entry (a 255-byte"},
      {"a first record of 2 bytes", root, {2}, "does not begin with its own \".\" entry (a 2-byte record at byte 0)"},
      {"a name past its record", third + 32, {200}, "holds a record whose name runs past its length"},
      {"a record past its sector", 0, {60}, "holds a record that runs past its sector (a 60-byte record at byte 2014)"},
      {"a \".\" record of 240 bytes", root, {0xF0},
       "has a \".\" entry of the wrong length, not followed by the \"..\" entry (a 240-byte record at byte 0)"},
      {"SYSTEM.CNF past the image's end", cnf_extent, {0xA0, 0x86, 0x01, 0x00},
       "The disc's file SYSTEM.CNF lies at LBA 100000, past the image's end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case: a one-sector directory filled exactly, whose last record claims 60 bytes.
    const bool last = c.at == 0;
    std::vector<uint8_t> iso = last ? iso_with_last_record(34) : good;
    std::copy(c.bytes.begin(), c.bytes.end(), iso.begin() + long(last ? 18 * 2048 + 2014 : c.at));
    const std::string path = dir.file("bad.iso");
    write_file(path, iso.data(), iso.size());
    Disc disc(path);
    ASSERT_TRUE(disc.ok);
    std::string error;
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(iso9660_read_file(&disc.d, "SYSTEM.CNF", buf.data(), 4096, &error), 0u);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("the image is damaged"), std::string::npos) << error;
    const DiscProbe probe = probe_disc_image(path, "", 0, false, false, nullptr);
    EXPECT_EQ(probe.error, error);
    EXPECT_EQ(file_bytes(path), iso);
  }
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
