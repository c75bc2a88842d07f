// BIOS back-end registry and the built-in back end, which runs the loaded BIOS image in the
// interpreter.
//
// The built-in back end's dispatch entries are the dispatcher's own (guest_dispatch_entry and
// guest_dispatch_call_entry): the dispatcher runs hooks, call vectors and RAM code as usual, and
// every ROM or low-RAM kernel address it cannot serve comes here through the unknown-target path
// (bios_builtin_serve). The serve steps that code with interp_step and the same safe points,
// interrupt returns and nested-call rules as the fallback dispatch, and gives the next address
// back to the dispatcher at every indirect jump (so that the dispatcher sees returns to its
// return address and every BIOS call vector), and whenever execution leaves BIOS code.
#include "core/bios_backend.h"

#include <cstring>

#include "clock/sched.h"
#include "core/bios_hle.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/fatal.h"
#include "core/interp.h"

namespace {

psx_bios_image s_builtin_desc = {
    0, 0, 0,                    // no kernel-bless window: nothing is translated
    0,                          // no shell entry anchor
    0,                          // no DeliverEvent return trampoline
    kBiosImageSize, 0, 0, "",   // figures of the loaded image (bios_builtin_note_image)
    "OPENBIOS", 1,
};

const BiosBackend s_builtin = {
    &s_builtin_desc, guest_dispatch_entry, guest_dispatch_call_entry, nullptr, 0, nullptr, 0,
};

// The user's own image runs the same way; only its descriptor differs (built-in flag clear).
psx_bios_image s_user_desc = {
    0, 0, 0, 0, 0, kBiosImageSize, 0, 0, "", "user BIOS", 0,
};

const BiosBackend s_user = {
    &s_user_desc, guest_dispatch_entry, guest_dispatch_call_entry, nullptr, 0, nullptr, 0,
};

}  // namespace

// The built-in back end is current until the start-up selects another one.
BiosCurrentBackend g_bios_current = {&s_builtin, s_builtin_desc, nullptr, 0, nullptr, 0};

namespace {

struct Registry {
  const BiosBackend* entries[kBiosBackendMax];
  uint32_t count;
  bool initialised;
};
Registry s_reg;

void registry_init() {
  if (s_reg.initialised) return;
  s_reg.initialised = true;
  s_reg.entries[0] = &s_builtin;
  s_reg.count = 1;
}

inline uint32_t phys_of(uint32_t a) { return a & 0x1FFFFFFF; }

inline bool is_call_vector(uint32_t t) {
  const uint32_t p = phys_of(t);
  return p == 0xA0 || p == 0xB0 || p == 0xC0;
}

inline bool is_indirect_jump(uint32_t insn) {
  return (insn >> 26) == 0 && ((insn & 0x3F) == 8 || (insn & 0x3F) == 9);
}

[[noreturn]] void serve_abort(uint32_t pc) {
  char line[160];
  const char* msg = g_interp.abort.message ? g_interp.abort.message : "unsupported instruction";
  // Formatting by hand keeps this path free of stdio.
  std::strcpy(line, "BIOS interpreter stopped: ");
  std::strncat(line, msg, 80);
  std::strcat(line, " @ PC=0x");
  char hex[9];
  for (int i = 0; i < 8; ++i) hex[i] = "0123456789ABCDEF"[(pc >> (28 - 4 * i)) & 15];
  hex[8] = 0;
  std::strcat(line, hex);
  write_crash_line(line);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------
int bios_backend_register(const BiosBackend* b) {
  registry_init();
  if (!b || !b->descriptor) return 0;
  for (uint32_t i = 0; i < s_reg.count; ++i)
    if (s_reg.entries[i] == b) return 1;
  if (s_reg.count >= kBiosBackendMax) return 0;
  s_reg.entries[s_reg.count++] = b;
  return 1;
}

int bios_backend_select(const BiosBackend* b) {
  registry_init();
  if (!b || !b->descriptor) return 0;
  g_bios_current.backend = b;
  g_bios_current.descriptor = *b->descriptor;
  g_bios_current.kernel_functions = b->kernel_functions;
  g_bios_current.kernel_function_count = b->kernel_function_count;
  g_bios_current.patch_ranges = b->patch_ranges;
  g_bios_current.patch_range_count = b->patch_range_count;
  bios_hle_install(0, 0);
  bios_builtin_bind_kernel();
  return 1;
}

void bios_backend_dispatch(CpuContext* ctx, uint32_t pc) {
  const BiosBackend* b = g_bios_current.backend;
  if (b && b->dispatch) b->dispatch(ctx, pc);
}

void bios_backend_call(CpuContext* ctx, uint32_t pc, uint32_t ret) {
  const BiosBackend* b = g_bios_current.backend;
  if (b && b->dispatch_call) b->dispatch_call(ctx, pc, ret);
}

const BiosBackend* bios_backend_first_bundled() {
  registry_init();
  for (uint32_t i = 0; i < s_reg.count; ++i)
    if (s_reg.entries[i]->descriptor->bundled) return s_reg.entries[i];
  return nullptr;
}

int bios_backend_has_user() {
  registry_init();
  for (uint32_t i = 0; i < s_reg.count; ++i)
    if (!s_reg.entries[i]->descriptor->bundled) return 1;
  return 0;
}

uint32_t bios_backend_count() {
  registry_init();
  return s_reg.count;
}

const BiosBackend* bios_backend_at(uint32_t i) {
  registry_init();
  return i < s_reg.count ? s_reg.entries[i] : nullptr;
}

const BiosBackend* bios_backend_find(const char* image_id) {
  registry_init();
  if (!image_id) return nullptr;
  for (uint32_t i = 0; i < s_reg.count; ++i) {
    const char* id = s_reg.entries[i]->descriptor->image_id;
    if (id && std::strcmp(id, image_id) == 0) return s_reg.entries[i];
  }
  return nullptr;
}

const BiosBackend* bios_backend_builtin() {
  registry_init();
  return &s_builtin;
}

int bios_descriptor_is_bundled() {
  return g_bios_current.backend && s_builtin_desc.crc32 != 0 &&
         g_bios_current.descriptor.crc32 == s_builtin_desc.crc32;
}

const BiosBackend* bios_backend_user_image() { return &s_user; }

void bios_user_image_set_model(const char* model) {
  s_user_desc.image_id = model && model[0] ? model : "user BIOS";
  if (g_bios_current.backend == &s_user) g_bios_current.descriptor = s_user_desc;
}

void bios_builtin_note_image(uint32_t crc, uint32_t wordsum, const char* sha256_hex) {
  psx_bios_image& d = g_bios_current.backend == &s_user ? s_user_desc : s_builtin_desc;
  d.crc32 = crc;
  d.image_wordsum = wordsum;
  d.sha256 = sha256_hex;
  if (g_bios_current.backend == &s_builtin || g_bios_current.backend == &s_user) g_bios_current.descriptor = d;
  bios_builtin_bind_kernel();
}

namespace {
bool s_kernel_bound;
}

void bios_builtin_bind_kernel() {
  const GeneratedKernel* k = g_dispatch_tables ? g_dispatch_tables->kernel : nullptr;
  const bool ours = k && k->functions && k->function_count >= 1 && k->function_count <= 4096 &&
                    k->ram_hi > k->ram_lo && g_bios_current.backend == &s_builtin && s_builtin_desc.crc32 != 0 &&
                    s_builtin_desc.crc32 == k->rom_crc32;
  s_builtin_desc.kbless_ram_lo = ours ? k->ram_lo : 0;
  s_builtin_desc.kbless_ram_hi = ours ? k->ram_hi : 0;
  s_builtin_desc.kbless_rom_off = ours ? k->rom_off : 0;
  if (g_bios_current.backend == &s_builtin) {
    g_bios_current.descriptor.kbless_ram_lo = s_builtin_desc.kbless_ram_lo;
    g_bios_current.descriptor.kbless_ram_hi = s_builtin_desc.kbless_ram_hi;
    g_bios_current.descriptor.kbless_rom_off = s_builtin_desc.kbless_rom_off;
    g_bios_current.kernel_functions = ours ? k->functions : nullptr;
    g_bios_current.kernel_function_count = ours ? k->function_count : 0;
  }
  if (ours != s_kernel_bound || ours) kernel_bless_reread();
  s_kernel_bound = ours;
}

int bios_builtin_kernel_bound() { return s_kernel_bound ? 1 : 0; }

int bios_backend_interprets() { return g_bios_current.backend == &s_builtin || g_bios_current.backend == &s_user; }

void bios_backend_reset() {
  s_reg = Registry{};
  s_user_desc.crc32 = 0;
  s_user_desc.image_id = "user BIOS";
  g_bios_current = BiosCurrentBackend{&s_builtin, s_builtin_desc, nullptr, 0, nullptr, 0};
  bios_builtin_bind_kernel();
}

// ---------------------------------------------------------------------------------------
// The built-in back end's interpreter
// ---------------------------------------------------------------------------------------
bool bios_code_address(uint32_t pc) {
  if (pc >= 0xC0000000u) return false;
  const uint32_t phys = phys_of(pc);
  if ((pc & 0x1F800000) == 0) return (phys & g_mem.ram_mask) <= 0xFFFF;
  return phys >= kRomPhys && phys - kRomPhys < kRomSize;
}

int bios_builtin_serve(CpuContext* ctx, uint32_t entry) {
  if (!bios_backend_interprets() || (entry & 3) || !bios_code_address(entry)) return 0;
  const uint32_t saved_active = interp_active, saved_phase = exec_phase;
  interp_active = 1;
  exec_phase = 1;
  g_interp.abort.flag = 0;
  uint32_t pc = entry;
  for (;;) {
    const uint32_t insn = guest_code_word(pc);
    uint32_t next = pc + 4;
    const int res = interp_step(ctx, pc, insn, &next);
    ++g_interp.step_count;
    ++g_dispatch_stats.insns_run;
    if (g_interp.abort.flag) [[unlikely]] serve_abort(g_interp.abort.pc);

    if (res) {
      uint32_t t;
      if (!interp_settle_transfer(ctx, &t)) break;
      // Back to the dispatcher: returns and jumps through registers (it checks its return
      // address), the call vectors (the call hook sees every BIOS call) and code outside the BIOS.
      if (is_indirect_jump(insn) || is_call_vector(t) || !bios_code_address(t) || (t & 3)) break;
      pc = t;
    } else {
      pc = next;
      if (!bios_code_address(pc)) {
        safe_point_moved(ctx, pc, 3);
        break;
      }
    }
    if (g_interp.step_count - g_interp.safe_point_mark > 4095) {
      if (safe_point_moved(ctx, pc, 6)) break;
    }
  }
  interp_pending_load_take(ctx->gpr);
  interp_active = saved_active;
  exec_phase = saved_phase;
  return 1;
}
