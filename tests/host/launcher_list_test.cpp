// The Netplay page's lobby list from two launcher windows of the real program (its test copy),
// each in a private Xvfb with its own data folder, against corvael-lobbyd on 127.0.0.1: a list
// opened before any room existed shows the host's room when it opens, without Refresh.
#include <gtest/gtest.h>

#include "tests/host/launcher_window.h"

namespace {

using namespace launcher_window;

// A guest who opened the lobby list before any room existed sees the host's room come in by
// itself (the server sends the list again when a room opens): its Join is pressed with no
// Refresh, and it takes the room's seat.
TEST(LauncherList, AListOpenedBeforeTheRoomShowsItWithoutRefresh) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb not installed (package xvfb)";
  Lobbyd server;
  ASSERT_TRUE(server.start()) << "corvael-lobbyd did not come up";
  Window_ host, guest;
  guest.start("Bob", server.url(),
              "wait:3;press:NETPLAY;press:Online Netplay;await:No lobbies yet - host one.;press:Join;"
              "await:waiting for host;wait:100000000",
              {});
  ASSERT_TRUE(wait_until({&guest}, 120000, [](Window_& w) {
    return !w.running() || w.has("[dbg] seen No lobbies yet - host one.");
  })) << tail(guest.output);
  ASSERT_TRUE(guest.running()) << tail(guest.output);
  host.start("Ann", server.url(),
             "wait:3;press:NETPLAY;press:Online Netplay;press:Host Lobby;wait:10;press:Create Lobby;"
             "await:Leave Lobby;await:status:P2:Connected;wait:100000000",
             {});
  const bool joined = wait_until({&host, &guest}, 180000, [](Window_& w) {
    return !w.running() || w.has("[dbg] seen waiting for host") || w.has("[dbg] seen status:P2:Connected");
  });
  EXPECT_TRUE(joined) << tail(host.output) << tail(guest.output);
  EXPECT_TRUE(guest.has("[dbg] press Join")) << tail(guest.output);
  EXPECT_FALSE(guest.has("[dbg] press Refresh")) << tail(guest.output);
  EXPECT_TRUE(host.has("[dbg] seen status:P2:Connected")) << tail(host.output);
  for (Window_* w : {&guest, &host}) {
    EXPECT_GE(w->close_window(), 1);
    ASSERT_TRUE(wait_until({w}, 90000, [](Window_& x) { return !x.running(); })) << tail(w->output);
    EXPECT_EQ(w->status, 0) << tail(w->output);
    expect_no_abort(*w);
  }
}

}  // namespace
