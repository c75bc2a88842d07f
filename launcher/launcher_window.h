// The launcher's one entry, run_window, and what surrounds it: the netplay launch-record hand-off,
// the remembered window size, the relaunch path and the start-up timing marks.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstddef>

struct LauncherSettings;
struct LauncherHostConfig;
struct LauncherModel;
struct LauncherPlatform;
struct LauncherTheme;
struct NetplayLaunchSettings;
struct NetplaySettings;

// 0 play (the content path is in `out`), 1 closed, 2 nothing more to do (the window could not be
// opened), 3 relaunch after a generate or rebuild, 4 a refused launch-record hand-off.
int run_window(const char* title, LauncherSettings* settings, LauncherHostConfig* config, const char* content_path,
               char* out, size_t out_size);
// Copies the relaunch path of the last result 3: 1, or 0 when there is none.
int run_window_relaunch_path(char* buffer, size_t capacity);
void launcher_note_host_sdl(int host_initialised);
void boot_timing_mark(const char* label);

// The page loop: runs until the model requests an action and returns it.
int backend_run(LauncherPlatform* platform, LauncherModel* model, LauncherTheme* theme);

// ---- pieces of run_window ----------------------------------------------------------------------

// `launcher-window.ini` beside the settings file: false when there is none.
bool launcher_window_size_file(const char* settings_path, char* out, size_t size);
// A logical side of the size file: 200..16,384 followed only by white space, else 0.
int launcher_parse_window_side(const char* text);
// The remembered size, or 1,100 x 880.
void launcher_read_window_size(const char* file, int* width, int* height);
// The launch-record hand-off of "TAMSEL_NETPLAY_LAUNCH" (a file path): 0 success, 4 refused (the
// reason is on standard error and in the answer file).
int launcher_take_launch_record(const char* record_path, LauncherSettings* settings, LauncherHostConfig* config,
                                const char* content_path, char* out, size_t out_size);
// The answer file contents for a success (null reason) or a refusal.
void launcher_answer_text(const char* reason, char* out, size_t size);
// The match settings a lobby launch hands over (the record is zeroed first).
void netplay_settings_from_launch(const NetplayLaunchSettings& launch, NetplaySettings* match);
// Sets the relaunch path (result 3).
void launcher_set_relaunch_path(const char* path);
