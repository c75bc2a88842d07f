// ICE signals from the lobby handed to a peer session: a guest's single link or a host's hub of two
// links (by the first input byte), each signal routed by its slot. The input is a list of signals,
// each a four-byte head (kind, peer slot, text length low and high byte) followed by its text; the
// text fills the record as it comes, without a terminator when it is long enough. After the
// signals the session is polled as a match start would.
#include <cstdint>
#include <cstring>

#include "net/ice_link.h"
#include "net/knet_session.h"

namespace {

void local_input(uint32_t, KnetInputRecord* r, void*) { r->len = 2; }
void tick_ready(uint32_t, const KnetInputRecord*, int, void*) {}
void ignore_signal(const KnetIceSignal*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool hub = data[0] & 1;
  KnetSessionConfig cfg{};
  cfg.slot_count = 3;
  cfg.local_slot = hub ? 0 : 1;
  cfg.delay = 3;
  cfg.redundancy = 3;
  cfg.key = 0x51C;
  cfg.magic = kKnetMagic;
  std::memset(cfg.secret, 0x3C, sizeof cfg.secret);
  cfg.secret_set = 1;
  KnetSessionCallbacks cb{local_input, tick_ready, nullptr, ignore_signal, nullptr};
  KnetSession* s = knet_session_create(&cfg, &cb);
  if (!s) return 0;
  KNetIceConfig ice{};
  ice.bind_address = "127.0.0.1";
  ice.controlling = hub;
  const int opened = hub ? knet_session_open_ice_hub(s, &ice, 0x06) : knet_session_open_ice(s, &ice);
  if (opened != 0) {
    knet_session_free(s);
    return 0;
  }
  size_t pos = 1;
  for (int n = 0; pos + 4 <= size && n < 64; ++n) {
    KnetIceSignal sig;
    std::memset(&sig, 0, sizeof sig);
    sig.kind = data[pos];
    sig.peer = data[pos + 1];
    const size_t len = size_t(data[pos + 2]) | size_t(data[pos + 3]) << 8;
    pos += 4;
    const size_t take = len < size - pos ? len : size - pos;
    std::memcpy(sig.text, data + pos, take < sizeof sig.text ? take : sizeof sig.text);
    pos += take;
    if (sig.peer & 0x80)
      knet_session_signal_slot(s, sig.peer & 7, &sig);
    else
      knet_ice_signal_in(s, &sig);
    knet_session_poll(s);
  }
  knet_session_ice_state(s);
  KnetStats st;
  knet_session_stats(s, &st);
  knet_session_free(s);
  return 0;
}
