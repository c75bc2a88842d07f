// Neutral stand-in of the mod runtime's text translation, and recording
// stand-ins of neighbours that are not built yet.
#include "modrt/modrt_stub.h"

#include <cstdio>

#include "setup/content_check.h"

void translate_guest_text(CpuContext*, uint32_t) {}

// The list is created on the first call and returned by reference, so a caller can read it and
// also empty it.
std::vector<std::string>& mod_neighbour_calls() {
  static std::vector<std::string> calls;
  return calls;
}

namespace {

// The record keeps the latest 256 calls.
void record_call(std::string line) {
  std::vector<std::string>& calls = mod_neighbour_calls();
  // Drops the oldest line before adding: at 256 entries the next call removes the first, and the
  // size stays 256.
  if (calls.size() >= 256) calls.erase(calls.begin());
  calls.push_back(std::move(line));
}

// The arguments are long, so a format must use %ld. Arguments the format does not use are ignored,
// and a line is cut at 127 characters.
void note(const char* format, long a = 0, long b = 0, long c = 0) {
  char line[128];
  std::snprintf(line, sizeof line, format, a, b, c);
  record_call(line);
}

ModHostSetters& setters() {
  static ModHostSetters s;
  return s;
}

}  // namespace

int pgxp_apply_mod_selection(int enable, int cpu_mode, int culling) {
  note("pgxp %ld %ld %ld", enable, cpu_mode, culling);
  // Reads as (enable && culling) ? 1 : 0; cpu_mode is recorded but does not affect the result.
  return enable && culling ? 1 : 0;
}
void transform_history_reset() { note("transform_history_reset"); }
void ws_set_decision_override(WsDecisionOverrideFn fn) { note("ws_set_decision_override %ld", fn ? 1 : 0); }
void open_immediate_variant_window() { note("open_immediate_variant_window"); }
void close_immediate_variant_window() { note("close_immediate_variant_window"); }

// Records the call and then refuses, whatever the disc.
bool netplay_settings_accept(const std::string& disc, std::string* error) {
  record_call("netplay_settings_accept " + disc);
  if (error) *error = "netplay settings offers are not available in this build";
  return false;
}
bool netplay_mod_plan_check(const std::string& disc, std::string* error) {
  record_call("netplay_mod_plan_check " + disc);
  return check_selected_content(disc, error, false);
}

// Replaces the whole set at once. A setter left null makes its function below report 1 without
// doing more than record the call.
void set_mod_host_setters(const ModHostSetters& s) { setters() = s; }

int set_mod_disc_speed(unsigned divisor, unsigned instant_budget) {
  note("set_mod_disc_speed %ld %ld", long(divisor), long(instant_budget));
  return setters().disc_speed ? setters().disc_speed(divisor, instant_budget) : 1;
}
int set_mod_load_acceleration(unsigned multiplier, unsigned release_frames) {
  note("set_mod_load_acceleration %ld %ld", long(multiplier), long(release_frames));
  return setters().load_acceleration ? setters().load_acceleration(multiplier, release_frames) : 1;
}
int set_mod_bezel_artwork(const char* path) {
  // A null path is recorded as empty text, but the setter receives the null itself.
  record_call(std::string("set_mod_bezel_artwork ") + (path ? path : ""));
  return setters().bezel_artwork ? setters().bezel_artwork(path) : 1;
}
