// Bytes from the lobby server after the upgrade: the frame parser takes them in pieces (the first
// byte of the input sets the piece size), and every complete text frame goes on to the message
// reader.
#include <cstdint>
#include <cstring>

#include "lobby/lobby_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (lobby_set_probes_allowed(0), true);
  (void)once;
  lobby_client_reset_all();
  LobbyClient& c = lobby_client();
  c.connected = 1;
  c.open = 1;
  c.greeted = 1;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 97;
  for (size_t at = 1; at < size && c.connected; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    const size_t room = sizeof c.frames - c.frame_fill;
    if (n > room) break;  // the pump closes the connection here
    std::memcpy(c.frames + c.frame_fill, data + at, n);
    c.frame_fill += n;
    lobby_parse_frames();
    if (c.frame_fill > sizeof c.frames) __builtin_trap();
  }
  lobby_client_reset_all();
  return 0;
}
