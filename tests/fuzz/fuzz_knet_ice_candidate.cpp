// Candidate lines a peer signals: address classification and the kinds of a selected pair.
#include <cstdint>
#include <string>

#include "net/ice_link.h"
#include "net/ice_link_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\n');
  const std::string local = all.substr(0, cut);
  const std::string remote = cut == std::string::npos ? std::string() : all.substr(cut + 1);
  knet_ice_candidate_address_class(local.c_str());
  knet_ice_candidate_address_class(remote.c_str());
  char kind[16];
  knet_ice_path_kind(local.c_str(), remote.c_str(), kind, sizeof kind);
  return 0;
}
