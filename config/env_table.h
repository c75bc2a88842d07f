#pragma once
// The environment variables the program and its tools read, in one table (config/env_vars.inc):
// each with the way its value is read, its default, its range and the section of
// docs/environment.md that describes it. tools/docs_check.py holds the table and the page to
// each other, both ways.
//
// Every read goes through the accessors below, so a variable is parsed the same way wherever it
// is read. The accessors read the environment when they are called: a reader that keeps the
// value for the run (most switches, read once and cached) keeps it in its own static, and a
// reader whose value changes between runs in one process (tests set some between matches) calls
// again. This file includes nothing of the program, so every layer may include it.
//
// The test suite's own programs (tests/) and the benchmarks (bench/) are not the program: they
// read what they need themselves.
#include <cstdint>

enum class EnvVar : uint16_t {
#define CORVAEL_ENV(name, kind, fallback, lo, hi, section) name,
#include "config/env_vars.inc"
#undef CORVAEL_ENV
  Count
};

// How a value is read.
enum class EnvKind : uint8_t {
  On,       // a switch: on when set, not empty and not beginning with "0"
  Lead1,    // a switch: on when its first character is "1"
  One,      // a switch: on when exactly "1"
  NotZero,  // a switch: on when set, not empty and not exactly "0"
  Not0,     // a switch: on when set and not beginning with "0" (set empty is on)
  Set,      // a switch: on when set at all, even empty
  Int,      // a whole decimal number from lo to hi
  Num,      // a decimal number from lo to hi
  Text,     // a text (a name, a path, a list) that its reader parses
  Prefix,   // the start of a family of names built at run time
};

struct EnvEntry {
  const char* name;
  EnvKind kind;
  const char* fallback;  // the default, as the text a user would set ("" when there is none)
  long long lo, hi;      // Int and Num: the range taken
  const char* section;   // the section of docs/environment.md
};

const EnvEntry& env_entry(EnvVar v);
// The entry of a name built at run time (a family's member, a name from another table); null
// when the table does not hold it.
const EnvEntry* env_find(const char* name);

// The value as set, null when unset.
const char* env_raw(EnvVar v);
// The value when set and not empty, else null.
const char* env_str(EnvVar v);
// The value of a name built at run time; the name must belong to the table (as itself or under
// a Prefix entry), else the read is refused (null) and named on standard error once.
const char* env_raw_named(const char* name);

// A switch read the way its kind says; unset (or empty, for On, Lead1, One and NotZero) gives
// the table's default ("1": on), else off.
bool env_flag(EnvVar v);
// The same rule for a text a caller got elsewhere (a forced value, a family's member).
bool env_flag_text(EnvKind kind, const char* value, bool fallback);

// Int: the number when set and usable (true, *out set); false when unset or empty (silently) or
// when unusable, after one line on standard error naming the variable, the value and the range
// ("corvael: PSX_LOAD_SLOT=99 ignored: expected a whole number from 0 to 11").
bool env_int(EnvVar v, long long* out);
// The number, or the table's default when unset or unusable.
long long env_int_or_default(EnvVar v);
// Num: as env_int, for a decimal number.
bool env_num(EnvVar v, double* out);

// The common line for a value the reader refuses itself; `expected` says what would be taken.
// Each variable is named once a run, however many readers it has.
void env_value_ignored(const char* name, const char* value, const char* expected);
