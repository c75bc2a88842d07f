// CHD back end against CHD files made by chdman from mkdisc layouts (see data/).
#include <gtest/gtest.h>

#include "cdrom/chd_reader.h"
#include "cdrom/disc_image.h"
#include "disc_test_util.h"

using disc_test::data;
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

void expect_same_tracks(DiscImage* a, DiscImage* b) {
  ASSERT_EQ(disc_image_track_count(a), disc_image_track_count(b));
  EXPECT_EQ(disc_image_leadout(a), disc_image_leadout(b));
  for (int n = 1; n <= disc_image_track_count(a); n++) {
    EXPECT_EQ(disc_image_track_audio(a, n), disc_image_track_audio(b, n)) << n;
    EXPECT_EQ(disc_image_track_start(a, n), disc_image_track_start(b, n)) << n;
    EXPECT_EQ(disc_image_track_pregap_start(a, n), disc_image_track_pregap_start(b, n)) << n;
  }
}

}  // namespace

// Track 2's pregap is stored (PGTYPE VAUDIO); its CHD frames start at 180 (padded to 4) while
// its LBAs start at 178. Audio is stored big-endian and must read back as the .bin holds it.
TEST(Chd, TwoTrackDiscMatchesItsCueSheet) {
  Disc chd(data("two_track.chd")), cue(fixture("two/disc.cue"));
  ASSERT_TRUE(chd.ok);
  ASSERT_TRUE(cue.ok);
  expect_same_tracks(&chd.d, &cue.d);
  EXPECT_EQ(disc_image_track_pregap_start(&chd.d, 2), 178u);
  EXPECT_EQ(disc_image_track_start(&chd.d, 2), 328u);
  EXPECT_EQ(disc_image_leadout(&chd.d), 478u);
  uint8_t a[2352], b[2352];
  for (uint32_t lba = 178; lba < 478; lba++) {
    ASSERT_TRUE(disc_image_read_raw(&chd.d, lba, a));
    ASSERT_TRUE(disc_image_read_raw(&cue.d, lba, b));
    ASSERT_EQ(0, memcmp(a, b, 2352)) << lba;
  }
  // The data track: the same file system.
  uint8_t cnf[4096];
  uint32_t n = iso9660_read_file(&chd.d, "SYSTEM.CNF", cnf, sizeof cnf);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::string((char*)cnf, n).find("TEST_123.45"), std::string::npos);
  EXPECT_EQ(disc_image_volume_label(&chd.d), "CORVAEL");
  EXPECT_FALSE(disc_image_read_raw(&chd.d, 478, a));
}

TEST(Chd, UnstoredPregapReadsAsZeros) {
  Disc chd(data("pregap.chd")), cue(fixture("pregap/disc.cue"));
  ASSERT_TRUE(chd.ok);
  ASSERT_TRUE(cue.ok);
  expect_same_tracks(&chd.d, &cue.d);
  EXPECT_EQ(disc_image_leadout(&chd.d), 628u);
  uint8_t raw[2352], user[2048];
  memset(raw, 0xAA, sizeof raw);
  memset(user, 0xAA, sizeof user);
  ASSERT_TRUE(disc_image_read_raw(&chd.d, 200, raw));
  ASSERT_TRUE(disc_image_read_user(&chd.d, 200, user));
  for (uint8_t v : raw) ASSERT_EQ(v, 0);
  for (uint8_t v : user) ASSERT_EQ(v, 0);
  uint8_t b[2352];
  ASSERT_TRUE(disc_image_read_raw(&chd.d, 400, raw));
  ASSERT_TRUE(disc_image_read_raw(&cue.d, 400, b));
  EXPECT_EQ(0, memcmp(raw, b, 2352));
}

// Cooked tracks keep their bytes from the start of the frame: MODE1 and MODE2_FORM1 user data
// at 0, 2336-byte MODE2 frames after their 8-byte subheader.
TEST(Chd, CookedTracksReadAtTheirRealOffset) {
  for (const char* name : {"mode1.chd", "mode2_form1.chd", "mode2_cooked.chd"}) {
    SCOPED_TRACE(name);
    Disc chd(data(name));
    ASSERT_TRUE(chd.ok);
    EXPECT_EQ(disc_image_leadout(&chd.d), 178u);
    uint8_t user[2048];
    ASSERT_TRUE(disc_image_read_user(&chd.d, 16, user));
    EXPECT_EQ(user[0], 1);
    EXPECT_EQ(0, memcmp(user + 1, "CD001", 5));
    EXPECT_EQ(disc_image_volume_label(&chd.d), "CORVAEL");
    uint8_t cnf[4096];
    uint32_t n = iso9660_read_file(&chd.d, "SYSTEM.CNF", cnf, sizeof cnf);
    EXPECT_NE(std::string((char*)cnf, n).find("BOOT = cdrom:"), std::string::npos);
    // A raw read gives a real sector shape: sync, header time and mode, data at 16 / 24.
    uint8_t raw[2352];
    ASSERT_TRUE(disc_image_read_raw(&chd.d, 16, raw));
    EXPECT_EQ(raw[0], 0x00);
    EXPECT_EQ(raw[1], 0xFF);
    EXPECT_EQ(raw[14], 0x16);
    const bool mode1 = std::string(name) == "mode1.chd";
    EXPECT_EQ(raw[15], mode1 ? 1 : 2);
    EXPECT_EQ(0, memcmp(raw + (mode1 ? 16 : 24), user, 2048));
  }
}

TEST(Chd, OneHunkCacheAndRefusals) {
  Disc chd(data("two_track.chd"));
  ASSERT_TRUE(chd.ok);
  ASSERT_NE(chd.d.chd, nullptr);
  uint8_t raw[2352];
  uint64_t before = chd_reader_hunk_reads(chd.d.chd);
  ASSERT_TRUE(disc_image_read_raw(&chd.d, 0, raw));
  ASSERT_TRUE(disc_image_read_raw(&chd.d, 1, raw));  // same hunk (8 frames per hunk)
  EXPECT_EQ(chd_reader_hunk_reads(chd.d.chd), before + 1);
  // Sequential reading decompresses every hunk once.
  for (uint32_t lba = 0; lba < 478; lba++) ASSERT_TRUE(disc_image_read_raw(&chd.d, lba, raw));
  EXPECT_LE(chd_reader_hunk_reads(chd.d.chd), before + 62);

  // Not a CHD: refused, nothing left open.
  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("fake.chd"), std::string(4096, 'x'));
  Disc fake(dir.file("fake.chd"));
  EXPECT_FALSE(fake.ok);
  EXPECT_EQ(disc_image_track_count(&fake.d), 0);
  EXPECT_EQ(fake.d.chd, nullptr);
}
