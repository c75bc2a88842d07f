// The tables through which the devices reach the layers above them, empty until those layers
// install their entries, and the words the hot paths test.
#include "core/mod_slots.h"
#include "core/overlay_slots.h"
#include "core/render_pass_slots.h"

OverlaySlots g_overlay_slots;
uint32_t native_overlay_depth;

ModSlots g_mod_slots;
uint32_t call_hook_total;
uint32_t entry_hook_count;
uint32_t memory_hook_count;
uint32_t mod_boot_trigger_armed;
uint32_t mod_disc_plan_armed;
uint64_t mod_frame_counter;
std::atomic<uint8_t> g_xlate_flags{0};

uint32_t render_pass_active;
RenderPassSlots g_render_pass_slots;
