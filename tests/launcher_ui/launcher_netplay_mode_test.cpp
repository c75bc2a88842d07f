// The netplay mode page and the "Player Name" popup: the card layout in headless frames, the saved
// sign-in check on a clock of the test's, and the naming rules over a HostOps table of fakes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_netplay_mode.h"

namespace {

// Drives the mode page, the online card and the name popup with a fake account and a hand-set
// clock, and reads the outcome from the model and from the account record. The host table's
// functions only touch that one record: a test sets its state and results first, calls the
// launcher code or draws frames, then looks at what was sent. Tests that draw need their own ImGui
// context and the item hook, and both are taken down at the end so that later tests do not record
// into a dead setup.
struct Account {
  int offered = 1, state = 0, set_result = 0, set_calls = 0, sign_ins = 0;
  std::string sent_name, handle;
};
Account acct;

// The value initialisation leaves the other entries null; only the account functions and
// set_player_name are offered. The lambdas capture nothing, so they convert to plain function
// pointers and have to keep their data in acct.
HostOps account_ops() {
  HostOps h{};
  h.account_flag = [](void*) { return acct.offered; };
  h.account_sign_in = [](void*) { return ++acct.sign_ins, 0; };
  h.account_state = [](void*) { return acct.state; };
  h.account_handle = [](void*) -> const char* { return acct.handle.c_str(); };
  // A nonzero set_result is returned as the refusal and the handle stays as it was; otherwise the
  // name is stored and 0 returned. The call is counted either way.
  h.account_set_handle = [](void*, const char* n) { return ++acct.set_calls, acct.set_result ? acct.set_result : (acct.handle = n, 0); };
  h.set_player_name = [](void*, const char* n) { acct.sent_name = n; };
  return h;
}

class NetplayMode : public ::testing::Test {
 protected:
  void SetUp() override {
    acct = Account{};
    ops = account_ops();
    m = launcher_test::model_of(cfg);
    m->lobby_enabled = 1;
    // The model keeps a pointer to the fixture's table, so a test may change an entry later and
    // the model sees it.
    m->hostops = &ops;
  }
  // Sets the three texts a rename works on: the saved name, the lobby name in the host form and
  // what is typed in the popup.
  void name(const char* player, const char* lobby, const char* edit) {
    std::snprintf(m->settings.player_name, sizeof m->settings.player_name, "%s", player);
    std::snprintf(m->host_form_lobby_name, sizeof m->host_form_lobby_name, "%s", lobby);
    std::snprintf(m->player_name_edit, sizeof m->player_name_edit, "%s", edit);
  }
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  HostOps ops{};
  // Declared last and so destroyed first, while the table and the config it was built from still
  // exist.
  std::unique_ptr<LauncherModel> m;
};

// Up to 900 the card width is (avail - 30) / 2, so 900 gives 435 and 700 gives 335; from there on
// it is fixed at 420. The text wraps at 760 or at the available width, whichever is less.
TEST(NetplayModeLayout, NarrowUpTo900ThenTwo420Cards) {
  struct Case {
    float avail, card, wrap;
  } cases[] = {{901, 420, 760}, {1400, 420, 760}, {900, 435, 760}, {700, 335, 700}};
  for (const Case& c : cases) {
    const NetplayModeLayout l = netplay_mode_layout(c.avail);
    EXPECT_FLOAT_EQ(l.card_width, c.card) << c.avail;
    EXPECT_FLOAT_EQ(l.wrap, c.wrap) << c.avail;
  }
}

TEST_F(NetplayMode, CardsAreDrawnAtTheLayoutsWidth) {
  ImGuiContext* ctx = headless_frames::create_context();
  launcher_item_hook = headless_frames::on_item;
  LauncherTheme theme{};
  headless_frames::Frames f;
  acct.offered = 0;
  for (float avail : {900.0f, 901.0f}) {
    // The window's padding on both sides is added so that the content region is exactly avail. One
    // pixel decides between the two layouts here.
    f.width = avail + 2 * ImGui::GetStyle().WindowPadding.x;
    f.frames(2, [&] { draw_netplay_mode_page(m.get(), theme); });
    const auto* lan = f.find("LAN / Direct IP");
    const auto* online = f.find("Online Netplay");
    ASSERT_TRUE(lan && online) << avail;
    EXPECT_FLOAT_EQ(lan->width(), netplay_mode_layout(avail).card_width) << avail;
    EXPECT_FLOAT_EQ(online->x0 - lan->x0, lan->width() + 24) << avail;
  }
  // The hook is global and must not outlast the context whose items it records.
  launcher_item_hook = nullptr;
  ImGui::DestroyContext(ctx);
}

TEST_F(NetplayMode, ASavedSignInHoldsTheOnlineCardFor5Seconds) {
  acct.state = kAccountWorking;
  // The caller owns the start time and 0 means that no check is running. The first call at 100.0
  // stores 100; at 105.0 exactly 5 seconds have passed and the card is still held, so only more
  // than 5 releases it.
  double start = 0;
  struct Step {
    double now;
    bool enabled;
    const char* status;
  } steps[] = {
      {100.0, false, "Checking your saved sign-in\xE2\x80\xA6"},
      {104.9, false, "Checking your saved sign-in\xE2\x80\xA6"},
      {105.0, false, "Checking your saved sign-in\xE2\x80\xA6"},
      {105.1, true, "Still checking your saved sign-in \xE2\x80\x94 you can continue as a guest."},
  };
  for (const Step& s : steps) {
    const OnlineCardView v = online_card_view(&ops, s.now, &start);
    EXPECT_EQ(v.enabled, s.enabled) << s.now;
    EXPECT_STREQ(v.status, s.status) << s.now;
  }
  EXPECT_DOUBLE_EQ(start, 100.0);
  acct.state = kAccountSignedIn;
  EXPECT_TRUE(online_card_view(&ops, 106, &start).enabled);
  EXPECT_EQ(start, 0) << "leaving the check forgets its start";
  acct.state = kAccountWorking;
  EXPECT_FALSE(online_card_view(&ops, 200, &start).enabled) << "a new check waits 5 s again";

  // The account still reads as working here, but when no sign-in is offered the card speaks of
  // guest play.
  acct.offered = 0;
  const OnlineCardView guest = online_card_view(&ops, 300, &start);
  EXPECT_TRUE(guest.enabled && !guest.offered);
  EXPECT_NE(std::string(guest.text).find("play as a guest"), std::string::npos);
  EXPECT_TRUE(online_card_view(nullptr, 300, &start).enabled) << "no host table: guest play";
  acct.offered = 1;
  acct.state = kAccountSignedOut;
  EXPECT_NE(std::string(online_card_view(&ops, 300, &start).text).find("browser sign-in"), std::string::npos);
}

TEST_F(NetplayMode, ClickingTheHeldCardAfter5SecondsOpensTheSignInPage) {
  ImGuiContext* ctx = headless_frames::create_context();
  launcher_item_hook = headless_frames::on_item;
  LauncherTheme theme{};
  // Static, so that the clock function can read it without a capture.
  static double now = 10;
  netplay_mode_clock = [] { return now; };
  acct.state = kAccountWorking;
  m->page = 8;
  headless_frames::Frames f;
  auto draw = [&] { draw_netplay_mode_page(m.get(), theme); };
  f.frames(2, draw);
  EXPECT_TRUE(f.disabled("Online Netplay"));
  EXPECT_TRUE(f.has("Checking your saved sign-in\xE2\x80\xA6"));
  // The check began at 10 in the first frames, so 5.5 seconds have passed and the next frame frees
  // the card.
  now = 15.5;
  f.frames(1, draw);
  EXPECT_FALSE(f.disabled("Online Netplay"));
  EXPECT_TRUE(f.has("Still checking your saved sign-in \xE2\x80\x94 you can continue as a guest."));
  f.click("Online Netplay", draw);
  EXPECT_EQ(m->page, 9);
  // The clock hook is global too; null takes the test's clock out again.
  netplay_mode_clock = nullptr;
  launcher_item_hook = nullptr;
  ImGui::DestroyContext(ctx);
}

TEST_F(NetplayMode, RenamingMovesOnlyTheDefaultLobbyName) {
  struct Case {
    const char* lobby;
    const char* want_lobby;
  } cases[] = {{"Ann's Lobby", "Bob's Lobby"}, {"Friday Race", "Friday Race"}, {"", "Bob's Lobby"}};
  for (const Case& c : cases) {
    // Set anew for each case, because the save before it has already made "Bob" the saved name and
    // "Ann's Lobby" would no longer be the default.
    name("Ann", c.lobby, "Bob");
    m->net.name_prompt_open = 1;
    // The second argument says whether the player is signed in. With false the name is kept in the
    // settings; with true it goes to the account's handle.
    EXPECT_TRUE(save_player_name(m.get(), false));
    EXPECT_STREQ(m->settings.player_name, "Bob");
    EXPECT_STREQ(m->host_form_lobby_name, c.want_lobby) << c.lobby;
    EXPECT_EQ(acct.sent_name, "Bob");
    EXPECT_FALSE(m->net.name_prompt_open);
  }
  name("Ann", "Ann's Lobby", "");
  m->net.name_prompt_open = 1;
  EXPECT_FALSE(save_player_name(m.get(), false)) << "an empty name is not saved";
  EXPECT_STREQ(m->settings.player_name, "Ann");
  EXPECT_TRUE(m->net.name_prompt_open);
}

TEST_F(NetplayMode, ASignedInNameGoesToTheAccountAndARefusalKeepsThePopup) {
  name("Ann", "Ann's Lobby", "Bob");
  m->net.name_prompt_open = 1;
  acct.set_result = 1;
  EXPECT_FALSE(save_player_name(m.get(), true));
  EXPECT_STREQ(m->net.name_error, "That name can't be used. Please pick another one.");
  EXPECT_TRUE(m->net.name_prompt_open);
  // The refused name was not passed on to the lobby either: the account is asked first and the
  // rest follows only on success.
  EXPECT_EQ(acct.sent_name, "");
  acct.set_result = 0;
  EXPECT_TRUE(save_player_name(m.get(), true));
  EXPECT_EQ(acct.handle, "Bob");
  EXPECT_EQ(acct.sent_name, "Bob");
  EXPECT_STREQ(m->settings.player_name, "Ann") << "the account holds the name";
  EXPECT_STREQ(m->net.name_error, "");
}

TEST_F(NetplayMode, CancelWithoutASavedNameReturnsToTheDashboard) {
  name("", "", "half");
  m->page = 3;
  // Offered means the page has already asked once. Cancel clears it when there is no saved name,
  // so the next visit asks again, and keeps it when there is one.
  m->net.name_prompt_open = m->net.name_prompt_offered = 1;
  cancel_player_name(m.get());
  EXPECT_EQ(m->page, 0);
  EXPECT_FALSE(m->net.name_prompt_offered) << "the Netplay page asks again";
  EXPECT_FALSE(m->net.name_prompt_open);
  EXPECT_STREQ(m->player_name_edit, "");

  name("Ann", "", "Bo");
  m->page = 3;
  m->net.name_prompt_open = m->net.name_prompt_offered = 1;
  cancel_player_name(m.get());
  EXPECT_EQ(m->page, 3) << "a saved name stays on the page";
  EXPECT_STREQ(m->player_name_edit, "Ann");
  EXPECT_TRUE(m->net.name_prompt_offered);
}

TEST_F(NetplayMode, EnterOnAnEmptyNameDoesNothingAndSaveIsGreyed) {
  ImGuiContext* ctx = headless_frames::create_context();
  launcher_item_hook = headless_frames::on_item;
  LauncherTheme theme{};
  name("Ann", "Ann's Lobby", "");
  m->net.name_prompt_open = 1;
  headless_frames::Frames f;
  auto draw = [&] { draw_player_name_popup(m.get(), theme); };
  f.frames(3, draw);
  ASSERT_TRUE(f.has("Save"));
  EXPECT_TRUE(f.disabled("Save"));
  EXPECT_TRUE(f.has("Browser sign-in"));
  // The click puts the focus in the field, so that Enter reaches it. Press and release go into
  // separate frames, as a real key would.
  f.click("##player_name", draw);
  f.frame(draw, [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Enter, true); });
  f.frame(draw, [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Enter, false); });
  f.frames(2, draw);
  // A save would have closed the popup, so an open popup and the old name together show that Enter
  // was ignored.
  EXPECT_TRUE(m->net.name_prompt_open);
  EXPECT_STREQ(m->settings.player_name, "Ann");
  f.click("Cancel", draw);
  EXPECT_FALSE(m->net.name_prompt_open);
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Save")) << "closed";
  launcher_item_hook = nullptr;
  ImGui::DestroyContext(ctx);
}

}  // namespace
