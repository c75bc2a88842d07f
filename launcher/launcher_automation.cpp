// The launcher automation script for the test programs and the test copy of the program: linked
// only there (never into corvael), it hands the script in QDV_SCRIPT to the launcher (and
// QDV_SCRIPT_AGAIN, else "quit", to a launcher shown again in the same process), and with
// QDV_TEST_HIDDEN also set the launcher window starts hidden.
#include <cstdlib>

#include "config/env_table.h"
#include "launcher/launcher_script.h"

namespace {

// A launcher window runs QDV_SCRIPT; one shown again after a match (back in the room) runs
// QDV_SCRIPT_AGAIN, and without one it closes at once, as its player would who has nothing more
// to do there.
const char* script_from_environment() {
  const char* first = env_raw(EnvVar::QDV_SCRIPT);
  if (!launcher_shown_after_match || !first || !first[0]) return first;
  const char* again = env_raw(EnvVar::QDV_SCRIPT_AGAIN);
  return again && again[0] ? again : "quit";
}

bool hidden_window_asked() { return env_raw(EnvVar::QDV_SCRIPT) && env_raw(EnvVar::QDV_TEST_HIDDEN); }

// Set before main runs, so the first launcher window already sees them.
[[maybe_unused]] const bool s_installed = [] {
  launcher_script_source = script_from_environment;
  launcher_script_hidden_window = hidden_window_asked;
  return true;
}();

}  // namespace
