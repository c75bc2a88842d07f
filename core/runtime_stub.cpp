// Neutral runtime services (see runtime_stub.h).
#include "core/runtime_stub.h"

#include <cstdio>


