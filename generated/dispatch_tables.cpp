// Dispatch tables of the translated BIOS and game. This build links no translated code, so every
// table is empty and every address window is empty (lo above hi): no game text, shell, ROM alias
// or kernel window exists, and every guest address is interpreted. A run of the external code
// generator replaces this file.
#include "core/cpu_context.h"

namespace {
constexpr uint32_t kNone = 0xFFFFFFFFu;  // window start above its end: the window is empty
}

const DispatchTables generated_dispatch_tables = {
    .bios = nullptr,
    .bios_count = 0,
    .game_index = nullptr,
    .game_index_lo = kNone,
    .game_index_hi = 0,
    .game = nullptr,
    .game_count = 0,
    .guards = nullptr,
    .guard_count = 0,
    .game_text_lo = kNone,
    .game_text_hi = 0,
    .shell_lo = kNone,
    .shell_hi = 0,
    .shell_rom_delta = 0,
    .rom_alias_lo = kNone,
    .rom_alias_hi = 0,
    .rom_alias_delta = 0,
    .kernel_lo = kNone,
    .kernel_hi = 0,
    .shell_canon_rom_lo = kNone,
    .shell_canon_rom_hi = 0,
    .shell_canon_base = 0,
    .kernel = nullptr,
};
