// The Netplay page in headless frames over a HostOps table of fakes: the layout rules at their
// edges, the lobby cells, the players-online table with the moderation list, the page's steps
// on entry and the connection status line, and LAN mode without the online parts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_chat_panel.h"
#include "launcher_ui/launcher_player_menu.h"
#include "launcher_ui/launcher_lobby_list.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_netplay_mode.h"
#include "lobby/lobby_page_ops.h"
#include "netplay_fixture.h"

namespace {

// The state behind the fake table. Tests fill rows, players and chat as what the page reads, and
// the counters, lists and url gather what the page calls. A fresh Host is connected with no
// attempt running, so a test that wants the connecting path sets connected to 0 before its first
// frame.
struct Host {
  std::vector<LobbyRow> rows;
  std::vector<HostOnlinePlayer> players;
  std::vector<HostChatLine> chat;
  std::vector<std::string> chat_sent;
  int connected = 1, connecting = 0, connects = 0, browses = 0, joins = 0;
  std::vector<int> modes, relays, ice_relays;
  std::string url;
  std::vector<std::string> menus;
};
// Global because the table holds plain function pointers: a lambda that captures nothing can reach
// test state only this way. It outlives each test, so SetUp replaces it.
Host host;

// Entries not assigned here stay null, because the table is value-initialised. The lambdas use the
// comma operator to record a call and return a result in one statement: the last operand is the
// return value.
HostOps fake_ops() {
  HostOps h{};
  h.set_lobby_url = [](void*, const char* u) { host.url = u; };
  // Starts an attempt that never ends by itself: connecting stays 1 and connected is untouched
  // until the test changes them, so a test decides in which frame the attempt succeeds or fails.
  h.lobby_connect = [](void*) { return ++host.connects, host.connecting = 1, 0; };
  h.lobby_connected = [](void*) { return host.connected; };
  h.connection_active = [](void*) { return host.connecting; };
  h.refresh_lobbies = [](void*) { ++host.browses; };
  h.lobby_count = [](void*) { return (int)host.rows.size(); };
  // An index outside the list returns 0 and leaves out unwritten, so a caller has to check the
  // result before it uses the row.
  h.lobby_row = [](void*, int i, LobbyRow* out) {
    if (i < 0 || i >= (int)host.rows.size()) return 0;
    return *out = host.rows[i], 1;
  };
  h.join_lobby = [](void*, const char*, const char*, char*) { return ++host.joins, 0; };
  h.set_lobby_mode = [](void*, int mode) { return host.modes.push_back(mode), 0; };
  h.set_host_relays = [](void*, int on) { return host.relays.push_back(on), 0; };
  h.set_host_relay_over_ice = [](void*, int on) { return host.ice_relays.push_back(on), 0; };
  h.online_player_count = [](void*) { return (int)host.players.size(); };
  h.online_player = [](void*, int i, HostOnlinePlayer* out) {
    if (i < 0 || i >= (int)host.players.size()) return 0;
    return *out = host.players[i], 1;
  };
  // A sent line is recorded but not added to host.chat, so nothing comes back as it would from a
  // server that relays it.
  h.send_game_chat = [](void*, const char* t) { return host.chat_sent.emplace_back(t), 0; };
  h.game_chat_count = [](void*) { return (int)host.chat.size(); };
  h.game_chat_line = [](void*, int i, HostChatLine* out) {
    if (i < 0 || i >= (int)host.chat.size()) return 0;
    return *out = host.chat[i], 1;
  };
  return h;
}

// Builds a row whose unnamed fields are all zero: kind 0, no password, no spectators. Text longer
// than a field is cut by snprintf and stays terminated.
LobbyRow lobby(const char* id, const char* title, int players = 1, int seats = 2) {
  LobbyRow r{};
  std::snprintf(r.id, sizeof r.id, "%s", id);
  std::snprintf(r.title, sizeof r.title, "%s", title);
  r.players = players;
  r.seats = seats;
  return r;
}

// The defaults give somebody who is in no lobby, hosts nothing and is not the local player. An
// empty account is allowed and stands for a player without one.
HostOnlinePlayer player(const char* name, const char* account, const char* lobby_id = "", int hosting = 0,
                        int self = 0) {
  HostOnlinePlayer p{};
  std::snprintf(p.name, sizeof p.name, "%s", name);
  std::snprintf(p.account, sizeof p.account, "%s", account);
  std::snprintf(p.lobby_id, sizeof p.lobby_id, "%s", lobby_id);
  p.hosting = hosting;
  p.is_self = self;
  return p;
}

// Gives each test a connected, named player on the lobby page over the fake table. The model holds
// a pointer to the ops member, so a test can replace a single entry after SetUp and the page calls
// the new one.
class LobbyList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the counters and lists of the previous test; checks such as one browse or one connect
    // rely on starting from zero.
    host = Host{};
    ops = fake_ops();
    m = launcher_test::model_of(cfg);
    m->lobby_enabled = 1;
    m->hostops = &ops;
    m->page = 3;
    netplay_fixture::named_player(m.get());
    read_moderation_list(cwd.at("").c_str());
    ctx = headless_frames::create_context();
    launcher_item_hook = headless_frames::on_item;
    // Stands in for the real player menu and records each call as name|account|message id. A null
    // id is written out as "(null)" because appending a null pointer to a std::string is
    // undefined.
    netplay_player_menu = [](LauncherModel*, const LauncherTheme&, const char* a, const char* n, const char* id) {
      host.menus.push_back(std::string(n) + "|" + a + "|" + (id ? id : "(null)"));
    };
  }
  // The menu and item hooks are globals, so they are put back before the context goes; otherwise
  // later code in this process would still call into this test's recorders.
  void TearDown() override {
    netplay_player_menu = draw_player_menu;
    launcher_item_hook = nullptr;
    ImGui::DestroyContext(ctx);
  }
  // A page whose content region is w x h.
  void content(float w, float h) {
    // The window padding lies outside the content region on both sides, so it is added twice.
    // GetStyle needs a current ImGui context, which exists only after SetUp has run.
    f.width = w + 2 * ImGui::GetStyle().WindowPadding.x;
    f.height = h + 2 * ImGui::GetStyle().WindowPadding.y;
  }
  // The callable reads the model and the theme each time it runs, so a change made between two
  // frames shows in the next one even through a stored callable.
  std::function<void()> draw() {
    return [this] { draw_lobby_list(m.get(), theme); };
  }
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  HostOps ops{};
  std::unique_ptr<LauncherModel> m;
  ImGuiContext* ctx = nullptr;
  LauncherTheme theme{};
  headless_frames::Frames f;
};

// Checks the rule twice: first as numbers from lobby_list_layout, then as the rectangles of the
// drawn page, so the two cannot drift apart. Both thresholds are tested on each side, by one unit.
TEST_F(LobbyList, TheSidePanelFrom880AndTheChatRuleAbove430) {
  const float g = 10;  // the spacing of 4 gives max(10, 8)
  // With the side panel the list loses 320: 300 for the panel and 20 between them, so 880 leaves
  // 560. With room for the chat, 600 high gives 600 - 230 - 10 - 2 = 358. A list_h of 0 means the
  // list is given no fixed height and fills the page.
  struct Case {
    float w, h;
    bool side, chat;
    float list_w, list_h;
  } cases[] = {
      {879, 600, false, true, 879, 600 - 230 - g - 2},
      {880, 600, true, true, 560, 600 - 230 - g - 2},
      {1200, 430, true, true, 880, 0},
      {1200, 431, true, true, 880, 431 - 230 - g - 2},
  };
  for (const Case& c : cases) {
    const LobbyListLayout l = lobby_list_layout(m.get(), c.w, c.h, 4);
    EXPECT_EQ(l.side_panel, c.side) << c.w;
    EXPECT_EQ(l.chat, c.chat) << c.w;
    EXPECT_FLOAT_EQ(l.list_width, c.list_w) << c.w;
    EXPECT_FLOAT_EQ(l.list_height, c.list_h) << c.w << "x" << c.h;
  }
  // Twice the spacing, 14, now exceeds the floor of 10.
  EXPECT_FLOAT_EQ(lobby_list_layout(m.get(), 1200, 600, 7).gap, 14);
  // Losing the connection removes the chat and the height kept for it, but the side panel depends
  // on the width here and stays.
  host.connected = 0;
  const LobbyListLayout off = lobby_list_layout(m.get(), 1200, 600, 4);
  EXPECT_FALSE(off.chat) << "the chat needs the server connection";
  EXPECT_FLOAT_EQ(off.list_height, 0);
  EXPECT_TRUE(off.side_panel);
  // The drawn checks below look for the chat, so the connection has to be back first.
  host.connected = 1;

  // The drawn page follows the rule: 879 wide the list takes the whole width, 880 wide the panel is 300.
  for (float w : {879.0f, 880.0f}) {
    content(w, 600);
    f.frames(3, draw());
    const headless_frames::Seen* list = f.find("netplay_lobbies");
    ASSERT_NE(list, nullptr) << w;
    const headless_frames::Seen* side = f.find("netplay_online");
    if (w < 880) {
      EXPECT_EQ(side, nullptr);
      EXPECT_FLOAT_EQ(list->width(), w);
    } else {
      ASSERT_NE(side, nullptr);
      EXPECT_FLOAT_EQ(side->width(), 300);
      EXPECT_FLOAT_EQ(list->width(), w - 320);
      EXPECT_FLOAT_EQ(side->x0 - list->x1, 20);
    }
  }
  // 430 high the list fills the page and the chat follows below it; 431 high it makes room.
  for (float h : {430.0f, 431.0f}) {
    content(1000, h);
    f.frames(3, draw());
    const headless_frames::Seen* list = f.find("netplay_lobbies");
    const headless_frames::Seen* chat = f.find("netplay_server_chat");
    ASSERT_TRUE(list && chat) << h;
    EXPECT_FLOAT_EQ(chat->y1 - chat->y0, 230);
    // The gap is worked out from the live style, because the drawn page uses that spacing and not
    // the 4 passed in above.
    const float gap = std::max(10.0f, 2 * ImGui::GetStyle().ItemSpacing.y);
    EXPECT_FLOAT_EQ(list->y1 - list->y0, h == 430 ? h : h - 230 - gap - 2) << h;
  }
}

// Tests the cell texts without drawing. The spectator and latency functions also return whether
// the cell is dimmed, so each case checks text and result together.
TEST_F(LobbyList, TheCellsOfALobbyRow) {
  struct Case {
    const char* title;
    int kind, locked;
    const char* shown;
  } names[] = {
      {"Friday", 1, 1, "Friday  [ROV-Azev] [locked]"},
      {"Friday", 1, 0, "Friday  [ROV-Azev]"},
      {"Friday", 0, 1, "Friday  [locked]"},
      {"", 0, 0, "Unnamed lobby"},
      {"Friday", 2, 0, "Friday"},
  };
  char text[96];
  for (const Case& c : names) {
    LobbyRow r = lobby("x", c.title);
    r.kind = c.kind;
    r.has_password = c.locked;
    lobby_row_name_text(r, text, sizeof text);
    EXPECT_STREQ(text, c.shown);
  }
  LobbyRow r = lobby("x", "Friday");

  // "No" appears when spectators are not allowed, even with a limit of 4 and one present, and also
  // when they are allowed with a limit of 0. Only a permitted, non-zero limit shows count/limit.
  struct Spectators {
    int allowed, limit, count;
    const char* shown;
    bool dim;
  } spectators[] = {{1, 0, 0, "No", true}, {0, 4, 1, "No", true}, {1, 4, 1, "1/4", false}};
  for (const Spectators& s : spectators) {
    r.allow_spectators = s.allowed;
    r.max_spectators = s.limit;
    r.spectator_count = s.count;
    EXPECT_EQ(lobby_spectators_text(r, text, sizeof text), s.dim) << s.shown;
    EXPECT_STREQ(text, s.shown);
  }
  // A negative time means no answer and shows a dash even when flagged as estimated. Zero is a
  // real measurement, so it reads "0 ms" and is not dimmed.
  struct Latency {
    int ms, estimated;
    const char* shown;
    bool dim;
  } latencies[] = {{-1, 0, "\xE2\x80\x94", true}, {-5, 1, "\xE2\x80\x94", true}, {40, 1, "~40 ms", true}, {40, 0, "40 ms", false}, {0, 0, "0 ms", false}};
  for (const Latency& l : latencies) {
    r.answer_ms = l.ms;
    r.answer_estimated = l.estimated;
    EXPECT_EQ(lobby_latency_text(r, text, sizeof text), l.dim) << l.shown;
    EXPECT_STREQ(text, l.shown);
  }
}

TEST_F(LobbyList, RowsJoinOnlyWithAVerifiedDiscAndTheEmptyListAsksToHost) {
  content(1000, 600);
  f.frames(2, draw());
  EXPECT_TRUE(f.has("No lobbies yet - host one."));

  host.rows = {lobby("lob-1", "Friday Race"), lobby("lob-2", "Late Night")};
  f.frames(2, draw());
  EXPECT_FALSE(f.has("No lobbies yet - host one."));
  ASSERT_TRUE(f.has("Late Night"));
  EXPECT_TRUE(f.disabled("Join")) << "no verified disc mounted";
  f.click("Late Night", draw());
  EXPECT_EQ(m->net.selected_lobby, 1);
  EXPECT_EQ(host.joins, 0) << "one click only selects";

  netplay_fixture::verified_disc(m.get());
  std::snprintf(m->net.status, sizeof m->net.status, "old news");
  f.frames(1, draw());
  ASSERT_FALSE(f.disabled("Join"));
  // Both rows have a Join and the click lands on the first, so the selection has to move from row
  // 1 to row 0 before the join.
  f.click("Join", draw());
  EXPECT_EQ(m->net.selected_lobby, 0) << "the first row's Join";
  EXPECT_EQ(host.joins, 1);
  // A double click on a row joins it.
  const headless_frames::Seen* row = f.find("Late Night");
  ASSERT_NE(row, nullptr);
  // The row's centre is worked out before more frames are drawn, since row describes the frame
  // just finished.
  const float x = (row->x0 + row->x1) / 2, y = (row->y0 + row->y1) / 2;
  const auto d = draw();
  f.frame(d, [&](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
  // Press and release go into separate frames so that ImGui sees two distinct clicks at one spot.
  // The first only selects, so the pair adds exactly one join, from 1 to 2.
  for (int i = 0; i < 2; ++i) {
    f.frame(d, [](ImGuiIO& io) { io.AddMouseButtonEvent(0, true); });
    f.frame(d, [](ImGuiIO& io) { io.AddMouseButtonEvent(0, false); });
  }
  f.frame(d);
  EXPECT_EQ(m->net.selected_lobby, 1);
  EXPECT_EQ(host.joins, 2);
}

TEST_F(LobbyList, PlayersOnlineHideTheBlockedAndMarkTheIgnoredAndThePlayer) {
  // Level 2 blocks an account and level 1 ignores it: Bob disappears from the list while Cat stays
  // with a mark.
  moderation_set("acct-bob", "Bob", 2);
  moderation_set("acct-cat", "Cat", 1);
  host.rows = {lobby("lob-1", "Friday Race")};
  // One player for each case: the local player, a blocked one, an ignored one, a host of a listed
  // lobby, a member of a lobby that is not in rows and has no account, and one without a name.
  host.players = {player("Ann", "acct-ann", "", 0, 1), player("Bob", "acct-bob"), player("Cat", "acct-cat"),
                  player("Dan", "acct-dan", "lob-1", 1), player("Eve", "", "lob-9"), player("", "acct-x")};
  content(1000, 600);
  f.frames(2, draw());
  EXPECT_TRUE(f.has("PLAYERS ONLINE"));
  EXPECT_TRUE(f.has("Ann"));
  EXPECT_TRUE(f.has("(you)"));
  EXPECT_FALSE(f.has("Bob")) << "a blocked account is never listed";
  ASSERT_TRUE(f.has("Cat"));
  const headless_frames::Seen* ignored = f.find("(ignored)");
  ASSERT_NE(ignored, nullptr);
  EXPECT_NEAR(ignored->y0, f.find("Cat")->y0, 0.5) << "on Cat's line";
  EXPECT_TRUE(f.has("Hosting"));
  EXPECT_TRUE(f.has("In lobby"));
  EXPECT_TRUE(f.has("Browsing"));
  EXPECT_TRUE(f.has("Player")) << "a nameless player";
  // The player menu is drawn on everyone but the player, without a message id.
  std::vector<std::string> menus(host.menus.end() - 4, host.menus.end());
  // The recorder gathers calls from every frame, so only the last four are compared. The nameless
  // player reaches the menu with the raw empty name, though the list shows "Player".
  EXPECT_EQ(menus, (std::vector<std::string>{"Cat|acct-cat|(null)", "Dan|acct-dan|(null)", "Eve||(null)",
                                             "|acct-x|(null)"}));
  for (const std::string& s : host.menus) EXPECT_EQ(s.find("Ann|"), std::string::npos);

  // The lobby a player hosts shows as the tooltip of "Hosting"; a lobby not listed shows none.
  f.hover("Hosting", draw());
  EXPECT_TRUE(f.has("tip:Friday Race"));
  f.hover("In lobby", draw());
  // rfind with position 0 matches only at the start of the label, so this fails on any tooltip at
  // all, whatever its text.
  for (const headless_frames::Seen& s : f.items) EXPECT_NE(s.label.rfind("tip:", 0), 0u) << s.label;

  host.players.clear();
  f.frames(1, draw());
  EXPECT_TRUE(f.has("Nobody else is online for this game."));
}

// The mode page shares the choice; it is drawn here over the same model.
TEST_F(LobbyList, TheViewChoiceHeadsTheNetplayPagesWithMoreThanOneView) {
  static const char* const views[] = {"1x", "2x"};
  content(1200, 600);
  for (int count : {0, 1, 2}) {
    // The index is set to 5 again in each round, so the check after the loop sees the result of
    // the last one: with two views, 5 becomes 1. A single view offers no choice and the control
    // stays hidden.
    m->netplay_views = count ? views : nullptr;
    m->netplay_view_count = count;
    m->settings.netplay_view_index = 5;
    f.frames(2, draw());
    EXPECT_EQ(f.has("Your display"), count == 2) << "list, " << count;
    f.frames(2, [this] { draw_netplay_mode_page(m.get(), theme); });
    EXPECT_EQ(f.has("Your display"), count == 2) << "mode page, " << count;
  }
  EXPECT_EQ(m->settings.netplay_view_index, 1) << "an index past the list is brought back into it";
  m->netplay_views = nullptr;
  m->netplay_view_count = 0;
}

// The width, the connection, a player and a chat line would all be enough for the panel and the
// chat online, so only lan_mode can be what hides them.
TEST_F(LobbyList, LanModeHasNeitherPanelNorChatAndBrowsesTheLan) {
  m->net.lan_mode = 1;
  host.players = {player("Ann", "acct-ann")};
  host.chat.push_back(HostChatLine{});
  content(1200, 600);
  f.frames(3, draw());
  EXPECT_TRUE(f.has("netplay_lobbies"));
  EXPECT_FALSE(f.has("netplay_online"));
  EXPECT_FALSE(f.has("netplay_server_chat"));
  EXPECT_FALSE(lobby_list_layout(m.get(), 1200, 600, 4).side_panel);
  // Three frames were drawn, so a count of 1 shows that the page does not browse again in each
  // frame.
  EXPECT_EQ(host.browses, 1) << "browsing starts once per visit";
  EXPECT_EQ(host.connects, 0);
  ASSERT_FALSE(host.modes.empty());
  EXPECT_EQ(host.modes.front(), 1);
  EXPECT_EQ(host.modes.back(), 1);
  EXPECT_TRUE(m->net.lobby_list_shown);
  EXPECT_EQ(m->net.selected_lobby, -1);
}

TEST_F(LobbyList, FirstVisitSendsTheSavedUrlAndRelaysAndTheStatusFollowsTheConnection) {
  std::filesystem::create_directories("saves/netplay");
  // The first line ends in CRLF, the second has no equals sign and the third has an empty value;
  // the URL must still arrive without the carriage return. The temporary stream closes at the end
  // of this statement, so the file is complete before the first frame.
  std::ofstream("saves/netplay/network settings") << "lobby_url=ws://saved.test:9000\r\nnoise\npreferred_port=\n";
  host.connected = 0;
  content(1000, 600);
  f.frames(2, draw());
  EXPECT_EQ(host.url, "ws://saved.test:9000");
  // Comparing the whole vector also checks the number of calls: two frames, one call.
  EXPECT_EQ(host.relays, std::vector<int>{1});
  EXPECT_EQ(host.ice_relays, std::vector<int>{1});
  EXPECT_EQ(host.connects, 1);
  EXPECT_EQ(host.modes.back(), 2) << "online rows only";
  EXPECT_STREQ(m->net.status, "Connecting to lobby server\xE2\x80\xA6") << "while the attempt runs";
  // An attempt that ends while connected is still 0 counts as failed, and the status changes in
  // the next frame.
  host.connecting = 0;
  f.frames(1, draw());
  EXPECT_STREQ(m->net.status, "Could not reach lobby server.");
  EXPECT_TRUE(f.has("netplay_status"));

  // Another visit: connected this time, the connecting line goes away and the chat shows.
  m->net.lobby_list_shown = 0;
  // Clearing lobby_list_shown above makes the page treat the next frame as a new visit. Here the
  // attempt is running again, so the failure text gives way to the connecting line.
  host.connecting = 1;
  f.frames(1, draw());
  EXPECT_STREQ(m->net.status, "Connecting to lobby server\xE2\x80\xA6");
  host.connected = 1;
  f.frames(2, draw());
  EXPECT_STREQ(m->net.status, "");
  EXPECT_TRUE(f.has("SERVER CHAT"));
  EXPECT_TRUE(f.has("Everyone online for this game sees this \xE2\x80\x94 no history, only what is said while you are here."));
  EXPECT_EQ(host.relays.size(), 1u) << "the relays are sent on the first visit only";
}

TEST_F(LobbyList, ARefusedServerChatSendNamesTheChatOnTheStatusLine) {
  // Replaces the entry in the fixture's own table, which the model already points to; the other
  // fakes stay in place.
  ops.send_game_chat = [](void*, const char*) { return -1; };
  content(1000, 600);
  f.frames(2, draw());
  std::snprintf(m->net.server_chat_input, sizeof m->net.server_chat_input, "  hi  ");
  f.click("Send", draw());
  EXPECT_STREQ(m->net.status, "Server chat is not available right now.");
  // A refused send keeps the text so the player can try again. The trailing spaces are gone from
  // the field, but the leading ones remain.
  EXPECT_STREQ(m->net.server_chat_input, "  hi");
}

TEST_F(LobbyList, ANamelessPlayerIsAskedOnce) {
  // Undoes the name that SetUp gave, since an empty first character makes the name empty.
  m->settings.player_name[0] = 0;
  content(1000, 600);
  f.frames(2, draw());
  EXPECT_TRUE(m->net.name_prompt_open);
  // Closes the prompt while the name is still empty, so the frames that follow show that a missing
  // name alone does not open it again.
  m->net.name_prompt_open = 0;
  f.frames(2, draw());
  EXPECT_FALSE(m->net.name_prompt_open) << "asked once per run";
}

}  // namespace
