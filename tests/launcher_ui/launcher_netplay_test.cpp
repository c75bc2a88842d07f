// The netplay forms' rules on a HostOps fake: the lobby error codes, the launch check, the port
// texts and the real UDP probes on this machine, the network settings file, the server-list join,
// the lobby snapshot and the match timing PLAY settles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "host/host_ops.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_netplay.h"
#include "lobby/lobby_page_ops.h"
#include "modrt/launcher_ops.h"
#include "netplay_fixture.h"
#include "support/test_support.h"

namespace {

// ---- the fake ----------------------------------------------------------------------------------

struct Fake {
  // The table hands out pointers into these strings, so a pointer is good only until the code is
  // cleared or the fake is replaced.
  std::string code, automatch_error;
  int relays = 0, cleared = 0, resets = 0;
  int launch = 0;  // a launch is waiting
  uint32_t session = 0;
  std::vector<LobbyMember> members;
  // 0 seats means the lobby gives no size, and the snapshot then has to find one elsewhere.
  int seats = 0, is_host = 1;
  // -1 means the setting was never sent. A plain 0 is a value the launcher can send, for example
  // for rollback off, so it could not serve as the mark.
  int delay = -1, prediction = -1, rollback = -1, ready = -1, start_result = 0, starts = 0, launch_ready = 0;
  std::vector<LobbyRow> rows;
  int joins = 0;
  std::string joined_id, joined_password;
  int join_result = 0;
};
Fake fake;

HostOps fake_ops() {
  HostOps h{};
  h.launch_status = [](void*) -> const char* { return fake.code.c_str(); };
  // Emptying the code is what makes a second read find nothing; the count lets a test see that it
  // is done once per error.
  h.clear_launch_status = [](void*) {
    ++fake.cleared;
    fake.code.clear();
  };
  h.host_relays = [](void*) { return fake.relays; };
  h.automatch_error = [](void*) -> const char* { return fake.automatch_error.c_str(); };
  h.reset_session = [](void*) { ++fake.resets; };
  // The output is left alone when nothing waits. The launch is not used up by reading it, so the
  // same one can first be refused and then accepted.
  h.launch_from_lobby = [](void*, NetplayLaunchSettings* out) {
    if (!fake.launch) return 0;
    out->active = 1;
    out->session_id = fake.session;
    out->input_delay = 4;
    return 1;
  };
  h.member_count = [](void*) { return (int)fake.members.size(); };
  h.member_row = [](void*, int n, LobbyMember* out) {
    if (n < 0 || n >= (int)fake.members.size()) return 0;
    *out = fake.members[(size_t)n];
    return 1;
  };
  h.seat_count = [](void*) { return fake.seats; };
  h.is_host = [](void*) { return fake.is_host; };
  // The comma operator stores the value and then returns 0 for success, here and in the next
  // three.
  h.set_input_delay = [](void*, int v) { return fake.delay = v, 0; };
  h.set_input_prediction = [](void*, int v) { return fake.prediction = v, 0; };
  h.set_rollback = [](void*, int v) { return fake.rollback = v, 0; };
  h.set_ready = [](void*, int v) { return fake.ready = v, 0; };
  h.start_match = [](void*, const UserSettings*) { return ++fake.starts, fake.start_result; };
  h.launch_ready = [](void*) { return fake.launch_ready; };
  h.lobby_count = [](void*) { return (int)fake.rows.size(); };
  h.lobby_row = [](void*, int n, LobbyRow* out) {
    if (n < 0 || n >= (int)fake.rows.size()) return 0;
    *out = fake.rows[(size_t)n];
    return 1;
  };
  h.join_lobby = [](void*, const char* id, const char* password, char*) {
    ++fake.joins;
    fake.joined_id = id;
    fake.joined_password = password;
    return fake.join_result;
  };
  return h;
}

// Fields not named here stay zero. A round trip of -1 means it is not known.
LobbyMember member(int slot, const char* name, int ready, int host, int local, int rtt) {
  LobbyMember r{};
  r.slot = slot;
  std::snprintf(r.display_name, sizeof r.display_name, "%s", name);
  r.ready = ready;
  r.host = host;
  r.local = local;
  r.rtt_ms = rtt;
  return r;
}

// Each test starts with a fresh fake, table and model. The model points at the fixture's table, so
// a test can replace an entry after SetUp; the model is declared last and therefore goes before
// the table does.
class Netplay : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = Fake{};
    ops = fake_ops();
    m = launcher_test::model_of(cfg);
    m->lobby_enabled = 1;
    m->hostops = &ops;
  }
  void verified_disc() { netplay_fixture::verified_disc(m.get()); }
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  HostOps ops{};
  std::unique_ptr<LauncherModel> m;
};

// ---- status texts ------------------------------------------------------------------------------

TEST_F(Netplay, EveryErrorCodeGivesItsTextAndIsClearedOnce) {
  // The relay count changes only the text of relay_unavailable: a host that relays is told to wait
  // for the seats, one that does not to look at port forwarding. The last two rows are the
  // fallbacks: a cooldown without a server text, and a code the launcher does not know, which is
  // shown as it came.
  const struct {
    const char* code;
    int relays;
    const char* status;
  } cases[] = {
      {"password_invalid", 0, "That password can't be used. Use a shorter one without control characters."},
      {"need_players", 0, "Need two players before starting."},
      {"missing_endpoints", 0, "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
      {"ice_not_connected", 0,
       "Couldn't start: not every player is connected to the host yet. Wait for each seat to show connected or "
       "remove it. Spectators can't join a host-carried match."},
      {"host_relay_unproven", 0,
       "Couldn't start through the host: a guest hasn't proven it can reach you. Wait for every seat to show "
       "connected, then press Play again."},
      {"host_relay_spectators", 0,
       "A match carried by the host can't include spectators. Remove them and press Play again."},
      {"relay_unavailable", 1,
       "Couldn't start through the host. A guest has no connection to you yet. Wait for each seat to show connected "
       "and remove any spectators."},
      {"relay_unavailable", 0,
       "Couldn't start through the host. A guest can't reach your port, or no public endpoint was found. Check port "
       "forwarding/UPnP and remove any spectators."},
      {"host_slot_fixed", 0, "Host stays in seat 1. Rearrange guests among the other seats."},
      {"not_host", 0, "Only the host can start the match."},
      {"not_all_ready", 0, "Lobby server is outdated (ready gate). Retry Play, or redeploy tamsel-net-server main."},
      {"connect_timeout_ice", 0,
       "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
      {"connect_timeout_lan", 0,
       "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
      {"peer_disconnected", 0, "The other player stopped responding. Rejoin to retry."},
      {"transport_unavailable", 0, "Online transport could not start. This build must include ICE/NAT traversal."},
      {"netplay_start_failed", 0, "Netplay could not start. Check the log and retry."},
      {"disc_mismatch", 0, "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
      {"version_mismatch", 0, "Game version does not match the lobby."},
      {"game_mismatch", 0, "This lobby is for a different game."},
      {"peer_needs_mods", 0,
       "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
      {"peer_not_ready", 0, "Cannot start yet: a player has not selected their copy of the game."},
      {"local_not_ready", 0, "Cannot start yet: select your copy of the game first."},
      {"peer_needs_files", 0,
       "Cannot start yet: a player has not selected the files this lobby's mods need (a ROM of another game)."},
      {"need_mods", 0, "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
      {"mod_offer_too_large", 0, "Too many mods installed to announce to the lobby. Remove some and try again."},
      {"relay_links_not_up", 0,
       "PLAY waits for the link to every player (through the relay where needed): the match starts by itself once "
       "each player's row shows its link."},
      {"relay_needs_turn", 0,
       "This lobby server has no TURN relay, so a room always through the relay cannot start. Choose \"Direct, "
       "relayed only if needed\"."},
      {"cooldown", 0, "Matchmaking: Cooldown For Declining"},
      {"mystery_code", 0, "Lobby error: mystery_code"},
  };
  for (const auto& c : cases) {
    // Emptied so that a code that writes nothing cannot pass on the text of the case before it.
    m->net.status[0] = 0;
    fake.code = c.code;
    fake.relays = c.relays;
    const int cleared = fake.cleared;
    netplay_error_text(m.get(), &ops);
    // Every text fits the status line whole.
    EXPECT_LT(std::strlen(c.status), sizeof m->net.status) << c.code;
    EXPECT_STREQ(m->net.status, c.status) << c.code;
    netplay_error_text(m.get(), &ops);  // read once: nothing pending now
    EXPECT_EQ(fake.cleared, cleared + 1) << c.code;
  }
  fake.code = "cooldown";
  // The server's own words replace the built-in cooldown text behind the same "Matchmaking: "
  // start.
  fake.automatch_error = "Declined twice, wait 60 s";
  netplay_error_text(m.get(), &ops);
  EXPECT_STREQ(m->net.status, "Matchmaking: Declined twice, wait 60 s");

  // A rejected name is also removed from the settings, or it would be sent again on the next
  // connect. The popup opens with the reason, and offered is set with it.
  std::snprintf(m->settings.player_name, sizeof m->settings.player_name, "Pat");
  fake.code = "name_rejected";
  netplay_error_text(m.get(), &ops);
  EXPECT_STREQ(m->settings.player_name, "");
  EXPECT_STREQ(m->net.name_error, "That name can't be used. Please pick another one.");
  EXPECT_TRUE(m->net.name_prompt_open && m->net.name_prompt_offered);
  // A rejected lobby name goes back to the host form instead, as that is where it can be changed.
  fake.code = "lobby_name_rejected";
  netplay_error_text(m.get(), &ops);
  EXPECT_STREQ(m->net.lobby_name_error, "That lobby name can't be used. Please rename the lobby.");
  EXPECT_TRUE(m->net.host_lobby_open);
}

TEST_F(Netplay, ALaunchWithoutADiscIsRefusedAndResetsTheSession) {
  fake.launch = 1;
  fake.session = 77;
  m->content_present = 0;
  testing::internal::CaptureStderr();
  accept_lobby_launch(m.get());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("netplay: launch refused: no verified Disc selected\n"), std::string::npos) << err;
  EXPECT_STREQ(m->net.status, "Cannot start: select your Disc first.");
  // The session is reset on a refusal too, so the player does not stay tied to a match that will
  // not start here.
  EXPECT_EQ(fake.resets, 1);
  EXPECT_EQ(m->requested_action, 0);

  // The same launch is still waiting and now passes. Accepting resets the session as well, which
  // makes it two resets, and copies the launch's session id into the settings the game starts
  // with.
  verified_disc();
  accept_lobby_launch(m.get());
  EXPECT_EQ(m->requested_action, 1);
  EXPECT_EQ(fake.resets, 2);
  EXPECT_EQ(m->settings.netplay.session_id, 77u);
  EXPECT_EQ(m->settings.netplay.enabled, 1);
}

TEST_F(Netplay, ConnectAutomatchAndTheShownName) {
  // The replaced table entries cannot capture, so they work on statics. These outlive the test
  // body and are set back first.
  static int connects, lists, connected, queue_result, signed_in;
  static std::string name_sent, handle;
  connects = lists = connected = queue_result = signed_in = 0;
  ops.lobby_connect = [](void*) { return ++connects, 0; };
  ops.lobby_connected = [](void*) { return connected; };
  ops.refresh_lobbies = [](void*) { ++lists; };
  ops.set_player_name = [](void*, const char* n) { name_sent = n; };
  ops.automatch_queue = [](void*, const char*) { return queue_result; };
  ops.account_state = [](void*) { return signed_in ? 2 : 0; };
  ops.account_handle = [](void*) -> const char* { return handle.c_str(); };
  std::snprintf(m->settings.player_name, sizeof m->settings.player_name, "Pat");
  connect_lobby_server(m.get());
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(name_sent, "Pat");
  EXPECT_TRUE(m->net.lobby_list_shown);
  EXPECT_STREQ(m->net.status, "Connecting to lobby server\xE2\x80\xA6");
  connected = 1;
  // Emptied so that the check below shows the second call wrote no "Connecting" text of its own.
  m->net.status[0] = 0;
  connect_lobby_server(m.get());
  EXPECT_EQ(connects, 1) << "already connected: only the list is asked for";
  EXPECT_EQ(lists, 2);
  EXPECT_STREQ(m->net.status, "");

  queue_result = -1;
  join_automatch_queue(m.get(), "duel");
  EXPECT_STREQ(m->net.status, "Could not join the automatch queue.");
  // The server's reason is preferred over the general one, and a join that succeeds clears the
  // line.
  fake.automatch_error = "Queue closed";
  join_automatch_queue(m.get(), "duel");
  EXPECT_STREQ(m->net.status, "Queue closed");
  queue_result = 0;
  join_automatch_queue(m.get(), "duel");
  EXPECT_STREQ(m->net.status, "");

  signed_in = 1;
  // An empty handle would leave the player without a shown name, so the saved one is used until
  // the account has one.
  handle = "";
  EXPECT_STREQ(effective_player_name(m.get()), "Pat") << "a signed-in account without a handle";
  handle = "pat_online";
  EXPECT_STREQ(effective_player_name(m.get()), "pat_online");
  open_name_prompt(m.get());
  // The popup starts from the name others see, here the account's handle and not the saved "Pat".
  EXPECT_STREQ(m->player_name_edit, "pat_online");
  EXPECT_TRUE(m->net.name_prompt_open);
}

TEST_F(Netplay, ModFileLabelsAreListedOnce) {
  // A local struct with static functions, which fit the table's plain function pointers. Package
  // "pk" has two files for each feature: one with a label common to all of them, always required,
  // and one named after the feature, required only for "b".
  struct Mods {
    static int count(void*, const char* package, const char*) { return std::strcmp(package, "pk") == 0 ? 2 : 0; }
    static int resource(void*, const char*, const char* feature, int i, TamselLauncherCModResource* out) {
      std::snprintf(out->label, sizeof out->label, "%s", i == 0 ? "Other game ROM" : feature);
      out->required = i == 0 || std::strcmp(feature, "b") == 0;
      return 1;
    }
  };
  ModLauncherOps table{};
  table.mod_api_feature_resource_count = Mods::count;
  table.mod_api_feature_resource = Mods::resource;
  m->mod_host = &table;
  // "pk/a" gives the ROM, and its own file is optional and dropped. The empty item is skipped,
  // "pk/b" gives the ROM a second time, which is not repeated, and then "b". "nofeature" has no
  // slash and "zz" no files, so neither adds anything.
  EXPECT_EQ(describe_mod_ref_list(m.get(), "pk/a;;pk/b;nofeature;zz/q"), "Other game ROM, b");
  EXPECT_EQ(describe_mod_ref_list(nullptr, "pk/a"), "");
}

// ---- ports and the network settings file ------------------------------------------------------------

TEST(NetplayPorts, EndpointTexts) {
  // Whatever is not a full port from 1 to 65535 behind the colon gives the default port, and so
  // does a null text below. For "[::1]:9000" it is the last colon that counts.
  for (const char* t : {"x:65536", "x:0", "x:", "x", "", "x:12a"}) EXPECT_EQ(endpoint_port(t), 7777) << t;
  EXPECT_EQ(endpoint_port(nullptr), 7777);
  EXPECT_EQ(endpoint_port("[::1]:9000"), 9000);
  EXPECT_EQ(endpoint_port("10.0.0.2:65535"), 65535);
  char buf[96] = ":1";
  EXPECT_EQ(set_endpoint_port(buf, sizeof buf, 7800), 0);
  EXPECT_STREQ(buf, "0.0.0.0:7800");
  std::snprintf(buf, sizeof buf, "192.168.1.4");
  EXPECT_EQ(set_endpoint_port(buf, sizeof buf, 7800), 0);
  EXPECT_STREQ(buf, "192.168.1.4:7800");
  EXPECT_EQ(set_endpoint_port(buf, sizeof buf, 0), -1);
  EXPECT_EQ(set_endpoint_port(buf, 3, 7800), -1);
  // The address fills the buffer exactly, 7 characters and the terminator. With ":7800" it would
  // need 13 bytes, so the call fails instead of cutting the port short.
  char tiny[8] = "1.2.3.4";
  EXPECT_EQ(set_endpoint_port(tiny, sizeof tiny, 7800), -1) << "does not fit";
  // Only digits count, so a sign or a trailing letter fails even where the leading part is a
  // number.
  for (const char* t : {"0", "65536", "12a", "", "-1"}) EXPECT_FALSE(port_text_valid(t)) << t;
  EXPECT_TRUE(port_text_valid("65535"));
  EXPECT_TRUE(port_text_valid("1"));
  char ip[64], port[16];
  // An address without a port gets the default one, so both texts are filled in either way.
  split_room_address("10.1.2.3", ip, port);
  EXPECT_STREQ(ip, "10.1.2.3");
  EXPECT_STREQ(port, "7777");
  split_room_address("10.1.2.3:7790", ip, port);
  EXPECT_STREQ(ip, "10.1.2.3");
  EXPECT_STREQ(port, "7790");
}

TEST(NetplayPorts, ProbesBindRealPorts) {
  netplay_fixture::HeldPort top(65535);
  // A port held by another program serves just as well as one held here. Only a port that could
  // not be held and is still free leaves nothing to test.
  if (top.fd < 0 && udp_port_is_free(65535)) GTEST_SKIP() << "65535 cannot be held";
  EXPECT_EQ(probe_udp_port_from(65535, 32), -1) << "one try, then past the last port";
  EXPECT_FALSE(udp_port_is_free(65535));
  EXPECT_FALSE(udp_port_is_free(0));
  // Refused by range. Cut to 16 bits it would become port 4464, which may well be free.
  EXPECT_FALSE(udp_port_is_free(70000));
  netplay_fixture::HeldPort held(40123);
  if (held.fd >= 0) {
    // The second argument is the number of ports to try: 1 tries 40123 alone, 4 goes on to 40126,
    // where one of the three neighbours has to be free.
    EXPECT_EQ(probe_udp_port_from(40123, 1), -1);
    const int next = probe_udp_port_from(40123, 4);
    EXPECT_GT(next, 40123);
  }
  char buf[32];
  EXPECT_EQ(find_free_udp_port(buf, 8), -1) << "a buffer under 16 bytes";
  if (find_free_udp_port(buf, sizeof buf) == 0) {
    // A search for the text at position 0 only, so it means "starts with". The last two digits
    // depend on which ports are free on this machine.
    EXPECT_EQ(std::string(buf).rfind("0.0.0.0:77", 0), 0u) << buf;
  }
}

TEST_F(Netplay, NetworkSettingsLiveInTheDataFolderPublishedWhole) {
  const std::string data = cwd.at("data");
  std::snprintf(m->data_dir, sizeof m->data_dir, "%s", data.c_str());
  // An old copy under the working directory is taken over once; bad lines are skipped.
  std::filesystem::create_directories(cwd.at("saves/netplay"));
  // Each odd line checks one rule: "junk" has no equals sign, the carriage return is not part of
  // the address, "other" is no known key, and the empty preferred_ip does not stop the later one
  // from being used.
  corvael_test::write_file(cwd.at("saves/netplay/network settings"),
                           "junk\nlobby_url=wss://lobby.example:9\r\npreferred_ip=\nother=1\npreferred_ip=10.0.0.9\n"
                           "preferred_port=7790\n");
  read_network_settings(m.get());
  EXPECT_STREQ(m->lobby_url_edit, "wss://lobby.example:9");
  EXPECT_STREQ(m->advertised_ip, "10.0.0.9");
  EXPECT_STREQ(m->net.preferred_ip, "10.0.0.9");
  EXPECT_STREQ(m->lan_port_edit, "7790");
  // Writes below data_dir and not back to the place it was read from. Only the three known keys
  // are written, in a fixed order, so the skipped lines are gone.
  ASSERT_EQ(write_network_settings(m.get()), 0);
  EXPECT_EQ(corvael_test::read_text(data + "/saves/netplay/network settings"),
            "lobby_url=wss://lobby.example:9\npreferred_ip=10.0.0.9\npreferred_port=7790\n");

  // A folder that cannot be written: the file stays, the line names it.
  if (geteuid() != 0) {
    // The folder refuses new files, while the settings file itself could still be opened for
    // writing. The save fails because it makes a new file in the folder first, and so the old
    // contents survive. Root ignores these permission bits, hence the check around it.
    chmod((data + "/saves/netplay").c_str(), 0555);
    std::snprintf(m->lan_port_edit, sizeof m->lan_port_edit, "7801");
    EXPECT_EQ(write_network_settings(m.get()), -1);
    const std::string want = "cannot save " + data + "/saves/netplay/network settings: Permission denied";
    EXPECT_EQ(std::string(m->net.status), want);
    EXPECT_NE(corvael_test::read_text(data + "/saves/netplay/network settings").find("7790"), std::string::npos);
    // Writable again, so that the temporary folder can be emptied at the end.
    chmod((data + "/saves/netplay").c_str(), 0755);
  }
}

// ---- joining a server-list row ---------------------------------------------------------------------

TEST_F(Netplay, ServerListJoin) {
  join_selected_lobby(m.get());
  EXPECT_STREQ(m->net.status, "Select a lobby from the server list.");
  // The list is empty, so index 3 points at nothing, as when a lobby closes after the player has
  // selected it.
  m->net.selected_lobby = 3;
  join_selected_lobby(m.get());
  EXPECT_STREQ(m->net.status, "Selected lobby is no longer available.");

  LobbyRow locked{};
  std::snprintf(locked.id, sizeof locked.id, "lob-1");
  locked.has_password = 1;
  LobbyRow lan{};
  // The "lan:" start marks a direct address. The host gets the id unchanged, while the room
  // address is the part behind the mark.
  std::snprintf(lan.id, sizeof lan.id, "lan:10.0.0.5:7790");
  lan.seats = 4;
  fake.rows = {locked, lan};
  m->net.selected_lobby = 0;
  // A password typed for another lobby must not appear in the prompt for this one.
  std::snprintf(m->net.join_password, sizeof m->net.join_password, "old");
  join_selected_lobby(m.get());
  EXPECT_EQ(fake.joins, 0) << "a passworded row never joins directly";
  EXPECT_TRUE(m->net.password_prompt_open);
  EXPECT_STREQ(m->net.join_password, "");

  m->net.selected_lobby = 1;
  join_selected_lobby(m.get());
  // A LAN join first needs a free UDP port on this machine; without one it ends before the host is
  // asked, and there is nothing left to check.
  if (fake.joins == 0) GTEST_SKIP() << "no free UDP port near 7778: " << m->net.status;
  EXPECT_EQ(fake.joined_id, "lan:10.0.0.5:7790");
  EXPECT_TRUE(m->net.room_is_lan);
  EXPECT_STREQ(m->room_address, "10.0.0.5:7790");
  EXPECT_EQ(m->net.room_max_players, 4);
  // This result has a text of its own, because a LAN row whose host does not answer may still be
  // reachable through the server list.
  fake.join_result = -3;
  join_selected_lobby(m.get());
  EXPECT_STREQ(m->net.status, "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
}

// ---- the snapshot and PLAY ----------------------------------------------------------------------------

TEST_F(Netplay, SnapshotSeatsAndTheReasonPlayWaits) {
  verified_disc();
  fake.members = {member(0, "Host", 1, 1, 1, -1)};
  LobbySnapshot s;
  read_lobby_snapshot(m.get(), &ops, &s);
  EXPECT_EQ(s.room_seat_count, 2) << "no lobby size and no room size: the game's limit, at least 2";
  EXPECT_STREQ(lobby_play_block_reason(s), "Waiting for another player to join");

  fake.seats = 4;
  // The host is not ready either, but only "Guest" is listed as waiting. The member in slot 9 lies
  // beyond the stored seats, and the one without a name counts as an empty seat, which leaves two
  // taken.
  fake.members = {member(0, "Host", 0, 1, 1, -1), member(1, "Guest", 0, 0, 0, 30), member(9, "Nine", 1, 0, 0, 5),
                  member(2, "", 1, 0, 0, 5)};
  read_lobby_snapshot(m.get(), &ops, &s);
  EXPECT_EQ(s.room_seat_count, 4);
  // The size the lobby reports is also written back to the model, so reading a snapshot is not
  // free of effects.
  EXPECT_EQ(m->net.room_max_players, 4);
  EXPECT_EQ(s.taken_count, 2) << "seat 9 is not stored; an empty name is an empty seat";
  EXPECT_EQ(s.waiting_count, 1);
  EXPECT_STREQ(s.waiting_names, "Guest") << "the host is never listed";
  EXPECT_STREQ(lobby_play_block_reason(s),
               "Waiting for every player to be ready (their copy of the game, or this lobby's mods)");
  // The reasons are checked in order: enough players, then every guest ready, then the player's
  // own copy. With the guest ready, the missing copy is the reason that is left.
  fake.members[1].ready = 1;
  m->content_present = 0;
  read_lobby_snapshot(m.get(), &ops, &s);
  EXPECT_STREQ(lobby_play_block_reason(s), "Select your copy of the game first");
  verified_disc();
  read_lobby_snapshot(m.get(), &ops, &s);
  EXPECT_STREQ(lobby_play_block_reason(s), "");
}

// The pairs sit on the edges of the steps: with rollback 49 ms gives 4 and 50 ms gives 5, 79 gives
// 5 and 80 gives 7. Very long round trips end at 20 frames without rollback and at 10 with it.
TEST(LobbyTiming, DelayFromTheWorstRoundTrip) {
  const struct {
    int rtt;
    bool rollback;
    int delay;
  } cases[] = {{0, false, 4},  {99, false, 6}, {2000, false, 20}, {49, true, 4},   {50, true, 5},
               {79, true, 5},  {80, true, 7},  {119, true, 7},    {120, true, 8},  {160, true, 9},
               {199, true, 9}, {200, true, 10}, {5000, true, 10}};
  for (const auto& c : cases) EXPECT_EQ(lobby_delay_for(c.rtt, c.rollback), c.delay) << c.rtt << " " << c.rollback;
  // The prediction is the delay plus 4, kept between 6 and 16: 10 gives 14, 14 would give 18 and
  // is held at 16, 1 would give 5 and is raised to 6.
  EXPECT_EQ(lobby_prediction_for(10), 14);
  EXPECT_EQ(lobby_prediction_for(14), 16);
  EXPECT_EQ(lobby_prediction_for(1), 6);
}

TEST_F(Netplay, PlaySettlesTimingMarksReadyAndStarts) {
  verified_disc();
  // The local member's own round trip never counts; unknown (-1) is ignored.
  fake.members = {member(0, "Host", 1, 1, 1, 900), member(1, "A", 1, 0, 0, 150), member(2, "B", 1, 0, 0, -1)};
  m->lobby_rollback = 1;
  start_lobby_match(m.get());
  EXPECT_EQ(fake.rollback, 1);
  // The worst round trip that counts is A's 150 ms, which falls in the step from 120 to below 160
  // and gives 8. The host's own 900 would have given 10. The prediction is then 8 + 4 = 12.
  EXPECT_EQ(fake.delay, 8);
  EXPECT_EQ(m->lobby_delay, 8);
  EXPECT_EQ(fake.prediction, 12);
  EXPECT_EQ(fake.ready, 1);
  EXPECT_EQ(fake.starts, 1);
  EXPECT_STREQ(m->net.status, "Starting match\xE2\x80\xA6");

  // A delay the player fixed is kept; the prediction still follows it.
  fake = Fake{};
  fake.members = {member(1, "A", 1, 0, 0, 10)};
  m->net.delay_fixed = 1;
  m->lobby_delay = 13;
  start_lobby_match(m.get());
  // Still the fake's start value, so no delay was sent. A round trip of 10 ms would otherwise have
  // set it to 4 and lost the player's 13.
  EXPECT_EQ(fake.delay, -1);
  EXPECT_EQ(m->lobby_delay, 13);
  EXPECT_EQ(fake.prediction, 16) << "delay + 4, at most 16";

  // Delay-sync: no prediction; a refused start says so; a ready launch is taken at once.
  fake = Fake{};
  m->net.delay_fixed = 0;
  m->lobby_rollback = 0;
  // Without rollback 99 ms gives a delay of 6, from a coarser table than the one with rollback.
  fake.members = {member(1, "A", 1, 0, 0, 99)};
  fake.start_result = -1;
  start_lobby_match(m.get());
  EXPECT_EQ(fake.delay, 6);
  EXPECT_EQ(fake.prediction, -1);
  EXPECT_STREQ(m->net.status, "Could not start lobby (need at least two players, or server rejected start).");
  fake.start_result = 0;
  // Both are needed: launch_ready tells the start to look at once, and launch makes the fetch
  // return something. The action is then set within the same call, without waiting for a later
  // frame.
  fake.launch_ready = fake.launch = 1;
  start_lobby_match(m.get());
  EXPECT_EQ(m->requested_action, 1);
}

// ---- moderation labels and ids ------------------------------------------------------------------------

TEST(ModerationText, LabelsCannotForgeLinesAndIdsMustReadBack) {
  corvael_test::TempDir dir;
  // Reading a folder that has no file yet gives an empty list and makes that folder the place
  // where later changes are saved. The list is shared by the whole process, so this also drops
  // entries of earlier tests.
  read_moderation_list(dir.path().c_str());
  // Written as it is, this label would put a line into the file that reads as a section heading.
  // The line breaks and the leading bracket are dropped, which leaves "blocked]".
  moderation_set("ok1", "\n[blocked]\n", 1);
  // An id is written in front of an equals sign on a line of its own. An equals sign, a leading
  // bracket or white space in it would read back as something else, so such ids are not added.
  for (const char* bad : {"a=b", "[x", "a b", "a\tb"}) moderation_set(bad, "L", 2);
  EXPECT_EQ(moderation_count(), 1);
  // Reading again shows that the file holds the same entry as the memory did, and nothing more.
  read_moderation_list(dir.path().c_str());
  ASSERT_EQ(moderation_count(), 1);
  char id[40], label[64];
  int kind = 0;
  ASSERT_TRUE(moderation_entry(0, id, sizeof id, label, sizeof label, &kind));
  EXPECT_STREQ(id, "ok1");
  EXPECT_STREQ(label, "blocked]");
  EXPECT_EQ(kind, 1);

  // 513 entries in the file: the last is ignored.
  std::string text = "[ignored]\n";
  // The ids run from id0 to id512, so the one beyond the limit of 512 is id512.
  for (int i = 0; i < 513; ++i) text += "id" + std::to_string(i) + " = n\n";
  corvael_test::write_file(dir.path() + "/moderation.ini", text);
  read_moderation_list(dir.path().c_str());
  EXPECT_EQ(moderation_count(), 512);
  EXPECT_FALSE(moderation_is_listed("id512"));

  // A list that cannot be saved keeps the change in memory and says where.
  if (geteuid() != 0) {
    chmod(dir.path().c_str(), 0555);
    // id0 is in the list already, so it changes from ignored to blocked in place and needs no new
    // entry, although the list is full.
    moderation_set("id0", "", 2);
    EXPECT_TRUE(moderation_is_blocked("id0"));
    // Only the start is compared, up to the path; the system's reason follows it.
    EXPECT_EQ(std::string(moderation_last_error()).rfind("cannot save " + dir.path() + "/moderation.ini: ", 0), 0u)
        << moderation_last_error();
    chmod(dir.path().c_str(), 0755);
  }
}

}  // namespace
