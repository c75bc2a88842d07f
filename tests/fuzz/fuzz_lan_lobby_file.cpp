// The LAN lobby file "netplay_lan_lobby.txt": any bytes in the file are loaded, saved again and
// reloaded; the second load must give the same record.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lobby/lan_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch().write("netplay_lan_lobby.txt", data, size);
  lan_set_lobby_file_path(path.c_str());
  LanLobbyRecord r;
  if (!lan_lobby_load(&r)) return 0;
  if (r.seat_count < 2 || r.seat_count > 8 || r.host_seat < 0 || r.host_seat >= r.seat_count ||
      r.start_generation == 0)
    __builtin_trap();
  if (!lan_lobby_save(r)) return 0;
  LanLobbyRecord again;
  if (!lan_lobby_load(&again) || lan_lobby_write_text(r) != lan_lobby_write_text(again)) __builtin_trap();
  return 0;
}
