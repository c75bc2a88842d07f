// Built-in enhancement plug-ins and the option lookups.
#include "modrt/builtin_features.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/mod_sites.h"
#include "core/bus.h"
#include "geometry/pgxp.h"
#include "mods/builtin_registry.h"
#include "modrt/host_services.h"
#include "modrt/mod_runtime.h"
#include "modrt/mod_neighbours.h"
#include "setup/owner_services.h"

using namespace CorvaelV4;

namespace {

// 0 means that no mod has asked for a height.
uint32_t g_render_lines;

// Registered before main, in this order.
[[maybe_unused]] const bool g_registered = (ensure_builtin_features_registered(), true);

// A whole decimal text above 0 (larger than 32 bits reads as the largest value, which every setter
// refuses); 0 for anything else.
uint32_t positive_decimal(const char* text) {
  // Signs, spaces and trailing letters all give 0, so callers cannot tell "0" from bad text by the
  // result alone.
  if (!text || !*text) return 0;
  uint64_t v = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    v = v * 10 + uint64_t(*c - '0');
    // Clamping after each digit keeps the next multiplication far below the 64-bit limit, however
    // long the text is.
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

// Only the exact text "true" counts. "True", "1", an unset option and a value too long for the
// buffer are all false.
bool option_is_true(const char* package, const char* feature, const char* option) {
  char value[16];
  return get_builtin_option_value(package, feature, option, value, sizeof value) && std::strcmp(value, "true") == 0;
}

uint32_t option_number(const char* package, const char* feature, const char* option) {
  char value[32];
  return get_builtin_option_value(package, feature, option, value, sizeof value) ? positive_decimal(value) : 0;
}

// A number option of a built-in feature set to anything but a whole number above 0 is named on
// standard error (package, feature, option, value and what it accepts); the default applies.
uint32_t option_number_or_default(const char* package, const char* feature, const char* option, const char* accepted,
                                  uint32_t fallback) {
  // 0 covers unset, zero, malformed and too long alike; the lookup below separates unset, which
  // takes the default silently, from a value worth reporting.
  if (const uint32_t n = option_number(package, feature, option)) return n;
  // Larger than the buffer in option_number, so that a value too long to be read there can still
  // be shown.
  char value[1024];
  if (get_builtin_option_value(package, feature, option, value, sizeof value)) {
    for (char* c = value; *c; ++c)
      if ((unsigned char)*c < 0x20 || *c == 0x7f) *c = '?';  // the package's text, shown on one line
    std::fprintf(stderr, "corvael: mod %s, feature %s: option %s is \"%s\", not %s; using the default %u\n", package,
                 feature, option, value, accepted, fallback);
  }
  return fallback;
}

}  // namespace

// Ties each feature id to the function that applies it. It runs before main and again at each boot
// load, so registering the same pair twice has to stay harmless. A new built-in feature needs its
// line here.
void ensure_builtin_features_registered() {
  register_feature_apply_callback("psx.fast-loading", apply_fast_loading);
  register_feature_apply_callback("psx.cd-speed", apply_cd_speed);
  register_feature_apply_callback("psx.pgxp", apply_pgxp);
  register_feature_apply_callback("psx.bezel", apply_bezel);
  register_feature_apply_callback("psx.8mb-ram", apply_8mb_ram);
  register_feature_apply_callback("psx.hd-textures", apply_hd_textures);
  register_feature_apply_callback("psx.mod-immediates", apply_mod_immediates);
  register_feature_apply_callback("psx.draw-distance", apply_draw_distance);
}

// Returns 1 only when a non-empty value fits whole; it never cuts one short. "true" needs a
// capacity of 5. On any failure with a usable buffer the caller gets an empty string. Without
// active mods and a valid active plan every option reads as unset.
int get_builtin_option_value(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                             size_t capacity) {
  if (buffer && capacity) buffer[0] = 0;
  if (!package_id || !feature_id || !option_id || !buffer || !capacity) return 0;
  const ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active || !s.active_plan.ok) return 0;
  // The separator keeps ids apart: without it, "a" with "bc" and "ab" with "c" would form the same
  // key.
  const std::string key = std::string(package_id) + '\x1f' + feature_id + '\x1f' + option_id;
  std::string value;
  // An override wins over the plan even when it is empty; the option then reads as unset and the
  // plan's value is not consulted.
  if (const auto it = s.option_overrides.find(key); it != s.option_overrides.end())
    value = it->second;
  else
    value = get_option_value_for(s.manager, s.active_plan, package_id, feature_id, option_id);
  if (value.empty() || capacity < value.size() + 1) return 0;
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return 1;
}

// Looks the option up under the package and feature now being applied, so any package can use such
// a plug-in. The cd-speed, fast-loading and pgxp functions read from one fixed package instead.
// Outside an apply step, with no current plug-in, it returns 0.
int get_running_feature_option(const char* option_id, char* buffer, size_t capacity) {
  if (buffer && capacity) buffer[0] = 0;
  const ModPlanPlugin* running = mod_runtime_state().current_plugin;
  if (!running) return 0;
  return get_builtin_option_value(running->package.c_str(), running->feature.c_str(), option_id, buffer, capacity);
}

int set_mod_render_lines(uint32_t lines) {
  // 0 is let through because it means no request. A refused height leaves the earlier one in
  // force.
  if (lines != 0 && (lines < 120 || lines > 8192)) return 0;
  g_render_lines = lines;
  return 1;
}
uint32_t get_mod_render_lines() { return g_render_lines; }
void clear_mod_render_lines() { g_render_lines = 0; }

void apply_cd_speed() {
  const char* pkg = "psx.enhancement.cd-speed";
  const char* feat = "cd-speed";
  if (option_is_true(pkg, feat, "instant")) {
    const uint32_t budget = option_number(pkg, feat, "instant_budget");
    // A missing or unreadable budget becomes 32 without a message, unlike the multiplier below,
    // which is reported.
    set_mod_disc_speed(0, budget ? budget : 32);
    return;
  }
  // "fast" or "0" is reported and replaced by 4. The upper limit appears only in the message: 2000
  // is passed on as it is.
  set_mod_disc_speed(option_number_or_default(pkg, feat, "multiplier", "a whole number from 1 to 1024", 4), 0);
}

void apply_fast_loading() {
  const char* pkg = "psx.enhancement.fast-loading";
  const char* feat = "fast-loading";
  if (option_is_true(pkg, feat, "uncapped")) {
    // With uncapped on, the multiplier option is not read at all.
    set_mod_load_acceleration(0, 0);
    return;
  }
  const uint32_t multiplier = option_number(pkg, feat, "multiplier");
  set_mod_load_acceleration(multiplier ? multiplier : 4, 0);
}

void apply_pgxp() {
  const char* pkg = "psx.enhancement.pgxp";
  const bool culling = option_is_true(pkg, "pgxp", "culling");
  const bool cpu_mode = option_is_true(pkg, "pgxp", "cpu_mode");
  pgxp_apply_mod_selection(1, cpu_mode ? 1 : 0, culling ? 1 : 0);
}

void apply_bezel() {
  char path[1024];
  if (get_owner_resource_path("artwork", path, sizeof path)) {
    set_mod_bezel_artwork(path);
    return;
  }
  // A missing image is only reported, and the artwork setting is left as it was.
  std::printf("corvael: bezel artwork enabled with no image selected\n");
}

void apply_8mb_ram() { ram_set_8mb_mode(1); }

void apply_hd_textures() {
  char value[16];
  const bool dump = get_running_feature_option("dump", value, sizeof value) && std::strcmp(value, "true") == 0;
  // The two switches have opposite defaults: replacements are on unless set to something other
  // than "true", while dumping is off unless set to "true".
  bool replacements = true;
  if (get_running_feature_option("replacements", value, sizeof value)) replacements = std::strcmp(value, "true") == 0;
  open_owner_texture_pack("pack", replacements ? 1 : 0, dump ? 1 : 0);
}

void apply_mod_immediates() {
  for (int group = 0; group < 64; ++group) {
    char option[16], value[16];
    std::snprintf(option, sizeof option, "group_%d", group);
    // Groups without a value are skipped and keep their present level.
    if (!get_running_feature_option(option, value, sizeof value)) continue;
    // "0" is compared as text because positive_decimal also gives 0 for bad input. So "0" selects
    // level 0, while "x", "00" and "16" are reported and ignored.
    const uint32_t level = std::strcmp(value, "0") == 0 ? 0 : positive_decimal(value);
    if ((level == 0 && std::strcmp(value, "0") != 0) || level > 15) {
      std::fprintf(stderr, "corvael: mod immediates: option %s is \"%s\", not a level from 0 to 15; ignored\n", option,
                   value);
      continue;
    }
    if (!mod_select_immediate(group, int(level)))
      std::fprintf(stderr, "corvael: mod immediates: level %u of group %d refused\n", level, group);
  }
}

void apply_draw_distance() {
  // Switched on even when the game lists no sites; the count only decides which message is
  // printed.
  draw_distance_enable(true);
  const int sites = draw_distance_site_count();
  if (sites > 0)
    std::printf("corvael: mod selected draw-distance clamps (%d %s)\n", sites, sites == 1 ? "site" : "sites");
  else
    std::fprintf(stderr, "corvael: mod selected draw-distance clamps, but game.toml lists no [[draw_distance.clamp]]\n");
}
