// Sound processor and controller ports. The SPU is declared in
// spu_sio/spu.h, the controller port in spu_sio/sio.h and the memory cards in spu_sio/memcard.h;
// this header gathers them for the callers that include it.
#pragma once

#include <cstdint>

#include "spu_sio/memcard.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"
