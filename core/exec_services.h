// One include for the execution services the interpreter, the dispatcher and the translated-code
// contract call: the system-call entry and return-mismatch record of the run loop, the BIOS
// back-end call, the fatal stops, the code-validity checks of the BIOS image load, the mod
// instruction-site tables, the lockstep verifier's entry hooks and the data shards. Each lives in
// its own header, included below.
#pragma once

#include <cstdint>

struct CpuContext;

// ---- run loop ------------------------------------------------------------------------------
// bios_syscall_entry and record_return_mismatch live in core/bios_threads.h.
#include "core/bios_threads.h"

// ---- BIOS back end, fatal stops, code-validity checks: their own headers ----------------------
#include "core/bios_backend.h"
#include "core/bios_image.h"
#include "core/fatal.h"

// ---- mod instruction-site tables: config/mod_sites.h ------------------------------------------
#include "config/mod_sites.h"

// ---- lockstep verifier: core/lockstep.h ------------------------------------------------------------
#include "core/lockstep.h"

// ---- data shards: clock/data_shard.h ---------------------------------------------------------------
#include "clock/data_shard.h"
