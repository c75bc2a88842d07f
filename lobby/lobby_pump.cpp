// The lobby's periodic work beside the connection itself, run by lobby_pump after a clean
// receive step.
#include "lobby/lobby_internal.h"

void lobby_pump_match_paths() {}
