#pragma once
// The drive's command log for comparing two machines of a rollback match: one line on standard
// error for every executed command (ISSUE), every command queued behind a pending response (QUEUE)
// and every second response delivered (DONE), while the match's CD log window is open.
#include <cstdint>

// The window: true while lines are wanted, with the match's tick and whether it replays. Null
// (the default) logs nothing.
using CdromCommandLogWindow = bool (*)(uint32_t* tick, int* resim);
void cdrom_set_command_log(CdromCommandLogWindow window);
void cdrom_command_log(const char* stage, uint8_t command, const uint8_t* params, int count);
