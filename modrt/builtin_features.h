#pragma once
// The enhancements the program itself offers as mod plug-ins ("psx.fast-loading", "psx.cd-speed",
// "psx.pgxp", "psx.bezel", "psx.8mb-ram", "psx.hd-textures", "psx.mod-immediates",
// "psx.draw-distance"), the option lookups every plug-in uses, and the host's render-line request.
#include <cstddef>
#include <cstdint>

// Registers the apply callbacks (first registration of an id wins, so this may run again).
void ensure_builtin_features_registered();

// The option's current value (a run-time override, else the committed selection's value or the
// declared default) copied with its terminator: 1, or 0 with an empty buffer when there is none,
// it is empty, or it does not fit.
int get_builtin_option_value(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                             size_t capacity);
// The same for the feature whose plug-in code is running; 0 when none runs.
int get_running_feature_option(const char* option_id, char* buffer, size_t capacity);

// 0 or 120..8192 lines: stored, 1; anything else 0.
int set_mod_render_lines(uint32_t lines);
uint32_t get_mod_render_lines();
void clear_mod_render_lines();

void apply_fast_loading();
void apply_cd_speed();
void apply_pgxp();
void apply_bezel();
void apply_8mb_ram();
void apply_hd_textures();
// Options "group_0" .. "group_63" of the running feature, each a level 0-15, choose the values of
// the title's [[mod_immediate.sites]] groups; a group without the option keeps level 0.
void apply_mod_immediates();
// Switches on the title's [[draw_distance.clamp]] sites for as long as the plan runs.
void apply_draw_distance();
