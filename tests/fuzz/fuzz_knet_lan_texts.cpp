// LAN beacons and direct-join texts as they arrive by UDP, and the endpoint check they rest on.
#include <cstdint>
#include <string>

#include "net/knet_beacon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KnetBeaconSocket listener;
  const char* text = reinterpret_cast<const char*>(data);
  knet_lan_beacon_parse(&listener, text, size);
  char out[64];
  for (const KnetBeaconEntry& e : listener.entries)
    if (e.beacon.lobby_id[0]) knet_beacon_lookup(&listener, e.beacon.lobby_id, out, sizeof out);

  std::string probe(text, size > 256 ? 256 : size);
  probe.push_back(0);
  const char* token = nullptr;
  uint64_t stamp = 0;
  knet_direct_join_read(probe.data(), &token, &stamp);

  const std::string whole(text, size);
  knet_lan_endpoint_is_private(whole.c_str());
  return 0;
}
