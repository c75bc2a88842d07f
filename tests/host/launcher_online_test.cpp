// Online play from two launcher windows, as two players click it: the real program (its test copy)
// twice, each in a private Xvfb with a data folder of its own, against corvael-lobbyd on
// 127.0.0.1. The automation script presses the pages' own items: NETPLAY, "Online Netplay", then
// Host Lobby with the dialog's default fields and Create Lobby on one side, Join on the other (its
// page readies itself and waits for the host), and the host's PLAY once the room allows it and its
// row of the guest shows the latency of the room's link. The host relays the match (the room's
// default) over the links the room built. The windows play the demo with equal checksums; the
// host closes its window (the window manager's close request) and both programs end with their
// reason, no abort. The cases: the room's defaults with a guest whose own mod (the guide's example,
// which recolours the cube) the vanilla match switches off (its state.toml is kept), a Manual
// Input Delay of 2 that stays 2 on a clean link (both running the debug server, whose save and
// load of a slot on the host go through the match's agreement), and a lossy link (the link
// simulator) whose windows the host's automatic delay weighs, the host relaying over its own
// socket. A room whose guest
// cannot reach the host says whom it is connecting to on both sides and ends naming the address
// tried. A guest whose lobby list was open before the room existed sees the room come in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/debug/debug_client.h"
#include "tests/host/launcher_window.h"
#include "tests/host/own_mod.h"

namespace fs = std::filesystem;

namespace {

using namespace launcher_window;

// The host's way to a room with the Host Lobby dialog's default fields but its port: a port of
// the test's own, where no other program on this machine sends (another match's datagrams on the
// default port would end this one with the key mismatch). `settings` runs in the room before PLAY
// (the room's Lobby Settings, when the case changes them), once the guest's row says it is ready.
// The host relays the room's match (the default) over the room's ICE links: the guest's row shows
// a latency once its link is up and timed, and with `room_links` PLAY waits for that (pressed
// earlier, the host relays over its own socket instead).
std::string host_script(uint16_t port, const std::string& settings, bool room_links = true) {
  std::string erase;  // the field's default port, five digits at most
  for (int i = 0; i < 5; ++i) erase += "key:Backspace;wait:1;";
  return "wait:3;press:NETPLAY;press:Online Netplay;press:Host Lobby;wait:10;focus:##host_port;wait:5;key:End;" +
         erase + "text:" + std::to_string(port) + ";wait:5;press:Create Lobby;await:Leave Lobby;await:status:P2:Connected;" + (room_links ? "await:latency:*;" : "") +
         settings + "press:PLAY;wait:100000000";
}
// The guest's: the lobby list's Join, then its page readies itself and waits for the host.
const char* const kGuestScript =
    "wait:3;press:NETPLAY;press:Online Netplay;press:Join;await:waiting for host;wait:100000000";
// The host's Lobby Settings: "Manual Input Delay" on, its frame count `delay`, and with a
// `prediction` "Manual Input Prediction" too.
std::string manual_rules(int delay, int prediction = 0) {
  std::string s = "press:Settings;wait:10;press:##manual_input_delay;wait:5;focus:##lobby_input_delay;wait:5;text:" +
                  std::to_string(delay) + ";key:Return;wait:5;";
  if (prediction)
    s += "press:##manual_input_prediction;wait:5;focus:##lobby_input_prediction;wait:5;text:" +
         std::to_string(prediction) + ";key:Return;wait:5;";
  return s + "press:Close;wait:5;";
}

class LauncherOnline : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CORVAEL_SANITIZED
    GTEST_SKIP() << "needs the program at full speed";
#endif
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb not installed (package xvfb)";
    ASSERT_TRUE(server.start()) << "corvael-lobbyd did not come up";
  }
  // The host's room is up: its port, from the line the host prints when it advertises it.
  static std::string advertised(const Window_& host) {
    const std::string head = "advertised host_endpoint=";
    const size_t at = host.output.find(head);
    if (at == std::string::npos) return "";
    const size_t from = at + head.size();
    return host.output.substr(from, host.output.find_first_of(" \n", from) - from);
  }
  // A UDP port nobody uses right now, for a host's room.
  static uint16_t own_port() {
    uint16_t port = 0;
    const int fd = corvael_test::bind_loopback(SOCK_DGRAM, &port);
    if (fd >= 0) close(fd);
    return port;
  }
  // Starts the host, waits for its room (at the port the host typed), starts the guest.
  bool open_room(Window_* host, Window_* guest, const std::string& settings, const Env& env, bool room_links) {
    const uint16_t port = own_port();
    host->start("Ann", server.url(), host_script(port, settings, room_links), env);
    if (!wait_until({host}, 120000, [](Window_& w) { return !advertised(w).empty() || !w.running(); })) return false;
    if (!host->running()) return false;
    EXPECT_EQ(advertised(*host), "127.0.0.1:" + std::to_string(port));
    guest->start("Bob", server.url(), kGuestScript, env);
    return true;
  }
  // state.toml of a window's data folder.
  static std::string mod_state(const Window_& w) { return corvael_test::read_text(w.dir.file("mods/state.toml")); }
  Lobbyd server;
};

// The digests of both windows agree on every tick both traced up to `ticks`.
void expect_equal_checksums(Window_& h, Window_& g, uint32_t ticks) {
  size_t compared = 0;
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    if (!h.trace.count(sim) || !g.trace.count(sim)) continue;
    EXPECT_EQ(h.trace[sim], g.trace[sim]) << "sim " << sim;
    ++compared;
  }
  EXPECT_GE(compared, size_t(ticks / 64 - 2)) << "ticks traced on both sides";
}

// The windows of the link the host's automatic delay weighed ("tvo: auto delay window N ...").
size_t weighed_windows(const Window_& w) {
  return corvael_test::texts_after(w.output, "tvo: auto delay window ", "\n").size();
}

// The delays a machine took from its session, in order ("tvo: delay committed 3 → 4 (session)").
std::vector<std::string> committed_delays(const Window_& w) {
  return corvael_test::texts_after(w.output, "tvo: delay committed ", " (");
}

struct PlayCase {
  const char* what;
  std::string settings;   // the host's Lobby Settings before PLAY
  Env env;                // both windows' environment (the link simulator)
  uint32_t ticks;         // played before the host closes its window (0: until the host weighed two
                          // windows of the link for its automatic delay)
  const char* delay;      // the start's delay ("delay=N " of the match's start line), or null
  const char* mode;       // the rollback mode line's "(D=N P=M ", or null
  bool delay_stays;       // no "tvo: auto delay N → M" line: the delay must not move
  bool guest_mod;         // the guest has a mod of its own switched on (the room has none)
  bool room_links;        // the match goes over the room's ICE links (else over the host's socket)
  bool debug_server;      // both run the debug server; the host's saves and loads a slot through it
};

TEST_F(LauncherOnline, TwoWindowsPlayAlikeAndEndCleanlyWhenTheHostClosesItsWindow) {
  const PlayCase cases[] = {
      {"the room's defaults", "", {}, 3000, nullptr, nullptr, false, true, true, false},
      {"input delay 2 on a clean link, the debug server on", manual_rules(2), {}, 1024, "delay=2 ", nullptr, true,
       false, true, true},
      // Over a lossy link the late inputs are predicted as far as the room's prediction reaches:
      // with a prediction of 2 the host waits for them. Whether the waits of a window are long
      // enough to move the delay is the machines' timing (the decision has its own table in the
      // scheduler's tests): here the host weighs the link's windows, and whatever delay it
      // proposes both machines take at the same ticks. The link simulator acts on a receiving
      // socket, not on a host's hub of ICE links, so here the room's links never come up (their
      // agents bind an address this machine does not have): the host relays over its own socket,
      // which the guest dials.
      {"input delay 3 and prediction 2 over a lossy link, relayed over the host's socket", manual_rules(3, 2),
       {{"KNET_SIM_LATENCY_MS", "40"},
        {"KNET_SIM_JITTER_MS", "30"},
        {"KNET_SIM_LOSS_PCT", "20"},
        {"KNET_HOST_ICE_BIND", "192.0.2.1"}},
       0, "delay=3 ", "(D=3 P=2 ", false, false, false, false},
  };
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.what);
    Window_ host, guest;
    if (c.debug_server) {
      for (Window_* w : {&host, &guest}) {
        const int fd = corvael_test::bind_loopback(SOCK_STREAM, &w->debug_port);
        close(fd);
      }
    }
    const std::string own = c.guest_mod ? own_mod::select_demo_colours(guest.dir.path()) : "";
    if (c.guest_mod) {
      ASSERT_NE(own.find("demo-colours"), std::string::npos) << own;
    }
    ASSERT_TRUE(open_room(&host, &guest, c.settings, c.env, c.room_links)) << tail(host.output);
    // "tvo: auto delay 2 → 3 (arrival: ...)": the match's delay moving.
    const auto moves = [](const Window_& w) {
      const std::string head = "tvo: auto delay ";
      for (size_t at = w.output.find(head); at != std::string::npos; at = w.output.find(head, at + 1))
        if (std::isdigit((unsigned char)w.output[at + head.size()])) return true;
      return false;
    };
    const bool played = wait_until({&host, &guest}, 480000, [&](Window_& w) {
      if (!w.running()) return true;
      if (c.ticks) return w.last_sim() >= c.ticks;
      return weighed_windows(host) >= 2 && w.last_sim() >= 1024;
    });
    ASSERT_TRUE(played) << tail(host.output) << tail(guest.output);
    for (Window_* w : {&host, &guest}) {
      ASSERT_TRUE(w->running()) << tail(w->output);
      EXPECT_TRUE(w->has("[dbg] press ")) << tail(w->output);
    }
    // The host relays the match: over the links the room built (the host's hub, the guest's
    // link), or over its own socket.
    if (c.room_links) {
      EXPECT_TRUE(host.has("[dbg] seen latency:")) << tail(host.output);
      EXPECT_TRUE(host.has("psx_netplay: started transport=ice_hub slot=0 ")) << tail(host.output);
      EXPECT_TRUE(guest.has("psx_netplay: started transport=ice slot=1 ")) << tail(guest.output);
    } else {
      EXPECT_TRUE(host.has("psx_netplay: host relay - LAN transport (host binds)")) << tail(host.output);
      EXPECT_TRUE(guest.has("psx_netplay: host relay - LAN transport (dial host)")) << tail(guest.output);
      EXPECT_TRUE(host.has("psx_netplay: started transport=lan slot=0 ")) << tail(host.output);
      EXPECT_TRUE(guest.has("psx_netplay: started transport=lan slot=1 ")) << tail(guest.output);
    }
    if (c.delay) {
      for (Window_* w : {&host, &guest}) {
        const size_t at = w->output.find("psx_netplay: started ");
        ASSERT_NE(at, std::string::npos) << tail(w->output);
        const std::string line = w->output.substr(at, w->output.find('\n', at) - at);
        EXPECT_NE(line.find(c.delay), std::string::npos) << line;
      }
    }
    // On a clean link every episode seals: nothing waits on the relay's seat, where nobody sits.
    if (c.env.empty()) {
      for (Window_* w : {&host, &guest}) EXPECT_FALSE(w->has("seal timeout")) << tail(w->output);
    }
    if (c.mode) {
      for (Window_* w : {&host, &guest})
        EXPECT_TRUE(w->has(std::string("corvael: netplay mode=rollback ") + c.mode)) << tail(w->output);
    }
    // Only the host weighs the link and proposes; the guest takes the delays the host's session
    // sends, in the same order (the last one may still be pending on one side when the window
    // closes).
    EXPECT_TRUE(host.has("tvo: auto delay ON")) << tail(host.output);
    if (!c.ticks) {
      EXPECT_GE(weighed_windows(host), size_t(2)) << tail(host.output);
    }
    EXPECT_EQ(weighed_windows(guest), size_t(0)) << tail(guest.output);
    EXPECT_FALSE(moves(guest)) << tail(guest.output);
    const std::vector<std::string> h_delays = committed_delays(host), g_delays = committed_delays(guest);
    const size_t agreed = std::min(h_delays.size(), g_delays.size());
    EXPECT_LE(std::max(h_delays.size(), g_delays.size()) - agreed, size_t(1))
        << tail(host.output) << tail(guest.output);
    for (size_t i = 0; i < agreed; ++i) EXPECT_EQ(h_delays[i], g_delays[i]) << "delay change " << i;
    if (c.delay_stays) {
      EXPECT_FALSE(moves(host)) << tail(host.output);
    }
    // A save and a load asked of the host's debug server go through the match's agreement: the
    // guest writes and loads the slot too, and the match plays on.
    if (c.debug_server) {
      const auto ask = [&](int id, const char* op) {
        return debug_test::ask(host.debug_port, "{\"id\":" + std::to_string(id) + ",\"cmd\":\"savestate\",\"op\":\"" +
                                                    op + "\",\"slot\":3}\n");
      };
      const std::string save = ask(1, "save");
      EXPECT_NE(save.find("\"ok\":true"), std::string::npos) << save;
      // The round ends once the guest's file is checked (or sent); a load asked before that is
      // refused as busy.
      EXPECT_TRUE(wait_until({&host, &guest}, 120000, [&](Window_& w) {
        return !w.running() || (w.has(" save slot=3 \xE2\x80\x94 staging @ ") &&
                                (host.has("corvael: netplay save slot=3 \xE2\x80\x94 hashes match, skip transfer") ||
                                 host.has("corvael: netplay save slot=3 \xE2\x80\x94 transfer complete")));
      })) << tail(host.output) << tail(guest.output);
      const std::string load = ask(2, "load");
      EXPECT_NE(load.find("\"ok\":true"), std::string::npos) << load;
      const uint32_t from = std::max(host.last_sim(), guest.last_sim());
      EXPECT_TRUE(wait_until({&host, &guest}, 240000, [&](Window_& w) {
        return !w.running() || (guest.has("corvael: netplay guest load slot=3 \xE2\x80\x94 ") && w.last_sim() >= from + 512);
      })) << tail(host.output) << tail(guest.output);
      EXPECT_TRUE(host.has("corvael: netplay load slot=3 \xE2\x80\x94 hash probe")) << tail(host.output);
      for (Window_* w : {&host, &guest}) ASSERT_TRUE(w->running()) << tail(w->output);
    }
    // The last traced ticks may still be predicted ones that a rollback would have played again
    // (the window closes first): the comparison ends a trace interval before them.
    const uint32_t both = std::min(host.last_sim(), guest.last_sim());
    expect_equal_checksums(host, guest, both > 64 ? both - 64 : 0);

    // The host closes its window: it ends as its player asked, the guest as the one left behind.
    EXPECT_GE(host.close_window(), 1);
    ASSERT_TRUE(wait_until({&host, &guest}, 90000, [](Window_& w) { return !w.running(); }))
        << tail(host.output) << tail(guest.output);
    EXPECT_EQ(host.status, 0) << tail(host.output);
    EXPECT_TRUE(host.has("corvael: netplay ended (sdl_window_close)")) << tail(host.output);
    EXPECT_EQ(guest.status, 0) << tail(guest.output);
    EXPECT_TRUE(guest.has("corvael: netplay ended (netplay_peer_disconnect)")) << tail(guest.output);
    EXPECT_TRUE(guest.has("corvael: The match ended: the other player left")) << tail(guest.output);
    expect_no_abort(host);
    expect_no_abort(guest);
    // The vanilla room's match switched the guest's mod off; the player's own selection is kept.
    if (c.guest_mod) {
      EXPECT_TRUE(guest.has("corvael: mods cleared for netplay (vanilla session)")) << tail(guest.output);
      EXPECT_FALSE(guest.has("corvael: applied mod plan")) << tail(guest.output);
      EXPECT_EQ(mod_state(guest), own);
    }
  }
}

// A WebSocket connection's go-between for one player: it passes the player's frames to the lobby
// server unchanged and the server's back, except that in the server's launch the address `from`
// becomes `to` (as a server that hands out an address nobody listens on). Serves one connection
// on its own thread until destroyed.
struct LaunchRewriter {
  int listener = -1;
  uint16_t port = 0;
  std::string from, to;
  std::atomic<bool> stop{false};
  std::thread serving;
  std::atomic<bool> rewrote{false};

  LaunchRewriter(uint16_t server_port, std::string a, std::string b) : from(std::move(a)), to(std::move(b)) {
    listener = corvael_test::bind_loopback(SOCK_STREAM, &port);
    listen(listener, 2);
    serving = std::thread([this, server_port] { serve(server_port); });
  }
  ~LaunchRewriter() {
    stop = true;
    serving.join();
    close(listener);
  }
  // The server's stream after its HTTP answer: whole frames, the launch's text rewritten.
  std::string pass_frames(std::string* in) {
    std::string out;
    while (in->size() >= 2) {
      const uint8_t op = (uint8_t)(*in)[0];
      size_t len = (uint8_t)(*in)[1] & 0x7F, head = 2;
      if (len == 126) {
        if (in->size() < 4) break;
        len = size_t((uint8_t)(*in)[2]) << 8 | (uint8_t)(*in)[3];
        head = 4;
      } else if (len == 127) {
        if (in->size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | (uint8_t)(*in)[i];
        head = 10;
      }
      if (in->size() < head + len) break;
      std::string body = in->substr(head, len);
      in->erase(0, head + len);
      if ((op & 0x0F) == 1 && body.find("\"op\":\"launch\"") != std::string::npos) {
        for (size_t at; (at = body.find(from)) != std::string::npos;) {
          body.replace(at, from.size(), to);
          rewrote = true;
        }
      }
      out += (char)op;
      if (body.size() < 126) {
        out += (char)body.size();
      } else if (body.size() < 65536) {
        out += (char)126;
        out += (char)(body.size() >> 8);
        out += (char)(body.size() & 0xFF);
      } else {
        out += (char)127;
        for (int i = 7; i >= 0; --i) out += (char)(uint64_t(body.size()) >> (8 * i) & 0xFF);
      }
      out += body;
    }
    return out;
  }
  // One connection after the other (the account question comes first, then the lobby's).
  void serve(uint16_t server_port) {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int player = accept(listener, nullptr, nullptr);
      const int lobby = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server_port);
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (player >= 0 && connect(lobby, (sockaddr*)&a, sizeof a) == 0) pass(player, lobby);
      if (player >= 0) close(player);
      close(lobby);
    }
  }
  void pass(int player, int lobby) {
    std::string down;  // from the server, not yet passed on
    int state = 0;     // 0 the server's HTTP answer, 1 WebSocket frames, 2 plain bytes
    while (!stop) {
      pollfd p[2] = {{player, POLLIN, 0}, {lobby, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      char buf[65536];
      if (p[0].revents) {
        const ssize_t n = recv(player, buf, sizeof buf, 0);
        if (n <= 0) return;
        ::send(lobby, buf, size_t(n), MSG_NOSIGNAL);
      }
      if (p[1].revents) {
        const ssize_t n = recv(lobby, buf, sizeof buf, 0);
        if (n <= 0) return;
        down.append(buf, size_t(n));
        std::string out;
        if (state == 0) {
          const size_t end = down.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          state = down.rfind("HTTP/1.1 101", 0) == 0 ? 1 : 2;
          out = down.substr(0, end + 4);
          down.erase(0, end + 4);
        }
        if (state == 1) {
          out += pass_frames(&down);
        } else {
          out += down;
          down.clear();
        }
        ::send(player, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }
};

// The server hands the guest an address of the host's where nobody listens: the link never comes
// up. Both windows say whom they are connecting to while the link limit runs, then both end
// with the link stall, the guest naming the address it tried. The room's ICE links stay down
// (their agents bind an address this machine does not have), so the host relays over its own
// socket and the guest dials the address its launch names.
TEST_F(LauncherOnline, AGuestThatCannotReachTheHostEndsNamingTheAddressTried) {
  Window_ host, guest;
  const Env no_room_links = {{"KNET_HOST_ICE_BIND", "192.0.2.1"}};
  const uint16_t port = own_port();
  host.start("Ann", server.url(), host_script(port, "", false), no_room_links);
  ASSERT_TRUE(wait_until({&host}, 120000, [](Window_& w) { return !advertised(w).empty() || !w.running(); }));
  const std::string reached = advertised(host);
  EXPECT_EQ(reached, "127.0.0.1:" + std::to_string(port));
  uint16_t dead = 0;
  const int unused = corvael_test::bind_loopback(SOCK_DGRAM, &dead);
  close(unused);
  const std::string endpoint = "127.0.0.1:" + std::to_string(dead);
  LaunchRewriter rewriter(server.port, reached, endpoint);
  guest.start("Bob", "ws://127.0.0.1:" + std::to_string(rewriter.port) + "/", kGuestScript, no_room_links);
  const bool ended = wait_until({&host, &guest}, 240000, [](Window_& w) { return !w.running(); });
  EXPECT_TRUE(rewriter.rewrote) << "the guest's launch named " << reached;
  ASSERT_TRUE(ended) << tail(host.output) << tail(guest.output);
  for (Window_* w : {&host, &guest}) {
    EXPECT_TRUE(w->has("corvael: netplay connecting to ")) << tail(w->output);
    EXPECT_TRUE(w->has("corvael: netplay ended (netplay_link_stall)")) << tail(w->output);
    EXPECT_EQ(w->status, 0) << tail(w->output);
    expect_no_abort(*w);
  }
  EXPECT_TRUE(guest.has("corvael: netplay connecting to " + endpoint + " (Escape cancels)")) << tail(guest.output);
  EXPECT_TRUE(guest.has("Address tried: " + endpoint + ".")) << tail(guest.output);
}

}  // namespace
