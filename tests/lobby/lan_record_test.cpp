// The LAN lobby record, the lobby file and the protocol's texts: normalising, seating, the file's
// repairs, publishing through a private temporary file, BEACON, seat tables, JOIN tails, the
// browse list and the chat ring.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/atomic_file.h"
#include "tests/lobby/lan_fixture.h"

namespace {

using lan_test::Instance;

// Calls the lobby's record, text, browse-list, chat and rule functions directly and compares their
// results with worked values. gtest builds a new fixture for each test, so each one starts with
// its own temporary folder and an Instance on it. The tests go from the record in memory to its
// file, then to the datagram texts and the lists kept from them. Times are passed in as numbers
// where a function depends on them, so no test waits for a clock.
class LanRecord : public ::testing::Test {
 protected:
  // Declared before inst because members are initialised in declaration order and inst's
  // initialiser reads dir.
  std::string dir = lan_test::temp_dir();
  Instance inst{dir};
  void TearDown() override {
    // With an error_code remove_all reports a failure instead of throwing, so a cleanup problem
    // does not fail the test. inst still exists here: members are destroyed after TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TEST_F(LanRecord, NormaliseClampsCountsAndHostSeat) {
  // The seat count is held to 2 to 8, and a host seat outside 0 to count - 1 becomes 0. With four
  // seats, host 5 falls back to 0 while host 3, the last seat, stays.
  struct Case {
    int count, host, want_count, want_host;
  } cases[] = {{1, 0, 2, 0}, {9, 0, 8, 0}, {4, 5, 4, 0}, {4, -1, 4, 0}, {4, 3, 4, 3}};
  for (const Case& c : cases) {
    LanLobbyRecord r;
    r.seat_count = c.count;
    r.host_seat = c.host;
    lan_lobby_normalize(&r);
    EXPECT_EQ(r.seat_count, c.want_count);
    EXPECT_EQ(r.host_seat, c.want_host);
  }
  LanLobbyRecord r;
  r.seat_count = 3;
  r.host_player_name = "Hana";
  r.seat_names[2] = "Cid";
  lan_lobby_normalize(&r);
  EXPECT_EQ(r.seat_names[0], "Hana");  // the host seat takes the host's name
  EXPECT_EQ(r.peer_name, "Cid");       // the first other named seat, not seat 1
  // The copy goes both ways: an empty host seat is filled from host_player_name, but a name
  // already in the seat wins, so "Ivo" replaces "Hana".
  r.seat_names[0] = "Ivo";
  lan_lobby_normalize(&r);
  EXPECT_EQ(r.host_player_name, "Ivo");
}

TEST_F(LanRecord, SeatingKeepsNamesUniqueAndSeatsStable) {
  LanLobbyRecord r;
  r.seat_count = 4;
  r.seat_names[0] = "Ann";
  r.seat_ids[0] = "host";
  r.seat_names[1] = "Ann (2)";
  r.seat_ids[1] = "b";
  // "Ann" and "Ann (2)" are both taken, so the suffix goes on to 3; seat 2 is the first free one.
  EXPECT_EQ(lan_seat_player(&r, "c", "Ann"), 2);
  EXPECT_EQ(r.seat_names[2], "Ann (3)");
  // The same id joining again keeps its seat, and its own entry is left out of the clash check.
  // Otherwise the name would gain a new suffix at each repeated join.
  EXPECT_EQ(lan_seat_player(&r, "c", "Ann (3)"), 2);  // its own name is no clash
  EXPECT_EQ(r.seat_names[2], "Ann (3)");
  EXPECT_EQ(lan_seat_player(&r, "host", "X"), -1);
  EXPECT_EQ(lan_seat_player(&r, "", "X"), -1);
  r.seat_names[3] = "Dee";  // named without an id: still taken
  EXPECT_EQ(lan_seat_player(&r, "e", "E"), -1);
  EXPECT_EQ(lan_find_seat_by_name(r, "Ann"), -1);  // never the host seat
  EXPECT_EQ(lan_find_seat_by_id(r, "host"), 0);
}

TEST_F(LanRecord, FileReadingRepairsWhatItFinds) {
  // Row one: neither "1 " nor "-2" gives a started room or a host seat other than 0, generation 0
  // becomes 1 and count 12 becomes 2. Row two ends before the seat count, so two seats are filled
  // from the host and peer names, the host in seat 1. Row three has an empty generation, read as
  // 1, and an empty name line that leaves seat 1 free.
  struct Case {
    const char* text;
    int seats, host;
    bool started;
    uint32_t gen;
    const char* seat0;
    const char* seat1;
  } cases[] = {
      {"L\nS\n1.2.3.4:7777\nHost\nPeer\n1 \n-2\n\n0\n12\nA\nB\nC\nia\nib\nic\n", 2, 0, false, 1, "A", "B"},
      {"L\nS\n1.2.3.4:7777\nHost\nPeer\n1\n1\npw\n7\n", 2, 1, true, 7, "Peer", "Host"},
      {"L\nS\n1.2.3.4:7777\nH\n\n0\n0\n\n\n3\nH\n\nC\n", 3, 0, false, 1, "H", ""},
  };
  for (const Case& c : cases) {
    LanLobbyRecord r;
    ASSERT_TRUE(lan_lobby_read_text(&r, c.text, std::strlen(c.text))) << c.text;
    EXPECT_EQ(r.seat_count, c.seats) << c.text;
    EXPECT_EQ(r.host_seat, c.host) << c.text;
    EXPECT_EQ(r.started, c.started) << c.text;
    EXPECT_EQ(r.start_generation, c.gen) << c.text;
    EXPECT_EQ(r.seat_names[0], c.seat0) << c.text;
    EXPECT_EQ(r.seat_names[1], c.seat1) << c.text;
  }
  // Count 12 reads two name lines and two id lines; the line after them is the caps text.
  LanLobbyRecord r;
  const char* t = cases[0].text;
  lan_lobby_read_text(&r, t, std::strlen(t));
  EXPECT_EQ(r.seat_ids[0], "C");
  EXPECT_EQ(r.seat_ids[1], "ia");
  EXPECT_EQ(r.caps_text, "ib");
  LanLobbyRecord empty;
  // The third line, the host endpoint, is empty, and a record without one is refused.
  EXPECT_FALSE(lan_lobby_read_text(&empty, "L\nS\n\n", 5));
}

TEST_F(LanRecord, SaveAndLoadRoundTripPrivately) {
  LanLobbyRecord r;
  r.lobby_name = "Den";
  r.host_endpoint = "10.0.0.1:7777";
  r.password = "secret";
  r.seat_count = 3;
  r.seat_names[0] = "H";
  r.seat_ids[0] = "hid";
  r.seat_names[2] = "G";
  r.seat_ids[2] = "gid";
  r.caps_text = "{\"v\":1}";
  std::string why;
  ASSERT_TRUE(lan_lobby_save(r, &why)) << why;
  struct stat st{};
  ASSERT_EQ(stat(inst.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the password
  LanLobbyRecord back;
  ASSERT_TRUE(lan_lobby_load(&back));
  // Comparing the two written texts covers what the file carries in one check. Seat 1 is empty in
  // r, so the round trip also has to keep a gap between named seats.
  EXPECT_EQ(lan_lobby_write_text(back), lan_lobby_write_text(r));
  EXPECT_EQ(back.peer_name, "G");
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(kTemporaryPrefix), std::string::npos) << e.path();
}

// _exit ends the process at once, with no destructors or exit handlers that could tidy up after
// the save. Status 9 tells this end from the 0 of a save that returned.
void die_before_rename() { _exit(9); }

TEST_F(LanRecord, AKillDuringASaveLeavesTheOldFile) {
  LanLobbyRecord r;
  r.host_endpoint = "10.0.0.1:7777";
  r.lobby_name = "Old";
  ASSERT_TRUE(lan_lobby_save(r));
  const std::string before = lan_test::read_file(inst.file());
  // The hook is set in the child only, so the parent's own saves stay unhooked. The child must
  // leave through _exit, or it would go on to run the remaining tests as a second process.
  const pid_t pid = fork();
  if (pid == 0) {
    lan_set_save_hook(die_before_rename);
    r.lobby_name = "New";
    lan_lobby_save(r);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(lan_test::read_file(inst.file()), before);
}

TEST_F(LanRecord, UnwritableFolderFailsWithAReason) {
  // The parent folder does not exist, so creating a file there fails even for root, which
  // permission bits would not stop.
  lan_set_lobby_file_path((dir + "/missing/netplay_lan_lobby.txt").c_str());
  LanLobbyRecord r;
  r.host_endpoint = "1.2.3.4:7777";
  std::string why;
  EXPECT_FALSE(lan_lobby_save(r, &why));
  EXPECT_FALSE(why.empty());
}

// ---- texts -------------------------------------------------------------------------------------

TEST_F(LanRecord, EndpointHelpers) {
  // A missing port, port 0 and a port above 65535 all give the default 7777.
  EXPECT_EQ(parse_endpoint_port("10.0.0.5"), 7777);
  EXPECT_EQ(parse_endpoint_port("10.0.0.5:0"), 7777);
  EXPECT_EQ(parse_endpoint_port("10.0.0.5:65536"), 7777);
  EXPECT_EQ(parse_endpoint_port("10.0.0.5:7790"), 7790);
  char host[64] = "keep";
  EXPECT_FALSE(endpoint_host_part(":7777", host));
  EXPECT_STREQ(host, "keep");
  // 64 characters need 65 bytes with the terminator, one more than host holds: the text is
  // refused, not cut.
  EXPECT_FALSE(endpoint_host_part((std::string(64, 'a') + ":1").c_str(), host));
  EXPECT_TRUE(endpoint_host_part("1.2.3.4:5", host));
  EXPECT_STREQ(host, "1.2.3.4");
  char id[48];
  // The address is written as eight hex digits and the port in hex too: 50000 is c350.
  lan_quib1_id(0xc0a80105, 50000, id);
  EXPECT_STREQ(id, "quib1-c0a80105-c350");
}

TEST_F(LanRecord, BeaconClampsRulesAndCountsSeats) {
  lobby_rules().input_delay = 25;
  lobby_rules().input_prediction = 1;
  LanLobbyRecord r;
  r.host_endpoint = "0.0.0.0:7777";
  r.seat_count = 3;
  r.seat_names[0] = "H";
  r.seat_names[2] = "G";
  r.password = "x";
  r.start_generation = 0;
  char out[768];
  const int n = lan_lobby_beacon(out, r);
  // After the endpoint come 2 taken seats of 3, the password flag (never the password), generation
  // 0 raised to 1, delay 25 cut to 20, prediction 1 raised to 2, and rollback. The empty lobby
  // name goes out as "LAN Lobby".
  EXPECT_EQ(std::string(out, (size_t)n), "QUIB1 BEACON\nLAN Lobby\nPSX\n0.0.0.0:7777\n2\n3\n1\n1\n20\n2\n1\n");
}

TEST_F(LanRecord, BeaconReadingFillsDefaultsAndClamps) {
  const sockaddr_in from = lan_test::address("10.77.0.1", 40000);
  // The first two rows differ by one newline: without it the delay line is missing and the default
  // 6 holds, with it the line is there but empty and is clamped to 2. Row three gets generation 1
  // and two seats, row four is cut to 8 seats and delay 20, and row five ends before the password
  // flag and is refused.
  struct Case {
    const char* text;
    bool ok;
    int delay, prediction, rollback, seats;
    uint32_t gen;
  } cases[] = {
      {"QUIB1 BEACON\nN\nS\n0.0.0.0:7781\n1\n2\n0\n5", true, 6, 10, 1, 2, 5},
      {"QUIB1 BEACON\nN\nS\n0.0.0.0:7781\n1\n2\n0\n5\n", true, 2, 10, 1, 2, 5},
      {"QUIB1 BEACON\nN\nS\n0.0.0.0:7781\n1\n1\n0\n", true, 6, 10, 1, 2, 1},
      {"QUIB1 BEACON\nN\nS\n0.0.0.0:7781\n1\n12\n0\n3\n30\n1\n0\n", true, 20, 2, 0, 8, 3},
      {"QUIB1 BEACON\nN\nS\n0.0.0.0:7781\n1\n2", false, 0, 0, 0, 0, 0},
      {"QUIB1 BEACONX", false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LanLobbyListing l{};
    ASSERT_EQ(lan_read_beacon(c.text, std::strlen(c.text), from, 100, &l), c.ok) << c.text;
    if (!c.ok) continue;
    // The beacon names the wildcard address, so the listing takes the datagram's source address
    // but keeps the announced port 7781, not the source port 40000.
    EXPECT_STREQ(l.endpoint, "10.77.0.1:7781") << c.text;
    EXPECT_EQ(l.input_delay, c.delay) << c.text;
    EXPECT_EQ(l.input_prediction, c.prediction) << c.text;
    EXPECT_EQ(l.rollback, c.rollback) << c.text;
    EXPECT_EQ(l.seat_count, c.seats) << c.text;
    EXPECT_EQ(l.start_generation, c.gen) << c.text;
  }
}

TEST_F(LanRecord, BrowseListReplacesTheOldestAndPrunes) {
  LanLobbyListing l{};
  // Sixteen entries fill the list; entry 0, seen at 1000, is the oldest and so the one the next
  // new endpoint replaces.
  for (int i = 0; i < 16; ++i) {
    std::snprintf(l.endpoint, sizeof l.endpoint, "10.0.0.%d:7777", i + 1);
    l.last_seen = 1000u + (uint32_t)i;
    lan_note_listing(l);
  }
  std::snprintf(l.endpoint, sizeof l.endpoint, "10.0.0.99:7777");
  l.last_seen = 5000;
  lan_note_listing(l);
  ASSERT_EQ(lan_browse_count(), 16);
  EXPECT_STREQ(lan_browse_entry(0)->endpoint, "10.0.0.99:7777");  // the one heard first went
  std::snprintf(l.endpoint, sizeof l.endpoint, "10.0.0.99:7777");
  l.players = 3;
  lan_note_listing(l);  // same endpoint: one entry
  EXPECT_EQ(lan_browse_count(), 16);
  EXPECT_EQ(lan_browse_entry(0)->players, 3);
  // 8,001 ms old goes, 8,000 stays.
  lan_prune_listings(1001u + 8001u);
  // The clock stands at 9002: the entry seen at 1001 is 8,001 ms old and goes, the one seen at
  // 1002 is exactly 8,000 and moves up to index 1.
  EXPECT_EQ(lan_browse_count(), 15);
  EXPECT_STREQ(lan_browse_entry(0)->endpoint, "10.0.0.99:7777");
  EXPECT_STREQ(lan_browse_entry(1)->endpoint, "10.0.0.3:7777");
}

TEST_F(LanRecord, SeatTableParsers) {
  LanLobbyRecord r;
  char q2[] = "3\n0\n0\n4\nOnly";
  ASSERT_EQ(lan_parse_update(q2, &r), 0);
  EXPECT_EQ(r.seat_count, 3);
  EXPECT_EQ(r.seat_names[0], "Only");
  EXPECT_TRUE(r.seat_names[1].empty() && r.seat_names[2].empty());
  char q3[] = "12\n9\n1\n0\nida\nA\n";
  // The head and the first seat are already in r when the parser fails, so -1 does not mean an
  // unchanged record. Count 12 became 8, host 9 became 0 and generation 0 became 1.
  ASSERT_EQ(lan_parse_update_ext(q3, &r), -1);  // the second seat has no id line
  EXPECT_EQ(r.seat_count, 8);
  EXPECT_EQ(r.host_seat, 0);
  EXPECT_EQ(r.start_generation, 1u);
  EXPECT_EQ(r.seat_ids[0], "ida");
  LanLobbyRecord untouched;
  untouched.lobby_name = "x";
  char short_head[] = "2\n0\n0";
  EXPECT_EQ(lan_parse_update_ext(short_head, &untouched), -1);
  EXPECT_EQ(untouched.seat_count, 2);
}

TEST_F(LanRecord, JoinTailParsing) {
  struct Case {
    const char* tail;
    int bios_valid, prefer_open, can_retail;
    uint32_t crc;
    int card_valid, has, share;
  } cases[] = {
      {"scph1001\n0\n1\n1\n1\n37157331\n", 1, 0, 1, 0x37157331, 1, 1, 1},
      {"scph1001\n0\n\n1\n0\n", 0, 1, 0, 0, 1, 1, 0},  // empty line 6: BIOS reset
      {"openbios\n1\n0\n1\n", 1, 1, 0, 0, 0, 0, 0},    // has-card without share: no card offer
      {"openbios\n1\n0\n1\n0", 1, 1, 0, 0, 1, 1, 0},   // share may end the datagram
      {"other\n1\n1\n", 0, 1, 0, 0, 0, 0, 0},
      {"scph1001\n0\n0\n", 1, 0, 0, 0, 0, 0, 0},  // neither BIOS: marked as open BIOS capable
  };
  for (const Case& c : cases) {
    // Every row writes the same seat, so a call must also clear what the last one left: row three
    // expects no card right after row two stored one.
    lan_apply_join_tail(2, c.tail);
    const LanSeatBios& b = lan_seat_bios(2);
    const LanSeatMemcard& m = lan_seat_memcard(2);
    EXPECT_EQ(b.valid, c.bios_valid) << c.tail;
    EXPECT_EQ(b.prefer_openbios, c.prefer_open) << c.tail;
    EXPECT_EQ(b.can_scph1001, c.can_retail) << c.tail;
    EXPECT_EQ(b.retail_crc, c.crc) << c.tail;
    EXPECT_EQ(b.can_openbios || b.can_scph1001, 1) << c.tail;
    EXPECT_EQ(m.valid, c.card_valid) << c.tail;
    EXPECT_EQ(m.has_card, c.has) << c.tail;
    EXPECT_EQ(m.share, c.share) << c.tail;
  }
}

TEST_F(LanRecord, JoinTailWithoutAValidOffer) {
  inst.bios.offer = BiosOffer{};
  char text[448] = "QUIB3 JOIN\nid\nname\n\n";
  // n carries the text's length in and the extended length out. Without a valid offer the tail
  // names openbios, offers no retail BIOS and no card, and ends with an empty checksum line.
  int n = (int)std::strlen(text);
  lan_join_setup_tail(text, &n);
  EXPECT_STREQ(text, "QUIB3 JOIN\nid\nname\n\nopenbios\n1\n0\n0\n0\n\n");
  EXPECT_EQ(n, (int)std::strlen(text));
}

TEST_F(LanRecord, UpdateTextsStopAtTheirMark) {
  LanLobbyRecord r;
  r.seat_count = 8;
  for (int i = 0; i < 8; ++i) {
    // Eight names of 300 bytes make 2,400, more than either limit below, so the writers have to
    // stop early; the head still states all eight seats.
    r.seat_names[i] = std::string(300, (char)('a' + i));
    r.seat_ids[i] = "id" + std::to_string(i);
  }
  std::string q3, q4, q5;
  lan_write_updates(r, &q3, &q4, &q5);
  EXPECT_LT(q3.size(), 1536u);
  EXPECT_LT(q5.size(), 2304u);
  EXPECT_EQ(q3.rfind("QUIB3 UPDATE\n8\n0\n0\n1\nid0\n", 0), 0u);
  EXPECT_EQ(q5.rfind("QUIB5 UPDATE\n8\n0\n0\n1\n1\nid0\n", 0), 0u);
}

TEST_F(LanRecord, ChatCleaningAndTheRing) {
  char out[256];
  EXPECT_EQ(lan_chat_clean(std::string(300, 'x').c_str(), out), 255u);
  EXPECT_EQ(lan_chat_clean("\x01\x02\x7f", out), 1u);  // 0x7f is kept, like every byte >= 0x20
  EXPECT_EQ(lan_chat_clean("\x01\x02", out), 0u);
  // Line breaks become spaces, while other control bytes are dropped; the two bytes of the UTF-8
  // letter pass unchanged.
  lan_chat_clean("a\nb\rc\xc3\xa9", out);
  EXPECT_STREQ(out, "a b c\xc3\xa9");
  // The ring holds 64 lines, so the 65th pushes out "0". Index 0 is the oldest line kept, and
  // sequence numbers stay with their lines: "1" still has 1.
  for (int i = 0; i < 65; ++i) lan_chat_append("id", "n", std::to_string(i).c_str(), 1);
  EXPECT_EQ(lan_chat_count(), 64);
  LanChatLine line;
  uint32_t seq = 0;
  ASSERT_TRUE(lan_chat_line(0, &line, &seq));
  EXPECT_STREQ(line.text, "1");
  EXPECT_EQ(seq, 1u);
  ASSERT_TRUE(lan_chat_line(63, &line, &seq));
  EXPECT_STREQ(line.text, "64");
  EXPECT_EQ(seq, 64u);
}

TEST_F(LanRecord, AnswersArePacedPerSource) {
  int allowed = 0;
  // Twenty requests in the same millisecond use up one source's five answers for that second;
  // another source has its own count.
  for (int i = 0; i < 20; ++i) allowed += lan_answer_allowed(0x0a000001, 5000) ? 1 : 0;
  EXPECT_EQ(allowed, 5);
  EXPECT_TRUE(lan_answer_allowed(0x0a000002, 5000));
  EXPECT_TRUE(lan_answer_allowed(0x0a000001, 6000));  // a new second
}

// A rollback room starts at the rollback floor; a delay room at the longer delay; a delay the
// host chose stays whatever the mode. The prediction window keeps its own default.
TEST_F(LanRecord, TheRoomsModeSetsTheDefaultDelayUntilTheHostChoosesOne) {
  EXPECT_EQ(lobby_rules().rollback, 1);
  EXPECT_EQ(lobby_rules().input_delay, 3);
  EXPECT_EQ(lobby_rules().input_prediction, 10);
  // The steps build on each other: the delay follows the mode (6, 3, 6) until step four chooses 9,
  // which then outlasts both later mode changes.
  struct Step {
    int rollback, set_delay, want_delay;  // set_delay 0: untouched
  } steps[] = {{0, 0, 6}, {1, 0, 3}, {0, 0, 6}, {0, 9, 9}, {1, 0, 9}, {0, 0, 9}};
  for (const Step& st : steps) {
    lan_lobby_set_rollback(nullptr, st.rollback);
    // Zero must skip the call: the setter would clamp it to 2 and the delay would no longer follow
    // the mode.
    if (st.set_delay) lan_lobby_set_delay(nullptr, st.set_delay);
    EXPECT_EQ(lobby_rules().input_delay, st.want_delay) << "rollback " << st.rollback;
  }
  EXPECT_EQ(lobby_rules().input_prediction, 10);
}

TEST_F(LanRecord, RuleSettersClamp) {
  lan_lobby_set_delay(nullptr, 0);
  EXPECT_EQ(lobby_rules().input_delay, 2);
  lan_lobby_set_delay(nullptr, 99);
  EXPECT_EQ(lobby_rules().input_delay, 20);
  lan_lobby_set_prediction(nullptr, 17);
  EXPECT_EQ(lobby_rules().input_prediction, 16);
}

}  // namespace
