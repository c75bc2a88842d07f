// The match program's own channel to its lobby: a program that took its seat over from a launch
// record (the launcher's connection stays with the launcher) connects to the same server and
// attaches to the room for the match's ICE signals and TURN credentials. The server admits the
// attach only with the proof derived from the match key it handed the seated players, so a
// stranger can neither read a player's signals nor get TURN credentials in its name.
#include <chrono>
#include <cstring>
#include <thread>

#include "core/hash.h"
#include "lobby/lobby_internal.h"
#include "net/knet_socket.h"

namespace {

// The tag of the attach proof; corvael-lobbyd computes the same.
constexpr char kAttachTag[] = "corvael-match-attach-v1";

struct MatchChannel {
  int32_t armed;
  int32_t state;  // 0 idle, 1 attach sent, 2 attached, -1 refused
  char lobby_id[40];
  char player_id[40];
  char url[300];
  char proof[65];  // a secret of the match: never logged
};

MatchChannel g_channel;

void attach_text(char* out, size_t size) {
  char id[96], player[96];
  json_escape(g_channel.lobby_id, id, sizeof id);
  json_escape(g_channel.player_id, player, sizeof player);
  std::snprintf(out, size, "{\"op\":\"attach\",\"lobby_id\":\"%s\",\"player_id\":\"%s\",\"proof\":\"%s\"}", id, player,
                g_channel.proof);
}

}  // namespace

void lobby_match_channel_arm() {
  const LobbyClient& c = lobby_client();
  const LobbyLaunchRecord& l = c.launch;
  explicit_bzero(&g_channel, sizeof g_channel);
  if (!l.match_key_set || !l.lobby_id[0] || !c.id.player_id[0] || !c.id.server_host[0]) return;
  char text[sizeof kAttachTag + 64];
  char hex[65];
  lobby_match_key_hex(l.match_key, hex);
  const int n = std::snprintf(text, sizeof text, "%s%s", kAttachTag, hex);
  uint8_t d[32];
  sha256_digest(text, size_t(n), d);
  for (int i = 0; i < 32; ++i) std::snprintf(g_channel.proof + 2 * i, 3, "%02x", d[i]);
  explicit_bzero(text, sizeof text);
  explicit_bzero(hex, sizeof hex);
  knet_copy_text(g_channel.lobby_id, sizeof g_channel.lobby_id, l.lobby_id);
  knet_copy_text(g_channel.player_id, sizeof g_channel.player_id, c.id.player_id);
  std::snprintf(g_channel.url, sizeof g_channel.url, "ws://%s:%d%s", c.id.server_host, int(c.id.server_port),
                c.id.path[0] ? c.id.path : "/");
  g_channel.armed = 1;
}

int lobby_match_channel_open(uint32_t wait_ms, char* why, size_t size) {
  if (why && size) why[0] = 0;
  if (!g_channel.armed) return 0;
  if (g_channel.state == 2 && lobby_connected()) return 1;
  // The launcher of this process still sits in the room: its own connection carries the signals.
  if (lobby_connected() && lobby_client().in_lobby) {
    lobby_side().listening = 1;
    return 1;
  }
  const auto fail = [&](const char* text) {
    if (why && size) std::snprintf(why, size, "%s (%s)", text, g_channel.url);
    return -1;
  };
  // The launcher's player id and the room survive the reconnect in the channel record.
  if (lobby_connect(g_channel.url) != 0) return fail("the lobby server's address is unusable");
  g_channel.state = 1;
  char text[320];
  attach_text(text, sizeof text);
  lobby_queue_text(text);
  explicit_bzero(text, sizeof text);
  const uint64_t t0 = lobby_now_ms();
  while (g_channel.state == 1 && lobby_now_ms() - t0 < wait_ms) {
    lobby_pump();
    if (!lobby_connected() && !lobby_connect_busy()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (g_channel.state == 2) {
    // The attached connection keeps every signal for the match.
    lobby_side().listening = 1;
    return 1;
  }
  if (g_channel.state == -1) return fail("the lobby server refused to attach this program to its room");
  if (!lobby_connected()) return fail("the lobby server could not be reached");
  return fail("the lobby server did not answer the attach");
}

void lobby_match_channel_message(int attached) {
  if (g_channel.state != 1) return;
  g_channel.state = attached ? 2 : -1;
  // The server follows the answer with the signals it kept for this program: keep them.
  if (attached) lobby_side().listening = 1;
}
