// The upload-tracker state of a save-state slot's "hdres" file (behind its 16-byte header) and of
// a pack reload: a refused state leaves the tracker exactly as it was, and an accepted one is
// written back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hdtex/hashes_pack.h"

namespace {

std::vector<uint8_t> state_of(const UploadTracker& t) {
  uint8_t* out = nullptr;
  size_t n = 0;
  if (!hd_tracker_serialize(&t, &out, &n)) __builtin_trap();
  std::vector<uint8_t> v(out, out + n);
  std::free(out);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UploadTracker t;
  const std::vector<uint16_t> px(64 * 64, 0x1234);
  hd_tracker_record_upload(&t, 1000, 500, 64, 64, px.data(), px.size(), nullptr);
  const std::vector<uint8_t> before = state_of(t);
  const int valid = hd_tracker_validate(data, size);
  const int restored = hd_tracker_restore(&t, data, size);
  if (valid != restored) __builtin_trap();
  if (!restored) {
    if (state_of(t) != before) __builtin_trap();
    return 0;
  }
  if (state_of(t) != std::vector<uint8_t>(data, data + size)) __builtin_trap();
  return 0;
}
