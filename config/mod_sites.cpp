// Mod instruction-site tables consulted by the interpreter before each instruction.
#include "config/mod_sites.h"

#include <algorithm>
#include <cstdio>

#include "config/game_config.h"

// Keeps one shared table of guest instruction sites, fills it from configuration lists and answers
// lookups by bisection, which needs both lists sorted by masked address. Loading, the
// draw-distance switch and level changes each refresh an active flag together with its plain-word
// copy. Levels are taken only while the window is open; a reset closes it and forgets any refusal
// made under the netplay lock.
ModSiteTable g_mod_sites;
uint32_t draw_distance_active;
uint32_t mod_immediate_active;

namespace {

bool any_level_set() {
  for (uint8_t l : g_mod_sites.levels)
    if (l) return true;
  return false;
}

// Runs after a load and after a level change, because either may come first: sites loaded while
// all levels are 0 stay inactive until one is set.
void update_imm_active() {
  g_mod_sites.imm_active = g_mod_sites.imm_count > 0 && any_level_set();
  mod_immediate_active = g_mod_sites.imm_active;
}

void set_dd_active(bool v) {
  g_mod_sites.dd_active = v;
  draw_distance_active = v;
}

}  // namespace

int load_draw_distance_sites(const DrawDistanceClamp* records, int count) {
  ModSiteTable& t = g_mod_sites;
  // Emptied and switched off before the argument check, so a null list or negative count leaves no
  // earlier sites in force.
  t.dd_count = 0;
  set_dd_active(false);
  if (!records || count < 0) return 0;
  if (count > kModDrawDistanceMax) {
    std::fprintf(stderr, "corvael: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", count,
                 kModDrawDistanceMax);
    count = kModDrawDistanceMax;
  }
  // The top three address bits are dropped so that mirrors meet: 0x80012340 and 0xA0012340 are
  // both stored as 0x00012340.
  for (int i = 0; i < count; ++i)
    t.dd[i] = {records[i].address & 0x1FFFFFFFu, records[i].expected, records[i].reg, records[i].max};
  // Stable, since the lookup takes only the first record at an address: of repeated addresses the
  // one listed earliest counts.
  std::stable_sort(t.dd, t.dd + count,
                   [](const DrawDistanceSite& a, const DrawDistanceSite& b) { return a.addr < b.addr; });
  t.dd_count = count;
  set_dd_active(t.dd_enabled && count > 0);
  return count;
}

int load_mod_immediate_sites(const ModImmediateSite* records, int count) {
  ModSiteTable& t = g_mod_sites;
  t.imm_count = 0;
  g_mod_sites.imm_active = false;
  mod_immediate_active = 0;
  if (!records || count < 0) return 0;
  if (count > kModImmediateMax) {
    std::fprintf(stderr, "corvael: [[mod_immediate.sites]] lists %d sites; keeping the first %d\n", count,
                 kModImmediateMax);
    count = kModImmediateMax;
  }
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const ModImmediateSite& s = records[i];
    int n = static_cast<int>(s.values.size());
    // Skipped records leave no gap, as kept moves on only for accepted ones. The check also holds
    // the copy below inside values[16] and the group inside levels[].
    if (s.group < 0 || s.group >= kModLevelGroups || n < 1 || n > 15) continue;
    ModImmediateRecord& r = t.imm[kept++];
    r = {};
    r.address = s.address & 0x1FFFFFFFu;
    r.expected = s.expected;
    r.group = s.group;
    r.value_count = n;
    std::copy(s.values.begin(), s.values.end(), r.values);
  }
  // Records at one address may expect different words, so the word is the second key; exact
  // repeats stay in listed order.
  std::stable_sort(t.imm, t.imm + kept, [](const ModImmediateRecord& a, const ModImmediateRecord& b) {
    return a.address != b.address ? a.address < b.address : a.expected < b.expected;
  });
  t.imm_count = kept;
  update_imm_active();
  return kept;
}

void draw_distance_enable(bool enabled) {
  g_mod_sites.dd_enabled = enabled;
  set_dd_active(enabled && g_mod_sites.dd_count > 0);
}
bool draw_distance_enabled() { return g_mod_sites.dd_enabled; }
void draw_distance_set_exe_text(uint32_t start, uint32_t end) {
  g_mod_sites.exe_text_lo = start & 0x1FFFFFFFu;
  g_mod_sites.exe_text_hi = end & 0x1FFFFFFFu;
}
int draw_distance_site_count() { return g_mod_sites.dd_count; }

const DrawDistanceSite* draw_distance_lookup(uint32_t pc, uint32_t word) {
  const ModSiteTable& t = g_mod_sites;
  uint32_t a = pc & 0x1FFFFFFFu;
  const DrawDistanceSite* end = t.dd + t.dd_count;
  const DrawDistanceSite* r =
      std::lower_bound(t.dd, end, a, [](const DrawDistanceSite& x, uint32_t v) { return x.addr < v; });
  if (r == end || r->addr != a || r->insn != word) return nullptr;
  return r;
}

uint32_t mod_immediate_lookup(uint32_t pc, uint32_t word) {
  const ModSiteTable& t = g_mod_sites;
  uint32_t a = pc & 0x1FFFFFFFu;
  const ModImmediateRecord* end = t.imm + t.imm_count;
  const ModImmediateRecord* r =
      std::lower_bound(t.imm, end, a, [](const ModImmediateRecord& x, uint32_t v) { return x.address < v; });
  for (; r != end && r->address == a; ++r) {
    // The first record whose word matches decides, even when its level selects nothing. With
    // values {0x0180, 0x0200}, word 0x24020140 becomes 0x24020200 at level 2 and stays unchanged
    // at level 0 or 3.
    if (r->expected != word) continue;
    int level = t.levels[r->group];
    if (level != 0 && level <= r->value_count) return (word & 0xFFFF0000u) | r->values[level - 1];
    return word;
  }
  return word;
}

int mod_level_get(int group) {
  if (group < 0 || group >= kModLevelGroups) return 0;
  return g_mod_sites.levels[group];
}
int mod_level_get_alt(int group) { return mod_level_get(group); }

void mod_levels_clear() {
  std::fill(std::begin(g_mod_sites.levels), std::end(g_mod_sites.levels), 0);
  g_mod_sites.imm_active = false;
  mod_immediate_active = 0;
}

void mod_levels_reset(bool netplay_locked) {
  mod_levels_clear();
  g_mod_sites.rejected = false;
  g_mod_sites.levels_open = false;
  g_mod_sites.netplay_locked = netplay_locked;
}

void mod_levels_open() { g_mod_sites.levels_open = true; }
void mod_levels_close() { g_mod_sites.levels_open = false; }
bool mod_levels_accepted() { return !g_mod_sites.rejected; }

bool mod_level_set(int group, int level) {
  ModSiteTable& t = g_mod_sites;
  if (group >= 0 && group < kModLevelGroups && level >= 0 && level <= 15 && t.levels_open) {
    // Level 0 passes even under the lock, as it only brings back the guest's own word. A refused
    // change leaves the old level in force.
    if (t.netplay_locked && level != 0) {
      t.rejected = true;
    } else {
      t.levels[group] = static_cast<uint8_t>(level);
      update_imm_active();
    }
  }
  // Says nothing about whether this level was taken; a refusal shows in mod_levels_accepted.
  return t.imm_count > 0;
}

int mod_immediate_site_count() { return g_mod_sites.imm_count; }

void open_immediate_variant_window() { mod_levels_open(); }
void close_immediate_variant_window() { mod_levels_close(); }
bool immediate_variant_window_open() { return g_mod_sites.levels_open; }
