/*
 * Runs the launcher's real window once and turns what happened into a Run that a test can inspect.
 * The run sets environment variables, a configuration and two global hooks, then blocks in
 * run_window while the hooks collect items and pages frame by frame. Afterwards it undoes the
 * hooks and the per-run variables and writes the items to a text file in the test folder. The
 * hooks reach the run through file-level pointers, so only one run can be active at a time. A
 * virtual gamepad can be attached separately to feed pad input.
 */
#include "launcher_harness.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "launcher/launcher_model.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_window.h"
#include "launcher_ui/launcher_assets.h"
#include "launcher_ui/launcher_widgets.h"

namespace launcher_harness {

namespace {

// Set only while run_window executes. It points at a local of run(), so it must be null again
// before that function returns.
Run* current = nullptr;
const Options* current_options = nullptr;
// Index of the frame being drawn. A frame's items are reported before on_frame closes it, so
// on_frame moves this on to the next index.
int current_frame = 0;

void on_item(const LauncherItemRecord& r) {
  if (!current) return;
  current->items.push_back({current_frame, r.window, r.label, r.id, r.x0, r.y0, r.x1, r.y1, r.disabled});
  // The script's `press:` sees the items too: the dump's hook stands in for its own.
  launcher_script_note_item(r.label, r.x0, r.y0, r.x1, r.y1, r.disabled);
}

void on_frame(LauncherModel* m, int frame) {
  if (!current) return;
  // Frame 0 is already drawn when setup runs, so its changes first show in the items of frame 1.
  // On that frame setup comes before each_frame, and the page is recorded after both.
  if (frame == 0 && current_options->setup) current_options->setup(m);
  if (current_options->each_frame) current_options->each_frame(m, frame);
  current->pages.push_back(m->page);
  current->frames = frame + 1;
  current_frame = frame + 1;
}

}  // namespace

std::vector<Item> Run::find(const std::string& label, int frame) const {
  // With 3 frames, -1 means frame 2. With none it stays -1, which matches no item, and the result
  // is empty.
  const int f = frame >= 0 ? frame : frames - 1;
  std::vector<Item> hits;
  for (const Item& i : items)
    if (i.frame == f && i.label == label) hits.push_back(i);
  return hits;
}

// The two leading spaces and the newline belong to the search, so a mark "open" isn't found inside
// "opened".
size_t Run::mark(const std::string& name) const { return err.find("  " + name + "\n"); }

void VirtualPad::attach() {
  SDL_InitSubSystem(SDL_INIT_GAMEPAD);
  SDL_VirtualJoystickDesc d;
  // Clears the description and fills in its version, so it has to come before the fields are set.
  SDL_INIT_INTERFACE(&d);
  d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  d.naxes = SDL_GAMEPAD_AXIS_COUNT;
  d.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
  d.name = "Test Pad";
  id = SDL_AttachVirtualJoystick(&d);
  joystick = SDL_OpenJoystick(id);
}

void VirtualPad::set(int button, bool down) {
  if (joystick) SDL_SetJoystickVirtualButton(static_cast<SDL_Joystick*>(joystick), button, down);
}

// Closes the handle before removing the device. Resetting both members makes a second detach, or
// one without an attach, do nothing.
void VirtualPad::detach() {
  if (joystick) SDL_CloseJoystick(static_cast<SDL_Joystick*>(joystick));
  if (id) SDL_DetachVirtualJoystick(id);
  joystick = nullptr;
  id = 0;
}

Run run(launcher_test::Cwd& cwd, const Options& o) {
  Run r;
  const char* build = std::getenv("CORVAEL_TEST_BUILD_DIR");
  launcher_set_asset_base(build ? build : ".");
  setenv("QDV_TEST_HIDDEN", "1", 1);
  // Adds 200 to each side: the default 1100 x 880 gives "1300x1080".
  const std::string bounds = std::to_string(o.width + 200) + "x" + std::to_string(o.height + 200);
  setenv("QDV_FORCE_USABLE_BOUNDS", bounds.c_str(), 1);
  if (!o.script.empty()) setenv("QDV_SCRIPT", o.script.c_str(), 1);
  if (o.smoke_frames > 0) setenv("QDV_SMOKE_FRAMES", std::to_string(o.smoke_frames).c_str(), 1);

  LauncherHostConfig cfg = launcher_test::host_config();
  // The configuration stores bare pointers into these strings, so they are named locals that live
  // until run_window has returned.
  const std::string config_ini = cwd.at("config.ini"), keybinds = cwd.at("keybinds.ini");
  cfg.hotkey_map_path = config_ini.c_str();
  cfg.keybinds_path = keybinds.c_str();
  // Called after the defaults and paths are filled in, so a test can override any of them.
  if (o.config) o.config(&cfg);
  current = &r;
  current_options = &o;
  current_frame = 0;
  launcher_item_hook = on_item;
  launcher_frame_hook = on_frame;
  char out[512] = "";
  // Flushed first, so text buffered earlier doesn't end up in the captured output that mark()
  // searches.
  fflush(stderr);
  testing::internal::CaptureStderr();
  r.result = run_window("Launcher test", &r.settings, &cfg, o.content.empty() ? nullptr : o.content.c_str(), out,
                        sizeof out);
  r.err = testing::internal::GetCapturedStderr();
  r.out = out;
  launcher_item_hook = nullptr;
  launcher_frame_hook = nullptr;
  current = nullptr;
  current_options = nullptr;
  // The environment belongs to the whole process: a script or frame limit left set would also
  // drive the next run, which sets them only when asked.
  for (const char* v : {"QDV_SCRIPT", "QDV_SMOKE_FRAMES", "QDV_FORCE_USABLE_BOUNDS"}) unsetenv(v);
  launcher_set_asset_base(nullptr);

  std::ofstream dump(cwd.at("items.txt"));
  for (const Item& i : r.items)
    dump << i.frame << '\t' << i.window << '\t' << i.label << '\t' << i.id << '\t' << i.x0 << ',' << i.y0 << ','
         << i.x1 << ',' << i.y1 << '\t' << (i.disabled ? "disabled" : "enabled") << '\n';
  return r;
}

}  // namespace launcher_harness
