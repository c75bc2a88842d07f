// The launcher automation script for the test programs and the test copy of the program: linked
// only there (never into corvael), it hands the script in QDV_SCRIPT to the launcher, and with
// QDV_TEST_HIDDEN also set the launcher window starts hidden.
#include <SDL3/SDL.h>

#include <cstdlib>

#include "launcher/launcher_script.h"

namespace {

const char* script_from_environment() { return SDL_getenv("QDV_SCRIPT"); }

bool hidden_window_asked() { return std::getenv("QDV_SCRIPT") && std::getenv("QDV_TEST_HIDDEN"); }

// Set before main runs, so the first launcher window already sees them.
[[maybe_unused]] const bool s_installed = [] {
  launcher_script_source = script_from_environment;
  launcher_script_hidden_window = hidden_window_asked;
  return true;
}();

}  // namespace
