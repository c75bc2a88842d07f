// The host's and the guest's message handlers fed one datagram at a time, with the trace switch on
// so that every answer shows as a "LAN trace: send" line (printed even with no socket open).
#include <cstdlib>

#include "tests/lobby/lan_fixture.h"

namespace {

using lan_test::feed;
using lan_test::Instance;

const sockaddr_in kGuest = lan_test::address("10.0.0.2", 40000);
const sockaddr_in kStranger = lan_test::address("10.0.0.9", 40000);

// Restarts one character after each hit, so overlapping matches would count too.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LanHandlers : public ::testing::Test {
 protected:
  std::string dir = lan_test::temp_dir();
  // Has to stay declared after `dir`: members are built in order, and the instance derives its
  // lobby file path from it.
  Instance inst{dir, "Hana"};
  void SetUp() override {
    setenv("PSX_NET_LOBBY_TRACE", "1", 1);
    // Three seats with the host in seat 0 leave seats 1 and 2 open; the seat numbers in the tests
    // below follow from this.
    LanLobbyRecord r;
    r.host_endpoint = "10.0.0.1:7777";
    r.seat_count = 3;
    r.seat_names[0] = "Hana";
    r.seat_ids[0] = lan_player_id();
    ASSERT_TRUE(lan_lobby_save(r));
    lan().is_host = true;
  }
  void TearDown() override {
    unsetenv("PSX_NET_LOBBY_TRACE");
    lan().is_host = false;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The trace lines one datagram produced.
  std::string answer(const std::string& text, const sockaddr_in& from) {
    // Catches all of stderr while the handler runs, so a test that expects "" demands complete
    // silence and not just a missing reply.
    testing::internal::CaptureStderr();
    feed(text, from);
    return testing::internal::GetCapturedStderr();
  }
  // Loads the record afresh, so checks see what a handler saved. EXPECT is used because ASSERT
  // needs a function returning void; a failed load still hands back a default record.
  LanLobbyRecord record() {
    LanLobbyRecord r;
    EXPECT_TRUE(lan_lobby_load(&r));
    return r;
  }
  // Loads, changes and saves, so that the other fields of the record survive.
  void set_started(bool on) {
    LanLobbyRecord r = record();
    r.started = on;
    ASSERT_TRUE(lan_lobby_save(r));
  }
};

TEST_F(LanHandlers, StartedLobbyAnswersPingAndJoinButNotBrowse) {
  set_started(true);
  EXPECT_EQ(count(answer("QUIB1 BROWSE\n", kStranger), "send QUIB1 BEACON"), 0);
  EXPECT_EQ(count(answer("QUIB1 PING\n", kStranger), "send QUIB1 PONG to 0a000009:40000"), 1);
  // The empty line after the name is the password, which this lobby does not have. The join also
  // clears `started`, which is why the BROWSE repeated below now gets its beacon.
  const std::string joined = answer("QUIB3 JOIN\ngid\nGus\n\nopenbios\n1\n0\n1\n1\n\n", kGuest);
  EXPECT_EQ(count(joined, "send QUIB3 UPDATE to 0a000002:40000"), 1);
  EXPECT_EQ(count(joined, "send QUIB5 CHAT"), 1);  // "Gus has joined."
  EXPECT_FALSE(record().started);
  EXPECT_EQ(lan_seat_memcard(1).valid, 1);
  EXPECT_EQ(count(answer("QUIB1 BROWSE\n", kStranger), "send QUIB1 BEACON"), 1);
}

// The budget is kept per address: twelve PINGs from one sender get five answers, while the guest's
// first is still answered. The twelve must be fed within one pacing window for the count to hold.
TEST_F(LanHandlers, AnswersToAnySenderArePaced) {
  std::string all;
  for (int i = 0; i < 12; ++i) all += answer("QUIB1 PING\n", kStranger);
  EXPECT_EQ(count(all, "send QUIB1 PONG"), 5);
  EXPECT_EQ(count(answer("QUIB1 PING\n", kGuest), "send QUIB1 PONG"), 1);
}

TEST_F(LanHandlers, JoinErrorsAndGenerationOneIds) {
  LanLobbyRecord r = record();
  r.password = "pw";
  ASSERT_TRUE(lan_lobby_save(r));
  EXPECT_EQ(count(answer("QUIB3 JOIN\ngid\nGus\nwrong\n", kGuest), "send QUIB1 ERR"), 1);
  const sockaddr_in old = lan_test::address("192.168.1.5", 50000);
  answer("QUIB1 JOIN\nOld\npw", old);
  EXPECT_EQ(record().seat_ids[1], "quib1-c0a80105-c350");
  EXPECT_EQ(record().seat_names[1], "Old");
  // A takes seat 2, the last one, so B is refused although the password is right.
  answer("QUIB3 JOIN\na\nA\npw\n", kGuest);
  EXPECT_EQ(count(answer("QUIB3 JOIN\nb\nB\npw\n", kStranger), "send QUIB1 ERR"), 1);  // full
  EXPECT_EQ(record().seat_names[2], "A");
}

TEST_F(LanHandlers, OnlyMembersAreHeard) {
  answer("QUIB3 JOIN\ngid\nGus\n\n", kGuest);
  // The same id from another address: not its seat.
  EXPECT_EQ(answer("QUIB5 CHATREQ\ngid\nhello\n", kStranger), "");
  EXPECT_EQ(answer("QUIB5 MEMCARD\ngid\n1\n1\n", kStranger), "");
  // Only the leave message is ruled out here, not every answer: a LEAVE that matches no member
  // still sends a table, as checked further down.
  EXPECT_EQ(answer("QUIB3 LEAVE\ngid\n", kStranger).find("has left"), std::string::npos);
  EXPECT_EQ(record().seat_names[1], "Gus");
  // The 300 characters are cut to 255 before the line is stored.
  const std::string chat = answer("QUIB5 CHATREQ\ngid\n" + std::string(300, 'x') + "\n", kGuest);
  EXPECT_EQ(count(chat, "send QUIB5 CHAT to 0a000002:40000"), 1);
  LanChatLine line;
  ASSERT_TRUE(lan_chat_line(lan_chat_count() - 1, &line, nullptr));
  EXPECT_EQ(std::strlen(line.text), 255u);
  EXPECT_STREQ(line.sender_name, "Gus");
  EXPECT_EQ(answer("QUIB5 CHATREQ\ngid\n\x01\x02\n", kGuest), "");  // nothing left to relay
  // A LEAVE for an unknown id still sends a fresh table.
  EXPECT_EQ(count(answer("QUIB3 LEAVE\nnobody\n", kGuest), "send QUIB3 UPDATE"), 1);
  const std::string left = answer("QUIB3 LEAVE\ngid\n", kGuest);
  EXPECT_EQ(count(left, "send QUIB5 CHAT"), 0);  // the seat is no longer connected
  EXPECT_TRUE(record().seat_names[1].empty());
  // Gus was the only guest, so nothing was sent; the message is found in the host's own chat log
  // instead.
  ASSERT_TRUE(lan_chat_line(lan_chat_count() - 1, &line, nullptr));
  EXPECT_STREQ(line.text, "Gus has left.");
}

TEST_F(LanHandlers, SeatMoveIntoAnEmptySeatOrAQuestion) {
  answer("QUIB3 JOIN\ngid\nGus\n\n", kGuest);
  // Seat 2 is empty, so the move happens at once, without a question.
  answer("QUIB5 SEATMOVE\ngid\n2\n", kGuest);
  EXPECT_EQ(record().seat_names[2], "Gus");
  EXPECT_EQ(lan_find_seat_by_id(record(), "gid"), 2);
  answer("QUIB5 SEATMOVE\ngid\n0\n", kGuest);  // the host's seat: the host is asked
  EXPECT_EQ(lan_swap_ask().pending, 1);
  EXPECT_STREQ(lan_swap_ask().asker_id, "gid");
  EXPECT_EQ(lan_swap_ask().asker_seat, 2);
  // Accepting swaps the two: Gus goes from seat 2 to 0, and `host_seat` follows the host to 2. The
  // answer uses up the question, so a second one returns -1.
  EXPECT_EQ(lan_lobby_swap_answer(nullptr, 1), 0);
  EXPECT_EQ(record().host_seat, 2);
  EXPECT_EQ(record().seat_names[0], "Gus");
  EXPECT_EQ(lan_lobby_swap_answer(nullptr, 1), -1);  // nothing pending
}

// ---- the guest's side --------------------------------------------------------------------------

class LanGuest : public ::testing::Test {
 protected:
  std::string dir = lan_test::temp_dir();
  Instance inst{dir, "Bob"};
  const sockaddr_in host = lan_test::address("10.0.0.1", 7777);
  // Puts the instance straight into a joined state with no handshake. `host_endpoint` matches
  // `host`, the sender the tests feed from, and `own_id` is the id that the newer seat table lists
  // for Bob.
  void SetUp() override {
    LanLobbyState& s = lan();
    s.own_id = "bid";
    s.is_guest = s.live = true;
    s.host_endpoint = "10.0.0.1:7777";
    s.live_record.host_endpoint = s.host_endpoint;
    s.own_seat = 1;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// These tables carry names without ids, so the guest looks for its display name. The empty line
// keeps seat 1's place, which puts Bob in seat 2; a table without Bob ends the membership.
TEST_F(LanGuest, OldSeatTablesFindTheSeatByName) {
  feed("QUIB1 UPDATE\nAnn\nBob\n0\n1\n", host);
  EXPECT_TRUE(lan_live_record().started);
  EXPECT_EQ(lan_live_record().seat_names[0], "Ann");
  EXPECT_EQ(lan_live_record().seat_names[1], "Bob");
  EXPECT_EQ(lan_own_seat(), 1);
  feed("QUIB2 UPDATE\n3\n0\n0\n2\nAnn\n\nBob", host);
  EXPECT_EQ(lan_own_seat(), 2);
  EXPECT_TRUE(lan_is_guest());
  feed("QUIB2 UPDATE\n3\n0\n0\n2\nAnn\nCid\n", host);
  EXPECT_FALSE(lan_is_guest());
}

TEST_F(LanGuest, UpdateFiveCarriesOffersAndChatKinds) {
  // Five header lines, then nine for each seat starting with its id and name. Bob's own seat is
  // the block with the id "bid".
  feed("QUIB5 UPDATE\n2\n0\n0\n3\n1\nhid\nAnn\n1\n0\n0\n1\n1\n1\n1\nbid\nBob\n1\n1\n1\n0\n0\n0\n0\n", host);
  EXPECT_EQ(lan_own_seat(), 1);
  EXPECT_EQ(lan_host_guest_memcard_rule(), 1);
  EXPECT_EQ(lan_seat_bios(0).can_scph1001, 1);
  EXPECT_EQ(lan_seat_memcard(0).share, 1);
  feed("QUIB5 CHAT\n\n\nAnn has joined.\n", host);
  feed("QUIB5 CHAT\nhid\nAnn\nhi\n", host);
  // Same port and sender id but another IP, so the line is dropped and the count stays at two.
  feed("QUIB5 CHAT\nhid\nAnn\nfrom a stranger\n", lan_test::address("10.0.0.9", 7777));
  ASSERT_EQ(lan_chat_count(), 2);
  LanChatLine line;
  lan_chat_line(0, &line, nullptr);
  // A chat line with empty id and name is stored as kind 1, one from a player as kind 0.
  EXPECT_EQ(line.kind, 1);
  lan_chat_line(1, &line, nullptr);
  EXPECT_EQ(line.kind, 0);
  // A table cut short inside a seat block changes nothing of the record.
  feed("QUIB5 UPDATE\n2\n0\n1\n3\n1\nhid\nAnn\n1\n", host);
  EXPECT_FALSE(lan_live_record().started);
  feed("QUIB1 KICK\n", host);
  EXPECT_FALSE(lan_is_guest());
  EXPECT_TRUE(lan_host_endpoint().empty());
}

}  // namespace
