// Neutral bodies; see exec_services_stub.h.
#include "core/exec_services_stub.h"

#include <cstdio>
#include <cstdlib>

#include "core/bus.h"
#include "core/cpu_context.h"


