// Neutral runtime services (see runtime_stub.h).
#include "core/runtime_stub.h"

#include <cstdio>

int bios_descriptor_is_bundled() { return 0; }

int text_guard_matches(uint32_t, uint32_t) { return 1; }
uint32_t kernel_bless_active;
void kernel_bless_store_invalidate(uint32_t) {}
void kernel_bless_clear_all() {}
void text_image_rescan() {}
TextImageRecord g_text_image;

void fail_fast_unknown_dispatch(CpuContext*, uint32_t pc, uint32_t phys) {
  std::fprintf(stderr, "corvael: no code for guest address 0x%08X (physical 0x%08X)\n", pc, phys);
}
