// MDEC state blobs (save states and rollback peers): validate and load agree, an accepted blob
// decodes and drains as the DMA would drive it, and is saved back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "clock/mdec.h"
#include "clock/sched.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The power-on state once (its self-test decodes blocks, too slow per input), then back to it
  // through the decoder's own blob before every input.
  static std::vector<uint8_t> power_on;
  if (power_on.empty()) {
    sched_clock_reset();
    mdec_init();
    power_on.resize(mdec_state_size());
    mdec_save_state(power_on.data());
  }
  if (mdec_load_state(power_on.data(), uint32_t(power_on.size())) != 1) std::abort();
  const int valid = mdec_state_validate(data, uint32_t(size));
  const int loaded = mdec_load_state(data, uint32_t(size));
  if (valid != loaded) {
    std::fprintf(stderr, "mdec_state_validate says %d, mdec_load_state says %d\n", valid, loaded);
    std::abort();
  }
  if (!loaded) return 0;
  uint32_t words[64];
  for (int round = 0; round < 4; ++round) {
    while (mdec_has_output()) mdec_read_output_block(words, 64);
    for (uint32_t i = 0; i < 64 && mdec_can_accept_input(); ++i) mdec_queue_word(0xFE00FE00u);
  }
  mdec_read_register(0x1F801820);
  mdec_read_register(0x1F801824);
  const uint32_t n = mdec_state_size();
  if (n == 0) return 0;
  std::vector<uint8_t> again(n);
  mdec_save_state(again.data());
  if (mdec_load_state(again.data(), n) != 1) {
    std::fprintf(stderr, "an MDEC blob written by the decoder is refused\n");
    std::abort();
  }
  return 0;
}
