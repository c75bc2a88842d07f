#pragma once
// Whether a run prints its diagnostic lines (what each part of the start chose and found): the
// `--verbose` option (which sets the variable before anything is printed) or CORVAEL_VERBOSE set
// and not "0". Without it a normal start says what runs in one line; warnings and errors are
// always printed.
#include <cstdlib>

#include "config/env_table.h"

inline bool start_notes() {
  static const bool on = [] {
    return env_flag(EnvVar::CORVAEL_VERBOSE);
  }();
  return on;
}
