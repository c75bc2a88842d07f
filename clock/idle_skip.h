// Idle-loop skipping: the detector that notices a guest spinning on a poll loop.
#pragma once

#include <cstdint>

// Forgets the current candidate loop (after a state load or rollback): no candidate PC, streak 0,
// not armed, counter slot -2, reference cycle as given.
void idle_skip_reset_detector(uint64_t reference_cycle);
