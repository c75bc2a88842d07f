// Path resolution, disc identification, TOC fingerprint and netplay disc checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "cdrom/disc_image.h"
#include "cdrom/disc_probe.h"
#include "core/hash.h"
#include "disc_test_util.h"

using corvael_test::TempDir;
using corvael_test::write_file;
using disc_test::data;
using disc_test::fixture;
namespace fs = std::filesystem;

namespace {

// Computes the expected fingerprint from plain text, apart from the code under test. Digits are
// lower case and two per byte, so 32 digest bytes give 64 characters; fingerprints are compared as
// text, so the case matters.
std::string sha_hex(const std::string& text) {
  uint8_t d[32];
  sha256_digest(text.data(), text.size(), d);
  std::string out;
  char buf[3];
  for (uint8_t b : d) {
    snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

DiscProbe probe(const std::string& path, const NetplayDiscRequirement* req = nullptr,
                const std::string& expected = "") {
  // The fifth argument stays false here. The fixture disc test passes true for it and expects a
  // computed CRC, so probes made through this helper are not the ones to check a CRC on.
  return probe_disc_image(path, expected, 0, false, false, req);
}

// This form of copy_file throws on failure, so a missing fixture stops the test here and not at a
// later, less clear check.
void copy(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(DiscProbe, SerialFromSystemCnfText) {
  // The underscore becomes a hyphen and the dot is dropped: TEST_123.45 gives TEST-12345. A BOOT
  // line without a serial does not end the search, as the PSX.EXE case shows, and folders in front
  // of the name are skipped.
  struct {
    const char* text;
    const char* serial;
  } cases[] = {
      {"BOOT = cdrom:\\TEST_123.45;1\r\n", "TEST-12345"},
      {"BOOT=cdrom:PSX.EXE;1\nBOOT = CDROM:\\\\SLUS_004.99;1", "SLUS-00499"},
      {"BOOT = cdrom:\\DIR\\SCES_123.45;1", "SCES-12345"},
      {"boot = cdrom:/abcd_123.456789", "ABCD-12345"},  // extra digits are ignored
      {"BOOT = cdrom:\\ABC_123.456;1", ""},            // only three letters
      {"BOOT = cdrom:\\AB_123.45;1", ""},
      {"cdrom", ""},
  };
  for (const auto& c : cases) {
    // The length leaves out the terminating zero, so in the last case the data ends right after
    // "cdrom" and the parser has to stop there with an empty serial.
    EXPECT_EQ(parse_system_cnf_serial((const uint8_t*)c.text, strlen(c.text)), c.serial) << c.text;
  }
}

TEST(DiscProbe, RegionFromSerialPrefix) {
  // The prefix decides without a number or hyphen ("SCED" is PAL), and letter case is ignored
  // ("slus-00001"). An unknown or cut-off prefix such as "SCU" gives an empty region, not a
  // default.
  struct {
    const char* serial;
    const char* region;
  } cases[] = {
      {"SCUS-94163", "NTSC-U"}, {"slus-00001", "NTSC-U"}, {"LSP9", "NTSC-U"},
      {"SCES-00001", "PAL"},    {"SLES-1", "PAL"},        {"SCED", "PAL"},
      {"SLED-1", "PAL"},        {"SCPS-1", "NTSC-J"},     {"SLPS", "NTSC-J"},
      {"SLPM-1", "NTSC-J"},     {"SCPM-1", "NTSC-J"},     {"ESPM-1", "NTSC-J"},
      {"TEST-12345", ""},       {"SCU", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(region_from_serial(c.serial), c.region) << c.serial;
}

TEST(DiscProbe, IdentifiesTheFixtureDisc) {
  // The expected serial is passed in lower case while the probe reports it in upper case, so
  // serial_matches also shows that the comparison ignores case.
  DiscProbe p = probe_disc_image(fixture("two/disc.cue"), "test-12345", 0, false, true, nullptr);
  EXPECT_TRUE(p.opened);
  EXPECT_TRUE(p.iso_header);
  EXPECT_EQ(p.volume_label, "CORVAEL");
  EXPECT_EQ(p.serial, "TEST-12345");
  EXPECT_TRUE(p.serial_matches);
  EXPECT_TRUE(p.full_cue);
  EXPECT_TRUE(p.toc_opened);
  EXPECT_EQ(p.tracks, 2);
  EXPECT_EQ(p.leadout_lba, 478u);
  EXPECT_TRUE(p.crc_computed);
  std::vector<uint8_t> t1 = disc_test::file_bytes(fixture("two/t1.bin"));
  EXPECT_EQ(p.crc32, crc32_buffer(t1.data(), t1.size()));  // the data file's CRC
  EXPECT_TRUE(p.error.empty()) << p.error;
}

TEST(DiscProbe, TocTextOfASingleDataTrack) {
  TempDir dir;
  std::vector<uint8_t> iso(1000 * 2048, 0);
  write_file(dir.file("one.iso"), iso.data(), iso.size());
  // The lead-out comes from the file size, 1000 * 2048 bytes. Each newline, the last one included,
  // is part of the hashed text, so any change in this format changes the fingerprint of every
  // disc.
  const std::string want = "corvael-toc-v1\ntracks=1\nleadout=1000\nt=1,a=0,start=0,pregap=0\n";
  DiscImage img;
  disc_image_init(&img);
  ASSERT_TRUE(disc_image_open(&img, dir.file("one.iso")));
  // The text is checked before its hash, since a wrong hash alone would not show which field
  // differs.
  EXPECT_EQ(disc_toc_text(&img), want);
  disc_image_destroy(&img);
  DiscProbe p = probe(dir.file("one.iso"));
  EXPECT_EQ(p.toc_fingerprint, sha_hex(want));
  EXPECT_EQ(p.toc_fingerprint.size(), 64u);
  // The image is all zeros and has no volume descriptor. That sets the error, yet the track layout
  // is still read and fingerprinted.
  EXPECT_EQ(p.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
}

TEST(DiscProbe, CueAndChdOfOneDiscShareTheFingerprint) {
  DiscProbe cue = probe(fixture("two/disc.cue"));
  DiscProbe chd = probe(data("two_track.chd"));
  // Two failed probes would both have empty fingerprints and compare equal, so this has to be
  // ruled out first.
  ASSERT_FALSE(cue.toc_fingerprint.empty());
  EXPECT_EQ(cue.toc_fingerprint, chd.toc_fingerprint);
  EXPECT_EQ(chd.serial, "TEST-12345");
  EXPECT_EQ(chd.tracks, 2);
  // The pregap field is the LBA where the pregap begins, 178, not its length of 150. The text
  // holds track layout and no sector contents or container type, which is why the cue and the CHD
  // can agree.
  EXPECT_EQ(cue.toc_fingerprint,
            sha_hex("corvael-toc-v1\ntracks=2\nleadout=478\nt=1,a=0,start=0,pregap=0\n"
                    "t=2,a=1,start=328,pregap=178\n"));
  // The first data file alone (no cue beside it) is another disc for netplay.
  TempDir dir;
  copy(fixture("two/t1.bin"), dir.file("t1.bin"));
  DiscProbe bare = probe(dir.file("t1.bin"));
  EXPECT_EQ(bare.tracks, 1);
  EXPECT_NE(bare.toc_fingerprint, cue.toc_fingerprint);
}

TEST(DiscProbe, NetplayRequirements) {
  TempDir dir;
  copy(fixture("two/t1.bin"), dir.file("t1.bin"));
  const std::string cue = fixture("two/disc.cue");
  // Taken from a probe of the same disc, so the matching rows below test the comparison alone. The
  // value itself is checked against a separately computed hash in the test above.
  const std::string fp = probe(cue).toc_fingerprint;
  struct Case {
    std::string path;
    NetplayDiscRequirement req;
    const char* message;
  };
  // A track count of 0, an empty fingerprint and a lead-out of 0 with a false flag before it
  // demand nothing, as the cue row with all of these passes. The table of contents must still
  // open, so the missing file fails under the same requirement.
  std::vector<Case> cases = {
      {dir.file("t1.bin"), {false, 2, false, 0, ""},
       "Disc has 1 track(s); netplay requires 2 (use the supported multi-track .cue dump)."},
      {dir.file("t1.bin"), {true, 0, false, 0, ""},
       "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
      {cue, {true, 2, true, 477, ""}, "Disc lead-out LBA 478 != required 477."},
      {cue, {false, 2, true, 478, "ABC"}, "Disc TOC fingerprint does not match this build's required dump."},
      {cue, {true, 2, true, 478, fp}, ""},
      {cue, {false, 0, false, 0, ""}, ""},
      {dir.file("gone.bin"), {false, 0, false, 0, ""}, "Disc TOC could not be opened for netplay."},
      // CHD images meet the same requirement.
      {data("two_track.chd"), {false, 3, false, 0, ""},
       "Disc has 2 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
      {data("two_track.chd"), {false, 2, false, 0, fp}, ""},
  };
  // An upper-case fingerprint is another text.
  std::string upper = fp;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = (char)toupper((unsigned char)c);
  cases.push_back({cue, {false, 0, false, 0, upper}, "Disc TOC fingerprint does not match this build's required dump."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.message);
    DiscProbe p = probe(c.path, &c.req);
    EXPECT_EQ(p.netplay_message, c.message);
    // The two results must agree: netplay is allowed exactly when the message is empty.
    EXPECT_EQ(p.netplay_ok, std::string(c.message).empty());
  }
  // Without a requirement a missing bare file with no table of contents is still not ok.
  EXPECT_FALSE(probe(dir.file("gone.bin")).netplay_ok);
}

TEST(DiscProbe, ResolutionOfDataFilesAndCueSheets) {
  TempDir dir;
  copy(fixture("two/t1.bin"), dir.file("Game.bin"));
  copy(fixture("two/t2.bin"), dir.file("Game2.bin"));
  write_file(dir.file("Game.cue"),
             "FILE \"Game.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"
             "FILE \"Game2.bin\" BINARY\n TRACK 02 AUDIO\n INDEX 00 00:00:00\n INDEX 01 00:02:00\n");
  // Asking for the data file finds the sheet of the same name beside it. image_path is then what
  // to mount and data_path the file holding the data track. Wave.cue, which names Game.bin too, is
  // not written until after this check.
  DiscPathResolution r = resolve_disc_image_path(dir.file("Game.bin"));
  EXPECT_EQ(r.image_path, dir.file("Game.cue"));
  EXPECT_EQ(r.data_path, dir.file("Game.bin"));
  EXPECT_TRUE(r.full_cue && r.cue_beside_data && !r.cue_fallback);
  EXPECT_EQ(r.note,
            "Mounting \"Game.cue\" instead of \"Game.bin\" so the disc's 2 tracks (including CD "
            "audio) are available.");

  // A cue naming a WAVE file falls back to its data file.
  write_file(dir.file("Wave.cue"),
             "FILE \"Game.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"
             "FILE \"a.wav\" WAVE\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n");
  // Here the sheet itself is asked for. Its first file exists, so the disc stays usable as
  // Game.bin alone, at the price of the audio tracks.
  r = resolve_disc_image_path(dir.file("Wave.cue"));
  EXPECT_TRUE(r.cue_fallback);
  EXPECT_EQ(r.image_path, dir.file("Game.bin"));
  EXPECT_EQ(r.note,
            "The cue sheet \"Wave.cue\" does not resolve to a usable BINARY payload; falling back "
            "to \"Game.bin\". CD audio tracks described by the cue will not be available.");

  // Missing files with nothing beside the sheet: every missing name listed.
  write_file(dir.file("Lost.cue"),
             "FILE \"Lost (Track 1).bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"
             "FILE \"Lost (Track 2).bin\" BINARY\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n");
  r = resolve_disc_image_path(dir.file("Lost.cue"));
  // With no data file present there is nothing to fall back to, so the sheet stays the image path
  // and the note carries the reason.
  EXPECT_FALSE(r.cue_fallback);
  EXPECT_EQ(r.image_path, dir.file("Lost.cue"));
  EXPECT_EQ(r.note,
            "The cue sheet \"Lost.cue\" references files that are not next to it: \"Lost (Track "
            "1).bin\", \"Lost (Track 2).bin\".");
  // A damaged time is named.
  write_file(dir.file("Bad.cue"), "FILE \"x.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:61:00\n");
  r = resolve_disc_image_path(dir.file("Bad.cue"));
  // Seconds must stay below 60. The note prints the parsed numbers without leading zeros, so
  // 00:61:00 appears as 0:61:0. x.bin does not exist either, but the damaged time is what gets
  // named.
  EXPECT_NE(r.note.find("is damaged (line 3: INDEX time 0:61:0 is out of range"), std::string::npos) << r.note;

  // CHD and unknown extensions are mounted as given; relative paths become absolute.
  r = resolve_disc_image_path("GAME.CHD");
  // This test creates neither GAME.CHD nor x.mdf, so resolving such a path does not depend on the
  // file being there. The upper-case extension is kept as given.
  EXPECT_EQ(r.image_path, (fs::current_path() / "GAME.CHD").string());
  EXPECT_TRUE(!r.full_cue && r.note.empty());
  r = resolve_disc_image_path(dir.file("x.mdf"));
  EXPECT_EQ(r.image_path, dir.file("x.mdf"));
  // An empty path stays empty; made absolute like other relative paths, it would turn into the
  // current folder.
  EXPECT_TRUE(resolve_disc_image_path("").image_path.empty());
}
