// A launch hand-off text from the launcher: identity, seat, room and launch applied to a fresh
// lobby client, the match settings the host's launch operation builds from them, and single
// fields read from it.
#include <cstdint>
#include <cstring>
#include <string>

#include "host/netplay_glue.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (lobby_set_probes_allowed(0), true);
  (void)once;
  const std::string in(reinterpret_cast<const char*>(data), size);
  lobby_client_reset_all();
  char err[256];
  lobby_read_handoff_identity(in.c_str(), err, sizeof err);
  lobby_client_reset_all();
  lobby_handoff_launch(in.c_str(), err, sizeof err);
  if (strnlen(err, sizeof err) >= sizeof err) __builtin_trap();
  NetplayLaunchSettings launch{};
  if (launch_netplay_from_lobby(&launch)) {
    if (strnlen(launch.bind, sizeof launch.bind) >= sizeof launch.bind) __builtin_trap();
    if (strnlen(launch.peer, sizeof launch.peer) >= sizeof launch.peer) __builtin_trap();
    if (launch.slot_count < 1 || launch.slot_count > 9) __builtin_trap();
  }
  char v[40];
  lobby_handoff_field(in.c_str(), "handoff_player_id", v, sizeof v);
  IceHandoverSeat seats[8];
  ice_handover_take_hub(seats, 8);
  lobby_client_reset_all();
  return 0;
}
