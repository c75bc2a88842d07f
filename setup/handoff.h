#pragma once
// The answer to an outside launcher's hand-off query: the launcher writes a launch record (JSON)
// and runs the program with "--netplay-query <record>"; the program writes one JSON line to the
// record's path plus ".answer" and exits. Main thread only, before any window or game exists.
#include <cstddef>
#include <string>

struct UserSettings;

// Launch records above this size are refused (the answer then carries an error).
constexpr size_t kLaunchRecordMax = 1u << 20;

// The answer text (one JSON object and "\n") for a record's text; `too_large` is the refusal
// for a record above kLaunchRecordMax.
std::string build_handoff_answer(const std::string& record, bool too_large, const UserSettings* settings,
                                 const std::string& current_disc);

// Reads the record, answers it, publishes the answer (a temporary file renamed over
// record_path + ".answer"). 0 when the answer was written, 1 otherwise (the exit status).
int answer_handoff_query(const char* record_path, const UserSettings* settings, const std::string& current_disc);
