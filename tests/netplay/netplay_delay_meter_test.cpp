// The delay meter against a hand-set clock: a press waits its ticks; "waited" adds the time the
// frame gate held the match in between, "felt" everything the match spent beyond a sixtieth of a
// second per tick between the press and the live tick that shows it (the gate's holds, a
// rollback's re-runs, slow ticks), "shown" the time to the first picture after that tick. Re-run
// ticks are never readings.
#include <gtest/gtest.h>

#include <cstdint>

#include "netplay/netplay_delay_meter.h"

namespace {

uint64_t g_now = 0;
uint64_t clock_ms() { return g_now; }

constexpr uint16_t kUp = 0xFFFF, kDown = 0xFFFE;  // active low: bit 0 pressed

TEST(NetplayDelayMeter, WaitedCountsTheGatesHoldsFeltEverythingBeyondTheTicksAndShownTheirPicture) {
  struct Case {
    const char* name;
    uint64_t read_ms;      // when the live tick that shows the press is read (pressed at 1000)
    uint64_t held_ms;      // the frame gate's holds in between
    uint32_t rerun_ticks;  // re-run reads in between, of ticks already read
    uint32_t want_held_ms, want_felt_ms;  // beyond the three ticks' 50 ms
    const char* want_text;
  } cases[] = {
      {"paced", 1050, 0, 0, 0, 0,
       "input delay mean=3.00 ticks max=3 waited=3.00 frame times presses=1 lost=0 felt=3.00 frame times "
       "shown=3.60 frame times"},
      {"faster than paced", 1020, 0, 0, 0, 0,
       "input delay mean=3.00 ticks max=3 waited=3.00 frame times presses=1 lost=0 felt=3.00 frame times "
       "shown=1.80 frame times"},
      {"a held gate", 1150, 100, 0, 100, 100,
       "input delay mean=3.00 ticks max=3 waited=9.00 frame times presses=1 lost=0 felt=9.00 frame times "
       "shown=9.60 frame times"},
      {"slow ticks", 1150, 0, 0, 0, 100,
       "input delay mean=3.00 ticks max=3 waited=3.00 frame times presses=1 lost=0 felt=9.00 frame times "
       "shown=9.60 frame times"},
      {"a rollback's re-runs", 1250, 0, 4, 0, 200,
       "input delay mean=3.00 ticks max=3 waited=3.00 frame times presses=1 lost=0 felt=15.00 frame times "
       "shown=15.60 frame times"},
  };
  netplay_delay_meter_set_clock(clock_ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netplay_delay_meter_reset();
    g_now = 990;
    netplay_delay_meter_stage(9, kUp);
    netplay_delay_meter_read(9, kUp);
    g_now = 1000;
    netplay_delay_meter_stage(10, kDown);
    netplay_delay_meter_read(10, kUp);
    netplay_delay_meter_held(c.held_ms);
    netplay_delay_meter_read(11, kUp);
    // A re-run plays ticks 8 to 11 again with the press: they were read before, so they are not.
    for (uint32_t i = 0; i < c.rerun_ticks; ++i) netplay_delay_meter_read(8 + i, kDown);
    EXPECT_EQ(netplay_delay_meter_figures().presses, 0u);
    netplay_delay_meter_shown();  // a picture before the live tick that reads the press
    g_now = c.read_ms;
    netplay_delay_meter_read(13, kDown);
    EXPECT_EQ(netplay_delay_meter_figures().shown, 0u);
    // Its picture comes 10 ms later; the next one shows nothing new.
    g_now = c.read_ms + 10;
    netplay_delay_meter_shown();
    g_now = c.read_ms + 27;
    netplay_delay_meter_shown();
    const NetplayDelayFigures f = netplay_delay_meter_figures();
    EXPECT_EQ(f.shown, 1u);
    EXPECT_EQ(f.shown_ms_sum, c.read_ms + 10 - 1000);
    EXPECT_EQ(f.presses, 1u);
    EXPECT_EQ(f.ticks_sum, 3u);
    EXPECT_EQ(f.ms_sum, c.want_held_ms);
    EXPECT_EQ(f.felt_ms_sum, c.want_felt_ms);
    char text[192];
    netplay_delay_meter_text(text, sizeof text);
    EXPECT_STREQ(text, c.want_text);
  }
  netplay_delay_meter_set_clock(nullptr);
  netplay_delay_meter_reset();
}

// Stalls: the time between one live tick and the next, a tick played again (a re-run) not
// counting as one; a gap over 250 ms prints its line. The start's first 60 ticks and the first
// tick after a load start afresh.
TEST(NetplayStallMeter, GapsBetweenLiveTicksOver250MsAreCountedWithTheirLines) {
  netplay_delay_meter_set_clock(clock_ms);
  netplay_delay_meter_reset();
  testing::internal::CaptureStderr();
  g_now = 1000;
  netplay_stall_meter_live(10);
  g_now = 3000;
  netplay_stall_meter_live(11);  // the start's agreements: no stall
  uint32_t t = 60;
  const auto live = [&](uint64_t after_ms) {
    g_now += after_ms;
    netplay_stall_meter_live(t++);
  };
  live(16);
  live(250);  // at the limit: not over it
  live(16);
  g_now += 200;
  netplay_stall_meter_live(55);  // re-runs of ticks already played
  netplay_stall_meter_live(62);
  live(120);  // 320 ms since tick 62 was live
  live(16);
  netplay_stall_meter_restart();  // a load
  g_now += 5000;
  t = 61;  // the loaded tick, below the last one played
  live(16);
  live(600);
  const std::string err = testing::internal::GetCapturedStderr();
  const NetplayStallFigures f = netplay_stall_meter_figures();
  EXPECT_EQ(f.over, 2u);
  EXPECT_EQ(f.longest, 600u);
  EXPECT_EQ(f.ticks, 9u);
  EXPECT_NE(err.find("corvael: netplay stall 320 ms before sim=63\n"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: netplay stall 600 ms before sim=62\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("stall 250 ms"), std::string::npos) << err;
  char text[96];
  netplay_stall_meter_text(text, sizeof text);
  EXPECT_STREQ(text, "stalls over 250 ms=2 longest=600 ms ticks=9");
  netplay_delay_meter_set_clock(nullptr);
  netplay_delay_meter_reset();
}

}  // namespace
