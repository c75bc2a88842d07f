// Neutral render-pass runner: never active.
#include "framegen/framegen_stub.h"

uint32_t render_pass_active;

int render_pass_device_guard(uint32_t, uint32_t) { return 1; }
int render_pass_checkpoint_store(const RenderPassStoreDesc*, uint32_t, uint32_t, uint32_t) {
  return -1;
}
