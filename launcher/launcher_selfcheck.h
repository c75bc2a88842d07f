// The setup self-check ("--setup-selfcheck"): a JSON report on standard output telling a setup
// script whether the generated sources and the portable toolchain are in place, with an exit
// status that says whether the sources are ready (0 ready, 2 missing, 1 an error object).
#pragma once

#include <string>

#include "launcher/launcher_codegen.h"

// The report for the descriptor (null: the built-in one) with its exit status; the state is
// filled as the setup entry would.
std::string setup_selfcheck_report(const CodegenProductDescriptor* descriptor, int* exit_status);
// Returns when "--setup-selfcheck" is not among the arguments; otherwise prints the report and
// ends the process.
void print_setup_selfcheck(int argc, char** argv);
// A JSON string literal: quotes, backslashes and every control character escaped.
std::string selfcheck_json_string(const char* text);
// Whether a game.toml sets overlay_cache = true (the bare word; a quoted "true" is a string).
bool selfcheck_overlay_cache_configured(const char* game_toml);
