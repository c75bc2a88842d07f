// BIOS agreement, the offer codecs, the player-facing texts of match ends and start failures,
// seat mapping, the transport decision and the lobby's ICE operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netplay/lobby_ops.h"
#include "netplay/netplay_messages.h"

namespace {

// The mismatch text code knows both checksums by name, kCrcA as "retail BIOS 2.2 (America)" and
// kCrcB as "retail BIOS 3.0 (America)". The exact wording checked in MismatchTexts depends on
// these values.
constexpr uint32_t kCrcA = 0x37157331u, kCrcB = 0x8D8CB7E4u;

// Values go in by position, so the order must match the fields of BiosOffer. The leading 1 is set
// in each offer built here, unlike the plain BiosOffer{} that stands for a seat without an offer.
BiosOffer offer(int can_open, int can_retail, int prefer_open, uint32_t crc, int local = 0) {
  return BiosOffer{1, can_open, can_retail, prefer_open, crc, local};
}

TEST(BiosAgreement, SevenCases) {
  // Kind 0 is the open-source BIOS, 1 a shared retail dump and 2 no agreement. The crc is set for
  // kind 1 only. For kind 2, a and b name the seats in the way: 1 and -1 when seat 1 alone lacks a
  // dump, 0 and 1 when two dumps differ. One preference for the open BIOS does not outweigh a
  // shared dump; the third row stays retail.
  struct Case {
    const char* what;
    BiosOffer seats[2];
    int32_t kind;
    uint32_t crc;
    int32_t a, b;
  } cases[] = {
      {"same dump, nobody prefers the open one", {offer(1, 1, 0, kCrcA, 1), offer(1, 1, 0, kCrcA)}, 1, kCrcA, -1, -1},
      {"both prefer the open one and can run it", {offer(1, 1, 1, kCrcA, 1), offer(1, 1, 1, kCrcA)}, 0, 0, -1, -1},
      {"host prefers retail, guest the open one", {offer(1, 1, 0, kCrcA, 1), offer(1, 1, 1, kCrcA)}, 1, kCrcA, -1, -1},
      {"one without a dump, all able", {offer(1, 1, 0, kCrcA, 1), offer(1, 0, 0, 0)}, 0, 0, -1, -1},
      {"one without a dump, that one not able", {offer(1, 1, 0, kCrcA, 1), offer(0, 0, 0, 0)}, 2, 0, 1, -1},
      {"two dumps, one not able", {offer(1, 1, 0, kCrcA, 1), offer(0, 1, 0, kCrcB)}, 2, 0, 0, 1},
      {"two dumps, all able", {offer(1, 1, 0, kCrcA, 1), offer(1, 1, 0, kCrcB)}, 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    const BiosChoice r = netplay_bios_agree(c.seats, 2);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.crc, c.crc) << c.what;
    EXPECT_EQ(r.seat_a, c.a) << c.what;
    EXPECT_EQ(r.seat_b, c.b) << c.what;
  }
  // A null array or a count of zero falls back to kind 0 rather than reporting a mismatch.
  EXPECT_EQ(netplay_bios_agree(nullptr, 2).kind, 0);
  EXPECT_EQ(netplay_bios_agree(cases[0].seats, 0).kind, 0);
  // A seat without an offer (an older build) fails the retail agreement but does not take the
  // open-source BIOS away from the others.
  BiosOffer old[2] = {offer(1, 1, 0, kCrcA, 1), BiosOffer{}};
  EXPECT_EQ(netplay_bios_agree(old, 2).kind, 0);
  EXPECT_STREQ(netplay_bios_name(0), "openbios");
  EXPECT_STREQ(netplay_bios_name(1), "scph1001");
  // Kind 2 means nothing was agreed, so it has an empty name.
  EXPECT_STREQ(netplay_bios_name(2), "");
}

TEST(BiosAgreement, MismatchTexts) {
  char text[256];
  BiosOffer pair[2] = {offer(1, 1, 0, kCrcA, 1), offer(0, 1, 0, kCrcB)};
  // The choice carries only seat indices, so the same offers must be passed along for the text to
  // look up each seat's checksum.
  netplay_bios_mismatch_text(netplay_bios_agree(pair, 2), pair, 2, text, sizeof text);
  EXPECT_STREQ(text,
               "Players use different BIOS images (retail BIOS 2.2 (America) and retail BIOS 3.0 (America)), and not "
               "everyone has the open-source BIOS. Use the same BIOS dump.");
  // A checksum without a known model name is printed as "BIOS" and eight lowercase hex digits.
  pair[1].retail_crc = 0x1234ABCDu;
  netplay_bios_mismatch_text(netplay_bios_agree(pair, 2), pair, 2, text, sizeof text);
  EXPECT_NE(std::string(text).find("(retail BIOS 2.2 (America) and BIOS 1234abcd)"), std::string::npos) << text;

  // Here only seat_a is set and seat_b stays -1, which selects the text about one player's missing
  // dump.
  BiosOffer missing[2] = {offer(1, 1, 0, kCrcA, 1), offer(0, 0, 0, 0)};
  netplay_bios_mismatch_text(netplay_bios_agree(missing, 2), missing, 2, text, sizeof text);
  EXPECT_STREQ(text,
               "A player has no usable BIOS dump for this game (or an older build), and not everyone has the "
               "open-source BIOS.");
  // The old content proves that a choice other than kind 2 clears the buffer instead of leaving it
  // untouched.
  std::strcpy(text, "stale");
  netplay_bios_mismatch_text(BiosChoice{1, kCrcA, -1, -1}, pair, 2, text, sizeof text);
  EXPECT_STREQ(text, "");
  // Eight bytes hold seven characters and the terminator, so the text is cut but still terminated.
  char small[8];
  netplay_bios_mismatch_text(netplay_bios_agree(missing, 2), missing, 2, small, sizeof small);
  EXPECT_STREQ(small, "A playe");
  netplay_bios_mismatch_text(netplay_bios_agree(missing, 2), missing, 2, nullptr, 0);  // nothing happens
}

TEST(OfferCodecs, CrcTexts) {
  // Surrounding white space is skipped, and then exactly eight hex digits of either case must
  // remain. Seven or nine digits, a 0x prefix or an inner space give 0, the same value as for
  // empty or null text, so 0 serves as "no checksum".
  struct {
    const char* text;
    uint32_t value;
  } cases[] = {{"  deadBEEF\n", 0xDEADBEEFu}, {"\t0000abcd \r\n", 0xABCDu}, {"deadbee", 0},
               {"deadbeef0", 0},              {"deadbeefx", 0},           {"", 0},
               {"0xdeadbeef", 0},             {"dead beef", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_hex32(c.text), c.value) << c.text;
  EXPECT_EQ(parse_hex32(nullptr), 0u);
  char buf[16] = "x";
  // Zero is written as an empty string, matching the parser, which reads an empty string as 0.
  // Other values are padded to eight digits.
  format_crc32_hex(0, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  format_crc32_hex(0xABCu, buf, sizeof buf);
  EXPECT_STREQ(buf, "00000abc");
  bios_model_name(0xD786F0B9u, buf, sizeof buf);  // cut to the buffer
  EXPECT_STREQ(buf, "retail BIOS 3.0");
}

TEST(NetplayTexts, EndReasons) {
  EXPECT_STREQ(netplay_end_reason("netplay_peer_disconnect"),
               "The match ended: the other player left or stopped responding.");
  for (const char* id : {"netplay_boot_mismatch", "netplay_load_failed", "netplay_load_stall", "netplay_link_stall",
                         "netplay_admit_stall", "netplay_relay_lost"}) {
    // This must be an ASSERT: the next line builds a std::string from the pointer, which is
    // undefined for null.
    ASSERT_NE(netplay_end_reason(id), nullptr) << id;
    // With a start position of 0, rfind can only match at the beginning, so this is a prefix test.
    EXPECT_EQ(std::string(netplay_end_reason(id)).rfind("The match ended: ", 0), 0u) << id;
  }
  // An unknown id gives null here, while netplay_end_message turns the same id into an empty text.
  EXPECT_EQ(netplay_end_reason("netplay_other"), nullptr);
  EXPECT_EQ(netplay_end_reason(nullptr), nullptr);
  // A match that never linked names the address it dialled; others do not.
  struct {
    const char* id;
    const char* peer;
    const char* text;
  } ends[] = {
      {"netplay_link_stall", "127.0.0.1:7777",
       "The match ended: could not connect to the other player in time. Address tried: 127.0.0.1:7777."},
      {"netplay_link_stall", "", "The match ended: could not connect to the other player in time."},
      {"netplay_peer_disconnect", "127.0.0.1:7777", "The match ended: the other player left or stopped responding."},
      {"netplay_other", "127.0.0.1:7777", ""},
  };
  char buf[256];
  for (const auto& e : ends) {
    netplay_end_message(e.id, e.peer, buf, sizeof buf);
    EXPECT_STREQ(buf, e.text) << e.id;
  }
  // The limit is inclusive: 4000 - 1000 is exactly 3000 and counts as elapsed, 3999 falls one
  // short.
  EXPECT_TRUE(elapsed_at_least(1000, 4000, 3000));
  EXPECT_FALSE(elapsed_at_least(1000, 3999, 3000));
  EXPECT_FALSE(elapsed_at_least(5000, 1000, 3000));  // a clock that went back
}

TEST(NetplayTexts, StartFailures) {
  struct Case {
    int code;
    const char* listen;
    const char* peer;
    int stage, err;
    const char* sys;
    const char* text;
  } cases[] = {
      {-3, ":7000", "", 1, 98, "Address in use",
       "Netplay could not open UDP port 7000 on 0.0.0.0 (system error 98). Another program or the operating system "
       "holds that port. Choose another port and start again."},
      {-3, "10.0.0.1:80", "", 1, 13, "",
       "Netplay could not open UDP port 80 on 10.0.0.1 (system error 13). The operating system does not allow this "
       "port. Choose another port and start again."},
      {-3, "10.9.9.9:7777", "", 1, 99, "",
       "Netplay could not listen on 10.9.9.9 (system error 99). That address is not one of this computer's "
       "addresses. Check the listen address and start again."},
      {-3, "127.0.0.1:7777", "", 1, 10048, "Windows text",  // only Linux numbers are matched
       "Netplay could not open UDP port 7777 on 127.0.0.1 (system error 10048: Windows text)."},
      {-3, "1.2.3.4:5", "", 1, 5, "bad\x01text", "Netplay could not open UDP port 5 on 1.2.3.4 (system error 5)."},
      {-3, "nocolon", "", 1, 5, "", "Netplay could not open UDP port  on  (system error 5)."},
      {-3, "x:1", "", 3, 24, "Too many open files",
       "Netplay could not open a network socket (system error 24: Too many open files)."},
      {-3, "what", "", 2, 0, "", "Netplay could not start: \"what\" is not an address and a port to listen on."},
      {-3, "x:1", nullptr, 4, 0, "", "Netplay could not start: the other player's address \"\" could not be used."},
      {-3, "x:1", "", 9, 0, "", "Netplay could not start its connection on x:1."},
      {-4, "", "", 0, 0, "", "Netplay could not start the online connection."},
      {-7, "", "", 0, 0, "", "Netplay could not start (code -7)."},
  };
  for (const Case& c : cases) {
    char buf[512];
    netplay_network_error_text(c.code, c.listen, c.peer, c.stage, c.err, c.sys, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
  }
  // A host part of 64 characters or more gives an empty host and port.
  char buf[512];
  // The temporary string lives until the call has returned, so passing its c_str() is valid.
  netplay_network_error_text(-3, (std::string(64, 'h') + ":9").c_str(), "", 1, 5, "", buf, sizeof buf);
  EXPECT_STREQ(buf, "Netplay could not open UDP port  on  (system error 5).");
}

TEST(SeatMap, Cases) {
  // Without the table a slot is entry plus offset, so entries 1 and 0 with offset 1 become 2 and
  // 1. Slots must lie in 1 to slots - 1, each used once. Error 1 is a bad argument, 2 an entry
  // with no valid slot (2 + 1 = 3 of 3 slots), 3 a duplicate and 4 a slot left over. Slot 0 needs
  // no connection.
  struct Case {
    int by_table, slots, offset;
    int32_t entries[4];
    int count;
    int result, error;
    int32_t want[4];
  } cases[] = {
      {0, 3, 1, {1, 0}, 2, 0, 0, {2, 1}},
      {0, 3, 1, {2, 1}, 2, -1, 2, {}},
      {0, 3, 1, {1, 1}, 2, -1, 3, {}},
      {0, 3, 0, {1, 2}, 2, 0, 0, {1, 2}},
      {0, 3, 0, {1}, 1, -1, 4, {}},          // slot 2 left without a connection
      {0, 3, 0, {1, -1}, 2, -1, 2, {}},      // a negative seat before the count
      {0, 1, 0, {0}, 1, -1, 1, {}},          // slot count below 2
      {0, 3, 0, {0}, 0, -1, 1, {}},          // no entries
      {1, 3, 0, {7, 4}, 2, 0, 0, {2, 1}},    // by table: slot 1 holds seat 4, slot 2 seat 7
      {1, 3, 0, {5, 4}, 2, -1, 2, {}},
  };
  // The index is the slot and the value the seat. Seat 7 is found at index 2 and seat 4 at index
  // 1, while seat 5 is absent and gives error 2.
  const int32_t table[3] = {-1, 4, 7};
  for (const Case& c : cases) {
    // The odd starting values show that the function really writes its results; err in particular
    // must become 0 on success.
    int32_t out[4] = {-9, -9, -9, -9};
    int err = -1;
    EXPECT_EQ(netplay_seat_map(c.by_table ? table : nullptr, c.by_table, c.slots, c.offset, c.entries, c.count, out,
                               &err),
              c.result);
    EXPECT_EQ(err, c.error);
    // The output is compared only on success, so the empty want lists of the failing rows mean
    // nothing.
    if (c.result == 0) {
      for (int i = 0; i < c.count; ++i) EXPECT_EQ(out[i], c.want[i]);
    }
  }
  int err = 0;
  int32_t out[1];
  const int32_t one[1] = {0};
  EXPECT_EQ(netplay_seat_map(nullptr, 1, 2, 0, one, 1, out, &err), -1);  // by table without one
  EXPECT_EQ(err, 1);
  EXPECT_STREQ(netplay_seat_error_name(2), "a connected seat holds no session slot");
  EXPECT_STREQ(netplay_seat_error_name(9), "unknown");
}

TEST(Transport, Decision) {
  // The result is a transport number, or -1 when none fits. With hub_ice set in a lobby, setting 0
  // gives 2, but setting 2 or missing ICE gives -1. A lobby with neither hub_ice nor a relay also
  // gives -1. Outside a lobby, setting 1 gives 1 if ICE is available and else 0, and host_relay
  // brings it back to 0.
  struct {
    int32_t setting;
    int hub_ice, host_relay, force_relay, lobby, peer, ice;
    int32_t want;
  } cases[] = {
      {0, 1, 0, 0, 1, 0, 1, 2},  {2, 1, 0, 0, 1, 0, 1, -1}, {0, 1, 0, 0, 1, 0, 0, -1},
      {1, 0, 1, 0, 0, 0, 1, 0},  {2, 0, 0, 0, 0, 0, 1, 0},  {0, 0, 0, 1, 0, 1, 1, 0},
      {0, 0, 0, 0, 1, 0, 1, -1}, {1, 0, 0, 0, 0, 0, 1, 1},  {1, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(netplay_choose_transport(c.setting, c.hub_ice, c.host_relay, c.force_relay, c.lobby, c.peer, c.ice),
              c.want);
  // Still "none" after all the decisions above: choosing a transport does not by itself make it
  // the current one.
  EXPECT_STREQ(netplay_transport_name(), "none");
}

// Fake wall clock in seconds. It has static storage so that the captureless lambda in SetUp can
// read it. The fixture does not reset it, so a test that depends on time must set it first.
int64_t g_now = 0;

// The lobby state is one shared object, so it is replaced before and after each test. Otherwise
// queued messages, ring entries or credentials would leak into the next test, along with the clock
// reading g_now.
struct LobbyOps : testing::Test {
  void SetUp() override {
    lobby_client_state() = LobbyClientState{};
    lobby_set_wall_clock([] { return g_now; });
  }
  void TearDown() override {
    lobby_client_state() = LobbyClientState{};
    lobby_set_wall_clock(nullptr);
  }
};

TEST_F(LobbyOps, SignalRing) {
  int32_t kind = 0, sender = 0;
  char buf[6];
  EXPECT_FALSE(lobby_signal_pop(&kind, &sender, buf, sizeof buf));
  LobbyClientState& l = lobby_client_state();
  // Reading starts at the last of 32 entries with two waiting, so the second pop has to wrap from
  // 31 to 0.
  l.ring_read = 31;
  l.ring_count = 2;
  l.ring[31] = {3, 1, "candidate-a", "p7"};
  l.ring[0] = {4, 2, "ok", "player-twelve"};
  ASSERT_TRUE(lobby_signal_pop(&kind, &sender, buf, sizeof buf));
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(sender, 1);
  EXPECT_STREQ(buf, "candi");
  // Both buffers are cut separately: seven bytes keep "player" of "player-twelve", as six bytes
  // kept "candi" above.
  char from[7];
  ASSERT_TRUE(lobby_signal_pop_from(&kind, &sender, buf, sizeof buf, from, sizeof from));  // wrapped round to entry 0
  EXPECT_EQ(kind, 4);
  EXPECT_STREQ(buf, "ok");
  EXPECT_STREQ(from, "player");
  EXPECT_FALSE(lobby_signal_pop(&kind, &sender, buf, sizeof buf));
}

TEST_F(LobbyOps, TurnCredentialRefresh) {
  EXPECT_EQ(lobby_request_turn_credentials(), -1);  // not connected
  LobbyClientState& l = lobby_client_state();
  l.connected = true;
  // The clock must be set before the received time is derived from it. The time left is received +
  // ttl - now, here 1061 - 1000 = 61 seconds, enough to keep the credentials without asking again.
  g_now = 100000;
  l.turn.ok = 1;
  l.turn.received = g_now - 1000;
  l.turn.ttl_secs = 1061;  // 61 s left
  EXPECT_EQ(lobby_request_turn_credentials(), 0);
  EXPECT_TRUE(l.outgoing.empty());
  l.turn.ttl_secs = 1059;  // 59 s left
  EXPECT_EQ(lobby_request_turn_credentials(), 0);
  // An ASSERT, because the next line reads entry 0.
  ASSERT_EQ(l.outgoing.size(), 1u);
  EXPECT_EQ(l.outgoing[0], "{\"op\":\"get_turn_credentials\"}");
  EXPECT_EQ(l.turn.request_pending, 1);
  l.outgoing.assign(8, "x");  // a full queue: nothing more is queued
  // The result is 0 even though nothing was queued, so 0 does not prove that a request went out.
  EXPECT_EQ(lobby_request_turn_credentials(), 0);
  EXPECT_EQ(l.outgoing.size(), 8u);

  // Expired or received in the future: cleared before it is handed out.
  EXPECT_EQ(lobby_turn_credentials().ok, 1);
  // The age becomes 1060 seconds against a lifetime of 1059, one second past expiry. The received
  // time and the pending flag are cleared together with ok.
  g_now += 60;
  EXPECT_EQ(lobby_turn_credentials().ok, 0);
  EXPECT_EQ(l.turn.received, 0);
  EXPECT_EQ(l.turn.request_pending, 0);
  l.turn.ok = 1;
  l.turn.ttl_secs = 100;
  // Counting the remaining time alone would give 105 seconds and accept these credentials, so a
  // received time ahead of the clock has to be rejected separately.
  l.turn.received = g_now + 5;
  EXPECT_EQ(lobby_turn_credentials().ok, 0);
}

}  // namespace
