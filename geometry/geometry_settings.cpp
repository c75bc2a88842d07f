// Start-up geometry settings: the configured switches, four environment overrides and a mod's
// "pgxp" enhancement request become geometry correction, perspective texturing, CPU mode and
// precise culling.
#include <cstdlib>

#include "config/env_table.h"
#include "geometry/pgxp.h"

// The GPU's texture correction switch; absent in builds without the GPU front end.
void gpu_set_texture_correction(int on) __attribute__((weak));

int geometry_env_switch(EnvVar var) {
  if (!env_raw(var)) return -1;
  return env_flag(var) ? 1 : 0;
}

GeometryDecision apply_geometry_settings(const GeometrySettings& s, GeometryReport* report) {
  const PgxpFeature f = pgxp_take_feature();
  const int e_gc = geometry_env_switch(EnvVar::PSX_GEOMETRY_CORRECTION);
  const int e_pt = geometry_env_switch(EnvVar::PSX_PERSPECTIVE_TEXTURING);
  const int e_cpu = geometry_env_switch(EnvVar::PSX_PGXP_CPU_MODE);
  const int e_cull = geometry_env_switch(EnvVar::PSX_PGXP_CULLING);
  auto pick = [](int env, bool fallback) { return env != -1 ? env != 0 : fallback; };
  const bool own = !s.pgxp_mod_only;
  const bool r = f.requested != 0;
  GeometryDecision d{};
  d.geometry_correction = pick(e_gc, (own && s.geometry_correction) || r);
  d.perspective_texturing = pick(e_pt, (own && s.perspective_texturing) || r);
  d.cpu_mode = pick(e_cpu, (own && s.pgxp_cpu_mode) || (r && f.cpu_mode));
  d.culling = (s.netplay || !d.geometry_correction) ? false : pick(e_cull, r && f.culling);

  pgxp_set_tolerance(s.tolerance_set ? s.pgxp_tolerance : 0.5f);
  pgxp_set_position_fallback(s.position_fallback_set ? s.pgxp_position_fallback : 1);
  pgxp_set_preserve_projection(s.pgxp_preserve_projection);
  pgxp_set_culling(d.culling);
  set_geometry_correction(d.geometry_correction);
  if (gpu_set_texture_correction) gpu_set_texture_correction(d.perspective_texturing);
  pgxp_set_cpu_mode(d.cpu_mode);

  if (report) {
    *report = {s.geometry_correction != 0, s.perspective_texturing != 0, s.pgxp_cpu_mode != 0, e_gc, e_pt, e_cpu,
               e_cull, f.requested, f.cpu_mode, f.culling, s.pgxp_mod_only != 0, s.netplay != 0};
  }
  return d;
}

int pgxp_apply_mod_selection(int enable, int cpu_mode, int culling) {
  const int on = enable ? 1 : 0;
  // Latched for the game start's settings pass, which may run after the mods were applied...
  pgxp_request_feature(on, cpu_mode, culling);
  // ...and switched now, for a mod turned on while the game runs.
  set_geometry_correction(on);
  pgxp_set_cpu_mode(on && cpu_mode);
  pgxp_set_culling(on && culling && get_geometry_correction());
  return pgxp_get_culling();
}
