#pragma once
// The overlay compile back end: runs the configured build command (the shard generator and the
// C compiler) as a background child process, reads its result line, rescans the shard cache when
// a run ends and backs off after failures.
//
// A command the user wrote (game.toml, the environment) runs as "/bin/sh" "-c" <command>; the
// command the host builds from paths is exec'd as an argument vector without a shell, so no path
// text is ever read as shell syntax. Either way the child runs in its own process group at nice 10,
// dies with the program, and gets the cache folder and the captures file through its environment
// (PSX_OVERLAY_CACHE_DIR, PSX_OVERLAY_CAPTURES).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OverlayBackendOps {
  const char* name;
  int (*is_configured)();
  int (*start)();
  int (*is_running)();
  void (*finish)();
};

constexpr size_t kAutocompileCommandCap = 8191;

void install_overlay_backend(const char* requested, bool gcc_available);
const OverlayBackendOps* get_overlay_backend();
int resolve_overlay_backend(const char* requested, bool gcc_available);
const char* overlay_backend_name(int code);
bool find_compiler_on_path();
int check_overlay_codegen_hash(const char* include_dir, uint32_t expected);

void set_autocompile_paths(const char* cache_dir, const char* captures_path);
void configure_autocompile(const char* command, const char* working_dir);
// The same for a built command: argv[0] is the program path. The shell-quoted text of the vector
// is what the status and the length limit see.
void configure_autocompile_argv(const std::vector<std::string>& argv, const char* working_dir);
int start_autocompile_run();
int autocompile_running();
int autocompile_configured();
void finish_autocompile_run();
void stop_autocompile();

bool parse_shard_result(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped);
bool parse_last_shard_result();
const char* get_autocompile_degraded_reason();
size_t autocompile_status_json(char* buffer, size_t size);
size_t json_escape_into(char* dst, size_t size, const char* src, size_t length);

// The wait after the n-th consecutive failure: 1 s, 2 s, 4 s ... 256 s, then 300 s.
uint64_t autocompile_retry_delay_ms(uint32_t consecutive_failures);

// Read-outs for status and tests.
struct AutocompileStatus {
  int state;  // 0 idle, 1 running, 2 done
  int last_exit;
  uint32_t runs, fails, rescans, consecutive_fails;
  bool result_seen;
  uint32_t ok, failed, skipped;
  uint32_t bad_lines;
  uint64_t retry_ms;
  std::string tail;
};
AutocompileStatus autocompile_status();
// Back to the unconfigured state (tests; a running child is stopped first).
void autocompile_reset();

// The argv-safe form of one word for a "/bin/sh -c" command: single-quoted, quotes escaped.
std::string shell_quote(const std::string& word);
