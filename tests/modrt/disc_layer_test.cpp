// The disc layer of the mod plan on a small generated cue/bin: a data track of raw sectors (an ISO
// 9660 volume, a mode 1 sector and an XA form 2 sector among mode 2 form 1 ones) and an audio
// track in a second file. Plans are committed through content preparation, sectors read through
// the drive's sector layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/disc_image.h"
#include "mods/content_plan.h"
#include "modrt/disc_layer.h"
#include "modrt/mod_runtime.h"
#include "setup/content_check.h"
#include "support/test_support.h"

using namespace CorvaelV4;

namespace {

constexpr uint32_t kDataSectors = 40;
constexpr uint32_t kAudioSectors = 30;
constexpr uint32_t kForm2Lba = 31;
constexpr uint32_t kFileLba = 22;  // SYSTEM.CNF: 5,000 bytes over three sectors
constexpr uint32_t kFileSize = 5000;
constexpr uint32_t kNestedLba = 26;  // DATA\LEVEL.BIN: 10 bytes

uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A directory record of `name` at `at`; returns its length.
uint32_t dir_record(uint8_t* at, const std::string& name, uint32_t lba, uint32_t size, bool directory) {
  const uint32_t length = 33 + uint32_t(name.size()) + (name.size() % 2 == 0 ? 1 : 0);
  at[0] = uint8_t(length);
  put32(at + 2, lba);
  put32(at + 10, size);
  at[25] = directory ? 2 : 0;
  at[32] = uint8_t(name.size());
  std::memcpy(at + 33, name.data(), name.size());
  return length;
}

// User bytes of the data track: sector n filled with a pattern of n, the volume and directories.
std::vector<uint8_t> user_sector(uint32_t lba) {
  std::vector<uint8_t> u(2048);
  for (uint32_t i = 0; i < 2048; ++i) u[i] = uint8_t(lba * 7 + i);
  if (lba == 16) {
    std::fill(u.begin(), u.end(), 0);
    u[0] = 1;
    std::memcpy(&u[1], "CD001", 5);
    dir_record(&u[156], std::string(1, '\0'), 18, 2048, true);
  } else if (lba == 18 || lba == 19) {
    std::fill(u.begin(), u.end(), 0);
    uint32_t at = dir_record(&u[0], std::string(1, '\0'), lba, 2048, true);
    at += dir_record(&u[at], std::string(1, '\1'), 18, 2048, true);
    if (lba == 18) {
      at += dir_record(&u[at], "DATA", 19, 2048, true);
      dir_record(&u[at], "SYSTEM.CNF;1", kFileLba, kFileSize, false);
    } else {
      dir_record(&u[at], "LEVEL.BIN;1", kNestedLba, 10, false);
    }
  }
  return u;
}

std::vector<uint8_t> raw_sector(uint32_t lba, bool mode1) {
  std::vector<uint8_t> s(2352, 0);
  std::memset(&s[1], 0xFF, 10);
  const uint32_t abs = lba + 150;
  s[12] = bcd(abs / 4500);
  s[13] = bcd(abs / 75 % 60);
  s[14] = bcd(abs % 75);
  const std::vector<uint8_t> u = user_sector(lba);
  if (mode1) {
    s[15] = 1;
    std::memcpy(&s[16], u.data(), 2048);
  } else {
    s[15] = 2;
    s[18] = s[22] = lba == kForm2Lba ? 0x20 : 0x08;
    std::memcpy(&s[24], u.data(), 2048);
  }
  return s;
}

class DiscLayer : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> data, mode1, audio(size_t(kAudioSectors) * 2352, 0x5A);
    for (uint32_t lba = 0; lba < kDataSectors; ++lba) {
      const std::vector<uint8_t> s = raw_sector(lba, false), m = raw_sector(lba, true);
      data.insert(data.end(), s.begin(), s.end());
      mode1.insert(mode1.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(corvael_test::write_file(dir_.file("disc.bin"), data.data(), data.size()));
    ASSERT_TRUE(corvael_test::write_file(dir_.file("mode1.bin"), mode1.data(), mode1.size()));
    ASSERT_TRUE(corvael_test::write_file(dir_.file("mode1.cue"),
                                         "FILE \"mode1.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
    ASSERT_TRUE(corvael_test::write_file(dir_.file("audio.bin"), audio.data(), audio.size()));
    ASSERT_TRUE(corvael_test::write_file(dir_.file("disc.cue"),
                                         "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                         "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"));
    disc_ = cdrom_open_image(dir_.file("disc.cue").c_str());
    ASSERT_NE(disc_, nullptr);
    ModRuntimeState& s = mod_runtime_state();
    drop_runtime_plan(s, false);
    s.mods_active = true;
    s.fingerprinted_path = dir_.file("disc.cue");
    s.derived_disc_path.clear();
    s.host_disc_path_provider = nullptr;
  }
  void TearDown() override {
    cdrom_close_image(disc_);
    ModRuntimeState& s = mod_runtime_state();
    s.committing = false;
    s.current_plugin = nullptr;
    drop_runtime_plan(s, false);
    s.mods_active = false;
    s.fingerprinted_path.clear();
  }

  // Commits a plan through content preparation and enables the layer.
  void commit(ModContentPlan plan) {
    ModRuntimeState& s = mod_runtime_state();
    drop_runtime_plan(s, false);  // a rejection lasts until the plan is dropped
    plan.ok = true;
    plan.fingerprint = std::string(64, 'd');
    std::string error;
    ASSERT_TRUE(prepare_content(s, std::move(plan), false, false, &error)) << error;
    enable_mod_disc_layer();
  }

  std::vector<uint8_t> read(uint32_t lba, bool raw, DiscImage* disc = nullptr) {
    if (!disc) disc = disc_;
    std::vector<uint8_t> b(2352, 0xEE);
    EXPECT_TRUE(raw ? cdrom_read_raw_sector(disc, lba, b.data(), 2352) : cdrom_read_user_sector(disc, lba, b.data(), 2352));
    b.resize(raw ? 2352 : 2048);
    return b;
  }

  corvael_test::TempDir dir_;
  DiscImage* disc_ = nullptr;
};

ModPlanPatch patch(int32_t target, uint64_t address, std::vector<uint8_t> guard, std::vector<uint8_t> replacement) {
  ModPlanPatch p;
  p.target = target;
  p.address = address;
  p.guard = std::move(guard);
  p.replacement = std::move(replacement);
  return p;
}

ModPlanOverlay overlay(int32_t target, uint64_t offset, std::vector<uint8_t> payload) {
  ModPlanOverlay o;
  o.target = target;
  o.offset = offset;
  o.payload = std::move(payload);
  return o;
}

std::vector<uint8_t> stock_user(uint32_t lba, uint32_t offset, uint32_t n) {
  const std::vector<uint8_t> u = user_sector(lba);
  return {u.begin() + offset, u.begin() + offset + n};
}


// A plan with one plug-in entry (package "pkg", feature "feat") owning the given resources.
ModContentPlan plugin_plan(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& resources) {
  ModContentPlan plan;
  ModPlanPlugin entry;
  entry.id = "test.disc";
  entry.package = "pkg";
  entry.feature = "feat";
  plan.plugins.push_back(entry);
  for (const auto& [id, bytes] : resources) {
    ModPlanResource res;
    res.package = "pkg";
    res.feature = "feat";
    res.resource = id;
    res.data = std::make_shared<const std::vector<uint8_t>>(bytes);
    plan.resources.push_back(res);
  }
  return plan;
}

}  // namespace

// A sector reads the same however the drive asks for it: a disc_user patch shows in raw reads of
// mode 1 and mode 2 form 1 sectors, a disc_raw patch in user reads; a raw read of an XA form 2
// sector gets the raw pass only (a cooked read of it gets the user pass, as the drive cannot tell
// its form); a patch that does not lie inside its sector is neither checked nor applied.
TEST_F(DiscLayer, PatchesReadTheSameInEveryReadMode) {
  const std::vector<uint8_t> mark = {0xC0, 0xDE};
  struct Case {
    const char* what;
    bool mode1;
    int32_t target;
    uint32_t lba;
    uint32_t offset;  // in the target's unit
    bool applied_raw, applied_user;
  } cases[] = {
      {"user patch, form 1", false, kModTargetDiscUser, 5, 100, true, true},
      {"user patch, mode 1", true, kModTargetDiscUser, 5, 100, true, true},
      {"raw patch on user bytes, form 1", false, kModTargetDiscRaw, 6, 24 + 200, true, true},
      {"raw patch on user bytes, mode 1", true, kModTargetDiscRaw, 6, 16 + 300, true, true},
      {"user patch, form 2", false, kModTargetDiscUser, kForm2Lba, 100, false, true},
  };
  DiscImage* mode1 = cdrom_open_image(dir_.file("mode1.cue").c_str());
  ASSERT_NE(mode1, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t raw_user = c.mode1 ? 16u : 24u;  // user bytes in the raw sector
    mod_runtime_state().fingerprinted_path = dir_.file(c.mode1 ? "mode1.cue" : "disc.cue");
    const bool raw_target = c.target == kModTargetDiscRaw;
    const uint32_t unit = raw_target ? 2352 : 2048;
    const uint32_t user_at = raw_target ? c.offset - raw_user : c.offset;
    ModContentPlan plan;
    plan.patches.push_back(patch(c.target, uint64_t(c.lba) * unit + c.offset, stock_user(c.lba, user_at, 2), mark));
    commit(std::move(plan));
    DiscImage* disc = c.mode1 ? mode1 : disc_;
    const std::vector<uint8_t> raw = read(c.lba, true, disc), user = read(c.lba, false, disc);
    const uint32_t raw_at = raw_user + user_at;
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + raw_at, raw.begin() + raw_at + 2) == mark, c.applied_raw);
    EXPECT_EQ(std::vector<uint8_t>(user.begin() + user_at, user.begin() + user_at + 2) == mark, c.applied_user);
    EXPECT_FALSE(mod_runtime_state().disc_plan_rejected);
  }
  cdrom_close_image(mode1);
  mod_runtime_state().fingerprinted_path = dir_.file("disc.cue");

  // Listed under sector 7 by its first byte but running past its end: left alone.
  ModContentPlan plan;
  plan.patches.push_back(patch(kModTargetDiscUser, 7 * 2048 + 2047, {0x00, 0x00}, mark));
  commit(std::move(plan));
  EXPECT_EQ(read(7, false), user_sector(7));
  EXPECT_FALSE(mod_runtime_state().disc_plan_rejected);
}

// An overlay from the middle of one sector into the next is split at the edge; overlays and
// sparse patches land at their places.
TEST_F(DiscLayer, OverlaySplitsAtTheSectorEdgeAndSparseSegmentsLand) {
  ModContentPlan plan;
  plan.overlays.push_back(overlay(kModTargetDiscUser, 8 * 2048 + 2040, std::vector<uint8_t>(16, 0xAB)));
  ModPlanPatch sparse = patch(kModTargetDiscUser, 10 * 2048 + 64, stock_user(10, 64, 8), {});
  sparse.owned.push_back({1, {0x11}});
  sparse.owned.push_back({6, {0x66, 0x77}});
  plan.patches.push_back(sparse);
  commit(std::move(plan));

  std::vector<uint8_t> want8 = user_sector(8), want9 = user_sector(9), want10 = user_sector(10);
  std::fill(want8.begin() + 2040, want8.end(), 0xAB);
  std::fill(want9.begin(), want9.begin() + 8, 0xAB);
  want10[65] = 0x11;
  want10[70] = 0x66;
  want10[71] = 0x77;
  EXPECT_EQ(read(8, false), want8);
  EXPECT_EQ(read(9, false), want9);
  EXPECT_EQ(read(10, false), want10);
  const std::vector<uint8_t> raw9 = read(9, true);
  EXPECT_EQ(std::vector<uint8_t>(raw9.begin() + 24, raw9.begin() + 24 + 2048), want9);
}

// A failed guard prints the rejection, leaves that sector as read and stops all disc patching.
TEST_F(DiscLayer, FailedGuardDisablesThePlanForTheRun) {
  ModContentPlan plan;
  plan.patches.push_back(patch(kModTargetDiscUser, 11 * 2048 + 40, {0x00, 0x00, 0x00}, {1, 2, 3}));
  plan.patches.push_back(patch(kModTargetDiscUser, 12 * 2048 + 40, stock_user(12, 40, 3), {1, 2, 3}));
  commit(std::move(plan));
  EXPECT_EQ(mod_disc_plan_armed, 1u);
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> first = read(11, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, user_sector(11));
  ASSERT_NE(user_sector(11)[40], 0) << "the first guard byte differs";
  EXPECT_EQ(err, "corvael: disc mod plan " + std::string(64, 'd') +
                     " rejected at LBA 11+40 (expected-byte guard failed; disc overlay disabled)\n");
  EXPECT_TRUE(mod_runtime_state().disc_plan_rejected);
  EXPECT_EQ(mod_disc_plan_armed, 0u);
  EXPECT_EQ(read(12, false), user_sector(12)) << "no later sector is patched";
  uint8_t out[2048];
  EXPECT_FALSE(read_planned_disc_sector(disc_, 12, out));
}

// Appended sectors start at the image's lead-out, read raw with sync, BCD MSF and mode 2, and
// give the drive one more data track and a later lead-out; bad requests change nothing.
TEST_F(DiscLayer, AppendedSectorsFollowTheLeadOut) {
  std::vector<uint8_t> bodies(3 * 2336 + 10, 0);
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t* b = &bodies[i * 2336];
    b[2] = b[6] = 0x08;
    std::memset(b + 8, 0x30 + int(i), 2048);
  }
  std::vector<uint8_t> odd = bodies;
  odd[2336 + 6] = 0x09;  // second body: subheader copies differ
  ModContentPlan plan = plugin_plan({{"sectors", bodies}, {"odd", odd}});
  commit(std::move(plan));
  ModRuntimeState& s = mod_runtime_state();
  const uint32_t leadout = kDataSectors + kAudioSectors;

  uint32_t start = 7;
  EXPECT_EQ(append_disc_sectors("sectors", 0, 2, &start), 0) << "outside plug-in activation";
  EXPECT_EQ(start, 0u);
  s.committing = true;
  s.current_plugin = &s.active_plan.plugins[0];
  EXPECT_EQ(append_disc_sectors("sectors", 2336, 3, &start), 0) << "past the resource";
  EXPECT_EQ(append_disc_sectors("odd", 0, 2, &start), 0) << "subheader copies differ";
  EXPECT_EQ(append_disc_sectors("missing", 0, 1, &start), 0);
  EXPECT_TRUE(s.appended_runs.empty());
  ASSERT_EQ(append_disc_sectors("sectors", 0, 2, &start), 1);
  EXPECT_EQ(start, leadout);
  ASSERT_EQ(append_disc_sectors("sectors", 2 * 2336, 1, &start), 1);
  EXPECT_EQ(start, leadout + 2) << "runs are contiguous";
  s.committing = false;
  s.current_plugin = nullptr;

  EXPECT_EQ(get_appended_track_start(), leadout);
  EXPECT_EQ(cdrom_leadout(disc_), int32_t(leadout + 3));
  EXPECT_EQ(cdrom_track_count(disc_), 3);
  EXPECT_EQ(cdrom_track_start(disc_, 3), int32_t(leadout));
  EXPECT_FALSE(cdrom_track_is_audio(disc_, 3));
  const std::vector<uint8_t> raw = read(leadout + 1, true);
  const uint32_t abs = leadout + 1 + 150;
  const uint8_t header[16] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,
                              bcd(abs / 4500), bcd(abs / 75 % 60), bcd(abs % 75), 2};
  EXPECT_EQ(std::memcmp(raw.data(), header, 16), 0);
  EXPECT_EQ(raw[16 + 2], 0x08);
  EXPECT_EQ(read(leadout + 2, false), std::vector<uint8_t>(2048, 0x32));
  std::vector<uint8_t> b(2352);
  EXPECT_FALSE(cdrom_read_user_sector(disc_, leadout + 3, b.data(), 2352)) << "past the last run";
}

// Runs end at LBA 449850 and tracks at 449849 at the latest (both plus 150 within 450000). The
// disc here is the data track and a sparse audio file that ends two sectors before that limit.
TEST_F(DiscLayer, AppendedRunsAndTracksStayBelowTheLastAddress) {
  const uint32_t audio = 449850 - 2 - kDataSectors;
  {
    FILE* f = std::fopen(dir_.file("long.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::filesystem::resize_file(dir_.file("long.bin"), uint64_t(audio) * 2352);
  }
  ASSERT_TRUE(corvael_test::write_file(dir_.file("long.cue"),
                                       "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                       "FILE \"long.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"));
  ModRuntimeState& s = mod_runtime_state();
  s.fingerprinted_path = dir_.file("long.cue");
  ModContentPlan plan = plugin_plan({{"bodies", std::vector<uint8_t>(size_t(3) * 2336, 0)}});
  commit(std::move(plan));
  s.committing = true;
  s.current_plugin = &s.active_plan.plugins[0];
  uint32_t start = 0;
  EXPECT_EQ(append_disc_sectors("bodies", 0, 3, &start), 0) << "end 449851";
  EXPECT_EQ(append_disc_sectors("bodies", 0, 2, &start), 1) << "end 449850";
  EXPECT_EQ(start, 449848u);

  EXPECT_EQ(add_mod_track(449849 - 150 + 1, 0, nullptr, &start), 0) << "end 449850";
  EXPECT_EQ(add_mod_track(449849 - 150, 0, nullptr, &start), 1) << "end 449849";
  EXPECT_EQ(start, 150u);
  s.committing = false;
  s.current_plugin = nullptr;
}

// The track list: the data track at 0, the first plan track at 150 whatever the data track's
// length, a source track mapped to the image, and a failing list rolled back whole.
TEST_F(DiscLayer, PlanTrackLayout) {
  std::vector<uint8_t> music(4 * 2352);
  for (size_t i = 0; i < music.size(); ++i) music[i] = uint8_t(i / 2352 + 1);
  ModContentPlan plan = plugin_plan({{"music", music}});
  commit(std::move(plan));
  ModRuntimeState& s = mod_runtime_state();
  s.committing = true;
  s.current_plugin = &s.active_plan.plugins[0];

  uint32_t starts[3], lengths[3];
  const ModTrackDescriptor bad[] = {{"music", 0, 4, 0}, {nullptr, 0, 0, 1}};  // track 1 is data
  EXPECT_EQ(add_mod_tracks(bad, 2, starts, lengths), 0);
  EXPECT_TRUE(s.mod_tracks.empty()) << "the first track is cut back";
  EXPECT_EQ(starts[0], 0u);
  const ModTrackDescriptor good[] = {{"music", 2352, 3, 0}, {nullptr, 0, 0, 2}};
  ASSERT_EQ(add_mod_tracks(good, 2, starts, lengths), 1);
  EXPECT_EQ(starts[0], 150u);
  EXPECT_EQ(lengths[0], 3u);
  EXPECT_EQ(starts[1], 153u);
  EXPECT_EQ(lengths[1], kAudioSectors);
  s.committing = false;
  s.current_plugin = nullptr;

  EXPECT_EQ(cdrom_track_count(disc_), 3);
  EXPECT_EQ(cdrom_track_start(disc_, 1), 0);
  EXPECT_EQ(cdrom_track_start(disc_, 2), 150);
  EXPECT_EQ(cdrom_leadout(disc_), int32_t(153 + kAudioSectors));
  EXPECT_TRUE(cdrom_track_is_audio(disc_, 3));
  std::vector<uint8_t> b(2352);
  ASSERT_TRUE(cdrom_read_audio_sector(disc_, 151, b.data(), 2352));
  EXPECT_EQ(b, std::vector<uint8_t>(2352, 3)) << "second sector from offset 2352: the resource's third";
  ASSERT_TRUE(cdrom_read_audio_sector(disc_, 160, b.data(), 2352));
  EXPECT_EQ(b, std::vector<uint8_t>(2352, 0x5A)) << "played from the image's audio track";
  EXPECT_FALSE(cdrom_read_audio_sector(disc_, 100, b.data(), 2352));
}

// Files on the patched disc: case-insensitive components, back-slashes, a leading separator and
// ";1" suffixes; a disc_user patch inside the file reaches read_mod_disc_file.
TEST_F(DiscLayer, FilesOnThePatchedDisc) {
  ModContentPlan plan;
  plan.patches.push_back(patch(kModTargetDiscUser, uint64_t(kFileLba + 1) * 2048 + 10, stock_user(kFileLba + 1, 10, 1), {0xF1}));
  commit(std::move(plan));

  struct Case {
    const char* path;
    int found;
    uint32_t lba, size;
    int directory;
  } cases[] = {
      {"\\system.cnf;1", 1, kFileLba, kFileSize, 0}, {"/SYSTEM.CNF", 1, kFileLba, kFileSize, 0},
      {"data/level.bin", 1, kNestedLba, 10, 0},     {"\\DATA\\", 1, 19, 2048, 1},
      {"/", 1, 18, 2048, 1},                          {"system.cnf/x", 0, 0, 0, 0},
      {"missing.bin", 0, 0, 0, 0},                    {"data/system.cnf", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t lba = 0, size = 0;
    int directory = -1;
    ASSERT_EQ(find_disc_file(disc_, c.path, &lba, &size, &directory) != 0, c.found != 0);
    if (!c.found) continue;
    EXPECT_EQ(lba, c.lba);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(directory, c.directory);
  }

  uint32_t lba = 0, size = 0;
  EXPECT_EQ(locate_mod_disc_file("data", &lba, &size), 0) << "a directory is not a file";
  ASSERT_EQ(locate_mod_disc_file("system.cnf", &lba, &size), 1);
  EXPECT_EQ(lba, kFileLba);
  int pumps = 0;
  set_mod_progress_pump([&] { ++pumps; });
  uint64_t got = 1;
  EXPECT_EQ(read_mod_disc_file("system.cnf", nullptr, 0, &got), 1);
  EXPECT_EQ(got, kFileSize) << "a size query";
  std::vector<uint8_t> bytes(kFileSize);
  EXPECT_EQ(read_mod_disc_file("system.cnf", bytes.data(), kFileSize - 1, &got), 0);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(read_mod_disc_file("system.cnf", bytes.data(), kFileSize, &got), 1);
  set_mod_progress_pump(nullptr);
  EXPECT_EQ(pumps, 2) << "before the first sector and at the end";
  std::vector<uint8_t> want;
  for (uint32_t n = 0; n < 3; ++n) {
    const std::vector<uint8_t> u = user_sector(kFileLba + n);
    want.insert(want.end(), u.begin(), u.end());
  }
  want.resize(kFileSize);
  want[2048 + 10] = 0xF1;
  EXPECT_EQ(bytes, want);

  // With the host's disc queries the files come from the disc in the drive: another disc of the
  // roster (here one that cannot be opened) is read in place of the one the game started from; a
  // drive without a roster path leaves the started one.
  static const char* mounted = "";
  mod_runtime_set_disc_queries([] { return mounted; }, [] { return int32_t(2); });
  EXPECT_EQ(locate_mod_disc_file("system.cnf", &lba, &size), 1) << "no roster path";
  mounted = "/nonexistent/disc-2.cue";
  EXPECT_EQ(locate_mod_disc_file("system.cnf", &lba, &size), 0);
  mod_runtime_set_disc_queries(nullptr, nullptr);
  EXPECT_EQ(locate_mod_disc_file("system.cnf", &lba, &size), 1);
}
