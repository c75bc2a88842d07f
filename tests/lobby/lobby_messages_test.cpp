// Messages to and from the lobby server: the exact texts sent and their refusals, and what each
// incoming message changes, including crafted texts that must change nothing else.
#include <gtest/gtest.h>

#include <string>

#include "net/knet_chat.h"
#include "tests/lobby/lobby_fixture.h"

namespace {

using Outgoing = lobby_test::LobbyFixture;
using Incoming = lobby_test::LobbyFixture;

// A null argument means the default is used, and so does the empty name further down. The texts
// are compared whole, so the order of the fields counts too: a reordered member fails here even
// though a JSON reader would not mind.
TEST_F(Outgoing, CreateDefaultsAreExact) {
  // Emptied so that the sender has to fall back to "Host".
  lobby_client().id.display_name[0] = 0;
  ASSERT_EQ(lobby_send_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(last_sent(),
            "{\"op\":\"create\",\"name\":\"Lobby\",\"game_name\":\"Game\",\"game_version\":\"0.0.0-nightly\","
            "\"password\":\"\",\"max_slots\":2,\"allow_spectators\":false,\"host_bind\":\"0.0.0.0:7777\","
            "\"display_name\":\"Host\",\"disc_fp\":\"\"}");
  EXPECT_STREQ(lobby_client().local_bind, "0.0.0.0:7777");
  lobby_set_game("Tollivant", "1.2");
  // Nine is past the limit and leaves as 8 in the next create; it is not an error.
  lobby_set_max_slots(9);
  // The quote in the password must leave as \" or it would end the string early. The bind address
  // given here replaces the default one.
  ASSERT_EQ(lobby_send_create("", nullptr, nullptr, "pw\"", "0.0.0.0:7000", nullptr), 0);
  EXPECT_EQ(last_sent(),
            "{\"op\":\"create\",\"name\":\"Lobby\",\"game_name\":\"Tollivant\",\"game_version\":\"1.2\","
            "\"password\":\"pw\\\"\",\"max_slots\":8,\"allow_spectators\":false,\"host_bind\":\"0.0.0.0:7000\","
            "\"display_name\":\"Host\",\"disc_fp\":\"\"}");
}

TEST_F(Outgoing, CraftedNameStaysOneField) {
  // Pasted in unescaped, this name would close its own string and add is_host as a member of the
  // message. Parsing the sent text again proves both halves: the name comes back unchanged, and
  // the root has no is_host.
  const char* crafted = "x\",\"is_host\":true,\"y\":\"";
  lobby_set_display_name(crafted);
  lobby_send_create("room", nullptr, nullptr, nullptr, nullptr, nullptr);
  const std::string text = last_sent();
  LobbyJson doc;
  ASSERT_TRUE(doc.parse(text.c_str())) << text;
  EXPECT_EQ(doc.str(doc.get(doc.root(), "display_name")), crafted);
  EXPECT_EQ(doc.get(doc.root(), "is_host"), nullptr);
}

TEST_F(Outgoing, SeatRulesRefuse) {
  EXPECT_EQ(lobby_send_kick(1), -1);  // not in a lobby
  enter(true);
  // Seats 0 to 7 are players and 64 to 67 spectators. A move fails when both ends are equal (3->3,
  // 65->65) or when one lies outside those ranges (68, -1, 8). Crossing from spectator to player,
  // 65->2, is allowed.
  struct {
    int from, to, result;
  } moves[] = {{3, 3, -1}, {3, 4, 0}, {65, 65, -1}, {65, 66, 0}, {65, 2, 0}, {68, 1, -1}, {-1, 1, -1}, {1, 8, -1}};
  for (const auto& m : moves) EXPECT_EQ(lobby_send_move(m.from, m.to), m.result) << m.from << "->" << m.to;
  EXPECT_EQ(lobby_send_kick(8), -1);
  EXPECT_EQ(lobby_send_kick(64), 0);
  const auto s = sent();
  // Three moves and the kick of seat 64 were accepted. Refused calls leave no text behind, which
  // is why the kick sits at index 3.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], "{\"op\":\"move\",\"from_slot\":3,\"to_slot\":4}");
  EXPECT_EQ(s[3], "{\"op\":\"kick\",\"slot\":64}");
  EXPECT_EQ(lobby_send_seat_swap_request(2), 0);
  // Refused right after the request for seat 2, and without a text: last_sent still gives the
  // first request.
  EXPECT_EQ(lobby_send_seat_swap_request(3), -1);
  EXPECT_EQ(last_sent(), "{\"op\":\"seat_swap_request\",\"target_slot\":2}");
}

TEST_F(Outgoing, BlocksSkipEmptyAndLongAccounts) {
  // The list is split at semicolons. The empty piece is skipped, and the account of 41 letters is
  // dropped whole, since a shortened one would be a different account.
  ASSERT_EQ(lobby_send_blocks(("a;;" + std::string(41, 'b') + ";c").c_str()), 0);
  EXPECT_EQ(last_sent(), "{\"op\":\"set_blocks\",\"accounts\":[\"a\",\"c\"]}");
  // The largest list still fits one queue entry: nothing is cut.
  std::string many;
  // With quotes and comma an account of 39 letters takes 42 bytes, so 400 of them come to about
  // 16800. A cut would show in the last two bytes, which must still be "]}".
  for (int i = 0; i < 400; ++i) many += std::string(39, 'a' + i % 26) + ";";
  ASSERT_EQ(lobby_send_blocks(many.c_str()), 0);
  const std::string big = last_sent();
  EXPECT_GT(big.size(), 10000u);
  EXPECT_EQ(big.substr(big.size() - 2), "]}");
}

TEST_F(Outgoing, JoinRefusedOrWithoutAnOversizedModOffer) {
  lobby_client().connected = 0;
  EXPECT_EQ(lobby_send_join("L1", nullptr, nullptr), -1);
  lobby_client().connected = 1;
  EXPECT_EQ(lobby_send_join(nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(sent().empty());
  LobbyModOffer offer{};
  offer.kind = 1;
  // Twelve entries with feats filled up make an offer too large for the message. The join still
  // goes out, with the offer left out as a whole; a half-written one would break the JSON.
  offer.count = 12;
  for (LobbyModEntry& e : offer.mods) {
    std::snprintf(e.id, sizeof e.id, "pkg.mod");
    // The last byte stays untouched, and because offer starts zeroed it is the terminator.
    std::memset(e.feats, 'f', sizeof e.feats - 1);
  }
  lobby_set_mod_offer(&offer);
  ASSERT_EQ(lobby_send_join("L1", "", nullptr), 0);
  std::string text = last_sent();
  EXPECT_EQ(text.find("mod_offer"), std::string::npos);
  // With no bind address given the guest uses port 7778, one above the host's default, so the two
  // do not collide on one machine.
  EXPECT_NE(text.find("\"guest_bind\":\"0.0.0.0:7778\",\"display_name\":\"Ann\""), std::string::npos) << text;
  // The other eleven entries are still filled in, but count decides what is offered, and one entry
  // fits.
  offer.count = 1;
  lobby_set_mod_offer(&offer);
  ASSERT_EQ(lobby_send_join("L1", "", nullptr), 0);
  text = last_sent();
  EXPECT_NE(text.find(",\"mod_offer\":{\"pkgs\":[{\"id\":\"pkg.mod\",\"ver\":\"\""), std::string::npos) << text;
}

TEST_F(Outgoing, ListFormsAndChatLimits) {
  lobby_send_list();
  lobby_flush_queue();
  // "dev" names no particular version, so the request filters by game name alone. A list entry
  // without a version is read back as "dev" in the same way.
  lobby_set_game("Tollivant", "dev");
  lobby_send_list();
  lobby_set_game("Tollivant", "1.2");
  lobby_send_list();
  lobby_flush_queue();
  const auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "{\"op\":\"list\"}");
  EXPECT_EQ(s[1], "{\"op\":\"list\",\"game_name\":\"Tollivant\"}");
  EXPECT_EQ(s[2], "{\"op\":\"list\",\"game_name\":\"Tollivant\",\"game_version\":\"1.2\"}");
  EXPECT_EQ(lobby_send_chat("hi"), -1);  // not in a lobby
  enter(false);
  EXPECT_EQ(lobby_send_chat(""), -1);
  // The tab survives as the escape \t, while the control byte 0x01 is dropped.
  ASSERT_EQ(lobby_send_chat("a\tb\x01"), 0);
  EXPECT_EQ(last_sent(), "{\"op\":\"chat\",\"text\":\"a\\tb\"}");
  // A quote takes two bytes once escaped, so the 518 bytes kept are 259 whole escapes. An odd
  // count would mean a lone backslash that swallows the closing quote.
  ASSERT_EQ(lobby_send_chat(std::string(600, '"').c_str()), 0);
  EXPECT_EQ(last_sent().size(), std::string("{\"op\":\"chat\",\"text\":\"\"}").size() + 518);
}

TEST_F(Outgoing, SignalGoesOutAtOnceWhenOpen) {
  enter(false);
  // With the connection not open a signal is queued, and the call still reports success.
  lobby_client().open = 0;
  ASSERT_EQ(lobby_send_signal("h", 3, 1, "cand"), 0);
  EXPECT_TRUE(sent().empty());
  lobby_client().open = 1;
  // This one goes straight out and overtakes the signal queued before it, so the order of sending
  // is not kept across the opening. The host form leaves to_player_id empty here.
  ASSERT_EQ(lobby_send_host_signal(102, 0, "40"), 0);
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);  // the queued one waits for the next flush
  EXPECT_EQ(s[0], "{\"op\":\"signal\",\"lobby_id\":\"L1\",\"to_player_id\":\"\",\"type\":102,\"flag\":0,\"text\":\"40\"}");
  lobby_flush_queue();
  EXPECT_EQ(last_sent(), "{\"op\":\"signal\",\"lobby_id\":\"L1\",\"to_player_id\":\"h\",\"type\":3,\"flag\":1,\"text\":\"cand\"}");
}

TEST_F(Incoming, OpsMatchExactly) {
  enter(false);
  // A comparison by prefix would take "kickedx" for "kicked" and throw the player out.
  lobby_dispatch("{\"op\":\"kickedx\"}");
  lobby_dispatch("{\"op\":\"host_endpoint_ok\"}");
  lobby_dispatch("{\"op\":\"kicked\"");  // not JSON: ignored whole
  EXPECT_TRUE(lobby_in_lobby());
  lobby_dispatch("{\"op\":\"kicked\"}");
  EXPECT_FALSE(lobby_in_lobby());
  EXPECT_FALSE(lobby_launch_record().active);
}

TEST_F(Incoming, CraftedNameInARowChangesNothingElse) {
  enter(false);
  // The name in slot 0 holds text that looks like an is_host member, and the nested note repeats
  // host_player_id and all_ready with other values. Fields must be read from the object they
  // belong to; a search through the raw text would make this player the host.
  lobby_dispatch(
      "{\"op\":\"lobby_update\",\"host_player_id\":\"h\",\"player_count\":2,\"slots\":["
      "{\"slot\":0,\"player_id\":\"h\",\"display_name\":\"x\\\",\\\"is_host\\\":true,\\\"y\\\":\\\"\"},"
      "{\"slot\":1,\"player_id\":\"me\",\"display_name\":\"Ann\",\"ready\":true}],"
      "\"note\":{\"host_player_id\":\"me\",\"all_ready\":true}}");
  EXPECT_FALSE(lobby_is_host());
  EXPECT_STREQ(lobby_host_player_id(), "h");
  EXPECT_FALSE(lobby_client().all_ready);
  ASSERT_EQ(lobby_member_count(), 2);
  LobbyMember r{};
  lobby_member_row(0, &r);
  EXPECT_STREQ(r.display_name, "x\",\"is_host\":true,\"y\":\"");
  // The ready state and the local slot come from the row whose player_id is our own, "me", which
  // is slot 1.
  EXPECT_TRUE(lobby_own_ready());
  EXPECT_EQ(lobby_launch_record().local_slot, 1);
}

// Endpoints of listed lobbies carry port 0 here: a listed lobby is pinged, and no ping may leave
// the machine.
TEST_F(Incoming, LobbyListVersions) {
  // The game set here filters what arrives. Lobby a gives no version and is kept, b has 1.1
  // against our 1.2 and is dropped, c matches, and d is another game, which leaves two.
  lobby_set_game("Tollivant", "1.2");
  lobby_dispatch(
      "{\"op\":\"lobby_list\",\"players\":[{\"display_name\":\"Bo\",\"game_name\":\"Other\"},"
      "{\"display_name\":\"Cy\",\"game_name\":\"Tollivant\"},{\"display_name\":\"\"}],\"lobbies\":["
      "{\"lobby_id\":\"a\",\"game_name\":\"Tollivant\"},"
      "{\"lobby_id\":\"b\",\"game_name\":\"Tollivant\",\"game_version\":\"1.1\"},"
      "{\"lobby_id\":\"c\",\"game_name\":\"Tollivant\",\"game_version\":\"1.2\",\"max_slots\":4,"
      "\"lan_endpoints\":[\"\",\"192.168.1.20:0\",3,\"10.0.0.1:0\"]},"
      "{\"lobby_id\":\"d\",\"game_name\":\"Else\"}]}");
  ASSERT_EQ(lobby_list_count(), 2);
  LobbyListEntry e{};
  lobby_list_entry(0, &e);
  EXPECT_STREQ(e.lobby_id, "a");
  EXPECT_STREQ(e.game_version, "dev");
  // Lobby a names no max_slots, so 2 is filled in. The -1 below stands for no round trip measured.
  EXPECT_EQ(e.max_slots, 2);
  EXPECT_EQ(e.rtt_ms, -1);
  lobby_list_entry(1, &e);
  EXPECT_STREQ(e.lobby_id, "c");
  EXPECT_EQ(e.max_slots, 4);
  // The empty string is skipped and the first address kept. The number 3 then ends the reading, so
  // the address behind it is lost.
  ASSERT_EQ(e.lan_count, 1);  // reading stops at the first element that is no string
  EXPECT_STREQ(e.lan_endpoints[0], "192.168.1.20:0");
  // Bo plays another game and the third entry has no name, so Cy is left.
  ASSERT_EQ(lobby_player_count(), 1);
  OnlinePlayerEntry p{};
  lobby_player_entry(0, &p);
  EXPECT_STREQ(p.display_name, "Cy");
  EXPECT_FALSE(lobby_list_entry(2, &e));
}

TEST_F(Incoming, ChatRingFilterAndMine) {
  knet_chat_load_words("darn\n");
  enter(false);
  for (int i = 1; i <= 65; ++i)
    lobby_dispatch(("{\"op\":\"chat\",\"text\":\"line " + std::to_string(i) + " darn\",\"from_player_id\":\"" +
                    (i == 65 ? "me" : "h") + "\",\"mid\":\"m" + std::to_string(i) + "\"}")
                       .c_str());
  lobby_dispatch("{\"op\":\"chat\",\"text\":\"\"}");
  lobby_dispatch("{\"op\":\"chat\",\"text\":\"server says darn\",\"system\":true,\"mid\":\"s\"}");
  ASSERT_EQ(lobby_chat_count(), 64);
  ChatLine l{};
  lobby_chat_line(0, &l);
  EXPECT_STREQ(l.text, "line 3 ****");
  EXPECT_STREQ(l.mid, "m3");
  lobby_chat_line(62, &l);
  EXPECT_STREQ(l.text, "line 65 ****");
  EXPECT_TRUE(l.mine);
  EXPECT_EQ(l.seq, 65u);
  lobby_chat_line(63, &l);
  // System lines skip the word filter, and their mid stays empty although the message carried one.
  EXPECT_STREQ(l.text, "server says darn");
  EXPECT_TRUE(l.system);
  EXPECT_STREQ(l.mid, "");
}

TEST_F(Incoming, SeatRttReports) {
  enter(false, ",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"},"
               "{\"slot\":2,\"player_id\":\"g\"}],\"spectators\":[{\"slot\":66,\"player_id\":\"s\"}]");
  lobby_client().seat_rtt[0] = 20;
  lobby_client().seat_rtt[2] = 90;
  const auto signal = [](const char* from, const char* text) {
    lobby_dispatch((std::string("{\"op\":\"signal\",\"type\":102,\"from_player_id\":\"") + from + "\",\"text\":\"" +
                    text + "\"}")
                       .c_str());
  };
  // 70000 is outside the accepted range, so the 20 stays.
  signal("h", "70000");
  EXPECT_EQ(lobby_slot_rtt(0), 20);
  // A report can raise a seat's value but not lower it: h goes from 20 to 40, while g reports 40
  // against 90 and stays at 90. A sender who holds no seat changes nothing.
  signal("h", "40");
  signal("g", "40");
  signal("s", "33");
  signal("nobody", "50");
  EXPECT_EQ(lobby_slot_rtt(0), 40);
  EXPECT_EQ(lobby_slot_rtt(2), 90);
  EXPECT_EQ(lobby_slot_rtt(66), 33);
  // Spectators are stored behind the eight player seats: 66 - 64 + 8 = 10.
  EXPECT_EQ(lobby_client().seat_rtt[10], 33);
  EXPECT_EQ(lobby_slot_rtt(1), -1);  // own seat
  lobby_raise_seat_rtt("s", 50);
  EXPECT_EQ(lobby_slot_rtt(66), 50);
}

TEST_F(Incoming, ErrorsClearTheLaunchOnlyForFailingCodes) {
  enter(false);
  // A code that ends nothing still becomes the status text, and the launch stays active.
  lobby_dispatch("{\"op\":\"error\",\"code\":\"foo\"}");
  EXPECT_TRUE(lobby_launch_record().active);
  EXPECT_STREQ(lobby_launch_record().status, "foo");
  lobby_dispatch("{\"op\":\"error\",\"code\":\"full\"}");
  EXPECT_FALSE(lobby_launch_record().active);
  // "bad id" contains a space and is refused as a mod id, so one entry of the two remains.
  lobby_dispatch(
      "{\"op\":\"error\",\"code\":\"need_mods\",\"can_transfer\":true,\"need_mods\":[{\"id\":\"a.b\",\"ver\":\"1\"},"
      "{\"id\":\"bad id\"}]}");
  EXPECT_EQ(lobby_need_mods_count(), 1);
  EXPECT_TRUE(lobby_client().need_mods_can_transfer);
  // An error of another kind empties the list, so needs from an earlier refusal do not linger.
  lobby_dispatch("{\"op\":\"error\",\"code\":\"other\"}");
  EXPECT_EQ(lobby_need_mods_count(), 0);
}

// Without a slots array the client builds the host's row itself, in seat 0, from its own id and
// name.
TEST_F(Incoming, CreatedWithoutSlotsSeatsTheHost) {
  enter(true);
  ASSERT_EQ(lobby_member_count(), 1);
  LobbyMember r{};
  lobby_member_row(0, &r);
  EXPECT_EQ(r.slot, 0);
  EXPECT_STREQ(r.player_id, "me");
  EXPECT_STREQ(r.display_name, "Ann");
  EXPECT_TRUE(lobby_is_host());
  EXPECT_STREQ(lobby_host_player_id(), "me");
  EXPECT_EQ(lobby_side().adv_state, 1);
}

// The captured log is compared whole, so a username or password slipping into it would fail the
// test.
TEST_F(Incoming, TurnCredentialsAreNeverLogged) {
  testing::internal::CaptureStderr();
  lobby_dispatch(
      "{\"op\":\"turn_credentials\",\"ok\":true,\"stun_host\":\"127.0.0.1\",\"turn_host\":\"127.0.0.1\","
      "\"turn_port\":3479,\"username\":\"1700000000:acct\",\"password\":\"s3cr3t\",\"ttl_secs\":600}");
  const std::string ok = testing::internal::GetCapturedStderr();
  const TurnCredentials& t = lobby_client_state().turn;
  EXPECT_EQ(t.ok, 1);
  EXPECT_EQ(t.turn_port, 3479);
  // The message names no stun_port, so the standard 3478 is filled in.
  EXPECT_EQ(t.stun_port, 3478);
  EXPECT_STREQ(t.password, "s3cr3t");
  EXPECT_EQ(ok, "psx_lobby: turn_credentials ok stun=127.0.0.1:3478 turn=127.0.0.1:3479 ttl=600s\n");
  // A second request of the same match is refused as answered: the credentials held stay.
  lobby_dispatch("{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"already_issued\"}");
  EXPECT_EQ(lobby_client_state().turn.ok, 1);
  EXPECT_STREQ(lobby_client_state().turn.password, "s3cr3t");
  // gtest allows one stderr capture at a time, so the first had to be read out before this one
  // starts. The refusal above falls between the two, and its log output is not checked.
  testing::internal::CaptureStderr();
  // Marked ok but without a password, so it is logged as incomplete. The four answers here give
  // three log entries, because the second no_turn is silent.
  lobby_dispatch("{\"op\":\"turn_credentials\",\"ok\":true,\"turn_host\":\"t\",\"username\":\"u\"}");
  lobby_dispatch("{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"no_turn\"}");
  lobby_dispatch("{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"no_turn\"}");
  lobby_dispatch("{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"expired\"}");
  const std::string bad = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lobby_client_state().turn.ok, 0);
  // A server without TURN is told once, as what it is; another refusal is a failure.
  EXPECT_EQ(bad,
            "psx_lobby: turn_credentials ok but incomplete fields\n"
            "psx_lobby: this lobby server offers no TURN relay: matches link directly (a player behind a strict "
            "NAT may not connect)\n"
            "psx_lobby: turn_credentials failed (expired) — online ICE requires a TURN server (or PSX_NET_TURN_* / "
            "PSX_NET_ALLOW_STUN_ONLY=1)\n");
}

// A request refused for want of a seat (or of a second player) is no failure: it goes again the
// moment the room has them, not after the refusal's wait.
TEST_F(Incoming, ATurnRequestRefusedBeforeTheSeatGoesAgainOnceSeated) {
  struct {
    const char* error;
    const char* log;
    bool second_player;
  } cases[] = {
      {"not_seated", "psx_lobby: turn_credentials not yet (not_seated): asked again once seated\n", false},
      {"no_match", "psx_lobby: turn_credentials not yet (no_match): asked again once a second player is seated\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Stands in for a request already sent, so that the refusal has something to answer.
    lobby_client_state().turn.request_pending = 1;
    testing::internal::CaptureStderr();
    lobby_dispatch((std::string("{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"") + c.error + "\"}").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    lobby_turn_after_seat();
    EXPECT_TRUE(sent().empty()) << "not seated yet";
    enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"}]");
    lobby_turn_after_seat();
    // sent() hands over the texts and empties its store, so asked() covers the time since the last
    // look. That is what lets the last check prove that no second request went out.
    const auto asked = [&] {
      for (const std::string& t : sent())
        if (t == "{\"op\":\"get_turn_credentials\"}") return true;
      return false;
    };
    // With our own seat alone a not_seated request goes again, while a no_match request waits
    // until g takes seat 1.
    EXPECT_EQ(asked(), !c.second_player);
    if (c.second_player) {
      lobby_dispatch("{\"op\":\"lobby_update\",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,"
                     "\"player_id\":\"g\"}]}");
      lobby_turn_after_seat();
      EXPECT_TRUE(asked());
    }
    lobby_turn_after_seat();
    EXPECT_FALSE(asked()) << "once";
    // Leaving and then draining the texts keeps one case from showing up in the next.
    lobby_leave();
    sent();
  }
}

TEST_F(Incoming, SeatSwapAskAndAnswer) {
  enter(false);
  // The asker's id contains a quote. It is decoded on arrival and must be escaped again in the
  // answer, or the answer would not name the same player.
  lobby_dispatch("{\"op\":\"seat_swap_ask\",\"asker_player_id\":\"g\\\"x\",\"asker_name\":\"Gil\",\"from_slot\":2}");
  char name[64];
  int from = 0;
  ASSERT_TRUE(lobby_swap_ask_pending(name, sizeof name, &from));
  EXPECT_STREQ(name, "Gil");
  EXPECT_EQ(from, 2);
  ASSERT_EQ(lobby_send_seat_swap_answer(1), 0);
  EXPECT_EQ(last_sent(), "{\"op\":\"seat_swap_answer\",\"accept\":true,\"asker_player_id\":\"g\\\"x\"}");
  // The first answer uses up the ask, so a second has nothing to reply to.
  EXPECT_EQ(lobby_send_seat_swap_answer(1), -1);
  lobby_dispatch("{\"op\":\"seat_swap_result\",\"accept\":false}");
  // The refusal stays readable as -1 until it is acknowledged.
  EXPECT_EQ(lobby_swap_state(), -1);
  lobby_swap_state_ack();
  EXPECT_EQ(lobby_swap_state(), 0);
}

TEST(LobbyState, UrlSettingAndEnvironment) {
  lobby_client_reset_all();
  // The variable belongs to the whole process: one set in the caller's shell would otherwise
  // decide the first check.
  unsetenv("PSX_NET_LOBBY_URL");
  EXPECT_STREQ(lobby_url(), "ws://127.0.0.1:8765/");
  lobby_set_default_url("ws://lobby.lan:9000/");
  EXPECT_STREQ(lobby_url(), "ws://lobby.lan:9000/");
  setenv("PSX_NET_LOBBY_URL", "ws://10.0.0.9/", 1);
  EXPECT_STREQ(lobby_url(), "ws://10.0.0.9/");
  // An empty variable counts as not set, so the default set earlier applies again.
  setenv("PSX_NET_LOBBY_URL", "", 1);
  EXPECT_STREQ(lobby_url(), "ws://lobby.lan:9000/");
  unsetenv("PSX_NET_LOBBY_URL");
  lobby_client_reset_all();
}

TEST(LobbyState, DiscFingerprintAndSpectatorSlots) {
  lobby_client_reset_all();
  // One digit too many: the value is refused, not cut to 64.
  lobby_set_disc_fp(std::string(65, 'a').c_str());
  EXPECT_STREQ(lobby_disc_fp(), "");
  lobby_set_disc_fp(std::string(64, 'A').c_str());
  EXPECT_EQ(std::string(lobby_disc_fp()), std::string(64, 'a'));
  // An invalid fingerprint also clears the one held before.
  lobby_set_disc_fp("zz");
  EXPECT_STREQ(lobby_disc_fp(), "");
  EXPECT_EQ(lobby_spectator_slot(0), 64);
  EXPECT_EQ(lobby_spectator_slot(3), 67);
  EXPECT_EQ(lobby_spectator_slot(4), -1);
  lobby_client_reset_all();
}

TEST(LobbyJsonReader, FieldsAndLimits) {
  LobbyJson doc;
  ASSERT_TRUE(doc.parse("{\"a\":{\"k\":\"inner\"},\"k\":\"t\\u00e9\\n\\\"\",\"n\":-3.9,\"b\":true,\"k\":\"second\"}"));
  char buf[8];
  EXPECT_TRUE(doc.text(doc.root(), "k", buf, sizeof buf));
  EXPECT_STREQ(buf, "t\xc3\xa9\n\"");  // the first member, decoded; not the nested one
  // The fraction is cut toward zero. A member of another type, as on the next line, gives the
  // caller's default of 7.
  EXPECT_EQ(doc.integer(doc.root(), "n", 7), -3);
  EXPECT_EQ(doc.integer(doc.root(), "k", 7), 7);
  EXPECT_EQ(doc.boolean(doc.root(), "b", 0), 1);
  char tiny[4] = "zz";
  // The two failures differ: a member of the wrong type leaves the buffer alone, an absent one
  // empties it. A caller that wants to keep an old value has to know which.
  EXPECT_FALSE(doc.text(doc.root(), "n", tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "zz");  // not a string: left as it was
  EXPECT_FALSE(doc.text(doc.root(), "absent", tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "");
  // The accented letter takes two bytes, so with "a" and the terminator the text needs four. Three
  // would split it, and it is dropped whole.
  char cut[3];
  ASSERT_TRUE(doc.parse("{\"k\":\"a\xc3\xa9\"}"));
  doc.text(doc.root(), "k", cut, sizeof cut);
  EXPECT_STREQ(cut, "a");  // never half a character
  // Sixteen levels of nesting are accepted and a seventeenth is refused.
  std::string deep(16, '[');
  deep += std::string(16, ']');
  EXPECT_TRUE(doc.parse(deep.c_str()));
  EXPECT_FALSE(doc.parse(("[" + deep + "]").c_str()));
  // In order: trailing comma, missing colon, raw newline in a string, text after the value,
  // leading zero, unknown escape, empty text.
  for (const char* bad : {"{\"a\":1,}", "{\"a\" 1}", "{\"a\":\"x\ny\"}", "[1] 2", "{\"a\":01}", "{\"a\":\"\\q\"}", ""})
    EXPECT_FALSE(doc.parse(bad)) << bad;
  char obj[512];
  EXPECT_EQ(json_get_object("{\"o\":{\"x\":[1,2]},\"s\":\"{}\"}", "o", obj), 1);
  EXPECT_STREQ(obj, "{\"x\":[1,2]}");
  // A string that looks like an object is still a string, so nothing is found.
  EXPECT_EQ(json_get_object("{\"s\":\"{}\"}", "s", obj), 0);
  // After "ab" and the terminator one byte is left, but the escaped tab needs two, so it is left
  // out whole.
  char esc[4];
  json_escape("ab\tc", esc, sizeof esc);
  EXPECT_STREQ(esc, "ab");
}

}  // namespace
