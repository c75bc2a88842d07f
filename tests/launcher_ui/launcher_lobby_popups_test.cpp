// The online lobby's popups in headless frames: the automatch queue picker and the "Match found"
// offer, the player menu over a real moderation file, the "Report Message" popup, and the lobby's
// "Game ROM needed" and "Lobby Mods" popups over HostOps fakes and the in-memory mod catalog.
// Last, the automatch answer and a report travel to the lobby-server stand-in on loopback through
// the program's own HostOps table.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "fake_mod_ops.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_automatch.h"
#include "launcher_ui/launcher_lobby_content.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_player_menu.h"
#include "launcher_ui/launcher_widgets.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_internal.h"
#include "net/knet_socket.h"
#include "support/test_support.h"
#include "tests/lobby/ws_peer.h"

namespace {

using headless_frames::Frames;
using fake_mods::cat;

// ---- a HostOps table of fakes ------------------------------------------------------------------

struct Fake {
  std::vector<HostAutomatchRuleset> queues;
  // Zero or more replaces the reported count, while automatch_ruleset goes on checking its index
  // against queues.size().
  int queue_count = -1;  // -1: queues.size()
  std::vector<std::string> joined;
  // As the tests drive it, 2 is an offer still to be answered, 3 is the wait for the opponent, and
  // 0 and 1 show no "Match found" popup.
  int state = 0;
  // False makes automatch_offer return 0 with a cleared record: the state says there is an offer,
  // but nothing is known about it.
  bool offer_filled = true;
  HostAutomatchOffer offer{};
  // The argument of automatch_accept in call order, 1 for Accept and 0 for Decline.
  std::vector<int> answers;
  // Returned by send_report after the call has been recorded, so a failed attempt still appears in
  // reports.
  int report_result = 0;
  std::vector<std::string> reports;  // "id|count|reason|note"
  std::vector<HostLobbyModInfo> plan;
  // missing is not counted from plan, so a test sets it to agree with the rows it marks as not
  // installed. A progress of -1 means no transfer is running. The two results default to -1, a
  // download that did not start.
  int missing = 0, progress = -1, allowed = 0, row_result = -1, all_result = -1, republished = 0, all_calls = 0;
  // Percent by plan row, with -1 for idle and -2 for a failed download. Rows past the end read as
  // -1, so a test fills in just the leading rows it cares about.
  std::vector<int> row_progress;
  std::string transfer_error;
};
// The table holds plain function pointers, which lambdas with captures cannot become, so the fakes
// reach their state through this one global. SetUp replaces it with a fresh value before each
// test.
Fake fake;

// Builds a zeroed record for a two-seat queue. An empty label makes the picker show the id in its
// place, and an empty release leaves game_version blank.
HostAutomatchRuleset queue(const char* id, const char* label, const char* caps = "", const char* release = "") {
  HostAutomatchRuleset r{};
  fake_mods::put(r.id, sizeof r.id, id);
  fake_mods::put(r.label, sizeof r.label, label);
  fake_mods::put(r.caps_summary, sizeof r.caps_summary, caps);
  fake_mods::put(r.game_version, sizeof r.game_version, release);
  r.seats = 2;
  return r;
}

// The version is fixed at "1.0", which the expected row texts repeat. runs goes into description,
// where a newline separates entries: "alpha/speed\nalpha/music" is drawn as two "host runs:"
// lines. A row that is not installed and has no reason reads "not installed".
HostLobbyModInfo plan_row(const char* id, const char* name, bool installed, const char* reason = "",
                          const char* runs = "") {
  HostLobbyModInfo r{};
  fake_mods::put(r.id, sizeof r.id, id);
  fake_mods::put(r.version, sizeof r.version, "1.0");
  fake_mods::put(r.name, sizeof r.name, name);
  fake_mods::put(r.reason, sizeof r.reason, reason);
  fake_mods::put(r.description, sizeof r.description, runs);
  r.usable = installed;
  return r;
}

// Entries not assigned here stay null, which is how a host without that feature looks to the
// popups. Tests change their own copy in the fixture, setting entries to null or replacing them,
// and call this again to get an original entry back.
HostOps fake_ops() {
  HostOps h{};
  h.automatch_ruleset_count = [](void*) { return fake.queue_count >= 0 ? fake.queue_count : (int)fake.queues.size(); };
  // The output is cleared before the index is checked, so a bad index leaves an empty record and
  // not the caller's old content.
  h.automatch_ruleset = [](void*, int i, HostAutomatchRuleset* out) {
    *out = HostAutomatchRuleset{};
    if (i < 0 || i >= (int)fake.queues.size()) return 0;
    *out = fake.queues[(size_t)i];
    return 1;
  };
  // The comma operator records the id and then returns 0, the success answer.
  h.automatch_queue = [](void*, const char* id) { return fake.joined.push_back(id), 0; };
  h.automatch_state = [](void*) { return fake.state; };
  h.automatch_offer = [](void*, HostAutomatchOffer* out) {
    *out = HostAutomatchOffer{};
    if (!fake.offer_filled) return 0;
    *out = fake.offer;
    return 1;
  };
  h.automatch_accept = [](void*, int a) { return fake.answers.push_back(a), 0; };
  // Reads ids[0] without looking at count, so a caller must pass at least one id. An empty note
  // leaves a trailing bar, as in "msg-2|1|spam|".
  h.send_report = [](void*, const char* const* ids, int count, const char* reason, const char* note) {
    fake.reports.push_back(std::string(ids[0]) + "|" + std::to_string(count) + "|" + reason + "|" + note);
    return fake.report_result;
  };
  h.republish_mod_plan = [](void*) { ++fake.republished; };
  h.lobby_mod_count = [](void*) { return (int)fake.plan.size(); };
  // Unlike automatch_ruleset, a bad index leaves the output record untouched.
  h.lobby_mod = [](void*, int i, HostLobbyModInfo* out) {
    if (i < 0 || i >= (int)fake.plan.size()) return 0;
    *out = fake.plan[(size_t)i];
    return 1;
  };
  h.lobby_mods_unusable = [](void*) { return fake.missing; };
  h.mod_download_progress = [](void*) { return fake.progress; };
  h.mod_downloads_allowed = [](void*) { return fake.allowed; };
  // Counts the call before giving the result, so all_calls includes downloads that were refused.
  h.mod_download_all = [](void*) { return ++fake.all_calls, fake.all_result; };
  h.mod_download_row = [](void*, int) { return fake.row_result; };
  h.mod_row_progress = [](void*, int i) {
    return i < (int)fake.row_progress.size() ? fake.row_progress[(size_t)i] : -1;
  };
  // Text that does not fit is cut by snprintf. The return value tells whether there is an error at
  // all, so an empty string counts as none.
  h.mod_transfer_error = [](void*, char* out, size_t size) {
    std::snprintf(out, size, "%s", fake.transfer_error.c_str());
    return fake.transfer_error.empty() ? 0 : 1;
  };
  return h;
}

// Shared setup for popup tests: a model wired to the fake table, a headless ImGui context and a
// recorder of the items drawn. Members are destroyed in reverse order, so the model goes before
// the ops table, theme and config declared above it, and the working folder goes last.
class LobbyPopups : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = Fake{};
    ops = fake_ops();
    // The context must exist before the next line, because ImGui::GetIO() reads the current
    // context.
    ctx = headless_frames::create_context();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // as the launcher's loop sets it
    launcher_item_hook = headless_frames::on_item;
    current_launcher_theme = &theme;
    m = launcher_test::model_of(cfg);
    m->lobby_enabled = 1;
    // The model holds a pointer to the fixture's table, so an entry a test changes in ops takes
    // effect on the next frame without rebuilding the model.
    m->hostops = &ops;
    // The moderation calls take no model, so their list is loaded here from this test's own
    // folder. Tests that expect moderation_count() to be 0 depend on starting from that folder.
    read_moderation_list(cwd.dir.path().c_str());
  }
  void TearDown() override {
    launcher_item_hook = nullptr;
    ImGui::DestroyContext(ctx);
  }
  // Key down and key up go into separate frames, so the popup sees the key held for one frame and
  // released in the next. The third frame draws the outcome, which the checks after a press then
  // read.
  void press(ImGuiKey key, const std::function<void()>& draw) {
    f.frame(draw, [&](ImGuiIO& io) { io.AddKeyEvent(key, true); });
    f.frame(draw, [&](ImGuiIO& io) { io.AddKeyEvent(key, false); });
    f.frame(draw);
  }
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config(2);
  LauncherTheme theme = build_launcher_theme("psx");
  HostOps ops{};
  ImGuiContext* ctx = nullptr;
  std::unique_ptr<LauncherModel> m;
  Frames f;
};

// ---- automatch -----------------------------------------------------------------------------------

TEST_F(LobbyPopups, QueuePickerJoinsTheChosenQueue) {
  fake.queues = {queue("ranked", "Ranked", "Best of three", "1.2"), queue("casual", "")};
  m->net.automatch_picker_open = 1;
  auto draw = [&] { draw_automatch(m.get(), theme); };
  // A new popup settles its size over its first frame, so the second frame is the one whose items
  // are looked up and clicked.
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Automatch"));
  EXPECT_TRUE(f.has("Ranked"));
  EXPECT_TRUE(f.has("Release 1.2"));
  EXPECT_TRUE(f.has("casual")) << "a queue without a name shows its id";
  EXPECT_FLOAT_EQ(f.find("Ranked")->width(), 280);
  EXPECT_FALSE(f.has("This server has no automatch queues."));
  // This queue has no label, so the click goes to its id, which is also what automatch_queue must
  // receive.
  f.click("casual", draw);
  EXPECT_EQ(fake.joined, std::vector<std::string>{"casual"});
  // The click clears the flag at once, but the items recorded in that frame may still include the
  // popup. One more frame is drawn before checking that it is gone.
  EXPECT_FALSE(m->net.automatch_picker_open);
  f.frame(draw);
  EXPECT_FALSE(f.has("Automatch"));
}

TEST_F(LobbyPopups, QueuePickerWithoutQueuesOnlyCancels) {
  auto draw = [&] { draw_automatch(m.get(), theme); };
  // The flag picks two things at once. The first pass has a count function that returns 0 and
  // leaves by Cancel; the second has no count function at all and leaves by Escape. Both must show
  // the same empty message.
  for (bool escape : {false, true}) {
    ops.automatch_ruleset_count = escape ? nullptr : ops.automatch_ruleset_count;
    m->net.automatch_picker_open = 1;
    f.frames(2, draw);
    ASSERT_TRUE(f.has("This server has no automatch queues.")) << escape;
    if (escape)
      press(ImGuiKey_Escape, draw);
    else
      f.click("Cancel", draw);
    EXPECT_FALSE(m->net.automatch_picker_open) << escape;
    f.frame(draw);
    EXPECT_FALSE(f.has("Automatch")) << escape;
  }
  EXPECT_TRUE(fake.joined.empty());
}

TEST_F(LobbyPopups, MatchFoundOfferAndAnswers) {
  fake.state = 2;
  fake_mods::put(fake.offer.opponent_handle, sizeof fake.offer.opponent_handle, "Zed");
  fake_mods::put(fake.offer.opponent_account, sizeof fake.offer.opponent_account, "zed_77");
  fake_mods::put(fake.offer.ruleset_label, sizeof fake.offer.ruleset_label, "Ranked");
  // A negative round trip means it was not measured and is drawn as "unknown"; 42 below becomes
  // "~42 ms".
  fake.offer.rtt_ms = -1;
  fake.offer.seconds_left = 6;
  auto draw = [&] { draw_automatch(m.get(), theme); };
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Match found"));
  EXPECT_TRUE(m->net.match_found_shown);
  for (const char* text : {"Zed", "@zed_77", "Queue: Ranked", "Estimated latency: unknown", "Auto-declines in 6s"})
    EXPECT_TRUE(f.has(text)) << text;
  // The popup stays open while the record changes, which shows that the offer is read again as
  // frames are drawn and not just when the popup opens.
  fake.offer.rtt_ms = 42;
  f.frame(draw);
  EXPECT_TRUE(f.has("Estimated latency: ~42 ms"));
  f.click("Accept", draw);
  // The fake records the answer without changing state, so the offer is still on screen after
  // Accept and Decline can be clicked in the same popup. The answers are therefore 1, then 0.
  f.click("Decline", draw);
  EXPECT_EQ(fake.answers, (std::vector<int>{1, 0}));

  fake.state = 3;
  f.frame(draw);
  EXPECT_TRUE(f.has("Waiting for Zed to accept..."));
  EXPECT_FALSE(f.has("Accept"));
  EXPECT_FALSE(f.has("Auto-declines in 6s")) << "the countdown is for the player who has not answered";
  // From here the host gives no details. The popup must fall back on the name it remembered while
  // the state stays at 3.
  fake.offer_filled = false;
  f.frame(draw);
  EXPECT_TRUE(f.has("Waiting for Zed to accept...")) << "the name the offer gave is kept";
  fake.state = 2;
  f.frame(draw);
  EXPECT_TRUE(f.has("An opponent is ready."));
  EXPECT_TRUE(f.has("Accept")) << "an offer the host cannot describe can still be answered";

  // Leaving states 2 and 3 ends the offer: the popup closes and the remembered name goes with it.
  fake.state = 1;
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Match found"));
  EXPECT_FALSE(m->net.match_found_shown);
  // offer_filled is still false, so if "Zed" had survived the close it would show here. The
  // neutral wording proves that the name was forgotten.
  fake.state = 3;
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Match found")) << "a new offer opens it again";
  EXPECT_TRUE(f.has("Waiting for the other player to accept...")) << "nothing known of the new opponent";
}

TEST_F(LobbyPopups, CountdownTurnsToWarningAtFiveSeconds) {
  struct Case {
    // 6 and 5 stand on either side of the limit: 6 seconds keeps the text colour, 5 already takes
    // the warning colour, and so does 0.
    int seconds;
    const LauncherColor* want;
  } cases[] = {{30, &theme.text}, {6, &theme.text}, {5, &theme.warning}, {0, &theme.warning}};
  // Addresses are compared, not colour values, so the function must return a reference to the
  // theme's own entry. Two entries of equal colour could not hide a wrong choice.
  for (const Case& c : cases) EXPECT_EQ(&automatch_countdown_colour(theme, c.seconds), c.want) << c.seconds;
}

TEST_F(LobbyPopups, AutomatchNeedsLobbyPlayAndATable) {
  // The picker is asked for and an offer is waiting, so nothing but the guards under test can keep
  // the popups away.
  m->net.automatch_picker_open = 1;
  fake.state = 2;
  auto draw = [&] { draw_automatch(m.get(), theme); };
  m->lobby_enabled = 0;
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Automatch"));
  EXPECT_FALSE(f.has("Match found"));
  // Lobby play is switched back on before the table is removed, so the second half tests the null
  // table by itself.
  m->lobby_enabled = 1;
  m->hostops = nullptr;
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Automatch"));
}

// ---- the player menu -------------------------------------------------------------------------------

TEST_F(LobbyPopups, PlayerMenuIgnoresBlocksAndUnblocks) {
  // draw_player_menu is given no rectangle, so the row it belongs to is drawn just before it.
  // launcher_note_item records that row as "Zed", the name the clicks look for.
  auto draw = [&] {
    ImGui::Button("Zed##row");
    launcher_note_item("Zed");
    draw_player_menu(m.get(), theme, "acct-z", "Zed", "msg-1");
  };
  // The row has to be drawn once before a click can find its position.
  f.frame(draw);
  // Mouse button 1 is the right button in ImGui. A failed ASSERT inside this lambda returns from
  // the lambda alone, and the test body carries on. Choosing an item closes the menu, so it is
  // opened again for each step.
  auto open_menu = [&] {
    f.click("Zed", draw, 1);
    ASSERT_TRUE(f.has("##player_menu"));
  };
  open_menu();
  EXPECT_FALSE(f.disabled("Ignore Player"));
  f.hover("Ignore Player", draw);
  EXPECT_TRUE(f.has("tip:Hide their chat. They can still be in your lobby."));
  f.click("Ignore Player", draw);
  // The kinds are 1 for ignored, 2 for blocked and 0 for an account not on the list.
  EXPECT_EQ(moderation_kind("acct-z"), 1);
  open_menu();
  f.click("Block Player", draw);
  EXPECT_EQ(moderation_kind("acct-z"), 2) << "blocking an ignored player moves it to blocked";
  open_menu();
  EXPECT_TRUE(f.disabled("Ignore Player"));
  f.hover("Ignore Player", draw);
  EXPECT_TRUE(f.has("tip:Already blocked, which includes this")) << "the tooltip shows while disabled";
  // The same state as the drawn menu, computed without drawing: a blocked account shows Ignore as
  // checked, because a block includes it, but as disabled.
  const PlayerMenuView v = player_menu_view("acct-z");
  EXPECT_TRUE(v.ignore_checked && !v.ignore_enabled && v.block_checked);
  f.click("Block Player", draw);
  EXPECT_EQ(moderation_kind("acct-z"), 0);
  EXPECT_EQ(moderation_count(), 0) << "unblocking removes the entry";
  // Ignore on a blocked account does nothing, and the label is the name shown.
  player_menu_block("acct-z", "Zed");
  player_menu_ignore("acct-z", "Zed");
  EXPECT_EQ(moderation_kind("acct-z"), 2);
  char id[40], label[64];
  int kind = 0;
  // Ignoring a blocked player neither lowered the kind nor added a second entry, so entry 0 is
  // still the one made by the block.
  ASSERT_TRUE(moderation_entry(0, id, sizeof id, label, sizeof label, &kind));
  EXPECT_STREQ(label, "Zed");
}

TEST_F(LobbyPopups, PlayerMenuItemsFollowTheAccountTheModeAndTheLine) {
  struct Case {
    const char* account;
    const char* message;
    bool lan, report_slot;
    // The expected result: whether the menu opens at all, whether it offers the ignore items, and
    // whether it offers the report. An account is needed for both sets of items; the report also
    // needs a message id and a send_report entry.
    bool menu, ignore, report;
  } cases[] = {
      {"acct-z", "msg-1", false, true, true, true, true},
      {"", "msg-1", false, true, true, false, false},      // signed out: the two lines only
      {"acct-z", nullptr, false, true, true, true, false},  // not a chat line
      {"acct-z", "msg-1", false, false, true, true, false},  // no report slot
      {"acct-z", "msg-1", true, true, false, false, false},  // LAN / Direct IP: no menu
  };
  for (const Case& c : cases) {
    m->net.lan_mode = c.lan;
    // A case without a report slot sets the entry to null, so later cases take it again from a
    // newly built table.
    ops.send_report = c.report_slot ? fake_ops().send_report : nullptr;
    auto draw = [&] {
      ImGui::Button("Zed##row");
      launcher_note_item("Zed");
      draw_player_menu(m.get(), theme, c.account, "Zed", c.message);
    };
    f.frame(draw);
    f.click("Zed", draw, 1);
    const std::string what = std::string(c.account) + "/" + (c.message ? c.message : "-") + "/" +
                             std::to_string(c.lan) + std::to_string(c.report_slot);
    EXPECT_EQ(f.has("##player_menu"), c.menu) << what;
    EXPECT_EQ(f.has("Ignore Player"), c.ignore) << what;
    EXPECT_EQ(f.has("Report Message..."), c.report) << what;
    EXPECT_EQ(f.has("Signed-out players cannot be ignored:"), c.menu && !c.account[0]) << what;
    // The moderation list line comes and goes with the ignore items, so it shares their expected
    // value.
    EXPECT_EQ(f.has("Moderation list..."), c.ignore) << what;
    // Closes the menu so that the next case starts without one; in the LAN case there is nothing
    // to close.
    press(ImGuiKey_Escape, draw);
    EXPECT_FALSE(f.has("##player_menu")) << what;
  }
  // The last case leaves LAN mode on, which would keep the menu from opening below.
  m->net.lan_mode = 0;
  ops.send_report = fake_ops().send_report;
  auto draw = [&] {
    ImGui::Button("Zed##row");
    launcher_note_item("Zed");
    draw_player_menu(m.get(), theme, "acct-z", "Zed", "msg-1");
  };
  f.frame(draw);
  f.click("Zed", draw, 1);
  f.click("Moderation list...", draw);
  EXPECT_TRUE(m->net.moderation_open);
}

TEST_F(LobbyPopups, PlayerMenuAndReportWithoutAMouse) {
  // Focus is requested in the first frame alone. Repeating it would pull the keyboard back to the
  // row in every frame and away from the menu and the dialog.
  bool focus = true;
  auto draw = [&] {
    if (focus) ImGui::SetKeyboardFocusHere();
    focus = false;
    ImGui::Button("Zed##row");
    launcher_note_item("Zed");
    draw_player_menu(m.get(), theme, "acct-z", "Zed", "msg-1");
    draw_report_dialog(m.get(), theme);
  };
  f.frames(2, draw);
  press(ImGuiKey_Menu, draw);
  ASSERT_TRUE(f.has("##player_menu")) << "the context-menu key opens it on the focused name";
  // Down to "Report Message..." (Ignore, Block, Report) and Enter.
  for (int i = 0; i < 2; ++i) press(ImGuiKey_DownArrow, draw);
  press(ImGuiKey_Enter, draw);
  ASSERT_TRUE(m->net.report_open);
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Report Message"));
  press(ImGuiKey_Escape, draw);
  EXPECT_FALSE(m->net.report_open);
  EXPECT_EQ(moderation_count(), 0) << "no item on the way was chosen";
}

// ---- reports ---------------------------------------------------------------------------------------

TEST_F(LobbyPopups, ReportFromTheMenuSendsTheReasonKeyAndNote) {
  // The menu item just stores the message id and name in the model and sets report_open. The
  // dialog is opened by its own draw call, so both calls belong in the frame.
  auto draw = [&] {
    ImGui::Button("Zed##row");
    launcher_note_item("Zed");
    draw_player_menu(m.get(), theme, "acct-z", "Zed", "msg-1");
    draw_report_dialog(m.get(), theme);
  };
  f.frame(draw);
  f.click("Zed", draw, 1);
  f.click("Report Message...", draw);
  ASSERT_TRUE(m->net.report_open);
  EXPECT_STREQ(m->net.report_message_id, "msg-1");
  EXPECT_STREQ(m->net.report_name, "Zed");
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Report Message"));
  f.click("##report_reason", draw);
  // The entry's position is stored, here 1, and send_report turns it into the key "hate_speech".
  f.click("Hate speech", draw);
  EXPECT_EQ(m->net.report_reason, 1);
  // The note is written straight into the model's buffer in place of typed input.
  fake_mods::put(m->net.report_note, sizeof m->net.report_note, "slurs in the lobby");
  // The first attempt fails, so the dialog has to stay open with its input kept; the same click
  // succeeds once the result is 0.
  fake.report_result = -1;
  f.click("Send Report", draw);
  ASSERT_EQ(fake.reports, std::vector<std::string>{"msg-1|1|hate_speech|slurs in the lobby"});
  EXPECT_TRUE(m->net.report_open);
  EXPECT_TRUE(f.has("Could not send the report. Are you still connected?"));
  EXPECT_EQ(m->net.report_reason, 1) << "the reason and the note stay";
  EXPECT_STREQ(m->net.report_note, "slurs in the lobby");
  fake.report_result = 0;
  f.click("Send Report", draw);
  EXPECT_FALSE(m->net.report_open);
  EXPECT_STREQ(m->net.status, "Report sent to the moderation queue.");
  f.frame(draw);
  EXPECT_FALSE(f.has("Report Message"));
}

TEST_F(LobbyPopups, ReportReasonsAndTheirLimits) {
  // The keys in table order. The position is what report_reason stores, so reordering the table
  // would change the meaning of a stored choice.
  const char* keys[] = {"harassment", "hate_speech", "threats", "sexual_content", "spam", "cheating_claim", "other"};
  struct Case {
    int stored;
    const char* key;
  } cases[] = {{9, "harassment"}, {-1, "harassment"}, {4, "spam"}, {6, "other"}};
  for (const Case& c : cases) {
    fake.reports.clear();
    // An empty name is replaced by "Player", so the dialog still has something to call the sender.
    open_report_dialog(m.get(), "msg-2", "");
    EXPECT_STREQ(m->net.report_name, "Player");
    m->net.report_reason = c.stored;
    ASSERT_EQ(send_report(m.get()), 0) << c.stored;
    ASSERT_EQ(fake.reports.size(), 1u);
    EXPECT_EQ(fake.reports[0], std::string("msg-2|1|") + c.key + "|") << c.stored;
  }
  for (int i = 0; i < kReportReasonCount; ++i) EXPECT_STREQ(kReportReasons[i].key, keys[i]);
  EXPECT_STREQ(kReportReasons[0].label, "Harassment");
  EXPECT_STREQ(kReportReasons[6].label, "Something else");

  // A stored 9 is drawn as the first reason; no message id keeps Send Report disabled.
  auto draw = [&] { draw_report_dialog(m.get(), theme); };
  open_report_dialog(m.get(), "", "Zed");
  m->net.report_reason = 9;
  // Drawing also writes the corrected reason back into the model, so the stored 9 becomes 0.
  f.frames(2, draw);
  EXPECT_EQ(m->net.report_reason, 0);
  EXPECT_TRUE(f.disabled("Send Report"));
  // The refusal does not depend on the disabled button: send_report itself returns -1 when there
  // is no message id.
  EXPECT_EQ(send_report(m.get()), -1);
  press(ImGuiKey_Escape, draw);
  EXPECT_FALSE(m->net.report_open) << "Escape is the popup's Cancel";
}

// ---- Game ROM needed --------------------------------------------------------------------------------

class LobbyContent : public LobbyPopups {
 protected:
  // The base SetUp runs first because it creates the model that the mod table is attached to. The
  // two prompts keep their state outside the model, so they are reset here; a "Later" from one
  // test would otherwise silence the popup in the next.
  void SetUp() override {
    LobbyPopups::SetUp();
    table = fake_mods::table();
    m->mod_host = &table;
    cat() = fake_mods::Catalog{};
    // Selects the file browser drawn inside the launcher, whose state the tests can read through
    // builtin_picker_state().
    setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", "1", 1);
    reset_lobby_content_prompt();
    reset_mod_files_prompt();
  }
  void TearDown() override {
    // The picker is reset before the base TearDown destroys the ImGui context.
    reset_builtin_picker();
    unsetenv("TAMSEL_UI_BUILTIN_FILE_PICKER");
    LobbyPopups::TearDown();
  }
  ModLauncherOps table{};
};

TEST_F(LobbyContent, GameRomNeededAndLater) {
  // Captured by reference, so changing it between frames changes what the popup is told about the
  // game content.
  bool needs = true;
  auto draw = [&] { draw_lobby_content_popups(m.get(), theme, needs, false); };
  m->game_title = "Tollivant";
  m->media_word = "Disc";
  // A file is present but the content is still needed, which is the case that adds the "not a
  // recognized copy" line.
  m->content_present = 1;
  fake_mods::put(m->content_file_name, sizeof m->content_file_name, "other.bin");
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Game ROM needed"));
  EXPECT_TRUE(f.has("Every player runs the match from their own copy of Tollivant. Select your Disc so the match "
                    "can start."));
  EXPECT_TRUE(f.has("other.bin is not a recognized copy of Tollivant."));
  EXPECT_FLOAT_EQ(f.find("Select Disc\xE2\x80\xA6")->width(), 180);

  f.click("Select Disc\xE2\x80\xA6", draw);
  EXPECT_TRUE(builtin_picker_state().active);
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Game ROM needed")) << "not opened anew while the file browser is open";
  // Drops the file browser without a choice. The content is still missing, so the popup comes back
  // by itself.
  reset_builtin_picker();
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Game ROM needed"));

  f.click("Later", draw);
  EXPECT_TRUE(lobby_content_prompt_later());
  f.frames(3, draw);
  EXPECT_FALSE(f.has("Game ROM needed")) << "Later holds while the content is missing";
  // One frame with ready content clears the "Later" answer, so losing the content again brings up
  // the question again.
  needs = false;
  f.frame(draw);
  EXPECT_FALSE(lobby_content_prompt_later()) << "ready content forgets Later";
  needs = true;
  f.frames(2, draw);
  EXPECT_TRUE(f.has("Game ROM needed")) << "missing again asks again";

  // A null title and an empty media word must give readable text: "this game" and "ROM" take their
  // places.
  m->game_title = nullptr;
  m->media_word = "";
  m->content_present = 0;
  f.frame(draw);
  EXPECT_TRUE(f.has("Every player runs the match from their own copy of this game. Select your ROM so the match "
                    "can start."));
  EXPECT_FALSE(f.has("other.bin is not a recognized copy of this game."));
  needs = false;
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Game ROM needed")) << "the popup closes once the content is ready";
}

// ---- Lobby Mods: the host -----------------------------------------------------------------------------

TEST_F(LobbyContent, HostSwitchesFeaturesAndRepublishes) {
  fake_mods::Feature a{.package = "p", .id = "a", .name = "Alpha", .issue = "Changes the save format"};
  fake_mods::Feature dev{.package = "p", .id = "d", .name = "Dev only", .developer = true};
  // Beta starts enabled and refuses changes, so a click on its switch must leave it on.
  fake_mods::Feature b{.package = "q", .id = "b", .name = "Beta", .enabled = true, .refuse = true};
  TamselLauncherCModOption speed{};
  fake_mods::put(speed.id, sizeof speed.id, "speed");
  fake_mods::put(speed.label, sizeof speed.label, "Speed");
  speed.type = 3;
  b.options = {speed};
  cat().features = {a, dev, b};
  // With this set, the developer feature must be left out of the list, although it is second in
  // the catalog. Beta therefore stays at index 2 there while being the second row drawn.
  table.suppress_hidden_features = 1;
  m->net.lobby_mods_open = 1;
  // The last argument selects the side: true draws the host's switches, false the guest's view of
  // the plan.
  auto draw = [&] { draw_lobby_content_popups(m.get(), theme, false, true); };
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Lobby Mods"));
  EXPECT_TRUE(f.has("Everyone in this lobby runs the mods you pick here."));
  EXPECT_TRUE(f.has("Alpha"));
  EXPECT_TRUE(f.has("Beta"));
  EXPECT_FALSE(f.has("Dev only")) << "restricted features are not listed";
  EXPECT_FALSE(f.has("Mod files needed")) << "the files prompt waits while the popup is open";

  f.click("en:Alpha", draw);
  EXPECT_TRUE(cat().features[0].enabled);
  // A successful switch sends the plan out again once; the refused one below must leave this count
  // at 1.
  EXPECT_EQ(fake.republished, 1);
  f.click("en:Beta", draw);
  EXPECT_TRUE(cat().features[2].enabled) << "a refusal leaves the feature as it was";
  EXPECT_EQ(fake.republished, 1) << "nothing is republished after a refusal";
  EXPECT_STREQ(m->mod_status, "refused by the fake");
  f.frame(draw);
  EXPECT_TRUE(f.has("refused by the fake"));

  cat().features.clear();
  f.frame(draw);
  EXPECT_TRUE(f.has("No mod features installed."));
  f.click("Close", draw);
  EXPECT_FALSE(m->net.lobby_mods_open);
}

// ---- Lobby Mods: a guest -----------------------------------------------------------------------------

TEST_F(LobbyContent, GuestSeesThePlanAgainstThisMachine) {
  fake.plan = {plan_row("alpha", "Alpha", true, "", "alpha/speed\nalpha/music"),
               plan_row("beta", "Beta", false, "does not match your game image"), plan_row("gamma", "Gamma", false)};
  // Two of the three rows are not installed, and this number has to agree with them by hand.
  fake.missing = 2;
  m->net.lobby_mods_open = 1;
  auto draw = [&] { draw_lobby_content_popups(m.get(), theme, false, false); };
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Lobby Mods"));
  for (const char* text : {"OK Alpha", "-- Beta", "-- Gamma", "1.0", "1.0  \xE2\x80\x94 does not match your game image",
                           "1.0  \xE2\x80\x94 not installed", "host runs: alpha/speed", "host runs: alpha/music",
                           "2 mod(s) unavailable. The match cannot start until they are.",
                           "One or more mods target a different dump of this game than yours. Downloading will not "
                           "help \xE2\x80\x94 the host and you need the same disc image."})
    EXPECT_TRUE(f.has(text)) << text;
  EXPECT_FALSE(f.has("You have every mod this lobby needs."));
  EXPECT_TRUE(f.has("This build cannot download mods from the host yet. Install them yourself to play. You can stay "
                    "in the lobby \xE2\x80\x94 the match simply will not start until every player has them."));

  // Permission to download swaps the explanation for a button. Its label follows the number
  // missing: 2 gives "Download All", 1 gives "Download".
  fake.allowed = 1;
  f.frame(draw);
  EXPECT_TRUE(f.has("Download All"));
  fake.missing = 1;
  f.frame(draw);
  EXPECT_TRUE(f.has("Download"));
  EXPECT_FALSE(f.has("Download All"));
  // all_result is still -1, so the click is counted once and ends in the failure message.
  f.click("Download", draw);
  EXPECT_EQ(fake.all_calls, 1);
  EXPECT_STREQ(m->mod_status,
               "The download did not start. Leave and re-join to be offered these mods, or install them yourself.");
  // Any running transfer, here at 40 percent, takes the button's place, so a second one cannot be
  // started from it.
  fake.progress = 40;
  f.frame(draw);
  EXPECT_TRUE(f.has("download progress"));
  EXPECT_FALSE(f.has("Download"));
  fake.progress = -1;

  // Alpha is idle and Beta has failed, so Beta's row now reads "download failed" where its reason
  // stood. Gamma has no entry and counts as idle.
  fake.row_progress = {-1, -2};
  fake.transfer_error = "connection reset";
  f.frame(draw);
  EXPECT_TRUE(f.has("1.0  \xE2\x80\x94 download failed"));
  EXPECT_TRUE(f.has("Transfer failed: connection reset"));

  fake.plan = {plan_row("alpha", "Alpha", true)};
  fake.missing = 0;
  f.frame(draw);
  EXPECT_TRUE(f.has("You have every mod this lobby needs."));
  // Nothing is missing here either, but an empty plan gets its own message and not the one about
  // having every mod.
  fake.plan.clear();
  f.frame(draw);
  EXPECT_TRUE(f.has("The host has not enabled any mods \xE2\x80\x94 vanilla match."));
  EXPECT_FALSE(f.has("You have every mod this lobby needs."));
}

TEST_F(LobbyContent, RowDownloadAnswers) {
  fake.plan = {plan_row("beta", "Beta", false)};
  fake.missing = 1;
  fake.allowed = 1;
  m->net.lobby_mods_open = 1;
  auto draw = [&] { draw_lobby_content_popups(m.get(), theme, false, false); };
  f.frames(2, draw);
  f.hover("##get", draw);
  EXPECT_TRUE(f.has("tip:Download Beta 1.0 from the host"));
  struct Case {
    int answer;
    const char* message;
  } cases[] = {{-2, "Already downloading \xE2\x80\x94 let it finish, then get Beta."},
               {-1, "Could not start the download for Beta."},
               {0, ""}};
  for (const Case& c : cases) {
    fake.row_result = c.answer;
    // The old text is put in first, so the empty result for 0 shows that the status was cleared
    // and not merely left blank.
    fake_mods::put(m->mod_status, sizeof m->mod_status, "old");
    f.click("##get", draw);
    EXPECT_STREQ(m->mod_status, c.message) << c.answer;
  }
  // A row at 30 percent shows its progress in place of the arrow, and the figure moves into the
  // tooltip.
  fake.row_progress = {30};
  f.frame(draw);
  EXPECT_FALSE(f.has("##get"));
  f.hover("row progress", draw);
  EXPECT_TRUE(f.has("tip:Downloading\xE2\x80\xA6 30%"));
}

// Outside an online room (here: no lobby at all) this program's table fetches nothing: the popup
// says so and the arrow is dimmed.
TEST_F(LobbyContent, ThisProgramsHostTableDownloadsOnlyInAnOnlineRoom) {
  host_ops_fill_dynamic(true);
  const HostOps* real = host_ops();
  // Just the transfer entries come from the program's table. The plan and the missing count stay
  // with the fake, so there is a row to draw without a real lobby.
  ops.mod_download_cancel = real->mod_download_cancel;
  ops.mod_download_progress = real->mod_download_progress;
  ops.mod_transfer_error = real->mod_transfer_error;
  ops.mod_download_all = real->mod_download_all;
  ops.mod_downloads_allowed = real->mod_downloads_allowed;
  ops.mod_download_row = real->mod_download_row;
  ops.mod_row_progress = real->mod_row_progress;
  fake.plan = {plan_row("beta", "Beta", false)};
  fake.missing = 1;
  m->net.lobby_mods_open = 1;
  auto draw = [&] { draw_lobby_content_popups(m.get(), theme, false, false); };
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Download"));
  EXPECT_TRUE(f.has("This build cannot download mods from the host yet. Install them yourself to play. You can stay "
                    "in the lobby \xE2\x80\x94 the match simply will not start until every player has them."));
  f.hover("##get", draw);
  EXPECT_TRUE(f.has("tip:Beta 1.0 cannot be downloaded from the host in this build"));
  // A known text is set first, because any handled click on the arrow would have replaced or
  // cleared it.
  fake_mods::put(m->mod_status, sizeof m->mod_status, "kept");
  f.click("##get", draw);
  EXPECT_STREQ(m->mod_status, "kept") << "the dimmed arrow is not a button";
}

TEST_F(LobbyContent, ClosingFromElsewhereAndTheFilesPrompt) {
  const TamselLauncherCModResource disc = fake_mods::file_resource("disc", "Other game disc", true);
  fake_mods::Feature a{.package = "m", .id = "a", .name = "A", .enabled = true};
  a.resources = {disc};
  cat().features = {a};
  fake.plan = {plan_row("m", "M", true, "", "a")};
  auto draw = [&] { draw_lobby_content_popups(m.get(), theme, false, false); };
  m->net.lobby_mods_open = 1;
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Lobby Mods"));
  EXPECT_FALSE(mod_files_prompt_open());
  // Clearing the flag from outside must close the popup too, without its Close button being
  // pressed.
  m->net.lobby_mods_open = 0;
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Lobby Mods"));
  EXPECT_TRUE(f.has("Later")) << "the files prompt runs once the popup is gone";
  // Escape closes the Lobby Mods popup like its Close button.
  reset_mod_files_prompt();
  // With no features left there is no file to ask for, so the files prompt cannot get in the way
  // of the Escape test.
  cat().features.clear();
  m->net.lobby_mods_open = 1;
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Lobby Mods"));
  press(ImGuiKey_Escape, draw);
  EXPECT_FALSE(m->net.lobby_mods_open);
  // Without a mod table nothing is shown.
  m->mod_host = nullptr;
  m->net.lobby_mods_open = 1;
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Lobby Mods"));
}

// Records from the host with every text field full (no terminating NUL) are cut to their fields.
TEST_F(LobbyContent, FullTextFieldsAreCutToTheirSize) {
  HostAutomatchRuleset q{};
  // Fills the whole record, number fields included, so its text fields have no terminator and code
  // that reads up to a NUL would run past them.
  std::memset(&q, 'q', sizeof q);
  fake.queues = {q};
  std::memset(&fake.offer, 'o', sizeof fake.offer);
  HostLobbyModInfo row{};
  std::memset(&row, 'r', sizeof row);
  // The fill leaves this nonzero, which would mark the row as installed. It is set back to 0 to
  // get the "--" row checked below.
  row.usable = 0;
  fake.plan = {row};
  fake.missing = 1;
  auto draw = [&] {
    draw_automatch(m.get(), theme);
    draw_lobby_content_popups(m.get(), theme, false, false);
  };
  m->net.automatch_picker_open = 1;
  f.frames(2, draw);
  // One byte of the 64 in the field is given up for the terminator, which leaves 63 characters.
  EXPECT_TRUE(f.has(std::string(sizeof q.label - 1, 'q'))) << "the queue's name, cut to 63";
  m->net.automatch_picker_open = 0;
  fake.state = 2;
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Match found"));
  EXPECT_TRUE(f.has("@" + std::string(sizeof fake.offer.opponent_account - 1, 'o')));
  fake.state = 0;
  m->net.lobby_mods_open = 1;
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Lobby Mods"));
  EXPECT_TRUE(f.has("-- " + std::string(sizeof row.name - 1, 'r')));
}

// A dialog opened over the offer hides it; the offer comes back once that dialog has closed.
TEST_F(LobbyPopups, MatchFoundComesBackAfterAnotherDialog) {
  // The state stays at 2 throughout, so the offer's return comes from the offer still standing and
  // not from a new one.
  fake.state = 2;
  bool other = false;
  auto draw = [&] {
    // OpenPopup is called just when the dialog is not open yet, so it is not restarted on each
    // frame.
    if (other && !ImGui::IsPopupOpen("Other")) ImGui::OpenPopup("Other");
    if (ImGui::BeginPopupModal("Other", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      launcher_note_item("Other");
      // CloseCurrentPopup acts on the popup being drawn, so it has to be called between the begin
      // and end of this dialog.
      if (!other) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    draw_automatch(m.get(), theme);
  };
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Match found"));
  other = true;
  f.frames(3, draw);
  EXPECT_TRUE(f.has("Other"));
  EXPECT_FALSE(f.has("Match found"));
  other = false;
  f.frames(3, draw);
  EXPECT_TRUE(f.has("Match found"));
}

// ---- on loopback: the lobby-server stand-in -------------------------------------------------------

class LobbyServerLoopback : public LobbyPopups {
 protected:
  // The base SetUp attaches the fake table; it is replaced here by the program's own, so clicks in
  // the popups go through the real lobby client. The client is reset first because its state is
  // shared by the whole process.
  void SetUp() override {
    LobbyPopups::SetUp();
    lobby_client_reset_all();
    m->hostops = host_ops();
  }
  void TearDown() override {
    lobby_client_reset_all();
    lobby_connect_wait();
    LobbyPopups::TearDown();
  }
  // Runs the server until the condition holds or the limit is reached. A false result means the
  // condition was never met, so callers wrap it in ASSERT_TRUE.
  template <class F>
  bool pump_until(F done) {
    return lobby_test::pump_until(server, done, 10000);
  }
  // Searches all frames received so far, not just the newest. It compares plain text, so the order
  // of the JSON fields and the lack of spaces in the expected part both matter.
  bool sent(const std::string& part) {
    for (const lobby_test::ClientFrame& fr : server.frames)
      if (fr.text.find(part) != std::string::npos) return true;
    return false;
  }
  // A member, so it is still alive while TearDown resets the client that is connected to it.
  lobby_test::LobbyServer server;
};

TEST_F(LobbyServerLoopback, AutomatchAnswerAndReportReachTheServer) {
  ASSERT_GT(server.port(), 0);
  // A server greets first; the client's texts follow its hello.
  server.after_upgrade = lobby_test::server_frame("{\"op\":\"welcome\",\"player_id\":\"p1\"}");
  ASSERT_EQ(lobby_connect(server.url().c_str()), 0);
  ASSERT_TRUE(pump_until([] { return lobby_connected() != 0; }));
  server.send_text("{\"op\":\"automatch_queued\",\"ticket_id\":\"t\",\"titles\":[{\"pool\":2}]}");
  server.send_text("{\"op\":\"automatch_found\",\"match_id\":\"m1\",\"accept_secs\":60,"
                   "\"opponent\":{\"handle\":\"Zed\",\"country\":\"se\"}}");
  // The offer has to arrive before drawing starts, because the popup is expected within the first
  // two frames.
  ASSERT_TRUE(pump_until([] { return automatch_state() == 2; }));

  // Client and server share this thread, so each frame moves both on. Without these two calls no
  // message would travel while the test clicks.
  auto draw = [&] {
    lobby_pump();
    server.step();
    draw_automatch(m.get(), theme);
    ImGui::Button("Zed: hello##line");
    launcher_note_item("chat line");
    draw_player_menu(m.get(), theme, "acct-z", "Zed", "msg-9");
    draw_report_dialog(m.get(), theme);
  };
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Match found"));
  EXPECT_TRUE(f.has("Zed"));
  f.click("Accept", draw);
  // The answer must name the match from the offer, "m1", since that is how the server matches the
  // two.
  ASSERT_TRUE(pump_until([&] { return sent("\"op\":\"automatch_accept\",\"match_id\":\"m1\",\"accept\":true"); }));
  f.frame(draw);
  EXPECT_TRUE(f.has("Waiting for Zed to accept..."));
  server.send_text("{\"op\":\"automatch_cancelled\",\"reason\":\"timeout\",\"cooldown_secs\":0}");
  // Checks just that the offer is over; the state the client goes to after a cancel is left open.
  ASSERT_TRUE(pump_until([] { return automatch_state() != 2 && automatch_state() != 3; }));
  f.frames(2, draw);
  EXPECT_FALSE(f.has("Match found"));

  f.click("chat line", draw, 1);
  f.click("Report Message...", draw);
  f.frames(2, draw);
  ASSERT_TRUE(f.has("Report Message"));
  // Sets the fifth reason directly instead of using the combo; on the wire it must appear as its
  // key, "spam".
  m->net.report_reason = 4;
  f.click("Send Report", draw);
  EXPECT_STREQ(m->net.status, "Report sent to the moderation queue.");
  ASSERT_TRUE(pump_until([&] { return sent("\"op\":\"chat_report\""); }));
  EXPECT_TRUE(sent("\"reason\":\"spam\""));
  // The message id given to the menu has travelled through the dialog into the report, as a list
  // with one entry.
  EXPECT_TRUE(sent("\"mids\":[\"msg-9\"]"));
}

}  // namespace
