// The code-generator host before anything runs: the per-product descriptor, the setup entry that
// main calls once before the launcher, the project root, build directory and product executable,
// whether the generated sources are present, the game configuration's disc set, and the writers
// of the remembered BIOS and disc choices ("bios.cfg", "disc.cfg").
//
// IMPORTANT: CodegenHostState is process-wide and has no lock. The setup entry writes it on the
// main thread before the launcher opens; afterwards the UI thread (the choice writers) and the one
// setup-job thread (the job callbacks) use it, never at the same time (one job at a time, choices
// remembered before a job starts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LauncherHostConfig;
struct LauncherCodegenBlock;
struct DiscSetEntry;

// Progress of a setup job: text (null: keep the last) and a fraction, negative for "unknown".
using CodegenProgressFn = void (*)(void* user, const char* text, float fraction);
// One setup job: nonzero on success; on failure the message buffer holds the reason.
using CodegenJobFn = int (*)(const char* disc, char* out, size_t out_size, char* message, size_t message_size,
                             CodegenProgressFn progress, void* user);

// One constant record per product; a null or empty text takes its default.
struct CodegenProductDescriptor {
  const char* display_name;
  const char* project_root_env;
  const char* build_dir_env;
  const char* force_setup_env;
  const char* cli_relpath;
  const char* root_marker_config;
  const char* generator_config;
  const char* game_dispatch_relpath;
  const char* build_dir_name;
  const char* runtime_target;  // required
  const char* product_name;    // required
  const char* description_with_build;
  const char* description_helper;  // not read by this build
  const char* description_without_build;
};

// The descriptor of this repository's layout.
extern const CodegenProductDescriptor kCorvaelCodegenDescriptor;

struct CodegenHostState {
  const CodegenProductDescriptor* descriptor;
  char title[128];
  char runtime_target[256];
  char product_name[256];
  char project_root[1024];
  char cli_path[1100];
  char config_path[1100];
  // The game's own game.toml (the launcher record's `game_config_path`); empty without one.
  char game_config_path[1100];
  char python[512];
  char cmake_command[512];
  char build_dir[1100];
  char product_exe_path[1100];
  char toolchain_bin_dir[1400];
  char reported_toolchain_bin_dir[1400];
  // The toolchain folder a generator child reported; every later child sees it as
  // CORVAEL_TOOLCHAIN_DIR in its environment (the process environment is never changed).
  char child_toolchain_dir[1400];
  uint8_t codegen_available;
  char staged_bios_path[1100];
  uint8_t bios_choice_made;
  char disc_set_paths[8][1024];
  int32_t disc_set_count;
  char recorded_discs[8][1024];
  int32_t recorded_disc_count;
  char toolchain_status_text[256];
  char loop_message[1024];
};

CodegenHostState& codegen_state();

// ---- setup entry -------------------------------------------------------------------------------

// The setup entry with the built-in descriptor.
void codegen_setup_entry(LauncherHostConfig* config);
// Resets the state, finds the root and fills the code-generator block (kept in this module and
// pointed at by config->codegen). Returns 0 in every case. A null config or descriptor, or one
// without runtime target or product name, leaves everything untouched.
int codegen_host_configure(LauncherHostConfig* config, const CodegenProductDescriptor* descriptor);
// The block codegen_host_configure filled (null before it ran with a valid descriptor).
LauncherCodegenBlock* codegen_host_block();

// ---- discovery ---------------------------------------------------------------------------------

// Remembers a descriptor without the rest of the setup (the self-check). False when it is unusable.
bool codegen_set_descriptor(const CodegenProductDescriptor* descriptor);
int codegen_find_project_root();
int codegen_resolve_build_dir();
int codegen_sources_missing(const char* dispatch_relpath);
bool codegen_game_dispatch_present();
bool codegen_bios_backends_present();
const char* codegen_game_dispatch_relpath();
const char* codegen_generate_loop_message();
// The disc set of the game's game.toml ([game] discs; relative entries against its folder).
void codegen_read_disc_set();
const DiscSetEntry* codegen_disc_set(int* count);

// ---- remembered choices ------------------------------------------------------------------------

int codegen_write_selection(void* user, const char* disc, const char* bios);
int codegen_write_disc_set(void* user, const char* const* discs, int count, const char* bios);
void codegen_remember_for_relaunch(const char* beside, const char* disc);
int resolve_remembered_path(char out[1100], const char* path);

// ---- path helpers ------------------------------------------------------------------------------

bool path_join(char* out, size_t size, const char* dir, const char* name);
void path_parent_dir(char* out, size_t size, const char* path);
int read_first_line(const char* path, char* buffer, size_t size);
// Published whole (temporary file in the same folder, then rename); null or empty removes it.
void write_line_file(const char* path, const char* text);
void write_line_file_beside(const char* file, const char* name, const char* text);
bool is_regular_file(const char* path);
bool is_directory(const char* path);

// ---- environment -------------------------------------------------------------------------------

// The environment children get: the process environment with CORVAEL_TOOLCHAIN_DIR replaced by
// a toolchain a generator child reported, and PATH prefixed by `path_prefix` when it is given.
// The strings live in *storage; the vector's pointers stay valid while it does.
struct CodegenEnv {
  char** envp();
  void build(const char* path_prefix);

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};
