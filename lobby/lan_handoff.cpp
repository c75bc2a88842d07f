// The LAN room of a launch hand-off: a launch record whose "handoff_lan" object names a LAN lobby
// makes this instance host that lobby or join it, run the room until the host's PLAY, and leave
// the pending LAN launch (bind, peer, seat, session, rules and the room's match key) for the
// match start, as the launcher's Lobby page does after PLAY. It runs without a window, on the
// thread that takes the hand-off, and every wait is bounded by the record's limit.
#include <cstdio>
#include <cstring>
#include <string>

#include "lobby/lan_internal.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_json.h"
#include "lobby/lobby_page_ops.h"
#include "net/knet_socket.h"

namespace {

constexpr int kDefaultWaitS = 120;

int refuse(char* error, size_t size, const std::string& lobby, const char* why) {
  if (error && size) std::snprintf(error, size, "the LAN lobby at %s: %s", lobby.c_str(), why);
  return -1;
}

// Runs the room (the lobby pass every 5 ms) until done() holds or the deadline passes.
template <class Done>
bool run_room(uint64_t deadline, Done done) {
  for (;;) {
    lan_lobby_loop();
    if (done()) return true;
    if (knet_now_ms() >= deadline) return false;
    knet_sleep_us(5000);
  }
}

int seats_filled(const LanLobbyRecord& r) {
  int n = 0;
  for (int i = 0; i < r.seat_count && i < kLanMaxSeats; ++i) n += r.seat_names[i].empty() ? 0 : 1;
  return n;
}

}  // namespace

bool lan_handoff_present(const char* text) {
  LobbyJson doc;
  return text && doc.parse(text) && doc.object(doc.root(), "handoff_lan") != nullptr;
}

int lan_handoff_launch(const char* text, char* error, size_t size) {
  if (error && size) error[0] = 0;
  LobbyJson doc;
  const LobbyJsonNode* room = text && doc.parse(text) ? doc.object(doc.root(), "handoff_lan") : nullptr;
  if (!room) {
    if (error && size) std::snprintf(error, size, "the launch record names no LAN lobby");
    return -1;
  }
  char id[80], name[64], password[64], player[64];
  doc.text(room, "lobby", id, sizeof id);
  doc.text(room, "name", name, sizeof name);
  doc.text(room, "password", password, sizeof password);
  doc.text(room, "player_name", player, sizeof player);
  const std::string endpoint = std::strncmp(id, "lan:", 4) == 0 ? id + 4 : "";
  if (endpoint.empty()) {
    if (error && size) std::snprintf(error, size, "the launch record's LAN lobby \"%s\" is not \"lan:\" and an address", id);
    return -1;
  }
  const bool host = doc.boolean(room, "host", 0) == 1;
  int wait_s = doc.integer(room, "wait_s", kDefaultWaitS);
  if (wait_s < 1 || wait_s > 3600) wait_s = kDefaultWaitS;
  const uint64_t deadline = knet_now_ms() + (uint64_t)wait_s * 1000;
  if (player[0]) lobby_set_display_name(player);
  std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));

  if (host) {
    const int seats = doc.integer(room, "seats", 2);
    char ep[96];
    knet_copy_text(ep, sizeof ep, endpoint.c_str());
    if (lan_lobby_create(nullptr, name[0] ? name : "LAN Lobby", ep, password, nullptr, 1, seats) != 0)
      return refuse(error, size, endpoint, "cannot host it (is its port free?)");
    // The host's rules ride on its START; the record may set the delay and the rollback.
    lan_lobby_set_delay(nullptr, doc.integer(room, "input_delay", lobby_rules().input_delay));
    lan_lobby_set_rollback(nullptr, doc.boolean(room, "rollback", 0) == 1 ? 1 : 0);
    std::fprintf(stderr, "corvael: hosting the LAN lobby at %s for %d players\n", ep, seats);
    LanLobbyRecord r;
    const bool full = run_room(deadline, [&] { return lan_lobby_load(&r) && seats_filled(r) >= r.seat_count; });
    if (!full) {
      lan_lobby_leave(nullptr);
      return refuse(error, size, endpoint, ("not every seat was taken within " + std::to_string(wait_s) + " s").c_str());
    }
    // PLAY.
    if (lan_lobby_start(nullptr, nullptr) != 0 || !hostops_lan_launch_ready(nullptr) || !pending_lan_launch().active) {
      const char* status = lobby_launch_record().status;
      const std::string why = std::string("the match could not start") + (status[0] ? ": " : "") + status;
      lan_lobby_leave(nullptr);
      return refuse(error, size, endpoint, why.c_str());
    }
    return 0;
  }

  // A guest: the host may not be up yet, so an unreachable host is asked again.
  int joined = -3;
  while (joined == -3 && knet_now_ms() < deadline) {
    joined = lan_lobby_join(nullptr, id, password, nullptr);
    if (joined == -3) knet_sleep_us(100000);
  }
  if (joined == -2) return refuse(error, size, endpoint, "the password is wrong");
  if (joined == -3) return refuse(error, size, endpoint, ("no answer within " + std::to_string(wait_s) + " s").c_str());
  if (joined != 0) return refuse(error, size, endpoint, "it has no seat for this player");
  std::fprintf(stderr, "corvael: joined the LAN lobby at %s in seat %d\n", endpoint.c_str(), lan_own_seat() + 1);
  bool ended = false;
  const bool started = run_room(deadline, [&] {
    if (!lan_is_guest()) return ended = true;
    return hostops_lan_launch_ready(nullptr) && pending_lan_launch().active;
  });
  if (!started || ended) {
    lan_lobby_leave(nullptr);
    return refuse(error, size, endpoint,
                  ended ? "the host closed the lobby or removed this player"
                        : ("the host did not start the match within " + std::to_string(wait_s) + " s").c_str());
  }
  return 0;
}
