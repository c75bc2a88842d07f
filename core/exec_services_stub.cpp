// Neutral bodies; see exec_services_stub.h.
#include "core/exec_services_stub.h"

#include <cstdio>
#include <cstdlib>

#include "core/bus.h"
#include "core/cpu_context.h"

void bios_backend_call(CpuContext* ctx, uint32_t pc, uint32_t ret) {
  guest_dispatch_call_entry(ctx, pc, ret);
}

void bios_backend_dispatch(CpuContext* ctx, uint32_t pc) { guest_dispatch_entry(ctx, pc); }

void write_crash_line(const char* text) {
  if (FILE* f = std::fopen("psx_crash.txt", "w")) {
    std::fprintf(f, "%s\n", text);
    std::fclose(f);
  }
  emulation_fatal(text);
}

void emulation_fatal(const char* text) {
  std::fprintf(stderr, "FATAL: %s\n", text);
  std::fflush(stderr);
  std::exit(1);
}

void guest_break_fatal(CpuContext*, uint32_t code, uint32_t pc) {
  char line[96];
  std::snprintf(line, sizeof line, "BREAK @ PC=0x%08X, code=0x%05X", pc, code & 0xFFFFF);
  write_crash_line(line);
}

// Without the BIOS image checks: code in RAM that was written (dirty pages), and code outside the
// game text image, is interpreted.
int must_interpret(uint32_t addr) {
  uint32_t phys = addr & 0x1FFFFFFF;
  if ((addr & 0x1F800000) == 0) phys &= g_mem.ram_mask;
  if (phys >= g_mem.ram_size) return 0;
  if (phys >= g_mem.overlay_region_floor || (phys > 0xFFFF && phys < g_mem.text_image_lo)) return 1;
  return (g_mem.dirty_pages[phys >> 17] >> ((phys >> 12) & 31)) & 1;
}

int game_text_page_valid(uint32_t phys) { return 1 - must_interpret(phys); }
int kernel_bless_check(uint32_t) { return 1; }
int kernel_patch_range_ends_at(uint32_t) { return 0; }
int text_image_present() { return 0; }

