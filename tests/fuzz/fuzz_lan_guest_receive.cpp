// Datagrams a networked LAN guest receives: the input is cut at zero bytes into datagrams from
// its host (with the match-caps messages switched on by the first byte).
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lobby/lan_internal.h"
#include "netplay/netplay_entry.h"

// Builds a new guest state for each input, seats it in a live lobby and passes the pieces to
// lan_handle_datagram one by one, then traps when the seat table, chat or rules left behind are
// out of range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LanLobbyState* state = nullptr;
  if (state) lan_state_free(state);
  state = lan_state_new();
  lan_use_state(state);
  lan_set_lobby_file_path(fuzz::scratch().path("netplay_lan_lobby.txt").c_str());
  lan_set_bios_source([](const char*, BiosOffer* out) { *out = BiosOffer{1, 1, 0, 1, 0, 0}; });
  lan_set_display_name("Gus");
  LanLobbyState& s = lan();
  s.own_id = "gid";
  s.is_guest = true;
  s.live = true;
  // Matches the sockaddr built below (0x0a000001, port 7777), so each datagram comes from the
  // address the guest holds as its host.
  s.host_endpoint = "10.0.0.1:7777";
  s.live_record.host_endpoint = s.host_endpoint;
  s.own_seat = 1;
  lobby_caps_mode = size > 0 && (data[0] & 1);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_addr.s_addr = htonl(0x0a000001u);
  host.sin_port = htons(7777);
  const std::string in(reinterpret_cast<const char*>(data), size);
  size_t at = size > 0 ? 1 : 0;
  // The <= also delivers an empty last piece. Bytes 01 41 00 42 give "A" from at = 1, then "B"
  // from at = 3; at = 5 ends the loop.
  while (at <= in.size()) {
    size_t end = in.find('\0', at);
    if (end == std::string::npos) end = in.size();
    std::string msg = in.substr(at, end - at);
    if (msg.size() > 8447) msg.resize(8447);
    lan_handle_datagram(msg.data(), msg.size(), host);
    at = end + 1;
  }
  // This global is not part of the state freed at the next run.
  lobby_caps_mode = 0;
  const LanLobbyRecord& r = lan_live_record();
  if (r.seat_count < 2 || r.seat_count > kLanMaxSeats || lan_own_seat() < -1 || lan_own_seat() >= kLanMaxSeats ||
      lan_chat_count() > kLanChatLines)
    __builtin_trap();
  const LobbyRules& rules = lobby_rules();
  if (rules.input_delay < 2 || rules.input_delay > 20 || rules.input_prediction < 2 || rules.input_prediction > 16)
    __builtin_trap();
  return 0;
}
