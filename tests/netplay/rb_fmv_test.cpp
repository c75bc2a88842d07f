// Media in a rollback match: the lockstep around media driven tick by tick with a fake media probe
// and a digest tracker the test moves by hand; media keyframes (probe, install), the keyframe
// stream of platform keep-live and the heal window. The layer is bound to a peer session that is
// never opened and what it sends goes nowhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hash.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_fmv.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "rb_fixture.h"

namespace {

bool s_media = false;
bool media_probe() { return s_media; }

int w_sync(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t) { return 0; }
int w_rows(uint32_t, uint32_t, uint32_t, uint8_t, uint32_t, const InputRecord*, int) { return 0; }
int w_base(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int w_post(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) { return 0; }
int w_resolved(uint32_t) { return 0; }
bool w_tip(int, uint32_t*) { return false; }
bool w_input(int, uint32_t, KnetInputRecord*) { return false; }
bool w_live(uint16_t* out) {
  *out = 0xFFFF;
  return true;
}
const RbWire kQuietWire = {w_sync, w_rows, w_base, w_post, w_resolved, w_tip, w_input, w_live, nullptr};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    s_media = false;
    rb_fmv_set_media_probe(media_probe);
    rb_set_wire(&kQuietWire);
    testing::internal::CaptureStderr();
  }
  void start(int seat = 0) {
    layer.local = seat;
    ASSERT_TRUE(layer.start(nullptr));
  }
  void TearDown() override {
    layer.stop();
    testing::internal::GetCapturedStderr();
    rb_fmv_set_media_probe(nullptr);
    rb_set_wire(nullptr);
    unsetenv("PSX_NET_FMV_MEDIA_KF");
    rb_snap_reset_settings_for_tests();
  }
  std::string log() {
    const std::string s = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return s;
  }
  void agree_through(uint32_t t) {
    layer.tracker.confirmed_valid = 1;
    layer.tracker.confirmed_tick = t;
  }
  // Media from tick 100 up to T (its last tick T - 1).
  void media_until(uint32_t T) {
    s_media = true;
    for (uint32_t t = 100; t < T; ++t) {
      layer.tick(t);
      rb_fmv_lockstep();
    }
    s_media = false;
    layer.tick(T);
    rb_fmv_lockstep();
  }
  static void snap(uint32_t t, size_t size, uint8_t fill) {
    void* blob = std::malloc(size);
    std::memset(blob, fill, size);
    ASSERT_TRUE(snap_table_store(g_rb.table, t, blob, size));
  }

  rb_test::Layer layer;
};

constexpr uint32_t T = 200;

// How the lockstep ends after media ending at T, by when the digests start to agree (one tick of
// agreement per tick from `agree_from`, none before).
TEST_F(Media, LockstepAfterMediaReleasesOnAStreakOrIsForcedAtTheCap) {
  struct Case {
    uint32_t agree_from;  // 0: never
    uint32_t release_at;
    bool desync;
  } cases[] = {
      {T, T + 180, false},       // agreement all along: released at the first allowed tick
      {T + 260, T + 276, false}, // the hold is extended tick by tick until the streak passes 15
      {T + 290, T + 300, true},  // only 10 ticks of agreement at the cap: forced, into a desync hold
      {0, T + 300, true},        // never agreed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agree_from);
    start();
    media_until(T);
    EXPECT_EQ(g_rb.fmv_end_sim, T);
    EXPECT_EQ(g_rb.fmv_settle_until, T + 24);
    uint32_t released = 0;
    for (uint32_t t = T + 1; t <= T + 300 && !released; ++t) {
      layer.tick(t);
      if (c.agree_from == T) agree_through(t - 1);
      else if (c.agree_from && t >= c.agree_from) agree_through(T + (t - c.agree_from));
      // No invented input before T + 180, and none while the hold waits.
      const bool holds = rb_fmv_lockstep_holds();
      if (g_rb.fmv_released) {
        released = t;
      } else {
        EXPECT_TRUE(holds) << t;
      }
      EXPECT_TRUE(t >= T + 180 || !g_rb.fmv_released) << t;
    }
    EXPECT_EQ(released, c.release_at);
    EXPECT_EQ(g_rb.fmv_desync_hold, c.desync);
    // Every release keeps inventing off for a grace of 64 ticks beyond it.
    EXPECT_GE(g_rb.fmv_invent_hold_until, released + 64);
    const std::string out = log();
    EXPECT_EQ(count(out, "rb FMV lockstep RELEASE sim=" + std::to_string(released)), 1u);
    const size_t extends = count(out, "rb FMV lockstep EXTEND");
    EXPECT_EQ(extends, c.agree_from == T ? 0u : size_t(c.release_at == T + 300 ? 120 : c.release_at - (T + 180)));
    if (c.desync) {
      EXPECT_NE(out.find("rb DESYNC \xE2\x80\x94 FMV lockstep MAX unmatched sim=500"), std::string::npos);
    }
    layer.stop();
  }
}

TEST_F(Media, AMismatchAfterTheEndResetsTheStreakAndCountedTicksCountOnce) {
  start();
  media_until(T);
  layer.tick(T + 20);
  agree_through(T + 10);
  rb_fmv_lockstep();
  rb_fmv_lockstep();  // the same tick again counts nothing twice
  EXPECT_EQ(g_rb.fmv_rematch_streak, 10u);
  digest_tracker_add_local(&layer.tracker, T + 11, 1);
  digest_tracker_add_peer(&layer.tracker, 1, T + 11, 2);
  layer.tick(T + 21);
  rb_fmv_lockstep();
  EXPECT_EQ(g_rb.fmv_rematch_streak, 0u);
  digest_tracker_reset_to(&layer.tracker, T + 14);
  layer.tick(T + 22);
  rb_fmv_lockstep();
  EXPECT_EQ(g_rb.fmv_rematch_streak, 4u);  // only ticks beyond the ones already counted (T + 10)
}

TEST_F(Media, ADesyncHoldExpiresAfter600TicksUnlessPlatformKeepLiveIsOn) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    start();
    media_until(T);
    for (uint32_t t = T + 1; t <= T + 300; ++t) {
      layer.tick(t);
      rb_fmv_lockstep();
    }
    ASSERT_TRUE(g_rb.fmv_desync_hold);
    const uint32_t S = g_rb.fmv_desync_since;
    EXPECT_EQ(S, T + 300);
    g_rb.platform_keep = keep;
    layer.tick(S + 599);
    EXPECT_TRUE(rb_fmv_desync_hold());
    layer.tick(S + 600);
    EXPECT_EQ(rb_fmv_desync_hold(), keep);
    if (!keep) {
      EXPECT_NE(log().find("rb FMV DESYNC invent-hold cleared (invent-hold expired (no rematch))"), std::string::npos);
    }
    layer.stop();
  }
}

TEST_F(Media, MediaStartingInATipHoldCommitsIt) {
  start();
  snap(48, 8, 1);
  agree_through(48);
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 1), 1);
  g_rb_session->phase = kRbTipHold;
  s_media = true;
  rb_fmv_lockstep();
  const std::string out = log();
  EXPECT_NE(out.find("rb FMV rewind-defer ON (depth24/mdec; no invent)"), std::string::npos);
  EXPECT_NE(out.find("rb FMV mid TipHold \xE2\x80\x94 tip-hold commit through="), std::string::npos);
  EXPECT_FALSE(tvo_engine_episode_open(g_rb_session));
}

TEST_F(Media, WithKeyframesOffEveryRewindDuringMediaIsRefused) {
  for (const char* kf : {"0", "1"}) {
    SCOPED_TRACE(kf);
    setenv("PSX_NET_FMV_MEDIA_KF", kf, 1);
    rb_snap_reset_settings_for_tests();
    start();
    snap(140, 8, 1);
    agree_through(140);
    s_media = true;
    layer.tick(150);
    rb_fmv_lockstep();
    const bool off = kf[0] == '0';
    EXPECT_EQ(rb_fmv_refuse_rewind(), off);
    EXPECT_EQ(rb_begin(145, 1), 0);  // inventing is off: no tip episode in media either way
    if (off) {
      EXPECT_TRUE(rb_fmv_guard_when_no_kf(145));
    } else {
      EXPECT_TRUE(rb_media_kf_range(145, 140));
    }
    layer.stop();
  }
}

TEST_F(Media, TheGuardStartsAtTheLowestMediaTick) {
  start();
  media_until(T);
  EXPECT_FALSE(rb_fmv_guard(99));
  EXPECT_TRUE(rb_fmv_guard(100));
  EXPECT_TRUE(rb_fmv_guard(T + 24));
  EXPECT_FALSE(rb_fmv_guard(T + 25));
}

// ---- keyframes ----------------------------------------------------------------------------------

class Keyframes : public Media {
 protected:
  // Seat 1 follows a media keyframe episode loading at 140.
  void follow_media(bool with_snap) {
    start(1);
    if (with_snap) snap(140, 256, 0x5A);
    agree_through(140);
    layer.tick(150);
    rb_follow(9, 145, 140, 146, 1, kRbFlagMediaKf);
    ASSERT_TRUE(tvo_engine_episode_open(g_rb_session));
    ASSERT_TRUE(g_rb.media_kf_mode);
  }
};

TEST_F(Keyframes, AProbeMatchesOnlyTheSameSizeAndSha256) {
  uint8_t sha[32];
  std::string blob(256, char(0x5A));
  sha256_digest(blob.data(), blob.size(), sha);
  {
    follow_media(true);
    EXPECT_FALSE(rb_media_kf_probe_check(257, sha));  // a size difference is a miss
    uint8_t other[32];
    std::memcpy(other, sha, 32);
    other[31] ^= 1;
    EXPECT_FALSE(rb_media_kf_probe_check(256, other));
    EXPECT_FALSE(g_rb.media_kf_installed);
    EXPECT_TRUE(rb_media_kf_waiting());
    EXPECT_TRUE(rb_media_kf_probe_check(256, sha));
    EXPECT_TRUE(g_rb.media_kf_installed);
    EXPECT_TRUE(g_rb.pin_valid);
    EXPECT_EQ(g_rb.pin_tick, 140u);
    EXPECT_EQ(g_rb.media_kf_floor, 140u);
    EXPECT_EQ(g_rb.media_kf_count, 1u);
    EXPECT_FALSE(rb_media_kf_waiting());
    layer.stop();
  }
  // No snapshot at the load tick: never a match.
  follow_media(false);
  EXPECT_FALSE(rb_media_kf_probe_check(256, sha));
}

TEST_F(Keyframes, AnImageThatFailsValidationAbortsTheEpisode) {
  follow_media(true);
  std::string junk(512, char(0x11));
  rb_media_kf_install(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  const std::string out = log();
  EXPECT_NE(out.find("rb MEDIA-KF install reject load=140 bytes=512"), std::string::npos);
  EXPECT_NE(out.find("MEDIA-KF install integrity reject"), std::string::npos);
  EXPECT_FALSE(tvo_engine_episode_open(g_rb_session));
  EXPECT_FALSE(g_rb.media_kf_installed);
  layer.stop();
  // Unbound ids reject as well (the image is never applied unchecked).
  follow_media(true);
  layer.bios = 0;
  rb_media_kf_install(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  EXPECT_NE(log().find("integrity unset"), std::string::npos);
  EXPECT_FALSE(tvo_engine_episode_open(g_rb_session));
}

TEST_F(Keyframes, TheHostRefusesToSendASnapshotThatFailsValidation) {
  start(0);
  snap(140, 64, 0x22);
  agree_through(140);
  s_media = true;
  layer.tick(150);
  rb_fmv_lockstep();
  ASSERT_EQ(g_rb.heal_requested, false);
  g_rb.heal_requested = true;  // a heal episode: allowed through the lockstep
  ASSERT_EQ(rb_begin(145, 1), 1);
  ASSERT_TRUE(g_rb.media_kf_mode);
  rb_media_kf_host_step();
  const std::string out = log();
  EXPECT_NE(out.find("rb MEDIA-KF host \xE2\x80\x94 snap reject load=140"), std::string::npos);
  EXPECT_NE(out.find("MEDIA-KF snap integrity reject"), std::string::npos);
  EXPECT_FALSE(g_rb.media_kf_probe_sent);
}

// A stream begins every 16 ticks at the stale tick past the platform pin; the seventh accepts it.
TEST_F(Keyframes, TheSeventhStreamAtOneStaleTickAcceptsTheFork) {
  start(0);
  rb_platform_keep_live(100, 101, 100, "test");
  agree_through(100);
  digest_tracker_add_local(&layer.tracker, 101, 1);
  digest_tracker_add_peer(&layer.tracker, 1, 101, 2);
  log();
  for (uint32_t t = 100; t <= 100 + 16 * 8; ++t) {
    layer.tick(t);
    rb_kf_stream_step();
  }
  const std::string out = log();
  EXPECT_EQ(count(out, "rb KF stream begin fork=101"), 6u);
  EXPECT_EQ(count(out, "rb KF stream CAP fork=101 count=7"), 1u);
  EXPECT_NE(out.find("rb platform fork accepted through="), std::string::npos);
  EXPECT_FALSE(g_rb.platform_keep);
  EXPECT_FALSE(g_rb.fmv_desync_hold);
  EXPECT_EQ(g_rb.platform_fork_accepted, 101u);
  EXPECT_TRUE(rb_platform_fork_tick(101));
}

TEST_F(Keyframes, ASeatOtherThanZeroNeverProbesOrStreams) {
  follow_media(true);
  rb_platform_keep_live(100, 101, 100, "test");
  digest_tracker_add_local(&layer.tracker, 141, 1);
  digest_tracker_add_peer(&layer.tracker, 0, 141, 2);
  log();
  for (uint32_t t = 150; t < 250; ++t) {
    layer.tick(t);
    rb_media_kf_host_step();
    rb_kf_stream_step();
  }
  const std::string out = log();
  EXPECT_EQ(out.find("MEDIA-KF probe"), std::string::npos);
  EXPECT_EQ(out.find("KF stream"), std::string::npos);
  EXPECT_FALSE(g_rb.media_kf_probe_sent);
}

TEST_F(Keyframes, TheHealWindowSaturatesAtTheTopOfTheTickRange) {
  start(0);
  rb_platform_keep_live(0xFFFFFF00u, 0xFFFFFF01u, 0, "test");
  EXPECT_EQ(g_rb.heal_sticky_until, 0xFFFFFFFFu);
  EXPECT_EQ(g_rb.fmv_invent_hold_until, 0xFFFFFFFFu);
  EXPECT_TRUE(g_rb.fmv_desync_hold);
}

}  // namespace
