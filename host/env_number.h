#pragma once
#include "config/env_table.h"

// Numbers from environment variables. A variable that is set to a value the program cannot use is
// named once on standard error ("corvael: PSX_LOAD_SLOT=99 ignored: expected a whole number from 0
// to 11") and the run goes on as if it were not set; an unset or empty variable says nothing.

// The whole decimal number in `var` when it lies from `min` to `max` (then *out is set); false,
// after the line above when the value is set but unusable, otherwise.
bool env_integer(EnvVar var, long min, long max, long* out);
// `var` with the fallback when it is not set or unusable.
long env_integer_or(EnvVar var, long min, long max, long fallback);
// The line above for a value the caller refuses itself is the environment table's
// env_value_ignored.
