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

struct WholeProgramResult {
  uint32_t functions = 0;  // translated functions
  uint32_t skipped = 0;    // entries left to the interpreter
  uint32_t units = 0;      // source files of functions written
  std::vector<std::string> messages;  // one per skipped entry
};

// The functions reached from the entry point through direct calls, sorted by address (refused
// entries are counted and named in result).
std::vector<Function> whole_program_functions(const ExeImage& exe, WholeProgramResult* result);

// Writes into out_dir "dispatch_tables.cpp" and "game_functions_N.cpp" (N from 0). The BIOS
// table stays empty: ROM and kernel code are always interpreted.
bool generate_whole_program(const ExeImage& exe, const std::string& out_dir, unsigned units,
                            WholeProgramResult* result, std::string* error);

// The text of dispatch_tables.cpp for the translated functions (sorted by address).
std::string dispatch_tables_source(const ExeImage& exe, const std::vector<Function>& functions);

}  // namespace shardgen
