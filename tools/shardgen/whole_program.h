#pragma once
// Whole-program mode of the shard generator: the boot executable's text is translated ahead of
// time into C++ sources that are compiled into the program itself, with the dispatch tables
// (core/cpu_context.h) that route the dispatcher's game lookups to them. The functions are the
// shard path's own (one interpreter step per constant word, every transfer through the safe
// point), so a translated run changes exactly what an interpreted run does. Whatever cannot be
// translated has no table entry and stays with the interpreter.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/shardgen/shardgen.h"

namespace shardgen {

struct ExeImage {
  uint32_t entry = 0;      // initial pc
  uint32_t load_addr = 0;  // kseg0 address of the text
  std::vector<uint8_t> text;
};

// Reads a PS-X EXE (2048-byte header, then the text); false with a reason when it is not one.
bool parse_psx_exe(const std::vector<uint8_t>& file, ExeImage* out, std::string* error);

// The kernel of one of our boot ROM images, as its layout record (ROM offset 0x1A0: "CVKL",
// version 1, the image's ROM and RAM addresses and end, the A0h/B0h/C0h tables and their lengths)
// describes it.
struct KernelImage {
  uint32_t rom_crc32 = 0;  // of the whole 524,288-byte image
  uint32_t rom_off = 0;    // ROM offset of the kernel image
  uint32_t vma = 0;        // kseg0 address it is copied to
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> entries;  // the call vectors and every function the call tables name
};

// Reads the layout record of a boot ROM image; false with a reason when the image has none (a
// retail or another BIOS: its code stays with the interpreter) or the record does not fit.
bool parse_kernel_layout(const std::vector<uint8_t>& rom, KernelImage* out, std::string* error);

struct WholeProgramResult {
  uint32_t functions = 0;  // translated functions
  uint32_t skipped = 0;    // entries left to the interpreter
  uint32_t units = 0;      // source files of functions written
  uint32_t bios_functions = 0;  // translated kernel functions of the boot ROM
  uint32_t bios_skipped = 0;
  uint32_t bios_units = 0;
  std::vector<std::string> messages;  // one per skipped entry
};

// The functions reached from the entry point through direct calls, sorted by address (refused
// entries are counted and named in result).
std::vector<Function> whole_program_functions(const ExeImage& exe, WholeProgramResult* result);

// The kernel functions reached from the layout's entries through direct calls and jumps, sorted.
std::vector<Function> kernel_functions(const KernelImage& kernel, WholeProgramResult* result);

// Writes into out_dir "dispatch_tables.cpp" and "game_functions_N.cpp" (N from 0). With a kernel,
// also "bios_functions_N.cpp" and the BIOS table of its functions, which the program runs only on
// that very image (its CRC-32) and while each function's RAM still equals its ROM source; without
// one the BIOS table stays empty (ROM and kernel code are interpreted).
bool generate_whole_program(const ExeImage& exe, const std::string& out_dir, unsigned units,
                            WholeProgramResult* result, std::string* error, const KernelImage* kernel = nullptr);

// The text of dispatch_tables.cpp for the translated functions (sorted by address).
std::string dispatch_tables_source(const ExeImage& exe, const std::vector<Function>& functions,
                                   const KernelImage* kernel = nullptr,
                                   const std::vector<Function>& kernel_fns = {});

}  // namespace shardgen
