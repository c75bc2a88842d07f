#pragma once
// The overlay worker: a one-shot start-up thread (started when [runtime] overlay_cache is true)
// that chooses the overlay capture store, seeds the native block list and configures the compile
// command while the launcher runs. main joins it before the first game session and on every exit
// path, and rethrows the error it stored ("corvael: overlay cache init failed: %s").
//
// IMPORTANT: main does not change the inputs and does not touch the overlay state until the join;
// the join is the only synchronisation.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

struct OverlayWorkerInputs {
  const char* program_path = "";
  std::filesystem::path project_root;
  std::string serial;
  bool capture_history = false;
  std::string capture_persist_dir;
  uint32_t region_floor = 0;
  std::vector<uint32_t> native_block;
  std::string backend_preference;  // empty: none
  const std::string* game_config_path = nullptr;
  bool gcc_command_present = false;
  std::string gcc_command;
  bool tcc_command_present = false;
  std::string tcc_command;
  uint32_t fingerprint = 0;  // compile-relevant configuration fingerprint (the shard cache key)
};

// The capture store: PSX_OVERLAY_CAPTURES, else PSX_OVERLAY_CAPTURE_ROOT/<serial>/
// overlay_captures.json, each relative to the project root; when both are unset the same two keys
// are read from ".corvael.env" / ".env" files (the project root, then the program directory and
// its parents, 8 directories at most), relative to the file that set them; else
// program_dir/overlay_captures.json. The parent directory is created; when that fails the
// program-directory store is used.
std::filesystem::path resolve_overlay_capture_store(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& program_dir,
                                                    const std::string& serial);

// One environment file's text: KEY=value lines (trimmed; '#' lines, empty lines and lines without
// '=' skipped; a value wrapped in matching quotes loses them). Sets *captures and *root from
// PSX_OVERLAY_CAPTURES and PSX_OVERLAY_CAPTURE_ROOT (later lines win); true when either was set.
bool parse_overlay_env_text(const std::string& text, std::string* captures, std::string* root);

struct OverlayToolPaths {
  std::string python, toolchain, captures, recompiler, program_dir, cache_dir, runtime_include;
  const std::string* game_config_path = nullptr;
  std::string compiler_hint;  // empty: none
  std::string tcc;
};
// The compile command as an argument vector (exec'd without a shell): python, the compile script,
// --captures, --game-toml, --recompiler, --runtime-include, --project-root, --out-dir, --cps,
// --compiler <name>, then --gcc <hint> (gcc with a hint) or --tcc <compiler> (tcc).
std::vector<std::string> build_overlay_compile_command(const OverlayToolPaths& tools, const char* compiler_name);

// The worker body (runs once; throws std::runtime_error when no capture store path is usable).
void overlay_worker(const OverlayWorkerInputs& in);

// The program's own shard generator (corvael_shardgen): beside the running executable or in its
// tools folder, else beside the program path's folder (`program_dir`, the AppImage's folder for a
// bundle) or in its tools folder, else where the build put it; empty when there is none.
std::string find_shard_generator(const std::filesystem::path& program_dir);

// Once per guest frame while the worker set the store up: the capture writer's frame step, then a
// finished compile run is collected. Nothing before the worker ran.
void overlay_frame_step();
// At the end of the game session: the compile child is stopped, then the capture writers; with
// the shadow comparison used, one line of what it compared.
void overlay_session_end();
// The start line when the worker does not run: "native code: off (<why>)". (The worker prints
// its own: the entries in the cache or why none runs; the frame step prints "native code: N
// entries live from the cache" when the first goes live.)
void overlay_announce_off(const char* why);

// main's side: the thread and the slot of the error it threw.
struct OverlayWorkerThread {
  std::thread thread;
  std::exception_ptr error;
};
void overlay_worker_start(OverlayWorkerThread& w, const OverlayWorkerInputs& in);
// Joins when running (host timing span kind 12 when `span` is set). Returns the stored error.
std::exception_ptr overlay_worker_join(OverlayWorkerThread& w, bool span);
