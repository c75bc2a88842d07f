// The lobby connection against a WebSocket server of our own on loopback: URL forms, the upgrade
// and its checks, the outgoing queue across the upgrade, frames in both directions, closing.
#include <gtest/gtest.h>

#include <string>

#include "tests/lobby/lobby_fixture.h"

namespace {

using lobby_test::LobbyServer;
using lobby_test::Upgrade;
using lobby_test::pump_until;
using lobby_test::server_frame;

class Transport : public testing::Test {
 protected:
  void SetUp() override { lobby_client_reset_all(); }
  void TearDown() override {
    lobby_client_reset_all();
    lobby_connect_wait();
  }
};

TEST_F(Transport, UrlForms) {
  struct {
    const char* url;
    int result, port;
    const char* host;
    const char* path;
  } cases[] = {
      {"ws://h:9000/lobby", 0, 9000, "h", "/lobby"},
      {"h", 0, 8765, "h", "/"},
      {"h:7000", 0, 7000, "h", "/"},
      {"wss://h:9000/lobby", -1, 0, "", ""},
      {"ws:///x", -1, 0, "", ""},
      // One reader with the account client: a bracketed IPv6 host keeps its brackets and its port.
      {"ws://[::1]:9000/x", 0, 9000, "[::1]", "/x"},
  };
  for (const auto& c : cases) {
    int port = 0;
    char path[128] = "";
    EXPECT_EQ(lobby_parse_url(c.url, &port, path, sizeof path), c.result) << c.url;
    if (c.result != 0) continue;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
    EXPECT_STREQ(lobby_client_identity().server_host, c.host) << c.url;
  }
  EXPECT_EQ(lobby_connect("wss://h/"), -1);
  EXPECT_FALSE(lobby_connect_busy());
}

TEST_F(Transport, FrameHeadersAndLimits) {
  uint8_t h[8];
  const uint8_t mask[4] = {1, 2, 3, 4};
  EXPECT_EQ(ws_frame_header(125, mask, h), 6);
  EXPECT_EQ(h[1], 0x80 | 125);
  EXPECT_EQ(ws_frame_header(126, mask, h), 8);
  EXPECT_EQ(h[1], 0x80 | 126);
  EXPECT_EQ(ws_frame_header(0xFFFF, nullptr, h), 4);
  EXPECT_EQ(ws_frame_header(65536, mask, h), -1);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  for (size_t n : {size_t(125), size_t(126)}) {
    const std::string text(n, 'a');
    ASSERT_EQ(ws_send_text(sv[0], text.c_str(), 1), 0);
    std::string got = lobby_test::drain(sv[1]);
    const auto frames = lobby_test::take_frames(got);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, n == 125 ? 6u : 8u);
    EXPECT_EQ(frames[0].text, text);
  }
  EXPECT_EQ(ws_send_text(sv[0], std::string(65536, 'a').c_str(), 1), -1);
  EXPECT_EQ(lobby_test::drain(sv[1]), "");
  close(sv[0]);
  close(sv[1]);
}

// The queue waits for the upgrade and for the server's welcome: the hello it answers goes out
// first (it carries the account's session, which a room request needs), then the queue in order.
TEST_F(Transport, QueueWaitsForTheUpgradeAndTheHelloThenGoesOutInOrder) {
  for (const bool welcomed : {false, true}) {
    SCOPED_TRACE(welcomed);
    lobby_client_reset_all();
    LobbyServer server;
    ASSERT_GT(server.port(), 0);
    if (welcomed) server.after_upgrade = server_frame("{\"op\":\"welcome\",\"player_id\":\"p7\"}");
    ASSERT_EQ(lobby_connect(server.url().c_str()), 0);
    EXPECT_EQ(lobby_connect(server.url().c_str()), 0);  // the attempt runs: nothing new starts
    EXPECT_TRUE(lobby_connect_busy());
    for (int i = 0; i < 9; ++i) lobby_queue_text(("{\"n\":" + std::to_string(i) + "}").c_str());
    if (!welcomed) {
      ASSERT_TRUE(pump_until(server, [] { return lobby_client().open != 0; }));
      pump_until(server, [] { return false; }, 200);
      EXPECT_TRUE(server.frames.empty()) << "nothing goes ahead of the hello";
      continue;
    }
    ASSERT_TRUE(pump_until(server, [&] { return server.frames.size() >= 9; }));
    pump_until(server, [] { return false; }, 200);
    ASSERT_GE(server.frames.size(), 9u);
    EXPECT_EQ(server.frames[0].text.rfind("{\"op\":\"hello\"", 0), 0u) << server.frames[0].text;
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(server.frames[1 + i].masked);
      EXPECT_EQ(server.frames[1 + i].text, "{\"n\":" + std::to_string(i) + "}");
    }
    EXPECT_EQ(
        server.request().rfind("GET /lobby HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n", 0),
        0u)
        << server.request();
    EXPECT_NE(server.request().find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    EXPECT_TRUE(lobby_client().open);
  }
}

TEST_F(Transport, UpgradeNeedsThe101StatusAndOurAccept) {
  for (Upgrade mode : {Upgrade::kWrongAccept, Upgrade::kNot101}) {
    LobbyServer server(mode);
    ASSERT_EQ(lobby_connect(server.url().c_str()), 0);
    ASSERT_TRUE(pump_until(server, [&] { return server.gone(); }));
    EXPECT_FALSE(lobby_connected());
    EXPECT_FALSE(lobby_client().open);
  }
}

TEST_F(Transport, FramesBehindTheUpgradeAreReadInTheSameCall) {
  LobbyServer server;
  server.after_upgrade = server_frame("{\"op\":\"welcome\",\"player_id\":\"p7\"}");
  ASSERT_EQ(lobby_connect(server.url().c_str()), 0);
  ASSERT_TRUE(pump_until(server, [&] { return lobby_client().open != 0; }));
  EXPECT_STREQ(lobby_client_identity().player_id, "p7");
  // welcome answers with hello, list and a TURN credential request.
  ASSERT_TRUE(pump_until(server, [&] { return server.frames.size() >= 3; }));
  EXPECT_EQ(server.frames[0].text.rfind("{\"op\":\"hello\"", 0), 0u);
  EXPECT_EQ(server.frames[1].text.rfind("{\"op\":\"list\"", 0), 0u);
  EXPECT_EQ(server.frames[2].text, "{\"op\":\"get_turn_credentials\"}");
}

// A ping is answered at once with a masked pong of the same payload; the text behind it is read.
TEST_F(Transport, APingIsAnsweredWithItsPongAndTheTextBehindItDispatched) {
  LobbyServer server;
  server.after_upgrade = server_frame("x7", 9) + server_frame("{\"op\":\"welcome\",\"player_id\":\"p1\"}");
  ASSERT_EQ(lobby_connect(server.url().c_str()), 0);
  ASSERT_TRUE(pump_until(server, [&] { return server.frames.size() >= 2; }));
  EXPECT_STREQ(lobby_client_identity().player_id, "p1");
  EXPECT_EQ(lobby_client().frame_fill, 0u);
  EXPECT_EQ(server.frames[0].opcode, 10);
  EXPECT_TRUE(server.frames[0].masked);
  EXPECT_EQ(server.frames[0].text, "x7");
  EXPECT_EQ(server.frames[1].text.rfind("{\"op\":\"hello\"", 0), 0u) << "the welcome's answer follows";
}

TEST_F(Transport, RefusedConnectionIsReported) {
  const int port = corvael_test::free_loopback_port();
  testing::internal::CaptureStderr();
  ASSERT_EQ(lobby_connect(("ws://127.0.0.1:" + std::to_string(port) + "/").c_str()), 0);
  const uint64_t until = knet_now_ms() + 5000;
  while (lobby_connect_busy() && knet_now_ms() < until) {
    lobby_pump();
    knet_sleep_us(1000);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(lobby_connect_busy());
  EXPECT_FALSE(lobby_connected());
  EXPECT_NE(err.find("psx_lobby: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n"),
            std::string::npos)
      << err;
}

TEST_F(Transport, CloseDuringAnAttemptLeavesNoConnection) {
  LobbyServer server;
  ASSERT_EQ(lobby_connect(server.url().c_str()), 0);
  lobby_close();
  lobby_connect_wait();
  // Whatever the attempt reached, the server sees no connection that stays.
  pump_until(server, [&] { return server.gone(); }, 300);
  EXPECT_TRUE(server.gone() || !server.connected());
  EXPECT_FALSE(lobby_connected());
  EXPECT_FALSE(lobby_connect_busy());
}

class Frames : public lobby_test::LobbyFixture {
 protected:
  void feed(const std::string& bytes) {
    LobbyClient& c = lobby_client();
    ASSERT_LE(c.frame_fill + bytes.size(), sizeof c.frames);
    std::memcpy(c.frames + c.frame_fill, bytes.data(), bytes.size());
    c.frame_fill += bytes.size();
    lobby_parse_frames();
  }
};

TEST_F(Frames, MaskedOrLongFrameDropsEverythingAfterIt) {
  for (const std::string& bad : {server_frame("{}", 1, true), std::string("\x81\x7F", 2) + std::string(8, '\0')}) {
    feed(bad + server_frame("{\"op\":\"welcome\",\"player_id\":\"p2\"}"));
    EXPECT_STREQ(lobby_client_identity().player_id, "me");
    EXPECT_EQ(lobby_client().frame_fill, 0u);
    EXPECT_TRUE(lobby_connected());
  }
}

TEST_F(Frames, SplitFramesWaitAndALargeListFits) {
  // A lobby list near the 16-bit limit: 32 lobbies with long names.
  std::string list = "{\"op\":\"lobby_list\",\"lobbies\":[";
  for (int i = 0; i < 32; ++i)
    list += std::string(i ? "," : "") + "{\"lobby_id\":\"id" + std::to_string(i) + "\",\"name\":\"" +
            std::string(1400, 'n') + "\"}";
  list += "]}";
  ASSERT_GT(list.size(), 40000u);
  const std::string f = server_frame(list);
  feed(f.substr(0, 3));
  EXPECT_EQ(lobby_list_count(), 0);
  feed(f.substr(3));
  EXPECT_EQ(lobby_list_count(), 32);
}

TEST_F(Frames, CloseFrameCloses) {
  feed(server_frame("", 8) + server_frame("{\"op\":\"welcome\",\"player_id\":\"p3\"}"));
  EXPECT_FALSE(lobby_connected());
  EXPECT_STREQ(lobby_client_identity().player_id, "me");
}

}  // namespace
