// Neutral save-state services (see savestate_stub.h).
#include "savestate/savestate_stub.h"

#include <cstdio>


