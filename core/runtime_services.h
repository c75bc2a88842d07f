#pragma once
// One include for the runtime services the bus and the dispatcher consult: BIOS descriptors and
// code-validity checks, the lockstep verifier, the data-shard recorder, the vsync-query fast path
// and the unknown-dispatch fatal path. Each lives in its own header, included here.
#include <cstdint>

#include "core/exec_services.h"

struct CpuContext;

// --- BIOS descriptor (bios_descriptor_is_bundled) and code-validity checks (text guard, kernel
// bless, text image): core/bios_backend.h and core/bios_image.h, included above ---

// --- lockstep verifier (core/lockstep.h), data-shard recorder (clock/data_shard.h) and the
// vsync-query fast path (clock/vsync_query.h) ---
#include "clock/vsync_query.h"

// --- fatal path: fail_fast_unknown_dispatch is in core/fatal.h ---
