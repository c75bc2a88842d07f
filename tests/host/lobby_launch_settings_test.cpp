// The host's launch operation over the online lobby client: the server's own messages (created or
// joined, then launch) put the client in its state, and the launch settings it hands to the
// match start are read back through the HostOps slot, then through the launcher's conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_window.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "netplay/netplay_settings.h"

namespace {

class OnlineLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    lobby_client_reset_all();
    std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
    lan_set_session_bios("", 0);
    std::snprintf(lobby_client().id.player_id, sizeof lobby_client().id.player_id, "me");
  }
  void TearDown() override {
    lobby_client_reset_all();
    lan_set_session_bios("", 0);
  }
  // Enters a lobby as host ("created") or guest ("joined", host "h"), then the server's launch
  // with its fields and the slots.
  void launch(bool host, const std::string& fields, const std::string& slots,
              const std::string& caps = "\"match_caps\":{\"input_delay\":3,\"input_prediction\":40}") {
    if (host)
      lobby_dispatch("{\"op\":\"created\",\"lobby_id\":\"L1\",\"host_endpoint\":\"203.0.113.5:7000\"}");
    else
      lobby_dispatch("{\"op\":\"joined\",\"lobby_id\":\"L1\",\"host_player_id\":\"h\"}");
    std::snprintf(lobby_client().local_bind, sizeof lobby_client().local_bind, "0.0.0.0:7790");
    const std::string text = "{\"op\":\"launch\",\"match_key\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"lobby_id\":\"L1\",\"session_id\":41," + fields +
                             (fields.empty() ? "" : ",") + "\"slots\":[" + slots + "]" + (caps.empty() ? "" : ",") +
                             caps + "}";
    lobby_dispatch(text.c_str());
  }
  int take(NetplayLaunchSettings* out) {
    HostOps* o = host_ops();
    return o->launch_from_lobby(o->user, out);
  }
};

const char* kEndpoints = "\"host_endpoint\":\"203.0.113.5:7000\",\"guest_endpoint\":\"198.51.100.7:7790\"";

TEST_F(OnlineLaunch, SeatsEndpointsAndSettingsOfBothSides) {
  struct Case {
    const char* name;
    bool host;
    const char* slots;
    int local_slot;
    int seat0, seat1;
    const char* bind;
    const char* peer;
  } cases[] = {
      {"guest", false, "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}", 1, 0, 1, "0.0.0.0:7790",
       "203.0.113.5:7000"},
      {"host", true, "{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\"}", 0, 0, 1, "0.0.0.0:7790",
       "198.51.100.7:7790"},
      // After a seat swap the host sits in P2: it keeps session slot 0 and drives P2's pad.
      {"host in P2", true, "{\"slot\":0,\"player_id\":\"g\"},{\"slot\":1,\"player_id\":\"me\"}", 0, 1, 0,
       "0.0.0.0:7790", "198.51.100.7:7790"},
      {"guest in P1", false, "{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"h\"}", 1, 1, 0,
       "0.0.0.0:7790", "203.0.113.5:7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launch(c.host, std::string(kEndpoints) + ",\"player_count\":2,\"max_slots\":2", c.slots);
    ASSERT_TRUE(lobby_launch_pending()) << lobby_launch_record().status;
    NetplayLaunchSettings p{};
    ASSERT_EQ(take(&p), 1);
    EXPECT_EQ(p.active, 1);
    EXPECT_EQ(p.local_slot, c.local_slot);
    EXPECT_EQ(p.input_player, -1);
    EXPECT_STREQ(p.bind, c.bind);
    EXPECT_STREQ(p.peer, c.peer);
    EXPECT_EQ(p.session_id, 41u);
    EXPECT_EQ(p.input_delay, 3);
    EXPECT_EQ(p.input_prediction, 16);
    EXPECT_EQ(p.seats, 2);
    EXPECT_EQ(p.slot_count, 2);
    EXPECT_EQ(p.occupied_mask, 3u);
    EXPECT_EQ(p.slot_seats[0], c.seat0);
    EXPECT_EQ(p.slot_seats[1], c.seat1);
    EXPECT_EQ(p.slot_seats[2], -1);
    EXPECT_EQ(p.from_lobby, 1);
    EXPECT_EQ(p.force_input_relay, 0);
    EXPECT_EQ(p.extra_seat, 0);

    NetplaySettings n{};
    netplay_settings_from_launch(p, &n);
    EXPECT_EQ(n.enabled, 1);
    EXPECT_EQ(n.slot, c.local_slot);
    EXPECT_EQ(n.session_id, 41u);
    EXPECT_EQ(n.has_port_map, 1);
    EXPECT_EQ(n.port_map[0], c.seat0);
    EXPECT_EQ(n.port_map[1], c.seat1);
    EXPECT_STREQ(n.peer, c.peer);
    // The launch's key reaches the match settings whole, with the lobby it came from.
    const uint8_t key_head[4] = {0x01, 0x23, 0x45, 0x67};
    EXPECT_EQ(p.match_key_set, 1);
    EXPECT_EQ(n.match_key_set, 1);
    EXPECT_EQ(n.from_lobby, 1);
    EXPECT_EQ(std::memcmp(n.match_key, key_head, 4), 0);
    EXPECT_EQ(n.match_key[31], 0xEF);
    EXPECT_STREQ(n.lobby, "the lobby (room L1)");
  }
}

TEST_F(OnlineLaunch, RelaysAndTheSessionBios) {
  // The server's relay: its endpoint becomes both sides' and the match settings force the relay.
  launch(false, "\"relay_endpoint\":\"10.0.0.2:9000\",\"player_count\":2",
         "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}",
         "\"match_caps\":{\"session_bios\":\"openbios\",\"force_turn\":true,\"rollback\":true}");
  NetplayLaunchSettings p{};
  ASSERT_EQ(take(&p), 1);
  EXPECT_EQ(p.force_input_relay, 1);
  EXPECT_STREQ(p.peer, "10.0.0.2:9000");
  EXPECT_STREQ(p.bind, "0.0.0.0:0");
  EXPECT_EQ(p.force_turn, 1);
  EXPECT_EQ(p.rollback, 1);
  EXPECT_STREQ(lan_session_bios_name(), "openbios");
  // One endpoint given for both sides without the rule: the relay is inferred, and said.
  launch(false, "\"host_endpoint\":\"10.0.0.2:9000\",\"guest_endpoint\":\"10.0.0.2:9000\"",
         "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}");
  testing::internal::CaptureStderr();
  ASSERT_EQ(take(&p), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.force_input_relay, 1);
  EXPECT_EQ(p.rollback, 0);
  EXPECT_NE(err.find("corvael: launch force_input_relay inferred (host_endpoint==guest_endpoint=10.0.0.2:9000)\n"),
            std::string::npos)
      << err;
  // Two endpoints, no rule: plain peer to peer.
  launch(false, kEndpoints, "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}");
  ASSERT_EQ(take(&p), 1);
  EXPECT_EQ(p.force_input_relay, 0);

  // The host relays: it takes slot 0, the relay counts once more, a fifth seat is allowed.
  launch(true, std::string(kEndpoints) + ",\"transport\":\"host\",\"player_count\":2",
         "{\"slot\":0,\"player_id\":\"g\"},{\"slot\":1,\"player_id\":\"me\"}");
  ASSERT_TRUE(lobby_launch_pending()) << lobby_launch_record().status;
  ASSERT_EQ(take(&p), 1);
  EXPECT_EQ(p.local_slot, 0);
  EXPECT_EQ(p.extra_seat, 1);
  EXPECT_EQ(p.seats, 3);
  EXPECT_EQ(p.force_input_relay, 0);
  NetplaySettings n{};
  netplay_settings_from_launch(p, &n);
  EXPECT_EQ(n.host_relay, 1);
}

// A fresh process takes its seat and the launch from the launcher's hand-off text, then the
// launch operation settles the match from it.
TEST_F(OnlineLaunch, FromTheHandOffText) {
  lobby_client().id.player_id[0] = 0;
  const std::string text =
      "{\"handoff_player_id\":\"me\",\"handoff_seat\":{\"op\":\"joined\",\"lobby_id\":\"L1\","
      "\"host_player_id\":\"h\"},\"handoff_room\":{\"op\":\"lobby_update\",\"lobby_id\":\"L1\","
      "\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"h\"}]},"
      "\"handoff_launch\":{\"op\":\"launch\",\"match_key\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"session_id\":77," +
      std::string(kEndpoints) +
      ",\"player_count\":2,\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"h\"}],"
      "\"match_caps\":{\"input_delay\":5}}}";
  host_ops_fill_dynamic(false);
  HostOps* o = host_ops();
  ASSERT_NE(o->accept_launch_record, nullptr);
  char why[256] = "";
  ASSERT_EQ(o->accept_launch_record(o->user, text.c_str(), why, sizeof why), 0) << why;
  NetplayLaunchSettings p{};
  ASSERT_EQ(take(&p), 1);
  EXPECT_EQ(p.session_id, 77u);
  EXPECT_EQ(p.local_slot, 1);
  EXPECT_EQ(p.slot_seats[0], 1);
  EXPECT_EQ(p.slot_seats[1], 0);
  EXPECT_STREQ(p.peer, "203.0.113.5:7000");
  EXPECT_EQ(p.input_delay, 5);
  // A fresh process has no bind of its own: the port the lobby advertised for it, on every address.
  EXPECT_STREQ(p.bind, "0.0.0.0:7790");
  EXPECT_EQ(p.match_key_set, 1);

  // The same launch without its key, or with one that is not 64 hexadecimal digits: refused,
  // naming the lobby and the missing key.
  for (const char* bad : {"", ",\"match_key\":\"0123\"", ",\"match_key\":7"}) {
    SCOPED_TRACE(bad);
    lobby_client_reset_all();
    std::string keyless = text;
    const size_t at = keyless.find(",\"match_key\":");
    keyless.replace(at, keyless.find(",\"session_id\"") - at, bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(o->accept_launch_record(o->user, keyless.c_str(), why, sizeof why), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(why, "the launch from the lobby (room L1) carries no match key: the match cannot be authenticated");
    EXPECT_NE(err.find("launch refused - the lobby (room L1) gave no match key"), std::string::npos) << err;
    EXPECT_EQ(take(&p), 0);
  }
}

TEST_F(OnlineLaunch, NothingToTakeOrRefused) {
  NetplayLaunchSettings p{};
  EXPECT_EQ(take(&p), 0) << "no lobby";
  EXPECT_EQ(take(nullptr), 0);
  // In the room, before the launch: nothing pending.
  lobby_dispatch("{\"op\":\"joined\",\"lobby_id\":\"L1\",\"host_player_id\":\"h\"}");
  EXPECT_EQ(take(&p), 0);

  // A launch without match settings gives the match nothing to agree on.
  launch(false, kEndpoints, "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}", "");
  ASSERT_TRUE(lobby_launch_pending());
  EXPECT_EQ(take(&p), 0);

  // This player's seat (1 as joined) is not among the seats the launch names.
  launch(false, kEndpoints, "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":2,\"player_id\":\"x\"}");
  ASSERT_TRUE(lobby_launch_pending());
  testing::internal::CaptureStderr();
  EXPECT_EQ(take(&p), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("netplay: this peer (seat 1) is not in the start's seat table - refusing to launch\n"),
            std::string::npos)
      << err;

  // A spectator of a room whose host published no relay slot.
  launch(false, kEndpoints,
         "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"g\"}],\"spectators\":[{\"slot\":64,"
         "\"player_id\":\"me\"}");
  ASSERT_TRUE(lobby_launch_pending()) << lobby_launch_record().status;
  testing::internal::CaptureStderr();
  EXPECT_EQ(take(&p), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("netplay: refusing to launch as a spectator - the host published no spectator relay slot (lobby "
                     "seat 64)\n"),
            std::string::npos)
      << err;

  // Taken once: the reset clears the online launch.
  launch(false, kEndpoints, "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}");
  ASSERT_EQ(take(&p), 1);
  host_ops()->reset_session(host_ops()->user);
  EXPECT_EQ(take(&p), 0);

  // A pending LAN launch is handed over as it stands, whatever the online lobby holds.
  launch(false, kEndpoints, "{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}");
  pending_lan_launch().active = 1;
  pending_lan_launch().session_id = 5;
  ASSERT_EQ(take(&p), 1);
  EXPECT_EQ(p.session_id, 5u);
  std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
}

}  // namespace
