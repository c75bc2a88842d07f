// Rollback start from the match's binding (the engine session's seats and delay) and the boot
// digest sync that holds tick 1: missing digests wait, equal ones release it once, different ones
// hold it and time the disagreement, a new pair of values restarts the time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "netplay/rb_host.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/tvo_knet_link.h"
#include "rb_fixture.h"

namespace {

TEST(RollbackStart, SessionTakesSeatsAndDelayFromTheBinding) {
  struct Case {
    int seats, delay;
    uint32_t want_seats, want_delay;
  };
  for (const Case& c : {Case{1, 5, 2, 5}, Case{9, 2, 8, 2}, Case{4, -3, 4, 0}}) {
    rb_test::Layer layer;
    layer.seats = c.seats;
    layer.delay = c.delay;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(layer.start(nullptr));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(g_rb_session, nullptr);
    EXPECT_EQ(g_rb_session->config.seat_count, c.want_seats) << c.seats;
    EXPECT_EQ(g_rb_session->config.start_delay, c.want_delay) << c.delay;
    EXPECT_EQ(g_rb_session->config.max_span, 24u);
    // The scheduler's whole connection table: the automatic input delay reads the delay, the
    // arrival slack and the statistics, and schedules through set_delay.
    const TvoKnetLink& link = tvo_knet_link();
    EXPECT_TRUE(link.delay && link.set_delay && link.input_slack_ms && link.input && link.remote_input && link.stats);
  }
  EXPECT_EQ(g_rb_session, nullptr) << "stop frees the engine session";
}

TEST(RollbackStart, WithoutASessionNothingStarts) {
  RbBinding b{};
  KnetSession* none = nullptr;
  b.knet_session_cell = &none;
  rb_bind(&b);
  rb_start();
  EXPECT_FALSE(rb_started());
  rb_bind(nullptr);
  rb_start();
  EXPECT_FALSE(rb_started());
}

class BootSync : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(layer.start(nullptr));
  }
  void TearDown() override {
    layer.stop();
    testing::internal::GetCapturedStderr();
  }
  std::string log() {
    const std::string s = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return s;
  }
  rb_test::Layer layer;
};

TEST_F(BootSync, MissingDigestsHoldTickOne) {
  const char* why = nullptr;
  EXPECT_EQ(rb_boot_dig0_sync(), 1);
  EXPECT_TRUE(rb_pre_admit_hold(1, &why));
  EXPECT_STREQ(why, "boot_dig0_wait");
  EXPECT_FALSE(rb_pre_admit_hold(2, &why)) << "only tick 1 waits";
  EXPECT_NE(log().find("corvael: rb boot dig0 wait \xE2\x80\x94 local dig0 not published\n"), std::string::npos);
  digest_tracker_add_local(&layer.tracker, 0, 0xAAAA0001u);
  EXPECT_EQ(rb_boot_dig0_sync(), 1);
  EXPECT_EQ(rb_boot_dig0_mismatch_since(), 0u) << "a missing peer digest is no mismatch";
}

TEST_F(BootSync, EqualDigestsReleaseTickOneForTheMatch) {
  rb_boot_dig0_set_local(0x12345678u);
  digest_tracker_add_peer(&layer.tracker, 1, 0, 0x12345678u);
  EXPECT_EQ(rb_boot_dig0_sync(), 0);
  EXPECT_NE(log().find("corvael: rb boot dig0 synced core=12345678\n"), std::string::npos);
  // Synced stays synced: a later different value changes nothing, and no line repeats.
  rb_boot_dig0_set_peer(0x99999999u);
  EXPECT_EQ(rb_boot_dig0_sync(), 0);
  EXPECT_FALSE(rb_pre_admit_hold(1, nullptr));
  EXPECT_EQ(log().find("synced"), std::string::npos);
}

TEST_F(BootSync, DifferentDigestsHoldAndTimeTheMismatch) {
  rb_boot_dig0_set_local(0x11111111u);
  rb_boot_dig0_set_peer(0x22222222u);
  EXPECT_EQ(rb_boot_dig0_sync(), 1);
  const uint64_t since = rb_boot_dig0_mismatch_since();
  EXPECT_NE(since, 0u);
  EXPECT_EQ(rb_boot_dig0_sync(), 1);
  EXPECT_EQ(rb_boot_dig0_mismatch_since(), since) << "the same pair keeps its time";
  const std::string first = log();
  EXPECT_NE(first.find("corvael: rb boot dig0 MISMATCH local=11111111 peer=22222222 (hold; rematch BIOS backend / "
                       "HLE plan?)\n"),
            std::string::npos)
      << first;
  // Another pair of values restarts the time.
  usleep(20000);
  rb_boot_dig0_set_peer(0x33333333u);
  EXPECT_EQ(rb_boot_dig0_sync(), 1);
  EXPECT_NE(rb_boot_dig0_mismatch_since(), since);
  EXPECT_EQ(log().find("MISMATCH"), std::string::npos) << "the line is printed once";
  // Agreement after all clears it.
  rb_boot_dig0_set_peer(0x11111111u);
  EXPECT_EQ(rb_boot_dig0_sync(), 0);
  EXPECT_EQ(rb_boot_dig0_mismatch_since(), 0u);
}

}  // namespace
