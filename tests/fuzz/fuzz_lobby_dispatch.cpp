// Messages from the lobby server: the input is cut at newlines into messages, read one after the
// other by a client that sits in a lobby, so that every op meets a state it can change.
#include <cstdint>
#include <cstring>
#include <string>

#include "lobby/lobby_client.h"

namespace {

void check_text(const char* s, size_t cap) {
  if (strnlen(s, cap) >= cap) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (lobby_set_probes_allowed(0), true);
  (void)once;
  lobby_client_reset_all();
  LobbyClient& c = lobby_client();
  std::snprintf(c.id.player_id, sizeof c.id.player_id, "me");
  lobby_dispatch("{\"op\":\"created\",\"lobby_id\":\"L\",\"slots\":[{\"slot\":0,\"player_id\":\"me\"}]}");
  const std::string in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= in.size()) {
    size_t end = in.find('\n', at);
    if (end == std::string::npos) end = in.size();
    lobby_dispatch(in.substr(at, end - at).c_str());
    at = end + 1;
  }
  if (c.member_count < 0 || c.member_count > kLobbyMaxMembers || c.lobby_count > kLobbyMaxListed ||
      c.player_count > kLobbyMaxPlayers || c.chat_count > kLobbyChatLines || c.need_mods_count > kLobbyMaxMods ||
      c.view.mod_count > kLobbyMaxMods || automatch_ruleset_count() > 8)
    __builtin_trap();
  for (int i = 0; i < c.member_count; ++i) check_text(c.members[i].display_name, sizeof c.members[i].display_name);
  check_text(c.launch.status, sizeof c.launch.status);
  check_text(c.launch.peer_endpoint, sizeof c.launch.peer_endpoint);
  char frag[4096];
  lobby_match_caps(frag, sizeof frag, &c.view);
  lobby_session_bios(frag, 16, nullptr, frag + 16, 256);
  lobby_client_reset_all();
  return 0;
}
