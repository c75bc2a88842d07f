// Disc changes through the drive's roster on the real machine, and the disc menu that drives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "savestate/disc_menu.h"
#include "savestate/runtime_menu.h"

namespace {

// DISC_MENU_FIXTURE_DIR is a string literal supplied by the build, so the images are found
// whatever the working directory is.
std::string fixture(const char* name) { return std::string(DISC_MENU_FIXTURE_DIR) + "/" + name; }

// The probe takes no argument, so the tests steer it through this global. SetUp puts it back to 0,
// which matters because DiscMenuChoosesAndInserts ends with it at 1.
int g_netplay = 0;
int netplay_probe() { return g_netplay; }

struct Seen {
  std::vector<int> discs;
};

// Drive, roster, menu, probe and observer are reached through free functions and outlive a test
// object. SetUp therefore starts each test from a mounted cue and an empty log, and TearDown
// detaches what points into the fixture.
class DiscChange : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx_);
    cue_ = fixture("disc.cue");
    iso_ = fixture("disc.iso");
    cdrom_init(cue_.c_str());
    g_netplay = 0;
    disc_change_set_netplay_probe(netplay_probe);
    disc_tray_log_clear();
    // The lambda captures nothing, so it converts to a plain function pointer; seen_ travels as
    // the user pointer. TearDown must clear the observer before seen_ is destroyed.
    set_disc_change_observer([](void* u, int d, const char*) { static_cast<Seen*>(u)->discs.push_back(d); }, &seen_);
  }
  void TearDown() override {
    set_disc_change_observer(nullptr, nullptr);
    const char* none[] = {"x"};
    // A count of 0 empties the roster, and the menu is rebuilt afterwards so that it does not keep
    // this test's discs.
    cdrom_set_disc_roster(none, 0, 0);
    build_game_menu();
    cdrom_init("/nonexistent/none.cue");
  }
  // Installs a roster of two with disc 1 as the mounted one; disc numbers start at 1. A path given
  // as second replaces the iso, which is how the tests get a disc 2 that cannot be opened.
  void two_discs(const char* second = nullptr) {
    const char* roster[] = {cue_.c_str(), second ? second : iso_.c_str()};
    cdrom_set_disc_roster(roster, 2, 1);
  }
  // The log returns the running count, not the number of slots filled, so the newest record sits
  // at (n - 1) % 32: with 33 records that is slot 0. Call it only after at least one request,
  // since with n at 0 the index would wrap to 31.
  DiscTrayRecord last() {
    DiscTrayRecord log[32];
    const uint64_t n = get_disc_tray_log(log);
    return log[(n - 1) % 32];
  }

  CpuContext ctx_{};
  std::string cue_, iso_;
  Seen seen_;
};

TEST_F(DiscChange, RequestsAndTheirLog) {
  two_discs();
  // The mounted disc again: "ok", before = after, no observer call, nothing dropped.
  EXPECT_EQ(request_disc_change(1, kDiscSourceDebugSelect), kDiscOk);
  DiscTrayRecord r = last();
  EXPECT_EQ(r.before, 1);
  EXPECT_EQ(r.after, 1);
  EXPECT_EQ(r.dropped, 0);
  EXPECT_TRUE(seen_.discs.empty());

  // A refused request is logged as well, with before and after both naming the disc that stays
  // mounted.
  EXPECT_EQ(request_disc_change(9, kDiscSourceDebugSelect), kDiscOutOfRange);
  r = last();
  EXPECT_STREQ(disc_change_reason_name(r.result), "out_of_range");
  EXPECT_EQ(r.before, 1);
  EXPECT_EQ(r.after, 1);

  EXPECT_EQ(request_disc_change(2, kDiscSourceMenu), kDiscOk);
  EXPECT_EQ(cdrom_get_mounted_disc(), 2);
  EXPECT_EQ(seen_.discs, std::vector<int>{2});
  EXPECT_STREQ(disc_change_source_name(last().source), "menu");

  g_netplay = 1;
  // Netplay blocks the numbered change and the reinsert (disc 0) alike.
  EXPECT_EQ(request_disc_change(1, kDiscSourceMenu), kDiscNetplay);
  EXPECT_EQ(request_disc_change(0, kDiscSourceHotkeyReinsert), kDiscNetplay);
  g_netplay = 0;

  // The ring keeps the last 32 records and the count runs on.
  for (int i = 0; i < 28; ++i) request_disc_change(9, kDiscSourceDebugMenu);
  DiscTrayRecord log[32];
  // Five requests came before the loop, so 5 + 28 = 33 records. Sequences start at 0, so the 33rd
  // has sequence 32 and has overwritten slot 0.
  EXPECT_EQ(get_disc_tray_log(log), 33u);
  EXPECT_EQ(log[0].sequence, 32u);
  EXPECT_STREQ(disc_change_source_name(0), "unknown");
  EXPECT_STREQ(disc_change_reason_name(7), "unknown");
}

TEST_F(DiscChange, SingleDiscAndFailedOpen) {
  const char* one[] = {cue_.c_str()};
  cdrom_set_disc_roster(one, 1, 1);
  // With a roster of one, even the mounted disc's own number is refused, while disc 0, the
  // reinsert, still works.
  EXPECT_EQ(request_disc_change(1, kDiscSourceDebugSelect), kDiscNoRoster);
  EXPECT_EQ(request_disc_change(0, kDiscSourceHotkeyReinsert), kDiscOk);
  EXPECT_EQ(get_disc_count_if_multi(), 0);

  // The roster accepts a path that does not exist; the failure shows only when the disc is
  // requested. The empty observer list below covers the reinsert above too.
  two_discs("/nonexistent/disc2.cue");
  EXPECT_EQ(get_disc_count_if_multi(), 2);
  EXPECT_EQ(request_disc_change(2, kDiscSourceMenu), kDiscOpenFailed);
  EXPECT_TRUE(seen_.discs.empty());
}

TEST_F(DiscChange, AutomaticChangeHappensOncePerDisc) {
  two_discs();
  EXPECT_EQ(request_disc_change_once(2, 1), kDiscOk);
  EXPECT_EQ(request_disc_change_once(2, 1), -1);
  request_disc_change(1, kDiscSourceDebugSelect);
  EXPECT_EQ(request_disc_change_once(2, 1), -1) << "still the same disc number asked for";
  // This call changes no disc but replaces the remembered number 2 with 1. That is why the next
  // request for disc 2 goes through, although the same request failed one step earlier.
  EXPECT_EQ(request_disc_change_once(1, 1), -1) << "disc 1 is mounted";
  EXPECT_EQ(request_disc_change_once(2, 1), kDiscOk);
  EXPECT_EQ(request_disc_change_once(0, 1), -1);
}

TEST_F(DiscChange, DiscMenuChoosesAndInserts) {
  const char* one[] = {cue_.c_str()};
  cdrom_set_disc_roster(one, 1, 1);
  build_game_menu();
  EXPECT_EQ(open_game_menu(), 0) << "one disc: no menu";

  two_discs();
  // The menu is built from the roster, so each roster change here is followed by a rebuild before
  // the menu is opened.
  build_game_menu();
  ASSERT_EQ(open_game_menu(), 1);
  EXPECT_STREQ(game_menu_subtitle(), "Mounted: Disc 1");
  EXPECT_EQ(game_menu_selected_disc(), 1);
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(game_menu_draw(&px, &w, &h), 1);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(px[0], 0xFF070A0Du) << "the canvas colour darkened by the default dim";

  game_menu_input(kMenuButtonAccept, 0);  // enter "Disc"
  game_menu_input(kMenuButtonRight, 0);   // disc 2
  EXPECT_EQ(game_menu_selected_disc(), 2);
  game_menu_input(kMenuButtonDown, 0);
  game_menu_input(kMenuButtonAccept, 0);  // insert and resume
  // A successful insert closes the menu by itself, and from then on drawing returns 0.
  EXPECT_FALSE(game_menu_is_open());
  EXPECT_EQ(cdrom_get_mounted_disc(), 2);
  EXPECT_EQ(game_menu_draw(&px, &w, &h), 0);

  two_discs("/nonexistent/disc2.cue");
  build_game_menu();
  ASSERT_EQ(open_game_menu(), 1);
  ASSERT_EQ(game_menu_select_disc(2), 1);
  // Disc 3 is beyond the roster and leaves the selection on disc 2, the one the insert below then
  // fails to open.
  EXPECT_EQ(game_menu_select_disc(3), 0);
  EXPECT_EQ(game_menu_insert_disc(), 0);
  EXPECT_TRUE(game_menu_is_open());
  EXPECT_STREQ(game_menu_message(), "Could not open that disc. Check its image files and try again.");
  // A failed open leaves the drive empty instead of returning to disc 1, and the menu stays open
  // so that the player can choose again.
  EXPECT_STREQ(game_menu_subtitle(), "No disc inserted");

  set_game_menu_enabled(0);
  EXPECT_FALSE(game_menu_is_open());
  EXPECT_EQ(open_game_menu(), 0);
  // Enabled again first, so that the last refusal can only come from netplay.
  set_game_menu_enabled(1);
  g_netplay = 1;
  EXPECT_EQ(open_game_menu(), 0);
}

}  // namespace
