// The launcher's automation script: one command per page-loop frame. Its text comes only from
// launcher_script_source, which is null in the program users run (no script is ever read there,
// and its `shot:` cannot write files); the test programs and the test copy of the program
// (corvael_automated) link launcher_automation.cpp, which sets the hooks from the environment.
#pragma once

struct LauncherModel;
struct LauncherPlatform;

void launcher_script_load();
void launcher_script_step(LauncherPlatform* platform, LauncherModel* model);
bool launcher_script_step_early(LauncherPlatform* platform);
bool launcher_script_screenshot(const char* path, int width, int height);
// An item the page drew this frame (its label and rectangle), for the script's `press:LABEL`
// (click the centre of the last frame's enabled item of that label, holding until one is drawn),
// `focus:LABEL` (the same, 12 pixels inside its left edge: a text field's text) and
// `await:LABEL` (hold until one is drawn).
void launcher_script_note_item(const char* label, float x0, float y0, float x1, float y1, bool disabled);
// Whether a loaded script is running.
bool launcher_script_active();

// The script text (null or empty: none) and whether the launcher window starts hidden; both
// null unless the automation object is linked in.
extern const char* (*launcher_script_source)();
extern bool (*launcher_script_hidden_window)();
// Set by the host while the launcher it shows is the one after a match (back in the room).
extern bool launcher_shown_after_match;
