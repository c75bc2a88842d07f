// The launcher window is not part of this build: every start goes on to the game with the
// choices of the start-up. Kept alone in its file so that tests can link a scripted launcher.
#include <cstdio>

#include "host/launcher_handoff.h"

int run_window(const char*, LauncherStartState*, LauncherHostConfig*, const char*, const char*, char*, size_t) {
  std::fprintf(stderr, "corvael: the launcher is not available in this build; starting the game\n");
  return -1;
}
