// The mod runtime's record and the services content preparation reads through it.
#include "modrt/mod_runtime.h"

#include "modrt/netplay_plan.h"

using namespace CorvaelV4;

ModRuntimeState& mod_runtime_state() {
  static ModRuntimeState state;
  return state;
}

std::string& get_mod_error_text() {
  static std::string text;
  return text;
}

std::string get_verified_plan_fingerprint() {
  const ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active) return {};
  const ModContentPlan plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
  if (!plan.ok || !require_verified_plan_resources(plan, nullptr)) return {};
  return plan.fingerprint;
}

void clear_option_overrides() { mod_runtime_state().option_overrides.clear(); }

void reset_plan_registrations() {
  ModRuntimeState& s = mod_runtime_state();
  s.plan_registrations.clear();
  // The tables, the appended runs and the track list point into the plan being replaced.
  clear_mod_hook_tables();
  s.appended_runs.clear();
  s.mod_tracks.clear();
  s.appended_track_start = 0;
  forget_mod_disc_selector();
}

void mods_set_content_negotiation(int flag) { mod_runtime_state().content_negotiation = flag != 0; }

std::string active_plan_digest() {
  const ModRuntimeState& s = mod_runtime_state();
  return s.plan_installed && s.active_plan.ok ? s.active_plan.fingerprint : std::string();
}
