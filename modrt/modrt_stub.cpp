// Neutral mod entry hooks.
#include "modrt/modrt_stub.h"

uint32_t mod_entry_hooks_enabled;
int run_mod_entry_hooks(CpuContext*, uint32_t) { return 0; }
int mod_guard_active() { return 0; }

uint32_t mod_instruction_hooks_present;
uint32_t mod_call_hooks_present;
void run_mod_read_hooks(CpuContext*, uint32_t, uint32_t) {}
uint32_t run_mod_write_hooks(CpuContext*, uint32_t, uint32_t, uint32_t addr) { return addr; }
int run_mod_call_hooks(CpuContext*, uint32_t) { return 0; }
void apply_mod_plan_at_boot(uint32_t) {}
void translate_guest_text(CpuContext*, uint32_t) {}

uint32_t get_appended_track_start() { return 0; }
uint32_t extend_disc_leadout(uint32_t lba) { return lba; }
int32_t get_mod_disc_track_count() { return 0; }
int32_t get_mod_disc_track_start(int32_t) { return 0; }
int32_t read_mod_audio_sector(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }
bool read_appended_disc_sector(uint32_t, bool, uint8_t*, uint32_t) { return false; }
void read_disc_with_mod_plan(uint32_t, bool, uint8_t*, uint32_t) {}
void save_mod_hook_context(ModHookContext* out) { out->depth = 0; }
void restore_mod_hook_context(const ModHookContext*) {}
