#pragma once
// What the devices ask of the mod runtime above them (modrt/): the plug-ins' hooks on guest
// calls, function entries, instructions and addresses, the boot application of the plan, text
// translation, the disc as the plan changes it, the per-frame callbacks and the tagged GPU
// packets. The runtime fills the table (install_mod_slots) at start-up and in its own start
// functions; an empty slot answers as the runtime does with no plan and no translation.
// The forwarding functions keep the names the devices call (core/layer_slots.cpp).
//
// The words the hot paths test before they reach a slot are defined here and set from above.
//
// IMPORTANT: main thread only, like the runtime.
#include <atomic>
#include <cstdint>

struct CpuContext;
struct DiscImage;
namespace CorvaelV4 {
struct ModPlanPlugin;
}

// ---- Hot-path words: each nonzero only while its table or plan has entries ----
extern uint32_t call_hook_total;    // call hooks of the plan plus game filter hooks
extern uint32_t entry_hook_count;
extern uint32_t memory_hook_count;  // instruction and address hooks
// Nonzero while mods are available and the boot application has not run.
extern uint32_t mod_boot_trigger_armed;
// Nonzero while a committed plan has disc patches or overlays for an enabled, unrejected layer.
extern uint32_t mod_disc_plan_armed;
// Guest frames seen (one per VBlank), also while mods are unavailable.
extern uint64_t mod_frame_counter;

// Bits of the translation flags (TranslationTable::flags, modrt/xlate.h).
constexpr uint8_t kXlateApply = 1;
constexpr uint8_t kXlateCapture = 2;
constexpr uint8_t kXlateVramArmed = 4;  // apply on and at least one VRAM patch loaded
extern std::atomic<uint8_t> g_xlate_flags;

// The hook context a handler or a nested guest call saves and puts back.
struct ModHookContextSnapshot {
  uint32_t depth;  // call hooks running
  const CorvaelV4::ModPlanPlugin* plugin;
  CpuContext* context;
  int skip;
};
using ModHookContext = ModHookContextSnapshot;

struct ModSlots {
  int (*call_hooks)(CpuContext* ctx, uint32_t address);
  int (*entry_hooks)(CpuContext* ctx, uint32_t address);
  void (*instruction_hooks)(CpuContext* ctx, uint32_t pc, uint32_t instruction);
  uint32_t (*address_hooks)(CpuContext* ctx, uint32_t pc, uint32_t instruction, uint32_t address);
  void (*apply_plan_at_boot)(uint32_t pc);
  bool (*boot_trigger_at)(uint32_t pc);
  void (*translate_text)(CpuContext* ctx, uint32_t entry);
  void (*vram_upload)(int32_t x, int32_t y, int32_t width, int32_t height);
  void (*frame_callbacks)();
  uint32_t (*match_gpu_packet)(uint32_t address, const uint32_t* words, uint32_t count);
  int (*packet_params)(uint32_t address, float* a3, float* b6);
  int (*guard_active)();
  int (*hook_running)();
  void (*save_hook_context)(ModHookContextSnapshot* out);
  void (*restore_hook_context)(const ModHookContextSnapshot* in);
  void (*disc_read)(DiscImage* disc, uint32_t lba, bool raw, uint8_t* buffer, uint32_t length);
  bool (*appended_sector)(uint32_t lba, bool raw, uint8_t* out, uint32_t size);
  uint32_t (*appended_track_start)();
  uint32_t (*extend_leadout)(uint32_t leadout);
  uint32_t (*track_count)();
  uint32_t (*track_start)(uint32_t n);
  int32_t (*audio_sector)(uint32_t lba, uint8_t* out, uint32_t size, uint32_t* source);
};
extern ModSlots g_mod_slots;

// ---- Hooks (1 when a hook performed the call or the entry: the next PC is then r31) ----
int run_mod_call_hooks(CpuContext* ctx, uint32_t address);
int run_mod_entry_hooks(CpuContext* ctx, uint32_t address);
void run_mod_instruction_hooks(CpuContext* ctx, uint32_t pc, uint32_t instruction);
// The effective address to use.
uint32_t run_mod_address_hooks(CpuContext* ctx, uint32_t pc, uint32_t instruction, uint32_t address);
// Writes the active plan's main_exe patches once, when `pc` enters the boot trigger function.
void apply_mod_plan_at_boot(uint32_t pc);
// Whether `pc` enters the boot trigger function (the one address where, while mod_boot_trigger_armed
// is set, the boot application acts); false with no runtime.
bool mod_boot_trigger_at(uint32_t pc);

// ---- Hook context and guarded mode ----
int mod_guard_active();
int mod_hook_running();
void save_mod_hook_context(ModHookContextSnapshot* out);
void restore_mod_hook_context(const ModHookContextSnapshot* in);

// ---- Text translation: each costs one byte test while capture and application are off ----
// The hook run on every guest function entry: may point r4..r7 at translated copies.
inline void translate_guest_text(CpuContext* ctx, uint32_t entry) {
  if ((g_xlate_flags.load(std::memory_order_relaxed) & (kXlateApply | kXlateCapture)) == 0) [[likely]]
    return;
  if (auto f = g_mod_slots.translate_text) f(ctx, entry);
}
// After every CPU-to-VRAM transfer; applies the patches lying wholly inside it.
inline void xlate_on_vram_upload(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!(g_xlate_flags.load(std::memory_order_relaxed) & kXlateVramArmed)) [[likely]] return;
  if (auto f = g_mod_slots.vram_upload) f(x, y, width, height);
}

// ---- Frames and GPU packets ----
// From the GPU's VBlank step: counts the frame, then runs the plan's plug-in frame callbacks.
void run_mod_frame_callbacks();
// The image index a Gouraud-shaded textured triangle packet inside a mod block carries, else 0.
uint32_t match_mod_gpu_packet(uint32_t address, const uint32_t* words, uint32_t count);
// The packet's three per-draw values and six vertex values; 1 when all pass.
int read_mod_packet_params(uint32_t address, float* a3, float* b6);

// ---- The drive's sector reads and track layout (modrt/disc_layer.h) ----
// After the image or the appended data was read into `buffer`; patches only while armed.
inline void read_disc_with_mod_plan(DiscImage* disc, uint32_t lba, bool raw, uint8_t* buffer, uint32_t length) {
  if (mod_disc_plan_armed == 0) [[likely]]
    return;
  if (auto f = g_mod_slots.disc_read) f(disc, lba, raw, buffer, length);
}
bool read_appended_disc_sector(uint32_t lba, bool raw, uint8_t* out, uint32_t size);
uint32_t get_appended_track_start();
uint32_t extend_disc_leadout(uint32_t leadout);
uint32_t get_mod_disc_track_count();
// 0: the lead-out; 1: 0 (the data track); n >= 2: start of plan track n.
uint32_t get_mod_disc_track_start(uint32_t n);
// 0 declined, 1 the track's own sector copied into `out`, 2 read image sector *source instead.
int32_t read_mod_audio_sector(uint32_t lba, uint8_t* out, uint32_t size, uint32_t* source);
