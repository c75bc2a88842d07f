// Match-caps objects and documents and mods lists as a lobby server or the launcher hands them
// over; what was read is written back and must read the same.
#include <cstdint>
#include <cstring>
#include <string>

#include "lobby/lobby_client.h"
#include "lobby/lobby_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  LobbyMatchCaps caps{};
  lobby_parse_match_caps(in.c_str(), &caps);
  if (caps.input_delay < 0 || caps.input_delay > 20 || caps.input_prediction < 2 || caps.input_prediction > 16 ||
      caps.mod_count < 0 || caps.mod_count > kLobbyMaxMods)
    __builtin_trap();
  char doc[8192];
  if (lobby_match_caps_doc(doc, sizeof doc, &caps)) {
    LobbyMatchCaps back{};
    if (lobby_match_caps_read_doc(doc, &back) && (back.input_delay != caps.input_delay || back.mod_count != caps.mod_count))
      __builtin_trap();
  }
  LobbyMatchCaps from_doc{};
  lobby_match_caps_read_doc(in.c_str(), &from_doc);
  LobbyModEntry mods[kLobbyMaxMods];
  const int n = lobby_parse_mods(in.c_str(), "mods", mods);
  char out[4096];
  if (n < 0 || n > kLobbyMaxMods) __builtin_trap();
  if (lobby_format_mods(out, mods, n) > 0 && lobby_parse_mods(("{\"mods\":" + std::string(out) + "}").c_str(), "mods", mods) != n)
    __builtin_trap();
  char obj[512];
  json_get_object(in.c_str(), "match_caps", obj);
  char esc[64];
  json_escape(in.c_str(), esc, sizeof esc);
  if (strnlen(esc, sizeof esc) > sizeof esc - 2) __builtin_trap();
  return 0;
}
