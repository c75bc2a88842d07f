// The Lobby page's operations on one LAN instance and the online client's record: the merged
// list with its scope and the 8 s listing age, seat requests and chat sends checked on a loopback
// receiver, and the launch check that turns a started lobby into launch settings.
#include <cstring>

#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "net/knet_chat.h"
#include "tests/lobby/lan_fixture.h"

namespace {

using lan_test::Instance;

// The tests move this clock by hand, so listings can age nine seconds without waiting.
uint32_t g_now = 100000;
uint32_t test_clock() { return g_now; }

// A socket standing in for a guest's machine: what the host sends to that seat.
using Receiver = lan_test::RawClient;

class PageOps : public ::testing::Test {
 protected:
  // Declared before inst, which is built from it; members are constructed in the order of
  // declaration.
  std::string dir = lan_test::temp_dir();
  Instance inst{dir, "Hana"};
  // The online client, the list scope, the pending launch and the clock are shared by the whole
  // process, so they are put back before a test and not trusted from the one before.
  void SetUp() override {
    lobby_client_reset_all();
    hostops_set_list_scope(0);
    std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
    g_now = 100000;
    lan_set_clock(test_clock);
  }
  void TearDown() override {
    lan_lobby_leave(nullptr);
    lobby_client_reset_all();
    hostops_set_list_scope(0);
    // host_with_receiver raises this to 4, so it is put back here.
    game_max_players = 2;
    // With an error code passed, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Seats 0 and 3 are named and those between are empty, so a test can tell the number of a seat
  // from its position among the players.
  void write_lobby_file(const char* endpoint, int seats, bool started) {
    LanLobbyRecord r;
    lan_lobby_record_init(&r);
    r.host_endpoint = endpoint;
    r.seat_count = seats;
    r.started = started;
    r.seat_names[0] = "Hana";
    r.seat_names[3] = "Gus";
    lan_test::write_file(inst.file(), lan_lobby_write_text(r));
  }
  // Notes a lobby as if it had been heard at the time given; listing age is counted from seen.
  static void listing(const char* endpoint, uint32_t seen) {
    LanLobbyListing l{};
    std::snprintf(l.endpoint, sizeof l.endpoint, "%s", endpoint);
    std::snprintf(l.name, sizeof l.name, "Den");
    l.players = 1;
    l.seat_count = 2;
    l.last_seen = seen;
    lan_note_listing(l);
  }
  static void online_lobbies(int n) {
    LobbyClient& c = lobby_client();
    c.lobby_count = n;
    for (int i = 0; i < n; ++i) {
      std::snprintf(c.lobbies[i].lobby_id, sizeof c.lobbies[i].lobby_id, "r%d", i);
      std::snprintf(c.lobbies[i].name, sizeof c.lobbies[i].name, "Room %d", i);
      c.lobbies[i].max_slots = 4;
    }
  }
  // Hosts a lobby of four seats: seat 1 answers at rx, seat 2 is empty and seat 3 has a name but
  // no endpoint. An ASSERT that fails in here leaves the helper alone, and the calling test runs
  // on.
  void host_with_receiver(Receiver& rx) {
    char ep[64];
    std::snprintf(ep, sizeof ep, "127.0.0.1:%d", lan_test::free_udp_port());
    game_max_players = 4;
    ASSERT_EQ(lan_lobby_create(nullptr, "Den", ep, "", nullptr, 1, 4), 0);
    LanLobbyRecord r;
    ASSERT_TRUE(lan_lobby_load(&r));
    r.seat_names[1] = "Gus";
    r.seat_ids[1] = "gid";
    r.seat_names[3] = "Ivo";  // named, but no endpoint heard from
    r.seat_ids[3] = "iid";
    ASSERT_TRUE(lan_lobby_save(r));
    // Endpoints are kept in the running state and not in the saved record, so the seat is
    // connected separately after the save.
    lan().seat_ep[1].addr = lan_test::address("127.0.0.1", rx.port);
    lan().seat_ep[1].connected = 1;
  }
};

TEST_F(PageOps, AnUnstartedLobbyFileIsTheOnlyRow) {
  write_lobby_file("192.168.1.5:7780", 8, false);
  ASSERT_EQ(hostops_lobby_count(nullptr), 1);
  LobbyRow row{};
  ASSERT_EQ(hostops_lobby_row(nullptr, 0, &row), 1);
  EXPECT_STREQ(row.id, "lan:192.168.1.5:7780");
  EXPECT_STREQ(row.title, "LAN - Lobby");
  EXPECT_STREQ(row.system, "PSX");
  // Two named seats, 0 and 3, make two players; the empty ones between are not counted.
  EXPECT_EQ(row.players, 2);
  EXPECT_EQ(row.seats, 4) << "at most 4 seats even for a lobby of 8";
  EXPECT_EQ(hostops_lobby_row(nullptr, 1, &row), 0);
  EXPECT_EQ(hostops_lobby_row(nullptr, 0, nullptr), 0);

  write_lobby_file("192.168.1.5:7780", 8, true);
  EXPECT_EQ(hostops_lobby_count(nullptr), 0) << "a started lobby is not listed";
}

TEST_F(PageOps, OnlineRowsComeFirstAndScopesAndAgeApply) {
  online_lobbies(3);
  listing("10.0.0.7:7777", g_now);
  listing("10.0.0.8:7777", g_now - 1000);
  ASSERT_EQ(hostops_lobby_count(nullptr), 5);
  LobbyRow row{};
  const char* ids[] = {"r0", "r1", "r2", "lan:10.0.0.7:7777", "lan:10.0.0.8:7777"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(hostops_lobby_row(nullptr, i, &row), 1) << i;
    EXPECT_STREQ(row.id, ids[i]) << i;
  }
  EXPECT_STREQ(row.title, "LAN - Den");
  EXPECT_EQ(hostops_lobby_row(nullptr, 5, &row), 0);

  // Online only: the LAN list is not even pruned, however old its listings are.
  g_now += 9000;
  hostops_set_list_scope(2);
  EXPECT_EQ(hostops_lobby_count(nullptr), 3);
  EXPECT_EQ(hostops_lobby_row(nullptr, 3, &row), 0);
  // Asking for online rows leaves the LAN list alone, so both old listings are still held.
  EXPECT_EQ(lan_browse_count(), 2);
  // LAN only: no online rows; the listings heard 9 s ago are gone at this call.
  hostops_set_list_scope(1);
  EXPECT_EQ(hostops_lobby_count(nullptr), 0);
  // A listing heard just now shows that the empty result came from age and not from the scope.
  listing("10.0.0.9:7777", g_now);
  ASSERT_EQ(hostops_lobby_count(nullptr), 1);
  ASSERT_EQ(hostops_lobby_row(nullptr, 0, &row), 1);
  EXPECT_STREQ(row.id, "lan:10.0.0.9:7777");
}

TEST_F(PageOps, SeatRequestsAreRefusedWithoutSending) {
  Receiver rx;
  host_with_receiver(rx);
  // Host seat, an empty seat, a seat nobody answered from, a seat beyond the lobby.
  for (int seat : {0, 2, 3, 4, -1}) EXPECT_EQ(lan_lobby_send_seat(nullptr, seat), -1) << seat;
  EXPECT_EQ(rx.drain(150), "");
  // Seat 1 is named and has an endpoint, so it alone can be asked. Asking sets the swap state to
  // 1, which blocks the second request below.
  EXPECT_EQ(lan_lobby_send_seat(nullptr, 1), 0);
  const std::string sent = rx.drain(150);
  EXPECT_EQ(sent.rfind("QUIB5 SWAPASK\n", 0), 0u) << sent;
  EXPECT_EQ(lan_swap_state(), 1);
  EXPECT_EQ(lan_lobby_send_seat(nullptr, 1), -1) << "a swap is pending";
  EXPECT_EQ(rx.drain(150), "");
}

TEST_F(PageOps, HostChatIsCleanedCutAndFiltered) {
  knet_chat_load_words("frobnik\n");
  Receiver rx;
  host_with_receiver(rx);
  // Control characters are removed first. Nothing is left of this text, so it is refused like the
  // empty one.
  EXPECT_EQ(lan_lobby_send_chat(nullptr, "\x01\x02\x1f"), -1);
  EXPECT_EQ(lan_lobby_send_chat(nullptr, ""), -1);
  EXPECT_EQ(rx.drain(150), "");

  EXPECT_EQ(lan_lobby_send_chat(nullptr, std::string(300, 'a').c_str()), 0);
  std::string sent = rx.drain(150);
  const std::string head = std::string("QUIB5 CHAT\n") + lan_player_id() + "\nHana\n";
  // The text is cut to 255 characters. Sender id, name and text stand on lines of their own, and
  // "|" closes the packet.
  EXPECT_EQ(sent, head + std::string(255, 'a') + "\n|");

  // Newlines separate the fields of the packet, so one inside the text becomes a space: "see\nyou"
  // leaves as "see you".
  EXPECT_EQ(lan_lobby_send_chat(nullptr, "see\nyou frobnik"), 0);
  sent = rx.drain(150);
  EXPECT_EQ(sent.find("frobnik"), std::string::npos) << "the relayed copy passes the filter: " << sent;
  EXPECT_NE(sent.find("see you "), std::string::npos) << sent;
  LanChatLine line{};
  uint32_t seq = 0;
  // The host's own newest line has passed the filter too, so host and guests read the same words.
  ASSERT_TRUE(lan_chat_line(lan_chat_count() - 1, &line, &seq));
  EXPECT_EQ(std::string(line.text).find("frobnik"), std::string::npos);
  // The word list is shared by the process; an empty one ends this test's filter.
  knet_chat_load_words("");
}

TEST_F(PageOps, GuestLaunchWaitsForTheStartThenFillsTheSettings) {
  // The guest's state is filled in by hand, so no network is involved.
  LanLobbyState& s = lan();
  s.is_guest = true;
  s.live = true;
  s.own_seat = 1;
  LanLobbyRecord& r = s.live_record;
  lan_lobby_record_init(&r);
  r.host_endpoint = "10.0.0.2:7790";
  r.seat_count = 8;
  r.start_generation = 5;
  r.seat_names[0] = "Hana";
  r.seat_names[1] = "Gus";
  // An id without a name still makes the seat taken. Seats 0, 1 and 5 are therefore occupied.
  r.seat_ids[5] = "other";
  // With no session BIOS set the guest is not ready, even once started is true. Setting it below
  // stands for the START having been applied.
  lan_set_session_bios("", 0);
  EXPECT_EQ(hostops_lan_launch_ready(nullptr), 0) << "not started";
  r.started = true;
  EXPECT_EQ(hostops_lan_launch_ready(nullptr), 0) << "the START has not been applied";
  lan_set_session_bios("openbios", 0);
  ASSERT_EQ(hostops_lan_launch_ready(nullptr), 1);
  const NetplayLaunchSettings& p = pending_lan_launch();
  EXPECT_EQ(p.active, 1);
  EXPECT_STREQ(p.bind, "0.0.0.0:0");
  EXPECT_STREQ(p.peer, "10.0.0.2:7790");
  // The record has 8 seats, but the launch settings are held to 4.
  EXPECT_EQ(p.seats, 4);
  // The session id is the record's start_generation.
  EXPECT_EQ(p.session_id, 5u);
  EXPECT_EQ(p.local_slot, 1);
  // Occupied seats are packed into slots without gaps: seats 0, 1 and 5 become slots 0, 1 and 2,
  // which gives a count of 3 and the mask 7 (binary 111). slot_seats leads back to the seats, with
  // -1 for unused slots.
  EXPECT_EQ(p.slot_count, 3);
  EXPECT_EQ(p.occupied_mask, 7u);
  EXPECT_EQ(p.input_player, -1);
  EXPECT_EQ(p.from_lobby, 1);
  const int32_t seats[9] = {0, 1, 5, -1, -1, -1, -1, -1, -1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(p.slot_seats[i], seats[i]) << i;
  EXPECT_EQ(lan_last_start_generation(), 5u);
  // Ready until the host's reset clears it.
  r.started = false;
  EXPECT_EQ(hostops_lan_launch_ready(nullptr), 1);
  hostops_reset_session(nullptr);
  EXPECT_EQ(pending_lan_launch().active, 0);
  EXPECT_EQ(hostops_lan_launch_ready(nullptr), 0);
  // The role was set by hand, so it is taken back by hand before TearDown leaves the lobby.
  s.is_guest = false;
  s.live = false;
}

TEST_F(PageOps, HostEndpointWithoutPortBindsTheDefault) {
  LanLobbyState& s = lan();
  s.is_host = true;
  s.live = true;
  LanLobbyRecord& r = s.live_record;
  lan_lobby_record_init(&r);
  // No port in the endpoint, so the bind address gets 7777. The host name itself is not used for
  // binding; the host listens on 0.0.0.0.
  r.host_endpoint = "myhost";
  r.started = true;
  r.seat_count = 2;
  r.seat_names[0] = "Hana";
  ASSERT_EQ(hostops_lan_launch_ready(nullptr), 1);
  EXPECT_STREQ(pending_lan_launch().bind, "0.0.0.0:7777");
  // The host connects to nobody, so its peer stays empty.
  EXPECT_STREQ(pending_lan_launch().peer, "");
  EXPECT_EQ(pending_lan_launch().local_slot, 0);
  EXPECT_EQ(pending_lan_launch().slot_count, 2) << "no other seats: two slots";
  hostops_reset_session(nullptr);
  s.is_host = false;
  s.live = false;
}

TEST_F(PageOps, CountsAndStatusOfTheCurrentLobby) {
  // Neither LAN role: the online client's answers.
  EXPECT_EQ(hostops_in_lobby(nullptr), 0);
  EXPECT_EQ(hostops_lobby_seat_count(nullptr), 0);
  // No status is a null pointer, not an empty string, so callers have to test for null before
  // reading it.
  EXPECT_EQ(hostops_lobby_status(nullptr), nullptr);
  lobby_set_status_text("Starting");
  EXPECT_STREQ(hostops_lobby_status(nullptr), "Starting");
  hostops_clear_lobby_status(nullptr);
  EXPECT_EQ(hostops_lobby_status(nullptr), nullptr);
  // A guest sharing the host's file resolves its seat by its display name.
  write_lobby_file("127.0.0.1:7781", 6, false);
  // Guest without live set: the answers come from the lobby file on disk, where "Gus" is seat 3.
  lan().is_guest = true;
  lan_set_display_name("Gus");
  EXPECT_EQ(hostops_in_lobby(nullptr), 1);
  EXPECT_EQ(lan_own_seat(), 3);
  EXPECT_EQ(hostops_lobby_players(nullptr), 2);
  // The true seat count of 6, while a row in the lobby list shows at most 4.
  EXPECT_EQ(hostops_lobby_seat_count(nullptr), 6);
  lan().is_guest = false;

  LobbyNeededMod m{};
  EXPECT_EQ(hostops_needed_mod(nullptr, 0, &m), 0);
  // Needed mods come from the online client's record. With a count of 1, index 0 is valid and 1 is
  // refused.
  LobbyClient& c = lobby_client();
  c.need_mods_count = 1;
  std::snprintf(c.need_mods[0].id, sizeof c.need_mods[0].id, "widescreen");
  c.need_mods[0].size = 4096;
  ASSERT_EQ(hostops_needed_mod(nullptr, 0, &m), 1);
  EXPECT_STREQ(m.id, "widescreen");
  EXPECT_EQ(m.size, 4096u);
  EXPECT_EQ(hostops_needed_mod(nullptr, 1, &m), 0);
}

// The launcher's lobby bar reads LAN members through the same member rows as online ones.
TEST_F(PageOps, LanMembersAreTheNamedSeats) {
  write_lobby_file("127.0.0.1:7781", 6, false);
  lan().is_guest = true;
  lan_set_display_name("Gus");
  ASSERT_EQ(hostops_lobby_players(nullptr), 2);
  LobbyMember a{}, b{}, none{};
  ASSERT_EQ(hostops_lobby_member(nullptr, 0, &a), 1);
  // The row index counts named seats, so row 1 is Gus in seat 3; slot carries the real seat
  // number.
  ASSERT_EQ(hostops_lobby_member(nullptr, 1, &b), 1);
  EXPECT_EQ(hostops_lobby_member(nullptr, 2, &none), 0);
  EXPECT_EQ(hostops_lobby_member(nullptr, -1, &none), 0);
  EXPECT_EQ(a.slot, 0);
  EXPECT_STREQ(a.display_name, "Hana");
  // Hana in seat 0 is the host. local follows our own display name, so it marks Gus.
  EXPECT_EQ(a.host, 1);
  EXPECT_EQ(a.local, 0);
  EXPECT_EQ(b.slot, 3);
  EXPECT_STREQ(b.display_name, "Gus");
  EXPECT_EQ(b.host, 0);
  EXPECT_EQ(b.local, 1);
  EXPECT_EQ(b.ready, 1);
  EXPECT_EQ(b.rtt_ms, -1) << "a LAN lobby measures no round trips";
  // Without a LAN role the same call turns to the online client, which has no members here.
  lan().is_guest = false;
  EXPECT_EQ(hostops_lobby_member(nullptr, 0, &a), 0) << "no online lobby either";
}

}  // namespace
