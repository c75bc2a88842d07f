// The footer, the top-level dialogs, the SYSTEM box and the setup wizard in headless Dear ImGui
// frames over a real model (the host's configuration) and a HostOps fake: what each shows, which
// button is enabled and why not, and what a click changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_play.h"
#include "launcher_ui/launcher_widgets.h"
#include "lobby/lobby_page_ops.h"

namespace fs = std::filesystem;

namespace {

using headless_frames::Seen;

// The host as the footer and the dialogs see it.
struct Fake {
  // `set_url` stays empty until `set_lobby_url` is called, so an empty value proves that nothing
  // was saved.
  std::string url = "ws://slot-one.test:9000", set_url;
  // `state` is 0 when idle, 1 while queued and 2 when a match offer waits for an answer, as the
  // label and tooltip checks below use it.
  int rulesets = 1, ruleset_count = 1, state = 0, seconds = 0, pool = 0;
  std::vector<std::string> queued;
  int cancels = 0;
  // `join_result` is what the next join returns: 0 accepts, -2 makes the dialog report a wrong
  // password. `joins` counts the calls, so a test can tell a refusal by the host from a join that
  // never reached it.
  int join_result = 0, joins = 0;
  std::string joined_password;
};
// The callbacks in `fake_ops` capture nothing and ignore their `void*` argument, so this global is
// the only way they share state with a test. `SetUp` replaces it before each test.
Fake fake;

HostOps fake_ops() {
  HostOps h{};
  // The returned pointer goes into `fake.url` itself, so it is good only until that string is
  // changed or `fake` is reassigned.
  h.lobby_url = [](void*) { return fake.url.c_str(); };
  h.set_lobby_url = [](void*, const char* u) { fake.set_url = u; };
  h.automatch_rulesets = [](void*) { return fake.rulesets; };
  h.automatch_ruleset_count = [](void*) { return fake.ruleset_count; };
  h.automatch_state = [](void*) { return fake.state; };
  h.automatch_seconds = [](void*) { return fake.seconds; };
  h.automatch_pool = [](void*) { return fake.pool; };
  // Records the id but leaves `fake.state` alone, so the footer goes on showing the idle label
  // after a successful queue call unless the test changes the state.
  h.automatch_queue = [](void*, const char* id) {
    fake.queued.push_back(id);
    return 0;
  };
  h.automatch_cancel = [](void*) {
    ++fake.cancels;
    return 0;
  };
  h.lobby_count = [](void*) { return 1; };
  h.lobby_row = [](void*, int i, LobbyRow* row) {
    // Only index 0 exists, matching the count of 1; any other index returns 0 and leaves the row
    // untouched.
    if (i != 0) return 0;
    *row = LobbyRow{};
    std::snprintf(row->id, sizeof row->id, "lob-1");
    std::snprintf(row->title, sizeof row->title, "Locked room");
    // This flag sends `join_selected_lobby` to the password prompt, and the seat count below comes
    // back as `room_max_players` after a join.
    row->has_password = 1;
    row->seats = 4;
    return 1;
  };
  h.join_lobby = [](void*, const char*, const char* password, char*) {
    ++fake.joins;
    // Copies the text into a string of its own, so the test can still read the password after the
    // dialog has wiped its buffer. The pointer must not be null.
    fake.joined_password = password;
    return fake.join_result;
  };
  return h;
}

// Each test gets a fresh model, theme, ImGui context and fake. The model comes last among the
// members, so it is destroyed first, before the `ops` and `cfg` it was given; the context is
// already gone by then, because `TearDown` runs before the members are destroyed.
class Play : public ::testing::Test, protected headless_frames::Frames {
 protected:
  launcher_test::Cwd cwd;
  LauncherTheme theme = build_launcher_theme("psx");
  ImGuiContext* ctx = nullptr;
  LauncherHostConfig cfg = launcher_test::host_config(2);
  HostOps ops = fake_ops();
  std::unique_ptr<LauncherModel> m;

  void SetUp() override {
    // `fake` outlives a single test, so counters and answers from the previous one must be dropped
    // here.
    fake = Fake{};
    ctx = headless_frames::create_context();
    width = 1100;
    height = 880;
    // The theme pointer and the item hook are globals. The theme one points at a member of this
    // fixture, so `TearDown` has to clear it before the fixture dies.
    current_launcher_theme = &theme;
    launcher_item_hook = headless_frames::on_item;
    // The environment belongs to the whole process, hence the matching `unsetenv` in `TearDown`.
    setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", "1", 1);
    m = launcher_test::model_of(cfg);
    copy_text_bounded(m->data_dir, sizeof m->data_dir, cwd.dir.path().c_str());
  }
  void TearDown() override {
    reset_builtin_picker();
    unsetenv("TAMSEL_UI_BUILTIN_FILE_PICKER");
    launcher_item_hook = nullptr;
    current_launcher_theme = nullptr;
    ImGui::DestroyContext(ctx);
  }
  // Lobby support needs both the flag and the callbacks. The model keeps a plain pointer to `ops`,
  // so the fixture must outlive it.
  void with_lobby() {
    m->lobby_enabled = 1;
    m->hostops = &ops;
  }
  // A verified disc of the PlayStation family, as the host's probe would leave it.
  void with_disc(const char* path = "game.cue") {
    // All four values count towards a playable disc: `PlayReasonsOnHover` shows that a size text
    // of "--" or a `disc_status` of 3 is enough to block PLAY even with a path set.
    m->content_present = 1;
    copy_text_bounded(m->content_path, sizeof m->content_path, path);
    copy_text_bounded(m->content_size_text, sizeof m->content_size_text, "1.00 MB (8 Mbit)");
    m->disc_info.disc_status = 1;
  }
  std::function<void()> footer_and_modals() {
    // The lambda reads `m` at each call, so it follows a model that a test replaces later. The
    // footer is drawn before the dialogs, so a flag set by a footer click is already visible to
    // the dialogs in the same frame.
    return [this] {
      draw_dashboard_footer(m.get(), theme);
      draw_launcher_modals(m.get(), theme);
    };
  }
};

// ---- the footer ----------------------------------------------------------------------------------

TEST_F(Play, NetplayActionsCollapseBelow708AndTheQueuedLabelCounts) {
  with_lobby();
  m->page = 3;
  fake.state = 1;
  fake.seconds = 125;
  fake.pool = 3;
  // The limit applies to the space inside the window, so the padding of both sides is added to the
  // window width: 707 + pad leaves exactly 707 for the buttons.
  const float pad = 2 * ImGui::GetStyle().WindowPadding.x;
  const auto draw = footer_and_modals();
  width = 707 + pad;
  // Draws more than one frame because Dear ImGui lays out some windows and popups from sizes
  // measured in the frame before.
  frames(2, draw);
  EXPECT_TRUE(has("Actions"));
  EXPECT_FALSE(has("Host Lobby"));
  width = 708 + pad;
  frames(2, draw);
  EXPECT_FALSE(has("Actions"));
  // 125 seconds is 2 minutes and 5 seconds, shown as 2:05 with the seconds padded to two digits;
  // the pool of 3 gives "3 waiting".
  for (const char* l : {"Host Lobby", "Network Settings", "Refresh", "\xE2\x9A\xA1 Queued 2:05", "3 waiting"})
    EXPECT_TRUE(has(l)) << l;
  EXPECT_FALSE(disabled("\xE2\x9A\xA1 Queued 2:05"));
  click("\xE2\x9A\xA1 Queued 2:05", draw);
  EXPECT_EQ(fake.cancels, 1) << "a click while queued leaves the queue";

  char label[64];
  automatch_label(0, 0, label, sizeof label);
  EXPECT_STREQ(label, "\xE2\x9A\xA1 Automatch");
  // The checks run from the broadest obstacle to the narrowest: no support in the build, then none
  // on the server, and only then do the state and the number of waiting players choose the text.
  EXPECT_STREQ(automatch_tooltip(false, false, 0, 0), "This build has no automatch support yet");
  EXPECT_STREQ(automatch_tooltip(true, false, 0, 0), "This lobby server does not offer automatch");
  EXPECT_STREQ(automatch_tooltip(true, true, 2, 0), "Answer the match offer to continue");
  EXPECT_STREQ(automatch_tooltip(true, true, 1, 0), "Nobody else is waiting yet - click to leave");
}

TEST_F(Play, OneAutomatchQueueJoinsDirectlyTwoOpenThePicker) {
  with_lobby();
  m->page = 3;
  const auto draw = footer_and_modals();
  frames(2, draw);
  // With one ruleset there is nothing to choose, so the click queues at once with an empty id.
  click("\xE2\x9A\xA1 Automatch", draw);
  ASSERT_EQ(fake.queued.size(), 1u);
  EXPECT_EQ(fake.queued[0], "") << "the server's default queue";
  EXPECT_FALSE(m->net.automatch_picker_open);
  fake.ruleset_count = 2;
  // The label is still the idle one because the fake never moved to the queued state, so the same
  // button can be clicked again, now with two rulesets on offer.
  click("\xE2\x9A\xA1 Automatch", draw);
  // Still one entry: opening the picker must not queue anything by itself.
  EXPECT_EQ(fake.queued.size(), 1u);
  EXPECT_TRUE(m->net.automatch_picker_open);
}

TEST_F(Play, ResumeModeShowsQuitGameAndResumeWithoutNetplay) {
  with_lobby();
  with_disc();
  const auto draw = footer_and_modals();
  frames(2, draw);
  EXPECT_TRUE(has("NETPLAY"));
  EXPECT_TRUE(has("PLAY"));
  m->resume_mode = 1;
  frames(2, draw);
  EXPECT_TRUE(has("QUIT GAME"));
  EXPECT_TRUE(has("RESUME"));
  EXPECT_FALSE(has("NETPLAY"));
  click("QUIT GAME", draw);
  // Action 2 asks the launcher to close; the wizard's Quit button sets the same value.
  EXPECT_EQ(m->requested_action, 2);
}

TEST_F(Play, PlayWithTheBiosNotReadyOpensItsDialog) {
  with_disc();
  m->bios_required = 1;
  copy_text_bounded(m->bios_path, sizeof m->bios_path, "/retail/scph.bin");
  m->bios_ok = 0;
  // This flag is what keeps PLAY clickable here: the BIOS is required and not ready, but the
  // dialog can offer a way to prepare one. `PlayReasonsOnHover` sets the other two flags without
  // it and gets a block reason.
  m->bios_can_prepare = 1;
  const auto draw = footer_and_modals();
  frames(2, draw);
  ASSERT_TRUE(has("PLAY"));
  EXPECT_FALSE(disabled("PLAY")) << "PLAY stays clickable";
  click("PLAY", draw);
  EXPECT_EQ(m->requested_action, 0) << "nothing starts";
  EXPECT_TRUE(m->bios_play_prompt_open);
  frames(2, draw);
  EXPECT_TRUE(has("BIOS not ready to Play"));
  EXPECT_TRUE(has("Use built-in BIOS"));
  click("Cancel", draw);
  EXPECT_FALSE(m->bios_play_prompt_open);

  // "Switch BIOS?" without a disc: the rebuild waits for one when the generator is there, and
  // names the source tree when it is not.
  m->content_present = 0;
  // Clears the path as well as the flag, so no trace of the disc from `with_disc` is left.
  m->content_path[0] = 0;
  m->codegen_host_present = 1;
  m->bios_offer_open = 1;
  // The button is off in both passes, since no disc is selected; only the tooltip differs. With a
  // generator the missing disc is the reason, without one the missing generator is named first.
  for (bool generator : {true, false}) {
    m->codegen.generate = nullptr;
    // Only the presence of this callback matters, because the button that would lead to it stays
    // disabled.
    if (generator) m->codegen.generate = [](const char*, char*, size_t, char*, size_t, CodegenProgressFn, void*) { return 0; };
    frames(2, draw);
    ASSERT_TRUE(has("Switch BIOS?"));
    EXPECT_TRUE(disabled("Generate & rebuild\xE2\x80\xA6"));
    hover("Generate & rebuild\xE2\x80\xA6", draw);
    EXPECT_TRUE(has(generator ? "tip:Select a disc image first"
                              : "tip:Generate is unavailable (project/SDK not found).\nRun corvael from its source tree."));
  }
  click("Cancel", draw);
  EXPECT_FALSE(m->bios_offer_open);
}

// Covers the reason text directly through `play_block_reason`, then once through the drawn footer
// to show that the tooltip carries the same text.
TEST_F(Play, PlayReasonsOnHover) {
  char reason[512];
  struct Case {
    const char* what;
    std::function<void(LauncherModel*)> set;
    const char* text;
  } cases[] = {
      {"no disc", [](LauncherModel*) {}, "Select a valid Disc first"},
      {"BIOS", [](LauncherModel* x) { x->bios_required = 1, x->bios_ok = 0; },
       "Select a valid BIOS first (or use the built-in BIOS when this build allows it)."},
      {"size --", [](LauncherModel* x) { copy_text_bounded(x->content_size_text, 48, "--"); },
       "Select a valid Disc first"},
      {"failed check", [](LauncherModel* x) { x->disc_info.disc_status = 3; }, "Select a verified Disc first"},
      {"job", [](LauncherModel* x) { x->job_busy = 1; }, "Wait for the current setup job to finish"},
  };
  for (const Case& c : cases) {
    // A new model for each case, so that a flag set by one case, such as `job_busy`, cannot block
    // the next.
    m = launcher_test::model_of(cfg);
    // Every case but the first starts from a playable disc and then spoils one thing, so the
    // reason can only come from that change.
    if (std::strcmp(c.what, "no disc") != 0) with_disc();
    c.set(m.get());
    ASSERT_TRUE(play_block_reason(m.get(), reason, sizeof reason)) << c.what;
    EXPECT_STREQ(reason, c.text) << c.what;
  }
  m = launcher_test::model_of(cfg);
  // The counterpart of the cases above: the same disc with nothing spoiled must give no reason,
  // otherwise the cases would prove little.
  with_disc();
  EXPECT_FALSE(play_block_reason(m.get(), reason, sizeof reason)) << "play is possible";
  // The reason shows on hover over the disabled button, and a click in setup mode reopens the wizard.
  m = launcher_test::model_of(cfg);
  m->codegen_host_present = 1;
  const auto draw = footer_and_modals();
  frames(2, draw);
  EXPECT_TRUE(disabled("PLAY"));
  hover("PLAY", draw);
  EXPECT_TRUE(has("tip:Select a valid Disc first"));
  // The button is drawn disabled, yet the footer still reacts to a click on it when
  // `codegen_host_present` is set.
  click("PLAY", draw);
  EXPECT_TRUE(m->show_setup_wizard);
}

// ---- the dialogs ---------------------------------------------------------------------------------

TEST_F(Play, NetworkSettingsNeedsAUrlOfTheLobbyServer) {
  with_lobby();
  m->page = 3;
  const auto draw = footer_and_modals();
  // Well above the 708 limit, so "Network Settings" is a button of its own and not an entry under
  // "Actions".
  width = 1100;
  frames(2, draw);
  click("Network Settings", draw);
  ASSERT_TRUE(m->net.network_settings_open);
  EXPECT_STREQ(m->lobby_url_edit, "ws://slot-one.test:9000") << "the field starts from slot 1";
  frames(2, draw);
  ASSERT_TRUE(has("##lobby_server_url"));
  // Writes to the model's buffer directly instead of typing; the next frames pick up the change.
  m->lobby_url_edit[0] = 0;
  frames(2, draw);
  EXPECT_TRUE(disabled("Save")) << "an empty field cannot be saved";
  click("Cancel", draw);
  EXPECT_FALSE(m->net.network_settings_open);
  EXPECT_STREQ(m->lobby_url_edit, "ws://slot-one.test:9000") << "Cancel restores slot 1's URL";
  // Cancel must not reach the host, so `set_lobby_url` has not been called.
  EXPECT_EQ(fake.set_url, "");

  // Reopens the dialog by its flag and then fills the field, so the test controls the text that
  // Save sees.
  m->net.network_settings_open = 1;
  copy_text_bounded(m->lobby_url_edit, sizeof m->lobby_url_edit, "http://lobby.test");
  frames(2, draw);
  click("Save", draw);
  EXPECT_TRUE(m->net.network_settings_open) << "a URL of another scheme keeps the dialog open";
  EXPECT_TRUE(has("The lobby server URL must begin with ws:// or wss://."));
  EXPECT_EQ(fake.set_url, "");
  copy_text_bounded(m->lobby_url_edit, sizeof m->lobby_url_edit, "wss://lobby.test:443");
  frames(1, draw);
  click("Save", draw);
  EXPECT_FALSE(m->net.network_settings_open);
  EXPECT_EQ(fake.set_url, "wss://lobby.test:443");
  // Save also writes the URL to the settings file as a `lobby_url=` line, the first one in the
  // file, besides passing it to the host.
  std::ifstream saved(network_settings_path(m.get()));
  std::string first;
  std::getline(saved, first);
  EXPECT_EQ(first, "lobby_url=wss://lobby.test:443");
  for (const char* u : {"ws://", "wss://", "WS://x", " ws://x", ""}) EXPECT_FALSE(lobby_url_acceptable(u)) << u;
  EXPECT_TRUE(lobby_url_acceptable("ws://127.0.0.1:9000"));
}

TEST_F(Play, JoinLobbyKeepsAWrongPasswordAndWipesItAfterTheJoin) {
  with_lobby();
  m->net.selected_lobby = 0;
  // The row has a password, so this opens the prompt and does not join yet.
  join_selected_lobby(m.get());
  ASSERT_TRUE(m->net.password_prompt_open);
  const auto draw = footer_and_modals();
  frames(2, draw);
  ASSERT_TRUE(has("Join Lobby"));
  copy_text_bounded(m->net.join_password, sizeof m->net.join_password, "hunter2");
  fake.join_result = -2;
  frames(1, draw);
  click("Join", draw);
  // The dialog looks for a free UDP port before it calls the host. If this machine has none,
  // `joins` stays 0 and the rest cannot be tested, so the test is skipped rather than failed.
  if (fake.joins == 0) GTEST_SKIP() << "no free UDP port near 7778: " << m->net.status;
  EXPECT_EQ(fake.joined_password, "hunter2");
  EXPECT_STREQ(m->net.status, "Incorrect password.");
  EXPECT_TRUE(m->net.password_prompt_open);
  EXPECT_STREQ(m->net.join_password, "hunter2") << "still typed";
  EXPECT_TRUE(has("join_status"));
  fake.join_result = 0;
  // Joins again without retyping, which works only because the refused password was kept.
  click("Join", draw);
  EXPECT_FALSE(m->net.password_prompt_open);
  EXPECT_EQ(m->net.join_password[0], 0) << "no password stays in memory after the join";
  // The 4 comes from the `seats` value of the selected row.
  EXPECT_EQ(m->net.room_max_players, 4);
  // Cancel wipes it too.
  join_selected_lobby(m.get());
  frames(2, draw);
  copy_text_bounded(m->net.join_password, sizeof m->net.join_password, "typed");
  click("Cancel", draw);
  EXPECT_FALSE(m->net.password_prompt_open);
  EXPECT_EQ(m->net.join_password[0], 0);
}

TEST_F(Play, JoinWithoutAFreePortNeverAsksTheHost) {
  std::vector<int> held;
  // Takes all 32 ports from 7778 to 7809. A failed bind usually means another process holds the
  // port, which serves the test just as well.
  for (int port = 7778; port <= 7809; ++port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      held.push_back(fd);
    else
      close(fd);
  }
  with_lobby();
  m->net.selected_lobby = 0;
  join_selected_lobby(m.get());
  const auto draw = footer_and_modals();
  frames(2, draw);
  click("Join", draw);
  // The sockets must stay open until the click has been handled, or the dialog would find a free
  // port.
  for (int fd : held) close(fd);
  EXPECT_EQ(fake.joins, 0);
  EXPECT_STREQ(m->net.status, "No free UDP port near 7778. Try again.");
  EXPECT_TRUE(m->net.password_prompt_open);
}

TEST_F(Play, RemoveTakesOnlyItsModerationEntry) {
  // The moderation functions take no model, so the list is shared by the whole process. Reading
  // from the fixture's directory first keeps the test away from any other list.
  read_moderation_list(cwd.dir.path().c_str());
  // The last argument is the kind of entry: 1 and 2 both list the account, 0 takes it off again,
  // as the end of this test does.
  moderation_set("acct-a", "Ann", 1);
  moderation_set("acct-b", "Bob", 2);
  moderation_set("acct-c", "Cid", 1);
  m->net.moderation_open = 1;
  const auto draw = footer_and_modals();
  frames(2, draw);
  for (const char* l : {"row:Ann", "row:Bob", "row:Cid"}) EXPECT_TRUE(has(l)) << l;
  click("Remove", draw);  // the first row's
  EXPECT_EQ(moderation_count(), 2);
  EXPECT_FALSE(moderation_is_listed("acct-a"));
  EXPECT_TRUE(moderation_is_listed("acct-b"));
  EXPECT_TRUE(moderation_is_listed("acct-c"));
  frames(1, draw);
  EXPECT_FALSE(has("row:Ann"));
  click("Close", draw);
  EXPECT_FALSE(m->net.moderation_open);
  // Empties the shared list, so that no entry reaches a later test in the same process.
  moderation_set("acct-b", "", 0);
  moderation_set("acct-c", "", 0);
  frames(3, draw);
}

// ---- the SYSTEM box ----------------------------------------------------------------------------------

TEST_F(Play, SystemBoxNamesTheBiosAndSaysWhyButtonsAreOff) {
  // Draws the panel alone, without the footer or the dialogs, so a click here can only show its
  // effect in the model.
  const auto draw = [this] { draw_system_panel(m.get(), theme); };
  width = 600;
  frames(2, draw);
  ASSERT_TRUE(has("bios:built-in BIOS"));
  EXPECT_TRUE(disabled("Use built-in BIOS"));
  hover("Use built-in BIOS", draw);
  EXPECT_TRUE(has("tip:The built-in BIOS is already selected."));
  EXPECT_FALSE(has("Optimize FMV Playback")) << "no offer without the host's callback";

  const std::string tail = "/the_end_of_a_long_name.bin";
  // The path has 328 characters, far wider than a 600-pixel panel. `bios_path` must hold it whole,
  // because a cut copy would lose the tail that is checked below.
  const std::string path = "/" + std::string(300, 'x') + tail;
  copy_text_bounded(m->bios_path, sizeof m->bios_path, path.c_str());
  // Setting the callback makes the button appear; it is still disabled while no disc is selected.
  m->codegen.pgo_optimize = [](const char*, char*, size_t, char*, size_t, CodegenProgressFn, void*) { return 0; };
  frames(2, draw);
  // This pointer and `browse` look into the items recorded for the last frames, so they are used
  // before anything more is drawn.
  const Seen* name = nullptr;
  for (const Seen& s : items)
    if (s.label.rfind("bios:", 0) == 0) name = &s;
  ASSERT_NE(name, nullptr);
  // Drops the five characters of "bios:". What is left must start with an ellipsis, as the front
  // of the path is cut and the file name kept.
  const std::string shown = name->label.substr(5);
  EXPECT_EQ(shown.rfind("\xE2\x80\xA6", 0), 0u) << shown;
  EXPECT_NE(shown.find(tail), std::string::npos) << "it ends with the path's end: " << shown;
  const Seen* browse = find("Browse##bios");
  ASSERT_NE(browse, nullptr);
  EXPECT_LE(name->x1, browse->x0) << "never wider than its space";
  EXPECT_FALSE(disabled("Use built-in BIOS"));
  EXPECT_TRUE(disabled("Optimize FMV Playback"));
  hover("Optimize FMV Playback", draw);
  EXPECT_TRUE(has("tip:Select a disc image first."));

  // A running job outranks a missing disc: the third case has both and must report the job.
  struct Case {
    const char* size;
    bool job;
    const char* refusal;
  } cases[] = {{"--", false, "Select a disc image first."},
               {"1.00 MB (8 Mbit)", true, "A build job is already running."},
               {"--", true, "A build job is already running."},
               {"1.00 MB (8 Mbit)", false, nullptr}};
  for (const Case& c : cases) {
    // Fills in the whole disc first, then overrides the size text, so a case with "--" does not
    // affect the one after it.
    with_disc();
    copy_text_bounded(m->content_size_text, sizeof m->content_size_text, c.size);
    m->job_busy = c.job;
    const char* r = bios_optimize_refusal(m.get());
    // A null refusal means the button is enabled; the placeholder text makes a mismatch readable.
    EXPECT_STREQ(r ? r : "(enabled)", c.refusal ? c.refusal : "(enabled)") << c.size << " " << c.job;
  }
  frames(2, draw);
  // Relies on the last case, the one without a refusal, having left the model ready for a click,
  // so the order of the cases matters.
  click("Optimize FMV Playback", draw);
  EXPECT_TRUE(m->confirm_pgo) << "the confirmation comes first";
}

TEST_F(Play, TheWizardsBiosPickerOpensInsideTheWizard) {
  // The last argument chooses where the picker is drawn: true puts it inline in the wizard, false
  // gives the normal one.
  request_bios_picker(m.get(), "Select a PlayStation BIOS image (512 KB)", true);
  EXPECT_TRUE(builtin_picker_state().active);
  EXPECT_TRUE(builtin_picker_state().is_inline);
  EXPECT_STREQ(builtin_picker_state().title, "Select a PlayStation BIOS image (512 KB)");
  reset_builtin_picker();
  // An empty title falls back to the default "Select BIOS file".
  request_bios_picker(m.get(), "", false);
  EXPECT_STREQ(builtin_picker_state().title, "Select BIOS file");
  EXPECT_FALSE(builtin_picker_state().is_inline);
  EXPECT_EQ(builtin_picker_state().filters, (std::vector<std::string>{"*.bin", "*.rom"}));
}

// ---- the setup wizard --------------------------------------------------------------------------------

class Wizard : public Play {
 protected:
  // Tests fill this block before they call `build`, since the configuration refers to it by
  // pointer.
  LauncherCodegenBlock block{};
  void SetUp() override {
    Play::SetUp();
    // Comes too late for the model that `Play::SetUp` has just made, so a wizard test must call
    // `build` to get one that knows the block.
    cfg.codegen = &block;
  }
  void build(bool bios_step) {
    // This flag decides whether the wizard has a BIOS step. The new model replaces the old one, so
    // anything a test set on `m` earlier is lost and must be set after `build`.
    cfg.compiled_bios_present = bios_step ? 1 : 0;
    m = launcher_test::model_of(cfg);
  }
  std::function<void()> wizard() {
    return [this] { draw_setup_wizard_modal(m.get(), theme); };
  }
};

TEST_F(Wizard, StepNumbersFollowTheBiosStep) {
  block.generate = [](const char*, char*, size_t, char*, size_t, CodegenProgressFn, void*) { return 0; };
  // With a generator present and play depending on it, the wizard opens by itself, which the
  // assertion on `show_setup_wizard` confirms.
  block.play_requires_generate = 1;
  for (bool bios : {true, false}) {
    build(bios);
    ASSERT_TRUE(m->show_setup_wizard);
    frames(3, wizard());
    ASSERT_TRUE(has("First-run setup"));
    EXPECT_EQ(has("1. PlayStation BIOS (optional)"), bios);
    EXPECT_TRUE(has(bios ? "2. Disc image" : "1. Disc image"));
    EXPECT_TRUE(has(bios ? "3. Generate from disc" : "2. Generate from disc"));
    int disc = 0, gen = 0;
    // The numbers from this function must agree with the drawn headings: with the BIOS step, disc
    // is 2 and generate 3; without it both move down by one.
    wizard_step_numbers(m.get(), &disc, &gen);
    EXPECT_EQ(disc, bios ? 2 : 1);
    EXPECT_EQ(gen, bios ? 3 : 2);
    EXPECT_TRUE(disabled("Continue to launcher"));
    hover("Continue to launcher", wizard());
    EXPECT_TRUE(has("tip:Select a Disc first"));
  }
}

TEST_F(Wizard, ATrackImageIsFlaggedWithItsExtension) {
  build(true);
  // The upper-case extension is deliberate input: the match ignores case, but the message repeats
  // the extension as written in the path.
  with_disc("/discs/track01.BIN");
  frames(3, wizard());
  EXPECT_TRUE(has("You picked a track image (.BIN). Prefer the matching .cue in the same folder so multitrack discs are "
                  "handled correctly."));
  EXPECT_STREQ(track_image_extension("a/b.img"), ".img");
  EXPECT_EQ(track_image_extension("a/b.cue"), nullptr);
  // A name without a dot has no extension, even if it spells one.
  EXPECT_EQ(track_image_extension("bin"), nullptr);
}

TEST_F(Wizard, FindOtherDiscsNeedsSomeButNotAllDiscs) {
  // The set entries hold pointers into these strings, so `paths` has to stay alive and unchanged
  // while `cfg.disc_set` is in use.
  const std::string paths[3] = {cwd.at("Game (Disc 1).cue"), cwd.at("Game (Disc 2).cue"), cwd.at("Game (Disc 3).cue")};
  DiscSetEntry set[3];
  for (int i = 0; i < 3; ++i) set[i] = DiscSetEntry{i + 1, nullptr, paths[i].c_str()};
  cfg.disc_set = set;
  cfg.disc_set_count = 3;
  // None, some and all of the discs. Only the middle case, 1 of 3, enables the button.
  for (int located : {0, 1, 3}) {
    // Creates or removes each file before `build`, so the files on disk match `located` whatever
    // the previous round left behind.
    for (int i = 0; i < 3; ++i) {
      if (i < located)
        std::ofstream(paths[i]) << "FILE";
      else
        fs::remove(paths[i]);
    }
    build(false);
    m->show_setup_wizard = 1;
    frames(3, wizard());
    ASSERT_TRUE(has("Find other discs")) << located;
    EXPECT_EQ(disabled("Find other discs"), located != 1) << located;
    EXPECT_EQ(wizard_find_discs_enabled(m.get()), located == 1) << located;
    EXPECT_TRUE(has(std::to_string(located) + " of 3 located"));
  }
}

TEST_F(Wizard, QuitFromEitherStepClosesTheLauncher) {
  // Offers generation without demanding it, so the wizard is opened by its flag below.
  block.generate_offered = 1;
  for (int step : {0, 1}) {
    build(false);
    m->show_setup_wizard = 1;
    // Step 0 is the build tools page and step 1 the setup page. Each round starts from a new
    // model, so the action checked at the end comes from this round's click.
    m->wizard_step = step;
    frames(3, wizard());
    ASSERT_TRUE(has(step == 0 ? "Build tools" : "Setup required")) << step;
    if (step == 0) {
      EXPECT_FALSE(has("Download latest portable toolchain##tc")) << "nothing is downloaded";
      EXPECT_TRUE(has("Next##tc_next"));
    }
    click("Quit##setup", wizard());
    EXPECT_EQ(m->requested_action, 2) << step;
  }
}

}  // namespace
