// Compiled BIOS modules: shared libraries built once per user BIOS image by an external
// toolchain (a Python build script and a C compiler), kept in a cache and loaded with dlopen.
// A loaded module supplies a BiosBackend that joins the registry.
//
// IMPORTANT: BiosModuleHostTable is a binary interface with separately compiled code (192 bytes,
// field order fixed). A module is native code: the loader only opens a regular file that belongs
// to the user and is not writable by others, and checks its ABI tag and code-generator hash
// before anything in it runs.
#pragma once

#include <cstddef>
#include <cstdint>

struct CpuContext;
struct BiosBackend;

constexpr uint32_t kBiosModuleAbi = 2;
constexpr uint32_t kBiosModuleCodegenHash = 0x115B1739;
constexpr int kBiosModuleFlavor = 0;
constexpr const char* kBiosModuleArch = "linux-x64";

struct BiosModuleHostTable {
  uint32_t size;      // 192
  uint32_t reserved;  // 0
  void (*guest_overflow_fatal)(CpuContext*);
  void (*guest_break_fatal)(CpuContext*, uint32_t, uint32_t);
  void (*guest_address_error_fatal)(CpuContext*, uint32_t, uint32_t);
  void (*sched_return_from_handler)(CpuContext*);
  int (*dispatch_target)(CpuContext*, uint32_t, uint32_t);
  int (*must_interpret)(uint32_t);
  int (*game_text_page_valid)(uint32_t);
  int (*kernel_bless_check)(uint32_t);
  int (*game_text_contains)(uint32_t);
  void (*guest_game_entered)(CpuContext*, uint32_t);  // game-entry check
  void (*function_entry_hook)(CpuContext*, uint32_t);
  void (*bios_dispatch_trace)(uint32_t);   // empty in this system
  void (*bios_dispatch_trace2)(uint32_t);  // empty in this system
  void (*segment_miss_record)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  void* dispatch_hook_slot;
  uint32_t* dispatch_depth;
  uint64_t* bios_table_hits;
  uint32_t* current_function_pc;
  uint64_t* mismatch_abandoned;
  uint32_t* ram_mask;
  uint32_t* guest_frame;
  uint32_t* mod_entry_hooks_enabled;
  int (*run_mod_entry_hooks)(CpuContext*, uint32_t);
};
static_assert(sizeof(BiosModuleHostTable) == 192, "BiosModuleHostTable is 192 bytes");

struct BiosModuleToolchain {
  char dir[1400];
  char python[1400];
  char script[1400];
  char translator[1400];
  char tcc[1400];
  char compiler[1400];  // from compiler.txt, empty when none
  int has_tcc;
  int has_gcc;
};

typedef void (*BiosModuleProgressFn)(void* user, const char* text, double fraction);

const BiosBackend* bios_module_load(const char* path, char* err, size_t n);
int bios_module_cached(const char* bios_path, const char* data_root);
const char* bios_profile_name(uint32_t crc, uint32_t size);
const char* bios_profile_stem(uint32_t crc, uint32_t size);
const BiosBackend* bios_module_build(const char* bios_path, const char* data_root, int allow_build,
                                     char* err, size_t n);
int bios_module_toolchain_ready(const char* data_root);
int bios_module_toolchain_find(const char* data_root, BiosModuleToolchain* out);
void bios_module_set_progress(BiosModuleProgressFn fn, void* user);
void bios_module_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Module file path for (root, stem, crc); false when it does not fit in 1,399 characters.
bool bios_module_cache_path(char* out, size_t size, const char* data_root, const char* stem,
                            uint32_t crc);
void bios_module_fill_host_table(BiosModuleHostTable* t);
