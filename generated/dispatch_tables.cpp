// Dispatch tables of the translated BIOS and game. This build links no translated code, so
// every table is empty; the address windows describe the hosted game's layout.
#include "core/cpu_context.h"

const DispatchTables generated_dispatch_tables = {
    .bios = nullptr,
    .bios_count = 0,
    .game_index = nullptr,
    .game_index_lo = 0x12324,
    .game_index_hi = 0x2F960,
    .game = nullptr,
    .game_count = 0,
    .guards = nullptr,
    .guard_count = 0,
    .game_text_lo = 0x10000,
    .game_text_hi = 0x417FF,
    .shell_lo = 0x30000,
    .shell_hi = 0x43D43,
    .shell_rom_delta = 0x1FBDA500,
    .rom_alias_lo = 0x1FC1E4D4,
    .rom_alias_hi = 0x1FC22B73,
    .rom_alias_delta = 0x1FC1DFD4,
    .kernel_lo = 0x500,
    .kernel_hi = 0x4B9F,
    .shell_canon_rom_lo = 0x1FC0A500,
    .shell_canon_rom_hi = 0x1FC1E243,
    .shell_canon_base = 0x80030000,
};
