// run_window, alone in its file so that a test can link a scripted launcher in its place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/env_table.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_options.h"
#include "launcher/launcher_pickers.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_window.h"

// Takes the launcher from start to result: it opens the window, builds the model, lets backend_run
// drive the pages, then saves the window size and settings. A self-test or a netplay launch record
// ends the call before a window opens. Without a record it returns 0 to start the content in out,
// 3 for a relaunch with a path, 1 when the user left, and 2 when the self-test ran or no window
// could be opened.
int run_window(const char* title, LauncherSettings* settings, LauncherHostConfig* config, const char* content_path,
               char* out, size_t out_size) {
  // Clears a path left by an earlier run, so that one is set again just when this run ends in
  // action 3.
  launcher_set_relaunch_path("");
  if (run_picker_selftest()) return 2;
  const char* record = env_raw(EnvVar::TAMSEL_NETPLAY_LAUNCH);
  if (record && record[0]) return launcher_take_launch_record(record, settings, config, content_path, out, out_size);
  boot_timing_mark("mox:run_window:enter");

  char size_file[1024];
  const bool has_size_file = config && launcher_window_size_file(config->hotkey_map_path, size_file, sizeof size_file);
  int width = 1100, height = 880;
  // The size is in logical units, as written at the end of the run; platform_open applies the UI
  // scale to it.
  if (has_size_file) launcher_read_window_size(size_file, &width, &height);

  LauncherPlatform platform;
  if (!platform_open(&platform, title ? title : "Launcher", width, height)) {
    std::fprintf(stderr, "[launcher] the launcher window could not be opened; start with --no-launcher to skip it\n");
    return 2;
  }
  static LauncherModel model;  // large: kept out of the stack, built afresh below
  // The static model survives between calls, so it is wiped before use. With a null config it
  // stays all zero through to backend_run.
  std::memset(&model, 0, sizeof model);
  if (config) {
    init_launcher_model(&model, settings, config, content_path);
    model.builtin_demo = config->builtin_demo;
    // The Assist Tools page: the host's fast-forward speeds and its shortcut rows.
    model.assist_tools_offered = config->assist_tools != 0;
    model.fast_forward_min = config->fast_forward_range[0];
    model.fast_forward_max = config->fast_forward_range[1];
    model.fast_forward_default = config->fast_forward_range[2];
    model.shortcuts_offered = model.shortcut_count > 0;
    model.shortcut_labels = config->hotkey_labels;
    launcher_load_bindings(&model, config->hotkey_map_path, config->keybinds_path);
    if (config->hotkey_map_path && config->hotkey_map_path[0]) {
      // The data folder is the one holding the hotkey map: "cfg/keys.ini" gives "cfg", and a bare
      // "keys.ini" gives ".".
      const std::string dir = std::filesystem::path(config->hotkey_map_path).parent_path().string();
      copy_text_bounded(model.data_dir, sizeof model.data_dir, dir.empty() ? "." : dir.c_str());
    }
  }
  boot_timing_mark("mox:model+binds_ready");
  LauncherTheme theme = build_launcher_theme(model.family ? model.family->id : "psx");
  const int action = backend_run(&platform, &model, &theme);
  // No setup job outlives the window: a running one is cancelled and its thread joined.
  launcher_job_shutdown();

  // Saving logical units keeps the size stable across scales: 2200 pixels at ui_scale 2 is stored
  // as 1100. A side outside 200 to 16384 leaves the old file as it was.
  if (has_size_file && platform.logical_width >= 200 && platform.logical_width <= 16384 &&
      platform.logical_height >= 200 && platform.logical_height <= 16384) {
    if (FILE* f = std::fopen(size_file, "wb")) {
      std::fprintf(f, "# Launcher dimensions in logical UI units.\nlogical_width=%d\nlogical_height=%d\n",
                   platform.logical_width, platform.logical_height);
      std::fclose(f);
    }
  }
  platform_close(&platform);
  boot_timing_mark("mox:platform_closed");
  // Runs for each way out of the window, so settings are finished even when the user quits.
  launcher_finish_settings(&model, settings);

  if (action == 1 || action == 3) {
    if (out && out_size) {
      const char* chosen = model_selected_content_path(&model);
      // The choice made in the launcher wins, then the path passed in, then an empty string.
      const char* path = chosen && chosen[0] ? chosen : (content_path ? content_path : "");
      std::snprintf(out, out_size, "%s", path);
    }
    if (action == 3 && model.relaunch_path[0]) launcher_set_relaunch_path(model.relaunch_path);
    return action == 1 ? 0 : 3;
  }
  // Leaving without a launch wipes the netplay settings, so the caller does not find a session the
  // user backed out of.
  if (settings) std::memset(&settings->netplay, 0, sizeof settings->netplay);
  return 1;
}
