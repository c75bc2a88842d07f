// Session datagrams from peers: the keyed tag is checked first, then the inner datagram decoded.
// The first input byte picks the road: 0 decodes the rest as a received inner datagram, 1 seals the
// rest under the harness key first (so the decoder behind a valid tag is reached), anything else
// hands the rest to the tag check as it arrived.
#include <cstdint>
#include <cstring>

#include "net/knet_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KnetAuthKey key = [] {
    KnetAuthKey k;
    knet_auth_key_derive(&k, reinterpret_cast<const uint8_t*>("fuzz session"), 12);
    return k;
  }();
  static KnetMsg msg;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (size > size_t(kKnetMsgMax) + 64) size = size_t(kKnetMsgMax) + 64;
  uint8_t buf[kKnetMsgMax + 64];
  std::memcpy(buf, data, size);
  int len = int(size);
  if (mode == 1) len = knet_msg_auth_seal(buf, len, int(sizeof buf), &key, 1);
  if (mode != 0 && len >= 0) len = knet_msg_auth_open(buf, len, &key);
  if (len < 0) return 0;
  if (knet_msg_decode(buf, len, kKnetMagic, &msg) == 0) {
    KnetSealRow row;
    for (int i = 0; i < msg.rb_row_count; ++i) knet_msg_seal_row(&msg, i, &row);
    // A tagged type may be sealed again in a buffer of its own length plus two.
    if (knet_msg_is_tagged(msg.type) && !msg.tagged) knet_msg_seal(buf, len, len + 2, 7);
  }
  return 0;
}
