// The LAN host and guest loop over loopback UDP inside one process: creating, joining (over the
// network and through the shared file), chat in both directions through the host's filter, the
// host's member checks, kicks, leaving, seat moves and swaps, and starting.
#include <sys/stat.h>

#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "net/knet_chat.h"
#include "tests/lobby/lan_peer.h"

namespace {

using lan_test::Instance;
using lan_test::Peer;

using lan_test::RawClient;

class LanLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    knet_chat_load_words("frobnik\n");
    game_max_players = 4;  // lobbies of up to four seats
    port = lan_test::free_udp_port();
    endpoint = "127.0.0.1:" + std::to_string(port);
    lobby_id = "lan:" + endpoint;
  }
  void TearDown() override {
    game_max_players = 2;
    std::error_code ec;
    std::filesystem::remove_all(host_dir, ec);
    std::filesystem::remove_all(guest_dir, ec);
  }
  // Creates the host's lobby on its thread.
  int create(Peer& host, const char* password = "", int seats = 2) {
    return host.get<int>([&] {
      char ep[96];
      std::snprintf(ep, sizeof ep, "%s", endpoint.c_str());
      return lan_lobby_create(nullptr, "Den", ep, password, nullptr, 1, seats);
    });
  }
  int join(Peer& guest, const char* password = "") {
    return guest.get<int>([&] { return lan_lobby_join(nullptr, lobby_id.c_str(), password, nullptr); });
  }
  LanLobbyRecord host_record(Peer& host) {
    return host.get<LanLobbyRecord>([] {
      LanLobbyRecord r;
      lan_lobby_load(&r);
      return r;
    });
  }

  std::string host_dir = lan_test::temp_dir();
  std::string guest_dir = lan_test::temp_dir();
  int port = 0;
  std::string endpoint, lobby_id;
};

TEST_F(LanLoop, JoinChatAndStart) {
  Peer host(host_dir, "Hana");
  Peer guest(guest_dir, "Gus");
  ASSERT_EQ(create(host), 0);
  ASSERT_EQ(join(guest), 0);
  EXPECT_EQ(guest.get<int>([] { return lan_own_seat(); }), 1);
  EXPECT_TRUE(guest.get<bool>([] { return lan_is_guest() && lan_live(); }));
  LanLobbyRecord r = host_record(host);
  EXPECT_EQ(r.seat_names[1], "Gus");
  // The host announces the join to everyone, itself included.
  ASSERT_TRUE(host.wait_for([] {
    LanChatLine l;
    return lan_chat_line(0, &l, nullptr) && std::string(l.text) == "Gus has joined." && l.kind == 1;
  }));

  // A third member written by hand sees exactly what the host relays.
  RawClient raw;
  raw.send("QUIB3 JOIN\nraw-id\nRaw\n\nopenbios\n1\n0\n0\n0\n\n", port);
  const std::string joined = raw.answered(port);
  EXPECT_NE(joined.find("QUIB1 ERR\nfull\n"), std::string::npos);  // two seats only
  EXPECT_EQ(joined.find("QUIB6 KEY\n"), std::string::npos) << "a refused JOIN gets no key";
  host.run([] { lan_lobby_leave(nullptr); });

  // A three-seat lobby for the chat.
  ASSERT_EQ(create(host, "", 3), 0);
  ASSERT_EQ(join(guest), 0);
  raw.send("QUIB3 JOIN\nraw-id\nRaw\n\nopenbios\n1\n0\n0\n0\n\n", port);
  raw.drain_until("raw-id", "the seat table that seats the raw member");
  ASSERT_EQ(guest.get<int>([] { return lan_lobby_send_chat(nullptr, "a frobnik\nhere"); }), 0);
  const std::string relayed = raw.drain_until("a ******* here", "the host's relay of the guest's chat line");
  EXPECT_NE(relayed.find("QUIB5 CHAT\n"), std::string::npos);
  EXPECT_EQ(relayed.find("frobnik"), std::string::npos) << relayed;  // masked before relaying
  EXPECT_NE(relayed.find("a ******* here"), std::string::npos) << relayed;
  ASSERT_TRUE(guest.wait_for([] {
    for (int k = 0; k < lan_chat_count(); ++k) {
      LanChatLine l;
      if (lan_chat_line(k, &l, nullptr) && std::string(l.text) == "a ******* here" && std::string(l.sender_name) == "Gus")
        return true;
    }
    return false;
  }));
  ASSERT_EQ(host.get<int>([] { return lan_lobby_send_chat(nullptr, "hi frobnik"); }), 0);
  EXPECT_TRUE(guest.wait_for([] {
    for (int k = 0; k < lan_chat_count(); ++k) {
      LanChatLine l;
      if (lan_chat_line(k, &l, nullptr) && std::string(l.text) == "hi *******" && std::string(l.sender_name) == "Hana")
        return true;
    }
    return false;
  }));

  // Start: the guest's record is started with the host's rules and the agreed BIOS.
  host.run([] { lobby_rules().input_delay = 9; });
  ASSERT_EQ(host.get<int>([] { return lan_lobby_start(nullptr, nullptr); }), 0);
  // The host's seat table may say "started" before its START is in: the START carries the rules
  // and names the session BIOS, and a guest launches only once it has applied it.
  EXPECT_TRUE(guest.wait_for([] { return lan_live_record().started && lan_session_bios_name()[0]; }));
  EXPECT_EQ(guest.get<int>([] { return lobby_rules().input_delay; }), 9);
  EXPECT_STREQ(guest.get<std::string>([] { return std::string(lan_session_bios_name()); }).c_str(), "openbios");
  EXPECT_EQ(guest.get<uint32_t>([] { return lan_live_record().start_generation; }), 2u);

  // Both launches carry the room's match key, which the host sent in its JOIN answer.
  const auto launch_key = [](Peer& p) {
    return p.get<std::string>([] {
      std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
      if (!hostops_lan_launch_ready(nullptr)) return std::string("not ready");
      const NetplayLaunchSettings l = pending_lan_launch();
      std::memset(&pending_lan_launch(), 0, sizeof l);
      char hex[65];
      lobby_match_key_hex(l.match_key, hex);
      return std::to_string(l.match_key_set) + " " + hex + " " + l.lobby;
    });
  };
  const std::string hk = launch_key(host), gk = launch_key(guest);
  EXPECT_EQ(hk, gk);
  EXPECT_EQ(hk.rfind("1 ", 0), 0u) << hk;
  EXPECT_EQ(hk.find(std::string(64, '0')), std::string::npos) << "a random key";
  EXPECT_NE(hk.find(" the LAN lobby at " + endpoint), std::string::npos) << hk;
}

TEST_F(LanLoop, AnotherAddressCannotTakeASeatedId) {
  Peer host(host_dir, "Hana");
  Peer guest(guest_dir, "Gus");
  ASSERT_EQ(create(host, "", 3), 0);
  ASSERT_EQ(join(guest), 0);
  const std::string id = guest.get<std::string>([] { return std::string(lan_player_id()); });
  RawClient raw;
  raw.send("QUIB3 JOIN\n" + id + "\nMallory\n\n", port);
  EXPECT_EQ(raw.answered(port), "");  // no seat, no table
  raw.send("QUIB5 CHATREQ\n" + id + "\nspoofed\n", port);
  raw.answered(port);
  LanLobbyRecord r = host_record(host);
  EXPECT_EQ(r.seat_names[1], "Gus");
  EXPECT_FALSE(host.get<bool>([] {
    for (int k = 0; k < lan_chat_count(); ++k) {
      LanChatLine l;
      if (lan_chat_line(k, &l, nullptr) && std::string(l.text) == "spoofed") return true;
    }
    return false;
  }));
  // The guest keeps its membership through its own keep-alive: the host hears it again.
  const uint32_t heard = host.get<uint32_t>([] { return lan().seat_ep[1].last_heard; });
  EXPECT_TRUE(host.wait_for([&] { return lan().seat_ep[1].last_heard != heard; }))
      << "waited for a keep-alive JOIN of the guest";
  EXPECT_TRUE(guest.get<bool>([] { return lan_is_guest(); }));
  // Its repeated JOINs keep the seat and announce it once.
  EXPECT_EQ(host.get<int>([] {
    int joined = 0;
    for (int k = 0; k < lan_chat_count(); ++k) {
      LanChatLine l;
      joined += lan_chat_line(k, &l, nullptr) && std::string(l.text) == "Gus has joined." ? 1 : 0;
    }
    return joined;
  }),
            1);
  EXPECT_EQ(host_record(host).seat_names[1], "Gus");
  // An 8 KB name is cut to 63 bytes and leaves the other seats in the table.
  raw.send("QUIB3 JOIN\nbig\n" + std::string(8000, 'n') + "\n\n", port);
  const std::string table = raw.drain_until("QUIB5 UPDATE\n", "the seat tables that seat the long name");
  EXPECT_NE(table.find(id), std::string::npos);
  EXPECT_NE(table.find("\n" + std::string(63, 'n') + "\n"), std::string::npos);
  EXPECT_EQ(table.find(std::string(64, 'n')), std::string::npos);
}

TEST_F(LanLoop, WrongPasswordAndNameEndpoints) {
  Peer host(host_dir, "Hana");
  Peer guest(guest_dir, "Gus");
  ASSERT_EQ(create(host, "pw"), 0);
  EXPECT_EQ(join(guest, "nope"), -2);
  EXPECT_FALSE(guest.get<bool>([] { return lan_is_guest(); }));
  EXPECT_EQ(guest.get<int>([] { return lan_lobby_join(nullptr, "lan:name.example:7777", "", nullptr); }), -3);
  EXPECT_EQ(guest.get<int>([] { return lan_lobby_join(nullptr, "lan:", "", nullptr); }), -1);
  EXPECT_EQ(join(guest, "pw"), 0);
}

// A guest on the host's machine shares its lobby file; it still joins over the network, so that
// the JOIN answer gives it the room's key and the START reaches it.
TEST_F(LanLoop, SameMachineGuestGetsTheKeyAndTheStart) {
  Peer host(host_dir, "Hana");
  Peer guest(host_dir, "Gus");  // the same folder: the same lobby file
  ASSERT_EQ(create(host, "pw"), 0);
  const std::string before = lan_test::read_file(host_dir + "/netplay_lan_lobby.txt");
  EXPECT_EQ(join(guest, "bad"), -2);
  EXPECT_EQ(lan_test::read_file(host_dir + "/netplay_lan_lobby.txt"), before);
  EXPECT_FALSE(guest.get<bool>([] { return lan_is_guest(); }));
  ASSERT_EQ(join(guest, "pw"), 0);
  EXPECT_TRUE(guest.get<bool>([] { return lan_is_guest() && lan_live(); }));
  EXPECT_EQ(host_record(host).seat_names[1], "Gus");
  const auto key = [](Peer& p) {
    return p.get<std::string>([] {
      if (!lan().match_key_set) return std::string("none");
      char hex[65];
      lobby_match_key_hex(lan().match_key, hex);
      return std::string(hex);
    });
  };
  ASSERT_NE(key(host), "none");
  EXPECT_EQ(key(guest), key(host));
  ASSERT_EQ(host.get<int>([] { return lan_lobby_start(nullptr, nullptr); }), 0);
  ASSERT_TRUE(guest.wait_for([] { return lan_live_record().started && lan_session_bios_name()[0]; }, 20000))
      << "waited for the host's START at the guest";
  EXPECT_TRUE(guest.get<bool>([] {
    const bool ready = hostops_lan_launch_ready(nullptr) && pending_lan_launch().match_key_set;
    std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
    return ready;
  }));
  host.run([] { lan_lobby_leave(nullptr); });
}

TEST_F(LanLoop, KicksAndLeaving) {
  Peer host(host_dir, "Hana");
  Peer guest(guest_dir, "Gus");
  ASSERT_EQ(create(host, "", 3), 0);
  ASSERT_EQ(join(guest), 0);
  EXPECT_EQ(host.get<int>([] { return lan_lobby_kick(nullptr, 0); }), -1);  // the host's own seat
  EXPECT_EQ(host.get<int>([] { return lan_lobby_kick(nullptr, 2); }), -1);  // empty
  EXPECT_EQ(host.get<int>([] { return lan_lobby_kick(nullptr, 1); }), 0);
  EXPECT_TRUE(guest.wait_for([] { return !lan_is_guest(); }));
  ASSERT_EQ(join(guest), 0);
  guest.run([] { lan_lobby_leave(nullptr); });
  EXPECT_TRUE(host.wait_for([] {
    LanLobbyRecord r;
    return lan_lobby_load(&r) && r.seat_names[1].empty();
  }));
  EXPECT_TRUE(host.wait_for([] {
    for (int k = 0; k < lan_chat_count(); ++k) {
      LanChatLine l;
      if (lan_chat_line(k, &l, nullptr) && std::string(l.text) == "Gus has left.") return true;
    }
    return false;
  }));
}

TEST_F(LanLoop, UpdateWithoutTheGuestEndsItsMembership) {
  Peer host(host_dir, "Hana");
  Peer guest(guest_dir, "Gus");
  ASSERT_EQ(create(host, "", 3), 0);
  ASSERT_EQ(join(guest), 0);
  host.set_looping(false);  // no fresh table from the host while the forged one arrives
  host.run([] { lan_send_to(lan().seat_ep[1].addr, "QUIB3 UPDATE\n3\n0\n0\n1\nhid\nHana\nother\nX\n\n\n"); });
  EXPECT_TRUE(guest.wait_for([] { return !lan_is_guest() && lan_own_seat() == -1; }));
}

// A match's launch closes the room's socket (the match takes its port). Back in the room, the
// room does not start again by itself, the host's row of the guest holds PLAY until the guest has
// asked for its seat again, the guest hears its host, and the host's next PLAY reaches the guest.
TEST_F(LanLoop, BackInTheRoomAfterAMatchTheNextPlayStartsAgain) {
  Peer host(host_dir, "Hana");
  Peer guest(guest_dir, "Gus");
  ASSERT_EQ(create(host), 0);
  ASSERT_EQ(join(guest), 0);
  ASSERT_EQ(host.get<int>([] { return lan_lobby_start(nullptr, nullptr); }), 0);
  ASSERT_TRUE(guest.wait_for([] { return lan_live_record().started && lan_session_bios_name()[0]; }));
  // Both launch (the launcher takes the launch and resets it); the match runs, and ends.
  host.set_looping(false);
  guest.set_looping(false);
  const auto launch = [](Peer& p) {
    return p.get<int>([] {
      const int ready = hostops_lan_launch_ready(nullptr);
      hostops_reset_session(nullptr);
      return ready && lan_socket_fd() < 0 ? 1 : 0;
    });
  };
  ASSERT_EQ(launch(host), 1);
  ASSERT_EQ(launch(guest), 1);
  const auto guest_row_ready = [&host] {
    return host.get<int>([] {
      LobbyMember m{};
      return hostops_lobby_member(nullptr, 1, &m) ? m.ready : -1;
    });
  };
  const uint32_t heard = guest.get<uint32_t>([] { return lan_host_heard_count(); });
  for (Peer* p : {&host, &guest}) EXPECT_TRUE(p->get<bool>([] { return lan_lobby_return_to_room(); }));
  EXPECT_FALSE(host_record(host).started);
  EXPECT_EQ(host_record(host).seat_names[1], "Gus");
  EXPECT_GE(host.get<int>([] { return lan_socket_fd(); }), 0) << "the room's port open again";
  EXPECT_EQ(guest_row_ready(), 0) << "the guest has not asked for its seat again";
  for (Peer* p : {&host, &guest}) {
    EXPECT_EQ(p->get<int>([] { return hostops_lan_launch_ready(nullptr); }), 0) << "the ended match launches again";
    EXPECT_FALSE(p->get<bool>([] { return lan_session_bios_name()[0] != 0; })) << "the next START names the BIOS";
  }
  EXPECT_FALSE(guest.get<bool>([] { return lan_live_record().started; }));

  host.set_looping(true);
  guest.set_looping(true);
  EXPECT_TRUE(guest.wait_for([heard] { return lan_host_heard_count() != heard; }));
  EXPECT_TRUE(host.wait_for([] {
    LobbyMember m{};
    return hostops_lobby_member(nullptr, 1, &m) && m.ready;
  }));
  EXPECT_EQ(guest.get<int>([] { return hostops_lan_launch_ready(nullptr); }), 0);
  ASSERT_EQ(host.get<int>([] { return lan_lobby_start(nullptr, nullptr); }), 0);
  EXPECT_TRUE(guest.wait_for([] { return lan_live_record().started && lan_session_bios_name()[0]; }));
  EXPECT_EQ(guest.get<uint32_t>([] { return lan_live_record().start_generation; }), 3u);
  EXPECT_EQ(launch(guest), 1);
}

// ---- seat operations and starts on the host alone ----------------------------------------------

class LanHost : public ::testing::Test {
 protected:
  std::string dir = lan_test::temp_dir();
  Instance inst{dir, "Hana"};
  int port = lan_test::free_udp_port();
  void TearDown() override {
    lan_lobby_leave(nullptr);
    game_max_players = 2;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void create(int seats = 4) {
    char ep[96];
    std::snprintf(ep, sizeof ep, "127.0.0.1:%d", port);
    ASSERT_EQ(lan_lobby_create(nullptr, "Den", ep, "", nullptr, 1, seats), 0);
  }
  // Seats a guest by hand (what a JOIN from it does).
  void seat_guest(int seat, const char* name, const char* id) {
    LanLobbyRecord r;
    ASSERT_TRUE(lan_lobby_load(&r));
    r.seat_names[seat] = name;
    r.seat_ids[seat] = id;
    ASSERT_TRUE(lan_lobby_save(r));
  }
};

TEST_F(LanHost, SeatCountsFollowTheGame) {
  game_max_players = 6;
  create(8);
  LanLobbyRecord r;
  ASSERT_TRUE(lan_lobby_load(&r));
  EXPECT_EQ(r.seat_count, 4);
  lan_lobby_leave(nullptr);
  game_max_players = 2;
  create(8);
  ASSERT_TRUE(lan_lobby_load(&r));
  EXPECT_EQ(r.seat_count, 2);
}

TEST_F(LanHost, MoveKeepsSetupRecordsSwapCarriesThem) {
  game_max_players = 4;
  create(3);
  seat_guest(1, "Gus", "gid");
  lan_apply_join_tail(1, "openbios\n1\n0\n1\n1\n\n");
  ASSERT_EQ(lan_lobby_move_seat(nullptr, 0, 1), 0);
  EXPECT_EQ(lan_seat_memcard(1).valid, 1);  // stays with seat 1
  EXPECT_EQ(lan_seat_memcard(0).valid, 0);
  LanLobbyRecord r;
  ASSERT_TRUE(lan_lobby_load(&r));
  EXPECT_EQ(r.host_seat, 1);
  EXPECT_EQ(r.seat_names[0], "Gus");
  ASSERT_NE(lan_lobby_swap_seats(0, 1), 0);
  EXPECT_EQ(lan_seat_memcard(0).valid, 1);  // moves with the guest
  EXPECT_EQ(lan_seat_memcard(1).valid, 0);
  EXPECT_EQ(lan_lobby_move_seat(nullptr, 2, 2), -1);
  EXPECT_EQ(lan_lobby_move_seat(nullptr, -1, 0), -1);
}

TEST_F(LanHost, StartBumpsTheGenerationAndRefusesBiosConflicts) {
  game_max_players = 4;
  create(2);
  EXPECT_EQ(lan_lobby_start(nullptr, nullptr), -1);  // the host alone
  seat_guest(1, "Gus", "gid");
  LanLobbyRecord r;
  ASSERT_TRUE(lan_lobby_load(&r));
  r.start_generation = 4294967295u;
  ASSERT_TRUE(lan_lobby_save(r));
  lan_apply_join_tail(1, "openbios\n1\n0\n0\n0\n\n");
  ASSERT_EQ(lan_lobby_start(nullptr, nullptr), 0);
  ASSERT_TRUE(lan_lobby_load(&r));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.start_generation, 1u);
  // The guest can run only its own retail dump, the host only another one.
  inst.bios.offer = BiosOffer{1, 0, 1, 0, 0x37157331, 0};
  lan_seat_bios_set(1, 0, 0, 1, 0xff3eeb8c);
  r.started = false;
  ASSERT_TRUE(lan_lobby_save(r));
  testing::internal::CaptureStdout();
  EXPECT_EQ(lan_lobby_start(nullptr, nullptr), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvael: LAN start refused: Players use different BIOS images"), std::string::npos) << out;
  ASSERT_TRUE(lan_lobby_load(&r));
  EXPECT_FALSE(r.started);
}

TEST_F(LanHost, CreateReportsAnUnwritableFile) {
  lan_set_lobby_file_path((dir + "/missing/netplay_lan_lobby.txt").c_str());
  char ep[96];
  std::snprintf(ep, sizeof ep, "127.0.0.1:%d", port);
  testing::internal::CaptureStderr();
  EXPECT_EQ(lan_lobby_create(nullptr, "Den", ep, "", nullptr, 1, 2), -4);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: cannot write LAN lobby file " + dir + "/missing/netplay_lan_lobby.txt: "),
            std::string::npos)
      << err;
  EXPECT_FALSE(lan_is_host());
  EXPECT_EQ(lan_socket_fd(), -1);
}

TEST_F(LanHost, GuestIgnoresStartV6WithBadCapsAndStrangers) {
  LanLobbyState& s = lan();
  s.is_guest = true;
  s.live = true;
  s.host_endpoint = "10.0.0.1:7777";
  s.live_record.host_endpoint = s.host_endpoint;
  const sockaddr_in host = lan_test::address("10.0.0.1", 7777);
  lobby_caps_mode = 1;
  lan_test::feed("QUIB6 START\n5\n6\n10\n1\nopenbios\n0\nnot caps", host);
  lobby_caps_mode = 0;
  EXPECT_FALSE(lan_live_record().started);
  lan_test::feed("QUIB1 START\n5\n", lan_test::address("10.0.0.2", 7777));  // not the host
  EXPECT_FALSE(lan_live_record().started);
  lobby_rules().input_delay = 11;
  lan_test::feed("QUIB1 START\n5\n", host);
  EXPECT_TRUE(lan_live_record().started);
  EXPECT_EQ(lan_live_record().start_generation, 5u);
  EXPECT_EQ(lobby_rules().input_delay, 11);  // kept
  EXPECT_STREQ(lan_session_bios_name(), "openbios");
  lan_set_session_bios("scph1001", 0x37157331);
  lan_test::feed("QUIB1 START\n6", host);  // without its "\n": the BIOS choice stays
  EXPECT_STREQ(lan_session_bios_name(), "scph1001");
  s.is_guest = s.live = false;
}

}  // namespace
