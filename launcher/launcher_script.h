// The launcher's automation script ("QDV_SCRIPT"): one command per page-loop frame. Read only
// where automation is built in (test builds); elsewhere the variable is ignored.
#pragma once

struct LauncherModel;
struct LauncherPlatform;

void launcher_script_load();
void launcher_script_step(LauncherPlatform* platform, LauncherModel* model);
bool launcher_script_step_early(LauncherPlatform* platform);
bool launcher_script_screenshot(const char* path, int width, int height);
// Whether a loaded script is running.
bool launcher_script_active();
