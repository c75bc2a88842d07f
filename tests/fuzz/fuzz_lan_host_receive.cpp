// Datagrams a LAN lobby host receives from anyone on the network: the input is cut at zero bytes
// into datagrams, sent in turn from three addresses (the first is the seated guest's), against a
// host whose lobby file holds a host and one guest.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lobby/lan_internal.h"
#include "netplay/netplay_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LanLobbyState* state = nullptr;
  if (state) lan_state_free(state);
  state = lan_state_new();
  lan_use_state(state);
  lan_set_lobby_file_path(fuzz::scratch().path("netplay_lan_lobby.txt").c_str());
  lan_set_bios_source([](const char*, BiosOffer* out) { *out = BiosOffer{1, 1, 0, 1, 0, 0}; });
  lan_set_display_name("Host");
  LanLobbyRecord r;
  r.host_endpoint = "10.0.0.1:7777";
  r.password = "pw";
  r.seat_count = 4;
  r.seat_names[0] = "Host";
  r.seat_ids[0] = lan_player_id();
  r.seat_names[1] = "Gus";
  r.seat_ids[1] = "gid";
  lan_lobby_save(r);
  LanLobbyState& s = lan();
  s.is_host = true;
  sockaddr_in from[3] = {};
  for (int i = 0; i < 3; ++i) {
    from[i].sin_family = AF_INET;
    from[i].sin_addr.s_addr = htonl(0x0a000002u + (uint32_t)i);
    from[i].sin_port = htons(40000);
  }
  s.seat_ep[1].addr = from[0];
  s.seat_ep[1].connected = 1;
  const std::string in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (int k = 0; at <= in.size(); ++k) {
    size_t end = in.find('\0', at);
    if (end == std::string::npos) end = in.size();
    std::string msg = in.substr(at, end - at);
    if (msg.size() > 8447) msg.resize(8447);
    lan_handle_datagram(msg.data(), msg.size(), from[k % 3]);
    at = end + 1;
  }
  LanLobbyRecord back;
  if (lan_lobby_load(&back)) {
    if (back.seat_count < 2 || back.seat_count > kLanMaxSeats || back.host_seat < 0 ||
        back.host_seat >= back.seat_count)
      __builtin_trap();
    for (int i = 0; i < kLanMaxSeats; ++i)
      if (back.seat_names[i].size() > 96 || back.seat_ids[i].size() > kLanIdMax) __builtin_trap();
  }
  if (lan_chat_count() > kLanChatLines) __builtin_trap();
  return 0;
}
