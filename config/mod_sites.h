#pragma once
// Guest-side instruction-site tables for mods. Two lists from game.toml name single guest
// instructions whose behaviour the interpreter changes when they execute:
//  - draw-distance clamps: one source register is clamped (signed minimum) to a maximum before
//    the instruction runs;
//  - mod immediates: the instruction's 16-bit immediate is replaced by a value chosen by the
//    level (0-15) of one of 64 groups.
// Both tables are loaded once at start-up and kept sorted for bisection. Main thread only.
#include <cstdint>

struct DrawDistanceClamp;  // config/game_config.h
struct ModImmediateSite;   // config/game_config.h

constexpr int kModDrawDistanceMax = 256;
constexpr int kModImmediateMax = 4096;
constexpr int kModLevelGroups = 64;

struct DrawDistanceSite {
  uint32_t addr;  // low 29 bits of the guest address
  uint32_t insn;  // instruction word the site must still hold
  int32_t reg;    // 1-31
  int32_t max;
};

struct ModImmediateRecord {
  uint32_t address;  // low 29 bits of the guest address
  uint32_t expected;
  int32_t group;        // 0-63
  int32_t value_count;  // 1-15
  uint16_t values[16];  // value for level L is values[L - 1]
};

struct ModSiteTable {
  // Draw-distance clamps
  DrawDistanceSite dd[kModDrawDistanceMax];
  int32_t dd_count;
  bool dd_enabled;
  bool dd_active;  // enabled and dd_count > 0
  // The executable's text from game.toml (physical, end exclusive): the game text of an
  // interpreted game, which the translated tables do not cover.
  uint32_t exe_text_lo, exe_text_hi;
  // Mod immediates
  ModImmediateRecord imm[kModImmediateMax];
  int32_t imm_count;
  uint8_t levels[kModLevelGroups];
  bool levels_open;
  bool netplay_locked;
  bool rejected;    // a level change was refused under the netplay lock
  bool imm_active;  // imm_count > 0 and any level non-zero
};

extern ModSiteTable g_mod_sites;
// Copies of the two active flags as plain words for the interpreter's per-instruction test.
extern uint32_t draw_distance_active;  // enabled and at least one site
extern uint32_t mod_immediate_active;  // at least one site and one level not 0

// Loading (start-up, from GameConfig). A null list or negative count empties the table.
// Returns the number of records kept.
int load_draw_distance_sites(const DrawDistanceClamp* records, int count);
int load_mod_immediate_sites(const ModImmediateSite* records, int count);

// Draw-distance switch (set by the host from the mod-selected options).
void draw_distance_enable(bool enabled);
bool draw_distance_enabled();
int draw_distance_site_count();
// The executable's text range, [start, end) as guest addresses (start-up, from game.toml). A clamp
// applies only to a site in the game text: the translated game's window or this range.
void draw_distance_set_exe_text(uint32_t start, uint32_t end);
inline bool draw_distance_in_exe_text(uint32_t addr) {
  const uint32_t phys = addr & 0x1FFFFFFFu;
  return phys >= g_mod_sites.exe_text_lo && phys < g_mod_sites.exe_text_hi;
}

// Interpreter lookups. Check the active flags first (mod_sites_*_active) so that an inactive
// table costs one test per instruction.
inline bool mod_sites_draw_distance_active() { return g_mod_sites.dd_active; }
inline bool mod_sites_immediate_active() { return g_mod_sites.imm_active; }
// The clamp record for (pc, word) or null. Only the first record at an address is considered,
// and only when it still expects `word` (overwritten code is left alone).
const DrawDistanceSite* draw_distance_lookup(uint32_t pc, uint32_t word);
// The instruction word to execute at pc: `word` with its immediate replaced when a matching
// record's group level L is 1..value_count, else `word` unchanged.
uint32_t mod_immediate_lookup(uint32_t pc, uint32_t word);

// Levels. mod_level_get returns 0 for a group above 63.
int mod_level_get(int group);
int mod_level_get_alt(int group);
void mod_levels_clear();
void mod_levels_reset(bool netplay_locked);
void mod_levels_open();
void mod_levels_close();
bool mod_levels_accepted();
// Ignored unless group < 64, level <= 15 and levels are open; refused (rejected flag) when
// netplay-locked and level != 0. Returns whether the table holds any record.
bool mod_level_set(int group, int level);
int mod_immediate_site_count();

// The immediate-variant window: the mod runtime opens it while its plug-ins apply, and only then
// may a level change (mod_select_immediate of the plug-in services); closed, levels stay as set.
void open_immediate_variant_window();
void close_immediate_variant_window();
bool immediate_variant_window_open();
