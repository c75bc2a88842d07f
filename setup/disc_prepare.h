#pragma once
// The launcher action that turns a 2448-byte/sector disc dump into a MODE2/2352 cue sheet and
// .bin with tools/prepare_disc.py (run by Python 3), and hands back the cue sheet to use.
// Runs on the launcher's setup-job thread, one job at a time; it blocks until Python ends.
#include <cstddef>
#include <string>

// The action's label and description in the launcher.
extern const char* const kPrepareDiscLabel;
extern const char* const kPrepareDiscDescription;

// <program data folder>/tools/prepare_disc.py when it is a regular file owned by this user or by
// root and not writable by group or others; empty otherwise (the action is then not offered).
std::string prepare_disc_tool(const char* program_path);

// Converts the dump; true with the disc image to use in `out`. `err` may be null or of size 0.
bool prepare_disc_action(const char* source, char* out, size_t out_size, char* err, size_t err_size);
