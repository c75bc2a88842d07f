// A lobby client wired to one end of a socketpair, as if its connection were open: everything
// it sends arrives as real frames at the other end, where the test reads them.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lobby/lobby_client.h"
#include "lobby/lobby_internal.h"
#include "lobby/lobby_json.h"
#include "net/knet_socket.h"
#include "tests/lobby/ws_peer.h"

namespace lobby_test {

class LobbyFixture : public testing::Test {
 protected:
  void SetUp() override {
    lobby_client_reset_all();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    LobbyClient& c = lobby_client();
    c.fd = sv[0];
    knet_set_nonblocking(sv[0]);
    peer_ = sv[1];
    c.connected = 1;
    c.open = 1;
    c.greeted = 1;  // the hello went out: the queue goes out as it fills
    std::snprintf(c.id.player_id, sizeof c.id.player_id, "me");
    std::snprintf(c.id.display_name, sizeof c.id.display_name, "Ann");
  }
  void TearDown() override {
    lobby_client_reset_all();
    if (peer_ >= 0) close(peer_);
  }
  // The texts sent since the last call, unmasked; every frame must be a masked text frame.
  std::vector<std::string> sent() {
    buf_ += drain(peer_);
    std::vector<std::string> out;
    for (const ClientFrame& f : take_frames(buf_)) {
      EXPECT_EQ(f.opcode, 1);
      EXPECT_TRUE(f.masked);
      out.push_back(f.text);
    }
    return out;
  }
  std::string last_sent() {
    const auto s = sent();
    return s.empty() ? std::string() : s.back();
  }
  // Sits the client in a lobby as host (or guest) through the server's own messages.
  void enter(bool host, const std::string& extra = "") {
    if (host)
      lobby_dispatch(("{\"op\":\"created\",\"lobby_id\":\"L1\",\"host_endpoint\":\"203.0.113.5:7000\"" + extra + "}").c_str());
    else
      lobby_dispatch(("{\"op\":\"joined\",\"lobby_id\":\"L1\",\"host_player_id\":\"h\"" + extra + "}").c_str());
    sent();
  }
  int peer_ = -1;
  std::string buf_;
};

}  // namespace lobby_test
