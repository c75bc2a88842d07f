// Disc image reader: layout of cue sheets and single files, sector reads, failures.
#include <gtest/gtest.h>

#include "cdrom/disc_image.h"
#include "disc_test_util.h"

using corvael_test::TempDir;
using corvael_test::write_file;
using disc_test::file_bytes;
using disc_test::fixture;
using disc_test::raw_file;

namespace {

// Ties init and destroy to scope, so the image is released even when a failed ASSERT returns early
// from the test body. The same object can be opened again, which the refused-sheet test relies on.
struct Img {
  DiscImage d;
  Img() { disc_image_init(&d); }
  ~Img() { disc_image_destroy(&d); }
  bool open(const std::string& p) { return disc_image_open(&d, p); }
};

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i]) return false;
  }
  return true;
}

}  // namespace

TEST(DiscImage, TwoTrackCueWithIndex00Gap) {
  Img img;
  ASSERT_TRUE(img.open(fixture("two/disc.cue")));
  EXPECT_EQ(disc_image_path(&img.d), fixture("two/t1.bin"));
  ASSERT_EQ(disc_image_track_count(&img.d), 2);
  EXPECT_FALSE(disc_image_track_audio(&img.d, 1));
  EXPECT_EQ(disc_image_track_start(&img.d, 1), 0u);
  EXPECT_TRUE(disc_image_track_audio(&img.d, 2));
  // INDEX 00 and INDEX 01 lie 328 - 178 = 150 sectors apart, two seconds at 75 sectors per second.
  // Here the gap is stored in t2.bin, so it adds nothing beyond that file's own 300 sectors: 178 +
  // 300 = 478.
  EXPECT_EQ(disc_image_track_pregap_start(&img.d, 2), 178u);
  EXPECT_EQ(disc_image_track_start(&img.d, 2), 328u);
  EXPECT_EQ(disc_image_leadout(&img.d), 478u);
  EXPECT_EQ(disc_image_volume_label(&img.d), "CORVAEL");
  // The INDEX 00 sectors and the audio come from t2.bin; LBA 477 is its last sector.
  std::vector<uint8_t> t2 = file_bytes(fixture("two/t2.bin"));
  uint8_t raw[2352];
  // First gap sector, first audio sector and last sector, at sectors 0, 150 and 299 of t2.bin.
  // Together they show that the file offset runs on unbroken across INDEX 01.
  for (uint32_t lba : {178u, 328u, 477u}) {
    ASSERT_TRUE(disc_image_read_raw(&img.d, lba, raw));
    EXPECT_EQ(0, memcmp(raw, &t2[(lba - 178) * 2352], 2352)) << lba;
  }
  // The lead-out is an exclusive end: it equals the sector count, and reading at it fails.
  EXPECT_FALSE(disc_image_read_raw(&img.d, 478, raw));
  // Data sectors: user data after 24 bytes of sync, header and subheader.
  std::vector<uint8_t> iso = file_bytes(fixture("two/disc.iso"));
  uint8_t user[2048];
  ASSERT_TRUE(disc_image_read_user(&img.d, 16, user));
  EXPECT_EQ(0, memcmp(user, &iso[16 * 2048], 2048));
  ASSERT_TRUE(disc_image_read_raw(&img.d, 16, raw));
  EXPECT_EQ(raw[15], 2);
  // The header address is BCD and counts 150 sectors more than the LBA: 16 + 150 = 166 = 2 * 75 +
  // 16. The frame byte is therefore 0x16, not 0x10.
  EXPECT_EQ(raw[12], 0x00);
  EXPECT_EQ(raw[13], 0x02);
  EXPECT_EQ(raw[14], 0x16);  // LBA 16 is 00:02:16
}

TEST(DiscImage, PregapLineInsertsSilence) {
  Img img;
  ASSERT_TRUE(img.open(fixture("pregap/disc.cue")));
  EXPECT_EQ(disc_image_track_pregap_start(&img.d, 2), 178u);
  EXPECT_EQ(disc_image_track_start(&img.d, 2), 328u);
  // Unlike an INDEX 00 gap, PREGAP sectors are in no file, so they lengthen the disc: 178 + 150 +
  // 300 = 628.
  EXPECT_EQ(disc_image_leadout(&img.d), 628u);
  uint8_t raw[2352], user[2048];
  // Prefilled with a nonzero byte, so a read that reports success without writing the buffer
  // cannot pass as silence.
  memset(raw, 0xAA, sizeof raw);
  memset(user, 0xAA, sizeof user);
  for (uint32_t lba = 178; lba < 328; lba++) {
    ASSERT_TRUE(disc_image_read_raw(&img.d, lba, raw));
    ASSERT_TRUE(disc_image_read_user(&img.d, lba, user));
    ASSERT_TRUE(all_zero(raw, 2352) && all_zero(user, 2048)) << lba;
  }
  std::vector<uint8_t> t2 = file_bytes(fixture("pregap/t2.bin"));
  // The inserted sectors must not shift the file position: sector 0 of t2.bin sits at LBA 328, and
  // LBA 627 is its sector 299.
  ASSERT_TRUE(disc_image_read_raw(&img.d, 328, raw));
  EXPECT_EQ(0, memcmp(raw, &t2[0], 2352));
  ASSERT_TRUE(disc_image_read_raw(&img.d, 627, raw));
  EXPECT_EQ(0, memcmp(raw, &t2[299 * 2352], 2352));
}

TEST(DiscImage, SingleCookedIso) {
  Img img;
  ASSERT_TRUE(img.open(fixture("two/disc.iso")));
  std::vector<uint8_t> iso = file_bytes(fixture("two/disc.iso"));
  ASSERT_EQ(disc_image_track_count(&img.d), 1);
  EXPECT_EQ(disc_image_track_start(&img.d, 1), 0u);
  // A track number that does not exist gives 0, the same value as a real start at LBA 0, so the
  // result alone does not tell the two apart.
  EXPECT_EQ(disc_image_track_start(&img.d, 99), 0u);
  EXPECT_EQ(disc_image_leadout(&img.d), iso.size() / 2048);
  uint8_t user[2048], raw[2352];
  ASSERT_TRUE(disc_image_read_user(&img.d, 17, user));
  EXPECT_EQ(0, memcmp(user, &iso[17 * 2048], 2048));
  // A cooked image stores just the 2048 user bytes of a sector, so a raw read is refused even for
  // an LBA whose user data was read above.
  EXPECT_FALSE(disc_image_read_raw(&img.d, 17, raw));
}

TEST(DiscImage, RawDetectionBySyncOrSize) {
  TempDir dir;
  // Sync pattern first: raw, the trailing partial sector is not addressable.
  std::vector<uint8_t> r = raw_file(3, 2, 0x10);
  // The size becomes 3 * 2352 + 1000 = 8056 bytes, no multiple of 2352, so only the sync pattern
  // can mark the file as raw. The lead-out rounds down to 3.
  r.resize(r.size() + 1000, 0x77);
  write_file(dir.file("a.bin"), r.data(), r.size());
  // 1 to 11 bytes: raw only when the size is a multiple of 2352, never; cooked with 0 sectors.
  write_file(dir.file("b.img"), "tiny");
  Img a, b;
  ASSERT_TRUE(a.open(dir.file("a.bin")));
  EXPECT_EQ(disc_image_leadout(&a.d), 3u);
  uint8_t user[2048];
  ASSERT_TRUE(disc_image_read_user(&a.d, 2, user));
  EXPECT_EQ(user[0], 0x12);
  EXPECT_FALSE(disc_image_read_user(&a.d, 3, user));
  ASSERT_TRUE(b.open(dir.file("b.img")));
  EXPECT_EQ(disc_image_leadout(&b.d), 0u);
  EXPECT_EQ(disc_image_track_count(&b.d), 1);
}

// A MODE1/2352 track keeps its user data at byte 16 of each raw sector.
TEST(DiscImage, Mode1RawCueTrackReadsAtByte16) {
  TempDir dir;
  std::vector<uint8_t> r = raw_file(20, 1, 0x40);
  write_file(dir.file("m1.bin"), r.data(), r.size());
  write_file(dir.file("m1.cue"), "FILE \"m1.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
  Img img;
  ASSERT_TRUE(img.open(dir.file("m1.cue")));
  uint8_t user[2048];
  ASSERT_TRUE(disc_image_read_user(&img.d, 5, user));
  // Sector 5 is filled with 0x40 + 5. The last byte matters as much as the first: with the mode 2
  // offset of 24, user[0] would still be 0x45, but user[2047] would come from byte 2071, past the
  // fill that ends at 2063.
  EXPECT_EQ(user[0], 0x45);
  EXPECT_EQ(user[2047], 0x45);
}

TEST(DiscImage, OneFileTwoTracksAndTrackOneOffsetStart) {
  TempDir dir;
  // With a first fill of 0, each sector's user bytes hold its own number in the file, so user[0]
  // tells which sector was read.
  std::vector<uint8_t> r = raw_file(100, 2, 0);
  write_file(dir.file("one.bin"), r.data(), r.size());
  write_file(dir.file("one.cue"),
             "FILE \"one.bin\" BINARY\n"
             "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:10\n"
             "  TRACK 02 AUDIO\n    INDEX 00 00:00:40\n    INDEX 01 00:00:50\n"
             "    POSTGAP 00:00:05\n");
  Img img;
  ASSERT_TRUE(img.open(dir.file("one.cue")));
  // Sectors in front of track 1's INDEX 01 are mapped, so track 1 starts above LBA 0.
  EXPECT_EQ(disc_image_track_pregap_start(&img.d, 1), 10u);
  EXPECT_EQ(disc_image_track_start(&img.d, 1), 10u);
  // Index times count from the start of the file. Since the file begins at LBA 0, 00:00:40 and
  // 00:00:50 become LBA 40 and 50 directly.
  EXPECT_EQ(disc_image_track_pregap_start(&img.d, 2), 40u);
  EXPECT_EQ(disc_image_track_start(&img.d, 2), 50u);
  EXPECT_EQ(disc_image_leadout(&img.d), 105u);  // 100 file sectors + 5 postgap sectors
  uint8_t user[2048];
  ASSERT_TRUE(disc_image_read_user(&img.d, 0, user));  // in front of track 1's INDEX 01
  EXPECT_EQ(user[0], 0);
  ASSERT_TRUE(disc_image_read_user(&img.d, 99, user));
  EXPECT_EQ(user[0], 99);
  // The last postgap sector lies beyond the file's end at sector 99. The buffer still holds 99
  // from the read before, so the zero shows that it was overwritten.
  ASSERT_TRUE(disc_image_read_user(&img.d, 104, user));
  EXPECT_EQ(user[0], 0);  // postgap silence
}

TEST(DiscImage, RefusedSheetsAndFailedReopen) {
  TempDir dir;
  std::vector<uint8_t> r = raw_file(4, 2, 0);
  write_file(dir.file("x.bin"), r.data(), r.size());
  write_file(dir.file("empty.bin"), "");
  // One reason for refusal per sheet, in order: an unsupported sector size, two sector sizes in
  // one file, a WAVE file, no FILE line, a file that does not exist, and a file of 0 bytes.
  struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"2336.cue", "FILE \"x.bin\" BINARY\n TRACK 01 MODE2/2336\n INDEX 01 00:00:00\n"},
      {"mixed.cue",
       "FILE \"x.bin\" BINARY\n TRACK 01 MODE1/2048\n INDEX 01 00:00:00\n"
       " TRACK 02 MODE2/2352\n INDEX 01 00:00:02\n"},
      {"wave.cue", "FILE \"x.bin\" WAVE\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"},
      {"nofile.cue", "REM nothing\n"},
      {"missing.cue", "FILE \"gone.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"},
      {"emptyfile.cue", "FILE \"empty.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"},
  };
  Img img;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file(c.name), c.text);
    // A good image is opened before each bad sheet, so that the failed open has state to clear. It
    // must leave the object closed and empty, not holding the earlier disc.
    ASSERT_TRUE(img.open(dir.file("x.bin")));
    EXPECT_FALSE(img.open(dir.file(c.name)));
    EXPECT_FALSE(disc_image_is_open(&img.d));
    EXPECT_EQ(disc_image_track_count(&img.d), 0);
    EXPECT_TRUE(img.d.files.empty());
  }
  EXPECT_FALSE(img.open(dir.file("nowhere.bin")));
  // A folder is refused just like a path that does not exist.
  EXPECT_FALSE(img.open(dir.path()));
}

TEST(DiscImage, VolumeLabelDropsSpacesAndProbeRawFormat) {
  TempDir dir;
  std::vector<uint8_t> iso(20 * 2048, 0);
  // The volume descriptor is sector 16: type byte 1, then "CD001", with the label at byte 40 in a
  // field of 32 characters.
  uint8_t* pvd = &iso[16 * 2048];
  pvd[0] = 1;
  memcpy(pvd + 1, "CD001", 5);
  // The field is filled with spaces first, so "MY GAME" is followed by 25 of them. Both this
  // padding and the space inside the name have to go.
  memset(pvd + 40, ' ', 32);
  memcpy(pvd + 40, "MY GAME", 7);
  write_file(dir.file("v.iso"), iso.data(), iso.size());
  Img img;
  ASSERT_TRUE(img.open(dir.file("v.iso")));
  EXPECT_EQ(disc_image_volume_label(&img.d), "MYGAME");

  bool raw = false;
  // The flag starts false and must turn true here, then false again for the cooked file, so each
  // successful probe is seen to write it.
  EXPECT_TRUE(disc_image_probe_raw_format(fixture("two/disc.cue"), &raw));
  EXPECT_TRUE(raw);
  EXPECT_TRUE(disc_image_probe_raw_format(dir.file("v.iso"), &raw));
  EXPECT_FALSE(raw);
  EXPECT_FALSE(disc_image_probe_raw_format(dir.file("none.iso"), &raw));
}
