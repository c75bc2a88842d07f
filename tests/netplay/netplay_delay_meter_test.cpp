// The delay meter against a hand-set clock: a press waits its ticks; "waited" adds the time the
// frame gate held the match in between, "felt" everything the match spent beyond a sixtieth of a
// second per tick between the press and the live tick that shows it (the gate's holds, a
// rollback's re-runs, slow ticks), "shown" the time to the first picture after that tick. Re-run
// ticks are never readings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// Stalls: the time the screen shows no new picture, from the match's first picture on. The boot
// digests' agreement starts it afresh; the pictures shown while an episode runs are new pictures
// (its re-runs are held and never reach the meter); a picture of an earlier tick is the past shown
// again, counted with its line and no new picture.
TEST(NetplayStallMeter, TimeWithoutANewPictureFromTheFirstPictureOn) {
  netplay_delay_meter_set_clock(clock_ms);
  netplay_delay_meter_reset();
  netplay_stall_meter_trace(true);
  testing::internal::CaptureStderr();
  uint32_t t = 1;
  const auto shown = [&](uint64_t after_ms) {
    g_now += after_ms;
    netplay_stall_meter_picture(t++);
  };
  g_now = 1000;
  shown(0);
  netplay_stall_meter_restart();  // the boot digests agree three seconds on
  shown(3000);
  for (int i = 0; i < 20; ++i) shown(16);
  shown(400);  // a freeze at tick 23, well inside the first 60 ticks
  // An episode: the pictures of the ticks played while it seals and agrees come on time; its
  // replay's re-runs are held (no picture) for 230 ms.
  for (int i = 0; i < 10; ++i) shown(16);
  g_now += 230;
  netplay_stall_meter_picture(t - 1);  // the tip re-presented: no new picture
  shown(20);                           // 250 ms since the last new one: at the limit, not over it
  shown(16);
  const uint32_t top = t - 1;
  g_now += 100;
  netplay_stall_meter_picture(top - 5);  // the past shown again
  shown(200);                            // 300 ms since the last new picture
  netplay_stall_meter_restart();         // a state load: its first picture may show a lower tick
  t = 10;
  shown(900);
  shown(16);
  const std::string err = testing::internal::GetCapturedStderr();
  netplay_stall_meter_trace(false);
  const NetplayStallFigures f = netplay_stall_meter_figures();
  EXPECT_EQ(f.over, 2u);
  EXPECT_EQ(f.longest, 400u);
  EXPECT_EQ(f.back, 1u);
  EXPECT_EQ(f.pictures, 38u);
  EXPECT_NE(err.find("corvael: netplay picture sim=2 ms=4000\n"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: netplay stall 400 ms before sim=23\n"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: netplay picture went back sim=" + std::to_string(top - 5) +
                     " after sim=" + std::to_string(top) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("corvael: netplay stall 300 ms before sim=" + std::to_string(top + 1) + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("stall 250 ms"), std::string::npos) << err;
  EXPECT_EQ(err.find("stall 3000 ms"), std::string::npos) << err;
  EXPECT_EQ(err.find("stall 900 ms"), std::string::npos) << err;
  char text[96];
  netplay_stall_meter_text(text, sizeof text);
  EXPECT_STREQ(text, "stalls over 250 ms=2 longest=400 ms pictures=38 back=1");
  netplay_delay_meter_set_clock(nullptr);
  netplay_delay_meter_reset();
}

}  // namespace
