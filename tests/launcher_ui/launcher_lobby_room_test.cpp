// The Lobby page and its "Lobby Settings" popup over a HostOps table of fakes: the rules of the
// member rows (status, kick, drag and drop, BIOS line, the P2 card), real drags and clicks in
// headless frames, the swap popup on a clock of the test's, the side area's layout, and the typed
// match settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "netplay_fixture.h"
#include "host/host_ops.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_room.h"

namespace {

// This is the state behind the fake HostOps table. The callbacks are lambdas without captures, so
// they cannot reach the fixture and instead read and write the one global `room`. Some fields are
// answers a test sets beforehand, and the vectors log what the page asked for. Seats here count
// from 0 while the page's labels count from 1, so seat 1 is P2.
struct Room {
  std::vector<LobbyMember> members;
  int is_host = 0, seats = 4, in_lobby = 1;
  // With `spectators` at 0 the room reports that watching is not allowed. With 2, the slots are 4
  // and 5, which the page labels S1 and S2.
  int spectators = 0, spectator_base = 4;
  std::vector<std::pair<int, int>> moves;
  // Each ask is logged by seat number. `answers` holds 1 for an accepted swap request and 0 for a
  // declined one.
  std::vector<int> seat_asks, swap_asks, kicks, answers, sent_delay, sent_prediction;
  int move_result = 0, seat_result = 0, swap_result = 0;
  // `swap_pending`, `swap_seat` and `swap_name` describe a request made to this player.
  // `swap_state` is the progress of this player's own request: 1 waiting, -1 declined, 2 accepted,
  // 0 none.
  int swap_pending = 0, swap_seat = -1, swap_state = 0, swap_clears = 0;
  std::string swap_name;
  // 6 and 10 lie inside the limits the page clamps to (2 to 20 for the delay, 2 to 16 for the
  // prediction), so the defaults pass through unchanged.
  int delay = 6, prediction = 10, rollback = 1, relay = 1, turn = 1;
  std::vector<std::string> chat;
  int starts = 0;
  std::vector<int> start_results;  // start_match's answers in turn (then 0)
  std::string code;                // the launch status its refusal left
};
// It outlives each test, so SetUp replaces it with a fresh Room. Tests that loop over cases must
// do the same themselves if they count calls.
Room room;

// The zeroed LobbyMember means no BIOS, no memory card, no mods reported and no connection path,
// and a test sets just the fields it is about. The 40 ms latency is what the own-row check in
// OtherRowsShowLatencyAndConnectionType looks for.
LobbyMember member(int seat, const char* name, bool host = false, bool local = false) {
  LobbyMember r{};
  r.slot = seat;
  std::snprintf(r.display_name, sizeof r.display_name, "%s", name);
  r.ready = 1;
  r.host = host;
  r.local = local;
  r.rtt_ms = 40;
  return r;
}

// Callbacks not set here stay null, and the page reads a null one as a feature the host lacks:
// without the chat callbacks it says that this build has no lobby chat. Tests add or remove
// entries in the fixture's `ops` afterwards.
HostOps room_ops() {
  HostOps h{};
  h.in_lobby = [](void*) { return room.in_lobby; };
  h.is_host = [](void*) { return room.is_host; };
  h.seat_count = [](void*) { return room.seats; };
  h.member_count = [](void*) { return (int)room.members.size(); };
  h.member_row = [](void*, int n, LobbyMember* out) {
    if (n < 0 || n >= (int)room.members.size()) return 0;
    *out = room.members[(size_t)n];
    return 1;
  };
  // The comma operator logs the call first and then yields the preset result, so a refused move is
  // in the log as well.
  h.move_seat = [](void*, int from, int to) { return room.moves.push_back({from, to}), room.move_result; };
  h.request_seat_move = [](void*, int seat) { return room.seat_asks.push_back(seat), room.seat_result; };
  h.ask_for_seat = [](void*, int seat) { return room.swap_asks.push_back(seat), room.swap_result; };
  h.kick_seat = [](void*, int seat) { return room.kicks.push_back(seat), 0; };
  // When nothing is pending it returns 0 and leaves `name` and `seat` unwritten, so a caller must
  // look at the result before using them.
  h.swap_question = [](void*, char* name, size_t size, int* seat) {
    if (!room.swap_pending) return 0;
    std::snprintf(name, size, "%s", room.swap_name.c_str());
    *seat = room.swap_seat;
    return 1;
  };
  // Answering has to clear the request. If it stayed pending, the page would find the same
  // question again on the next frame.
  h.swap_answer = [](void*, int accept) {
    room.answers.push_back(accept);
    room.swap_pending = 0;
    return 0;
  };
  h.swap_state = [](void*) { return room.swap_state; };
  // Resetting the state to 0 is what keeps a notice from coming back. The counter rises on each
  // call, whatever the state was.
  h.clear_swap_state = [](void*) { ++room.swap_clears, room.swap_state = 0; };
  h.spectators_allowed = [](void*) { return room.spectators > 0 ? 1 : 0; };
  h.spectator_limit = [](void*) { return room.spectators; };
  h.spectator_slot = [](void*, int k) { return room.spectator_base + k; };
  h.input_delay = [](void*) { return room.delay; };
  h.set_input_delay = [](void*, int v) { return room.sent_delay.push_back(v), 0; };
  h.input_prediction = [](void*) { return room.prediction; };
  h.set_input_prediction = [](void*, int v) { return room.sent_prediction.push_back(v), 0; };
  h.rollback = [](void*) { return room.rollback; };
  h.force_input_relay = [](void*) { return room.relay; };
  h.force_turn = [](void*) { return room.turn; };
  // The answer is picked by the number of earlier calls, before the counter goes up. With {-1, -1,
  // 0} the first two calls are refused and the third starts the match; calls past the end of the
  // list succeed. A refusal leaves a status code, and a success empties it.
  h.start_match = [](void*, const UserSettings*) {
    const int r = (size_t)room.starts < room.start_results.size() ? room.start_results[(size_t)room.starts] : 0;
    ++room.starts;
    room.code = r ? "relay_links_not_up" : "";
    return r;
  };
  // The pointer stays good until `room.code` is next changed, which the next start_match or
  // clear_launch_status does.
  h.launch_status = [](void*) -> const char* { return room.code.c_str(); };
  h.clear_launch_status = [](void*) { room.code.clear(); };
  return h;
}

// The page's time in seconds, moved by hand so that waits of 5 s and 30 s take no real time. It is
// a global so that the clock lambda needs no capture.
double test_now = 100;

// Rule tests call the page's functions directly on a snapshot, while drawing tests call headless()
// first and then run page() through `f`. Both see the same `room` through `ops`, so a test can
// change either between frames and the next frame shows it.
class LobbyRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    room = Room{};
    ops = room_ops();
    m = launcher_test::model_of(cfg);
    m->lobby_enabled = 1;
    // The model keeps a pointer to the fixture's own table, so a callback that a test replaces in
    // `ops` takes effect at once.
    m->hostops = &ops;
    netplay_fixture::verified_disc(m.get());  // no "Game ROM needed" over the room
    test_now = 100;
    lobby_room_clock = [] { return test_now; };
    // These page variables are globals and would carry over between tests. For example, a "Keep my
    // seat" pressed at 100 declines requests until 130; with the clock set back to 100, the next
    // test's swap popup would not appear.
    lobby_swap_decline_until = 0;
    lobby_settings_loaded = 0;
    lobby_picked_seat = -1;
  }
  // Rule tests never create a context, hence the null check. The hook is removed before the
  // context goes, so that no item is reported for a context that no longer exists.
  void TearDown() override {
    lobby_room_clock = nullptr;
    lobby_swap_decline_until = 0;
    if (ctx) {
      launcher_item_hook = nullptr;
      ImGui::DestroyContext(ctx);
    }
  }
  // Call this before drawing or using any ImGui function. It is kept out of SetUp because the rule
  // tests draw nothing; TearDown undoes it.
  void headless() {
    ctx = headless_frames::create_context();
    launcher_item_hook = headless_frames::on_item;
  }
  // Host Ann in P1, guest Bob in P2; `local` is the seat this machine sits in.
  void two_players(int local) {
    // The member list is replaced as a whole, so changes a test made to a row are gone afterwards.
    // The logs and preset answers stay. Ann is the host in both cases, so this machine is the host
    // exactly when it sits in seat 0.
    room.members = {member(0, "Ann", true, local == 0), member(1, "Bob", false, local == 1)};
    room.is_host = local == 0;
  }
  // The result is a copy of that moment. Take a new one after changing `room`.
  LobbySnapshot snapshot() {
    LobbySnapshot s;
    read_lobby_snapshot(m.get(), &ops, &s);
    return s;
  }
  // Applies the drop rule without a mouse or a frame, so it needs no ImGui context. `from` and
  // `to` are seat numbers, with spectator slots counted from `spectator_base`.
  void drop(int from, int to) {
    const LobbySnapshot s = snapshot();
    SeatTable tables[3];
    const int n = lobby_seat_tables(s, tables);
    lobby_drop_member(m.get(), &ops, tables, n, from, to, s.is_host);
  }
  std::function<void()> page() {
    return [this] { draw_lobby_view(m.get(), theme); };
  }
  // The page with the lobby bar under it (PLAY for the host).
  std::function<void()> page_with_bar() {
    return [this] {
      // The child stops 80 pixels above the bottom so that the bar, which starts 60 pixels above
      // it, does not lie under the room. The bar keeps 20 pixels free at both sides, hence the
      // width less 40.
      ImGui::BeginChild("room", ImVec2(0, f.height - 80));
      draw_lobby_view(m.get(), theme);
      ImGui::EndChild();
      draw_lobby_actions(m.get(), theme, 20, f.height - 60, f.width - 40);
    };
  }
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  // Declared before `m`, so it is destroyed after the model that points to it.
  HostOps ops{};
  std::unique_ptr<LauncherModel> m;
  LauncherTheme theme{};
  ImGuiContext* ctx = nullptr;
  headless_frames::Frames f;
};

// The not-ready Bob appears twice: in a seat he reads "Not ready", but as a spectator "Watching",
// so watching is decided before readiness. In the same way the host reads "Host" rather than
// "Connected", and a member that reports no BIOS gets an empty tooltip.
TEST(LobbyRoomRules, MemberStatusAndItsTooltip) {
  LobbyMember host = member(0, "Ann", true);
  host.bios_present = 1;
  host.can_scph1001 = 1;
  LobbyMember waiting = member(1, "Bob");
  waiting.ready = 0;
  LobbyMember openbios = member(2, "Cy");
  openbios.bios_present = openbios.prefer_openbios = 1;
  LobbyMember plain = member(3, "Di");
  struct Case {
    const LobbyMember* who;
    bool spectator;
    const char* text;
    LobbyColorRole color;
    const char* tip;
  } cases[] = {
      {&host, false, "Host", kLobbyGood, "BIOS: SCPH-1001"},
      {&waiting, false, "Not ready", kLobbyWarning, "Has not selected their copy of the game yet."},
      {&openbios, false, "Connected", kLobbyGood, "BIOS: OpenBIOS (no SCPH dump)"},
      {&plain, false, "Connected", kLobbyGood, ""},
      {&waiting, true, "Watching", kLobbyDim, "Runs the match in sync. Its controllers do not reach the game."},
  };
  for (const Case& c : cases) {
    const MemberStatus s = lobby_member_status(*c.who, c.spectator);
    EXPECT_STREQ(s.text, c.text) << c.who->display_name;
    EXPECT_EQ(s.color, c.color) << c.who->display_name;
    EXPECT_STREQ(s.tip, c.tip) << c.who->display_name;
  }
}

// The cell is active when four things hold together: the seat is taken, its member is not the
// host, this machine is the host, and the kick_seat callback exists. Each inactive case breaks one
// of them and expects the tooltip that names it; an empty place reads "Open slot" among the
// players and "Open seat" among the spectators.
TEST(LobbyRoomRules, TheKickCellNeverKicksTheHost) {
  HostOps h{};
  h.kick_seat = [](void*, int) { return 0; };
  HostOps no_kick{};
  const LobbyMember host = member(0, "Ann", true, true), guest = member(1, "Bob");
  struct Case {
    const HostOps* ops;
    bool taken;
    const LobbyMember* who;
    bool spectator, local_host, active;
    const char* tip;
  } cases[] = {
      {&h, true, &guest, false, true, true, "Kick player"},
      {&h, true, &host, false, true, false, "Cannot kick the host"},
      {&h, true, &guest, false, false, false, "Only the host can kick"},
      {&h, false, &guest, false, true, false, "Open slot"},
      {&h, false, &guest, true, true, false, "Open seat"},
      {&no_kick, true, &guest, false, true, false, "Kick unavailable"},
  };
  for (const Case& c : cases) {
    const KickCell k = lobby_kick_cell(c.ops, c.taken, *c.who, c.spectator, c.local_host);
    EXPECT_EQ(k.active, c.active) << c.tip;
    EXPECT_STREQ(k.tip, c.tip);
  }
}

// Each drop should lead to at most one of three calls: move_seat, request_seat_move or
// ask_for_seat. The table gives the expected number of each. With four seats and two spectator
// slots, 0 to 3 are P1 to P4, 4 is S1, and 9 belongs to no table.
TEST_F(LobbyRoom, DropRules) {
  struct Case {
    int local;  // 0 host in P1, 1 guest in P2
    int from, to;
    int moves, seat_asks, swap_asks;
    const char* status;
  } cases[] = {
      {1, 1, 1, 0, 0, 0, ""},                  // onto itself
      {1, 1, 2, 0, 1, 0, ""},                  // a guest to a free seat asks the host
      {1, 1, 0, 0, 0, 1, ""},                  // to a taken seat asks its member
      {1, 0, 2, 0, 0, 0, ""},                  // a guest cannot move somebody else
      {0, 1, 2, 1, 0, 0, ""},                  // the host moves a guest
      {0, 0, 2, 0, 1, 0, ""},                  // the host moves itself to a free seat
      {1, 1, 9, 0, 0, 0, ""},                  // a seat no table holds
      {0, 0, 4, 0, 0, 0, "This room cannot run the match with the host in the spectator table."},
  };
  for (const Case& c : cases) {
    // SetUp runs once per test and not once per case, so the logs are emptied here. The status
    // line is cleared too, or a message from one case would still be there in the next.
    room = Room{};
    room.spectators = 2;
    two_players(c.local);
    m->net.status[0] = 0;
    drop(c.from, c.to);
    EXPECT_EQ((int)room.moves.size(), c.moves) << c.from << "->" << c.to;
    EXPECT_EQ((int)room.seat_asks.size(), c.seat_asks) << c.from << "->" << c.to;
    EXPECT_EQ((int)room.swap_asks.size(), c.swap_asks) << c.from << "->" << c.to;
    EXPECT_STREQ(m->net.status, c.status) << c.from << "->" << c.to;
  }
  // The loop's last case leaves Ann as host in seat 0 with two spectator slots. The drop it saw
  // refused is now repeated with a room that permits it. It arrives through move_seat, unlike the
  // host's own move to a free player seat, which goes through request_seat_move.
  room.moves.clear();
  ops.may_change_rules = [](void*) { return 1; };
  drop(0, 4);
  ASSERT_EQ(room.moves.size(), 1u) << "a room that lets the host watch moves it";
  EXPECT_EQ(room.moves[0], std::make_pair(0, 4));
}

// `setup` either presets a refusal in `room` or takes a callback away. A missing ask_for_seat
// reads "P1 is taken.", since nobody can be asked, while a missing request_seat_move reads the
// same as a refusal by the host.
TEST_F(LobbyRoom, RefusedMovesSayWhy) {
  struct Case {
    int local, from, to;
    void (*setup)(HostOps*);
    const char* status;
  } cases[] = {
      {0, 1, 2, [](HostOps*) { room.move_result = -1; }, "Could not move Bob to P3."},
      {1, 1, 0, [](HostOps*) { room.swap_result = -1; }, "Could not ask Ann to swap seats."},
      {1, 1, 0, [](HostOps* h) { h->ask_for_seat = nullptr; }, "P1 is taken."},
      {1, 1, 3, [](HostOps*) { room.seat_result = -1; }, "Could not move to P4 (seat refused by the host)."},
      {1, 1, 3, [](HostOps* h) { h->request_seat_move = nullptr; }, "Could not move to P4 (seat refused by the host)."},
  };
  for (const Case& c : cases) {
    room = Room{};
    // The table is rebuilt because a case may have set one of its callbacks to null. `setup` has
    // to run after both resets, or they would wipe out what it prepared.
    ops = room_ops();
    two_players(c.local);
    c.setup(&ops);
    m->net.status[0] = 0;
    drop(c.from, c.to);
    EXPECT_STREQ(m->net.status, c.status);
  }
}

// The labels are the names under which the page reports its items to the hook. The first frames
// are drawn so that the handle and the target row have been reported before the drag looks for
// them.
TEST_F(LobbyRoom, AGuestDragsItsOwnRowOntoAFreeSeat) {
  headless();
  two_players(1);
  auto draw = page();
  f.frames(3, draw);
  f.drag("grip:P2", "row:P3", draw);
  ASSERT_EQ(room.seat_asks, std::vector<int>{2}) << "the free P3 is asked of the host";
  EXPECT_TRUE(room.moves.empty());

  // The host's row cannot be picked up by a guest.
  f.drag("grip:P1", "row:P3", draw);
  // The log was not cleared after the first drag, so a size of 1 means that the second drag added
  // nothing.
  EXPECT_EQ(room.seat_asks.size(), 1u);
  EXPECT_TRUE(room.moves.empty() && room.swap_asks.empty());
}

// Without a mouse: the handle's press picks the row up, another row's press puts it there.
TEST_F(LobbyRoom, ARowMovesInTwoPresses) {
  headless();
  two_players(1);
  auto draw = page();
  f.frames(3, draw);
  f.click("grip:P1", draw);
  EXPECT_FALSE(f.has("Moving P1: choose its new seat.")) << "a guest cannot pick up the host";
  f.click("grip:P2", draw);
  EXPECT_TRUE(f.has("Moving P2: choose its new seat."));
  // Key down and key up go into separate frames, so that ImGui sees the key held in one frame and
  // released in the next.
  f.frame(draw, [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Escape, true); });
  f.frame(draw, [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Escape, false); });
  f.frames(1, draw);
  EXPECT_FALSE(f.has("Moving P2: choose its new seat.")) << "Escape puts it back";
  // With no row picked up, pressing a row must do nothing. This shows that Escape dropped the pick
  // itself and not just its message.
  f.click("row:P3", draw);
  EXPECT_TRUE(room.seat_asks.empty());
  f.click("grip:P2", draw);
  f.click("row:P3", draw);
  EXPECT_EQ(room.seat_asks, std::vector<int>{2});
  EXPECT_FALSE(f.has("Moving P2: choose its new seat."));
}

// The disabled button must still show its tooltip on hover, because that is where the player reads
// why the host cannot be kicked. Kicking P2 passes seat 1 to the host.
TEST_F(LobbyRoom, TheHostKicksAGuestButNotItself) {
  headless();
  two_players(0);
  auto draw = page();
  f.frames(3, draw);
  EXPECT_TRUE(f.disabled("kick:P1"));
  EXPECT_FALSE(f.disabled("kick:P2"));
  f.hover("kick:P1", draw);
  EXPECT_TRUE(f.has("tip:Cannot kick the host"));
  f.click("kick:P2", draw);
  EXPECT_EQ(room.kicks, std::vector<int>{1});
  EXPECT_TRUE(f.has("status:P1:Host"));
  EXPECT_TRUE(f.has("  2 / 4 seated"));
  EXPECT_TRUE(f.has("Drag a row to move a player to another seat."));
}

// Each other member's row shows its latency and the connection type it reported; the player's
// own row shows neither, and a member that reported none shows no type.
TEST_F(LobbyRoom, OtherRowsShowLatencyAndConnectionType) {
  headless();
  // `path` is what the member reported and `shown` is the word on its row. For the empty path the
  // test checks that none of the three words appears.
  const struct {
    const char* path;
    const char* shown;  // null: none
  } cases[] = {{"direct", "direct"}, {"relay", "relayed"}, {"fail", "no link"}, {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    two_players(0);
    room.members[1].rtt_ms = 87;
    std::snprintf(room.members[1].path, sizeof room.members[1].path, "%s", c.path);
    // The host's own row gets a path as well, so its missing label comes from the own-row rule and
    // not from an empty path.
    std::snprintf(room.members[0].path, sizeof room.members[0].path, "%s", "direct");
    auto draw = page();
    f.frames(3, draw);
    EXPECT_TRUE(f.has("latency:P2:87 ms"));
    EXPECT_FALSE(f.has("latency:P1:40 ms")) << "the player's own row";
    EXPECT_FALSE(f.has("connection:P1:direct"));
    if (c.shown) EXPECT_TRUE(f.has(std::string("connection:P2:") + c.shown));
    else for (const char* w : {"direct", "relayed", "no link"}) EXPECT_FALSE(f.has(std::string("connection:P2:") + w));
    // The host's PLAY tells what a row without a link means for the match.
    const std::string warning = lobby_play_link_warning(snapshot());
    // Both sides are bools, so this checks two things at once: the warning names Bob when his path
    // is "fail", and it does not for "direct", "relay" or no path.
    EXPECT_EQ(warning.find("No connection path to Bob was found") != std::string::npos, std::strcmp(c.path, "fail") == 0)
        << warning;
  }
}

// A PLAY while the room's links are still coming up waits for them: the status line says so, and
// PLAY goes again by itself once the other row shows its link, or every 5 s while it shows none
// (the lobby ends the wait for links that do not come). A player whose link failed ends the wait.
TEST_F(LobbyRoom, APlayBeforeTheLinksAreUpWaitsForThem) {
  headless();
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the link fails" : "the link comes up");
    two_players(0);
    // start_match picks its answer by this counter, so it must return to 0 together with the new
    // list. `test_now` is not set back; the waits are measured from wherever the clock stands.
    room.starts = 0;
    room.start_results = {-1, -1, 0};
    m->net.play_held = 0;
    const auto draw = page_with_bar();
    f.frames(2, draw);
    f.click("PLAY", draw);
    f.frames(2, draw);
    EXPECT_EQ(room.starts, 1);
    EXPECT_STREQ(m->net.status,
                 "PLAY waits for the link to every player (through the relay where needed): the match starts by "
                 "itself once each player's row shows its link.");
    // Two seconds is short of the 5 s retry, and Bob's path is still empty, so neither reason to
    // press PLAY again applies.
    test_now += 2;
    f.frames(3, draw);
    EXPECT_EQ(room.starts, 1) << "no row shows a link yet";
    // Any reported path, a failed one included, brings the second attempt at once. That attempt is
    // refused too. With "relay" the wait goes on and a third attempt follows one second later, so
    // the clock reads 100, 102 and 103 at the three attempts of the first round.
    std::snprintf(room.members[1].path, sizeof room.members[1].path, "%s", fails ? "fail" : "relay");
    f.frames(2, draw);
    EXPECT_EQ(room.starts, 2) << "the row shows its link: PLAY again";
    if (fails) {
      EXPECT_EQ(m->net.play_held, 0) << "a player without a link ends the wait";
      // A full retry interval passes with the wait already ended. If it were still running, a
      // third attempt would raise `starts` to 3.
      test_now += 5;
      f.frames(3, draw);
      EXPECT_EQ(room.starts, 2);
    } else {
      f.frames(3, draw);
      EXPECT_EQ(room.starts, 2) << "not again before the retry's wait";
      test_now += 1;
      f.frames(3, draw);
      EXPECT_EQ(room.starts, 3);
      EXPECT_EQ(m->net.play_held, 0) << "started";
    }
  }
  // No row ever shows a link: PLAY goes again every 5 s, and the lobby's answer ends the wait.
  two_players(0);
  room.starts = 0;
  room.start_results = {-1, -1, 0};
  const auto draw = page_with_bar();
  f.frames(2, draw);
  f.click("PLAY", draw);
  // Four steps of 2.6 s make 10.4 s. The retries fall due after the second step (5.2 s) and the
  // fourth (another 5.2 s), which with the click makes three attempts; the third is answered with
  // 0 and ends the wait.
  for (int i = 0; i < 4; ++i) {
    test_now += 2.6;
    f.frames(2, draw);
  }
  EXPECT_EQ(room.starts, 3);
  EXPECT_EQ(m->net.play_held, 0);
}

// A member that cannot use some of the lobby's mods, or lacks files they need, says so on its row
// and holds up PLAY.
TEST_F(LobbyRoom, AMemberMissingModsNeedsMods) {
  headless();
  two_players(0);
  // The member stays `ready` throughout, so what holds up PLAY here is the missing mods alone.
  room.members[1].mod_known = 1;
  room.members[1].mods_missing = 2;
  auto draw = page();
  f.frames(3, draw);
  EXPECT_TRUE(f.has("status:P2:Needs mods"));
  EXPECT_EQ(snapshot().waiting_count, 1);
  // The item's label contains its status text, so it changes with the status and the hover must
  // name the current one.
  f.hover("status:P2:Needs mods", draw);
  EXPECT_TRUE(f.has("tip:Cannot use 2 of this lobby's mods (not installed, another version, or a problem with its "
                    "game image)."));
  // With the mods but not yet their files: "Needs files", and PLAY waits for them.
  room.members[1].mods_missing = 0;
  room.members[1].files_missing = 1;
  std::snprintf(room.members[1].missing_files, sizeof room.members[1].missing_files, "m/a");
  f.frames(2, draw);
  EXPECT_TRUE(f.has("status:P2:Needs files"));
  // Taken while Bob still lacks a file. The checks at the end take new snapshots, because this one
  // does not follow the room.
  const LobbySnapshot s = snapshot();
  EXPECT_EQ(s.missing_files_count, 1);
  EXPECT_STREQ(s.missing_files_text, "Bob");
  EXPECT_STREQ(lobby_play_block_reason(s), "Waiting for every player to select the files this lobby's mods need");
  f.hover("status:P2:Needs files", draw);
  EXPECT_TRUE(f.has("tip:Has to select: 1 file(s) for this lobby's mods")) << "without this machine's labels";
  room.members[1].files_missing = 0;
  f.frames(2, draw);
  EXPECT_TRUE(f.has("status:P2:Connected"));
  EXPECT_EQ(snapshot().waiting_count, 0);
  EXPECT_EQ(snapshot().missing_files_count, 0);
}

// Another member's name opens the player menu; the player's own row has none.
TEST_F(LobbyRoom, OtherMembersNamesOpenThePlayerMenu) {
  headless();
  two_players(0);
  // The guest is given an account before his name is pressed. The host's row keeps an empty one
  // and is also the player's own.
  std::snprintf(room.members[1].account, sizeof room.members[1].account, "acct-bob");
  auto draw = page();
  f.frames(3, draw);
  f.click("name:P1", draw, 1);
  EXPECT_FALSE(f.has("##player_menu"));
  f.click("name:P2", draw, 1);
  ASSERT_TRUE(f.has("##player_menu"));
  EXPECT_TRUE(f.has("Ignore Player"));
  EXPECT_FALSE(f.has("Report Message...")) << "a seat row is not a chat line";
}

// Pressing "Keep my seat" at 100 starts a window that ends at 130. Requests inside it are answered
// with 0 without a popup, and the first one after it is shown again.
TEST_F(LobbyRoom, KeepMySeatDeclinesRequestsFor30Seconds) {
  headless();
  two_players(1);
  room.swap_pending = 1;
  room.swap_name = "Ann";
  room.swap_seat = 0;
  auto draw = page();
  f.frames(3, draw);
  ASSERT_TRUE(f.has("swap:question"));
  EXPECT_TRUE(f.has("They are in P1; you would move there."));
  f.click("Keep my seat", draw);
  EXPECT_EQ(room.answers, std::vector<int>{0});
  EXPECT_FALSE(f.has("swap:question"));
  // 29.98 s remain and the line says 30, so the remaining time is rounded up. Likewise 19.5 s
  // reads 20 at 110.5, and 0.1 s reads 1 at 129.9.
  test_now = 100.02;  // a frame later
  f.frames(1, draw);
  EXPECT_TRUE(f.has("Declining seat requests for another 30 s."));

  struct Step {
    double now;
    const char* line;  // null: no countdown
    bool popup;
  } steps[] = {{110.5, "Declining seat requests for another 20 s.", false},
               {129.9, "Declining seat requests for another 1 s.", false},
               {130.1, nullptr, true}};
  for (const Step& s : steps) {
    test_now = s.now;
    // A new request arrives at each step. The fake clears this flag when it gets an answer, so a 0
    // afterwards means the page declined, and a 1 means the request is waiting in the popup.
    room.swap_pending = 1;
    f.frames(2, draw);
    if (s.line) {
      EXPECT_TRUE(f.has(s.line)) << s.now;
    }
    EXPECT_EQ(f.has("swap:question"), s.popup) << s.now;
    EXPECT_EQ(room.swap_pending, s.popup ? 1 : 0) << "declined at once without a popup, " << s.now;
  }
  // One 0 comes from the button and two from the steps inside the window. The step at 130.1 adds
  // none until "Swap" is pressed.
  EXPECT_EQ(room.answers, (std::vector<int>{0, 0, 0}));
  f.click("Swap", draw);
  EXPECT_EQ(room.answers.back(), 1);
}

// This follows both directions in turn: first a request to this player from a spectator, then the
// outcome of the player's own request. Slot 5 is the second spectator slot after base 4, hence S2.
TEST_F(LobbyRoom, SwapNoticesAndTheSpectatorAsker) {
  headless();
  two_players(1);
  room.spectators = 2;
  room.swap_pending = 1;
  room.swap_name = "";
  room.swap_seat = 5;
  auto draw = page();
  f.frames(3, draw);
  EXPECT_TRUE(f.has("They are watching from S2; you would move there and they would take your seat."));
  EXPECT_TRUE(f.has("swap:question"));
  // The asker withdraws without an answer from this side. The popup must close by itself, and no
  // answer may be sent for a request that is gone.
  room.swap_pending = 0;
  f.frames(2, draw);
  EXPECT_FALSE(f.has("swap:question")) << "a request taken back closes the popup";
  EXPECT_TRUE(room.answers.empty());
  room.swap_pending = 1;
  f.frames(3, draw);
  f.click("Swap", draw);
  // The click on "Swap" has already cleared the incoming request, so what is drawn from here on
  // comes from the player's own request.
  room.swap_state = 1;
  f.frames(2, draw);
  EXPECT_TRUE(f.has("swap:waiting"));
  room.swap_state = -1;
  f.frames(2, draw);
  EXPECT_TRUE(f.has("That player kept their seat."));
  f.click("OK##swapres", draw);
  EXPECT_EQ(room.swap_clears, 1);
  // A refusal waits for "OK" before it is cleared, but an accepted swap is cleared in the first
  // frame that sees it. That makes the second clear without a click.
  room.swap_state = 2;
  f.frames(1, draw);
  EXPECT_EQ(room.swap_clears, 2) << "an accepted swap is acknowledged at once";
}

TEST_F(LobbyRoom, TheChatGoesUnderTheSeatsBelow920) {
  headless();
  two_players(0);
  auto draw = page();
  // The page's content is narrower than the window by the padding on both sides. Adding it makes
  // the content exactly 919 or 920 wide. The style belongs to the ImGui context, so this must come
  // after headless().
  const float pad = 2 * ImGui::GetStyle().WindowPadding.x;
  for (float w : {919.0f, 920.0f}) {
    f.width = w + pad;
    f.frames(3, draw);
    const auto* seats = f.find("lobby_seats");
    const auto* side = f.find("lobby_side");
    ASSERT_TRUE(seats && side) << w;
    // At 919 the side area takes the full width, 320 high and at least 12 below the seats. At 920
    // it stands beside them, 380 wide with a gap of 20, which leaves 520 for the seats.
    if (w < 920) {
      EXPECT_FLOAT_EQ(side->width(), 919);
      EXPECT_FLOAT_EQ(side->y1 - side->y0, 320);
      EXPECT_GE(side->y0, seats->y1 + 12);
    } else {
      EXPECT_FLOAT_EQ(side->width(), 380);
      EXPECT_FLOAT_EQ(seats->width(), 920 - 400);
      EXPECT_FLOAT_EQ(side->x0, seats->x1 + 20);
    }
  }
  EXPECT_TRUE(f.has("This build does not have lobby chat."));
  room.in_lobby = 0;
  f.frames(2, draw);
  EXPECT_TRUE(f.has("Leaving lobby"));
  EXPECT_FALSE(f.has("lobby_seats"));
}

TEST_F(LobbyRoom, TheRoomChatSendsTrimmedAndKeepsARefusedLine) {
  headless();
  two_players(0);
  // A static local can be used by a lambda without captures, which the callback type needs. It
  // keeps its value between runs, so it is set again on the next line.
  static int refuse;
  refuse = 0;
  ops.send_lobby_chat = [](void*, const char* text) { return refuse ? -1 : (room.chat.push_back(text), 0); };
  ops.lobby_chat_count = [](void*) { return (int)room.chat.size(); };
  ops.lobby_chat_line = [](void*, int n, HostChatLine* out) {
    std::snprintf(out->sender, sizeof out->sender, "Ann");
    std::snprintf(out->text, sizeof out->text, "%s", room.chat[(size_t)n].c_str());
    out->own = 1;
    out->line_number = n + 1;
    return 1;
  };
  auto draw = page();
  f.frames(3, draw);
  EXPECT_FALSE(f.has("This build does not have lobby chat."));
  std::snprintf(m->net.lobby_chat_input, sizeof m->net.lobby_chat_input, "  hi  ");
  f.click("Send", draw);
  EXPECT_EQ(room.chat, std::vector<std::string>{"hi"});
  EXPECT_STREQ(m->net.lobby_chat_input, "");
  EXPECT_TRUE(f.has("chat:hi"));
  refuse = 1;
  std::snprintf(m->net.lobby_chat_input, sizeof m->net.lobby_chat_input, "  hi  ");
  f.click("Send", draw);
  // The blanks at the end are gone but those at the start remain: the trailing ones are cut in the
  // input buffer itself, while the leading ones are left out just for the text that is sent. An
  // accepted line empties the buffer; a refused one stays for another try.
  EXPECT_STREQ(m->net.lobby_chat_input, "  hi");
  EXPECT_STREQ(m->net.status, "Chat is not available in this room.");
}

TEST(LobbyRoomRules, LinkedConsolesAndTheBiosLine) {
  LobbySnapshot r{};
  r.room_seat_count = 2;
  EXPECT_TRUE(lobby_console_b_empty(r)) << "two seats: no second console";
  r.room_seat_count = 4;
  r.seat_taken[3] = true;
  EXPECT_FALSE(lobby_console_b_empty(r));
  // The flag for the fourth seat is still set from the check before. A room of three seats must
  // ignore it, so a lowered seat count hides stale flags.
  r.room_seat_count = 3;
  EXPECT_TRUE(lobby_console_b_empty(r)) << "P4 lies beyond the seat count";

  LobbySnapshot b{};
  b.room_seat_count = 2;
  b.seat_taken[0] = b.seat_taken[1] = true;
  b.seats[0] = member(0, "Ann", true);
  b.seats[1] = member(1, "Bob");
  for (LobbyMember* x : {&b.seats[0], &b.seats[1]}) x->bios_present = x->can_scph1001 = 1;
  // `rfind(text, 0) == 0` asks whether the notice begins with the text, so the rest of the wording
  // may change without breaking the test.
  EXPECT_EQ(std::string(lobby_bios_notice(b).text).rfind("All users agree on proprietary BIOS SCPH1001.bin", 0), 0u);
  b.seats[1].can_scph1001 = 0;
  BiosNotice n = lobby_bios_notice(b);
  EXPECT_EQ(std::string(n.text).rfind("1 or more users lacks proprietary BIOS", 0), 0u);
  EXPECT_EQ(n.color, kLobbyWarning);
  // Bob still lacks the dump here, yet the notice now speaks of the host's choice, so that choice
  // is looked at before the members' dumps are compared.
  b.seats[0].prefer_openbios = 1;
  EXPECT_EQ(std::string(lobby_bios_notice(b).text).rfind("Host has selected OpenBIOS", 0), 0u);
  b.seats[0].bios_present = 0;
  b.seats[0].prefer_openbios = 0;
  EXPECT_EQ(std::string(lobby_bios_notice(b).text).rfind("Host has selected OpenBIOS", 0), 0u) << "unknown: OpenBIOS";
  b.seats[0].host = 0;
  EXPECT_STREQ(lobby_bios_notice(b).text, "") << "the host sits in no player seat";
}

// The toggle is on when the host allows guest cards and P2 shares one. P2's own machine can click
// it to offer the card, and the host can click it to allow cards again. The host cannot click it
// while Bob has not offered, because the offer is Bob's to make, and other guests cannot click it
// at all.
TEST(LobbyRoomRules, ThePlayer2CardToggle) {
  static int allowed;
  HostOps h{};
  h.guest_memory_card = [](void*) { return allowed; };
  LobbyMember p2 = member(1, "Bob");
  p2.memcard_present = p2.has_card = 1;
  struct Case {
    int allowed, share, local, host;
    bool on, clickable;
    const char* tip_start;
  } cases[] = {
      {1, 1, 0, 1, true, true, "P2's memory card is in: Bob brings"},
      {1, 0, 1, 0, false, true, "Bring your memory card"},
      {1, 0, 0, 1, false, false, "Bob has a memory card but has not offered it. Only Bob can turn"},
      {0, 1, 0, 1, false, true, "Guest memory cards are turned off by the host"},
      {0, 1, 0, 0, false, false, "Guest memory cards are turned off by the host"},
  };
  for (const Case& c : cases) {
    // `p2` and `allowed` are shared by all cases, so each case sets every value it depends on.
    allowed = c.allowed;
    p2.share = c.share;
    p2.local = c.local;
    const MemcardToggle v = lobby_memcard_toggle(&h, p2, c.host);
    EXPECT_EQ(v.on, c.on) << c.tip_start;
    EXPECT_EQ(v.clickable, c.clickable) << c.tip_start;
    EXPECT_EQ(std::string(v.tip).rfind(c.tip_start, 0), 0u) << v.tip;
    if (c.local) {
      EXPECT_NE(std::string(v.tip).find("card games where each\nplayer brings their own card"), std::string::npos);
    }
  }
  allowed = 1;
  p2.memcard_present = p2.has_card = 0;
  EXPECT_STREQ(lobby_memcard_toggle(&h, p2, true).tip, "Bob's launcher cannot bring a memory card (older build).");
}

// ---- Lobby Settings ------------------------------------------------------------------------------

class LobbySettings : public LobbyRoom {
 protected:
  // `is_host` is read each time the popup is drawn, so a test can change the role between frames.
  std::function<void()> popup() {
    return [this] { draw_lobby_settings_popup(m.get(), theme, &ops, room.is_host != 0); };
  }
  // The popup open for the host or a guest, both timings set by hand, drawn for three frames.
  std::function<void()> open_popup(bool host) {
    // The context is created here, so a test sets up `room` and `ops` first and then calls this
    // without calling headless() itself. The fixed flags are set for guests as well, so a field
    // that is greyed out for a guest is so because of the role.
    headless();
    room.is_host = host;
    m->net.lobby_settings_open = 1;
    m->net.delay_fixed = m->net.prediction_fixed = 1;
    auto draw = popup();
    f.frames(3, draw);
    return draw;
  }
  void type(const char* field, const char* text, const std::function<void()>& draw) {
    f.click(field, draw);
    // One character per frame, then Enter down and up in frames of their own. The cast suits plain
    // ASCII text such as digits. The value is read after two more frames.
    for (const char* c = text; *c; ++c) f.frame(draw, [c](ImGuiIO& io) { io.AddInputCharacter((unsigned)*c); });
    f.frame(draw, [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Enter, true); });
    f.frame(draw, [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Enter, false); });
    f.frames(2, draw);
  }
};

TEST_F(LobbySettings, TypedFramesAreClampedAndSent) {
  auto draw = open_popup(true);
  ASSERT_TRUE(f.has("MATCH SETTINGS"));
  EXPECT_FALSE(f.has(" (set by the host)"));
  EXPECT_FALSE(f.disabled("##lobby_input_delay"));
  type("##lobby_input_delay", "25", draw);
  ASSERT_FALSE(room.sent_delay.empty());
  EXPECT_EQ(room.sent_delay.back(), 20);
  EXPECT_EQ(m->lobby_delay, 20);
  // The field holds 20 at this point. The typed 1 must replace it: added to the end it would read
  // 201 and be clamped to 20, not raised to the lower limit of 2.
  type("##lobby_input_delay", "1", draw);
  EXPECT_EQ(room.sent_delay.back(), 2);
  type("##lobby_input_prediction", "30", draw);
  ASSERT_FALSE(room.sent_prediction.empty());
  EXPECT_EQ(room.sent_prediction.back(), 16);
  EXPECT_EQ(m->lobby_prediction, 16);
  // The fake logs the new delay without storing it, so the room still says 6 while the model holds
  // 20. A host that read its room back each frame would lose what was typed.
  EXPECT_EQ(room.delay, 6) << "the host's own edits are not overwritten by its room";
  f.click("Close", draw);
  EXPECT_FALSE(m->net.lobby_settings_open);
}

TEST_F(LobbySettings, WithoutRollbackPredictionIsLockedEvenForTheHost) {
  // Set before the popup is opened, because open_popup already draws frames. The prediction is
  // fixed by hand at that point, so the lock comes from the missing rollback alone.
  room.rollback = 0;
  auto draw = open_popup(true);
  EXPECT_TRUE(f.disabled("##manual_input_prediction"));
  EXPECT_TRUE(f.disabled("##lobby_input_prediction"));
  EXPECT_FALSE(f.disabled("##lobby_input_delay"));
  f.frame(draw, [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Escape, true); });
  f.frame(draw, [](ImGuiIO& io) { io.AddKeyEvent(ImGuiKey_Escape, false); });
  EXPECT_FALSE(m->net.lobby_settings_open) << "Escape closes the popup";
}

TEST_F(LobbySettings, AGuestSeesTheHostsValuesReadOnly) {
  auto draw = open_popup(false);
  EXPECT_TRUE(f.has(" (set by the host)"));
  EXPECT_TRUE(f.disabled("##manual_input_delay"));
  EXPECT_TRUE(f.disabled("##lobby_input_delay"));
  EXPECT_TRUE(f.disabled("##manual_input_prediction"));
  room.delay = 9;
  f.frames(1, draw);
  EXPECT_EQ(m->lobby_delay, 9) << "a guest follows the host every frame";
  // A press on the greyed-out field must not reach the host. The empty log proves it, since the
  // fake records each call.
  f.click("##lobby_input_delay", draw);
  EXPECT_TRUE(room.sent_delay.empty());
}

TEST_F(LobbySettings, TheHelpNamesNoInternalSectionsAndTheMultitapSwitchReachesTheRoom) {
  static int analog, sent;
  analog = 0;
  // -1 stands for "not called", so that sending a 0 could be told apart from sending nothing.
  sent = -1;
  ops.multitap_analog = [](void*) { return analog; };
  ops.set_multitap_analog = [](void*, int v) { return sent = analog = v, 0; };
  m->seat_count = 4;  // a four-player game plays through the multitap
  auto draw = open_popup(true);
  f.hover("?##input_delay_help", draw);
  // The tooltip waits for the pointer to rest, so enough frames are drawn for that delay to pass.
  f.frames(60, draw);
  std::string tip;
  for (const auto& s : f.items)
    if (s.label.rfind("tip:Committed input delay", 0) == 0) tip = s.label;
  ASSERT_FALSE(tip.empty()) << "the help shows after the hover delay";
  EXPECT_NE(tip.find("(WAN-aware)"), std::string::npos);
  EXPECT_EQ(tip.find("\xC2\xA7"), std::string::npos) << tip;
  EXPECT_FALSE(m->settings.multitap_analog);
  f.hover("Multitap analog (hack)", draw);
  f.frames(60, draw);
  bool analog_tip = false;
  for (const auto& s : f.items) analog_tip |= s.label.rfind("tip:Host-enforced analog sticks on multitap", 0) == 0;
  EXPECT_TRUE(analog_tip) << "the switch's help speaks of analog sticks";
  // The setter stores the value in `analog`, which the getter returns, so the switch should stay
  // on in the frames that follow. The model's setting must change along with the room's.
  f.click("Multitap analog (hack)", draw);
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(m->settings.multitap_analog);
  EXPECT_TRUE(f.has("Multitap analog (hack)"));
}

// The host's connection types: the combo shows the current one, picking another hands its index
// to the host; an answer outside the list reads "Unsupported connection type"; a guest's combo is
// greyed out.
TEST_F(LobbySettings, TheHostChoosesTheConnectionTypeAGuestOnlySeesIt) {
  static int current, chosen;
  current = 0;
  chosen = -1;
  ops.connection_type_count = [](void*) { return 2; };
  // Names exist for the two indices the count announces, and any other index gives null.
  ops.connection_type_name = [](void*, int i) -> const char* { return i == 0 ? "Direct" : i == 1 ? "Relay" : nullptr; };
  ops.connection_type = [](void*) { return current; };
  ops.set_connection_type = [](void*, int i) { return chosen = current = i, 0; };
  auto draw = open_popup(true);
  ASSERT_TRUE(f.has("connection type:Direct"));
  EXPECT_FALSE(f.disabled("Connection type"));
  // The first click opens the list and the frames after it let its entries be drawn; until then
  // there is no "Relay" item to click.
  f.click("Connection type", draw);
  f.frames(2, draw);
  f.click("Relay", draw);
  f.frames(2, draw);
  EXPECT_EQ(chosen, 1);
  EXPECT_TRUE(f.has("connection type:Relay"));
  // The host reports index 7 while it lists two types. The page must show a fixed text for that
  // instead of asking for a name that does not exist.
  current = 7;
  f.frames(1, draw);
  EXPECT_TRUE(f.has("connection type:Unsupported connection type"));

  current = 1;
  // Cleared again, since the host's half left it at 1 and the last check needs to show that the
  // guest's click sent nothing.
  chosen = -1;
  auto guest = open_popup(false);
  EXPECT_TRUE(f.has("connection type:Relay"));
  EXPECT_TRUE(f.disabled("Connection type"));
  f.click("Connection type", guest);
  f.frames(2, guest);
  // The closed combo reports its value as "connection type:Relay", while a bare "Direct" is an
  // entry of the open list. Its absence therefore shows that the list stayed shut.
  EXPECT_FALSE(f.has("Direct")) << "a guest's combo does not open";
  EXPECT_EQ(chosen, -1);
}

// No context is needed, as the function only copies values into the model. The room's values are
// clamped on the way in: 25 becomes 20 and 1 becomes 2.
TEST_F(LobbyRoom, TheHostReadsItsRoomOncePerVisit) {
  room.delay = 25;
  room.prediction = 1;
  lobby_settings_read(m.get(), &ops, true);
  EXPECT_EQ(m->lobby_delay, 20);
  EXPECT_EQ(m->lobby_prediction, 2);
  EXPECT_EQ(m->net.lobby_input_relay, 1);
  EXPECT_EQ(m->net.lobby_force_turn, 1);
  // `lobby_settings_loaded` was set by the first read, so the host's second read keeps 20 and the
  // room's 8 goes unnoticed until the flag is cleared.
  room.delay = 8;
  lobby_settings_read(m.get(), &ops, true);
  EXPECT_EQ(m->lobby_delay, 20) << "kept within the visit";
  lobby_settings_loaded = 0;  // the frame clears it on entering the Lobby page
  // The fake room still answers 1 for both relay options. The zeros below come from the LAN flag,
  // which overrides what the room says.
  m->net.room_is_lan = 1;
  lobby_settings_read(m.get(), &ops, true);
  EXPECT_EQ(m->lobby_delay, 8);
  EXPECT_EQ(m->net.lobby_input_relay, 0) << "a LAN room has no relay options";
  EXPECT_EQ(m->net.lobby_force_turn, 0);
}

}  // namespace
