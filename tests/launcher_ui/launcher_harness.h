// The launcher-pages harness: run_window in a hidden window (Xvfb, llvmpipe) inside a temporary
// data folder, driven by the automation script, with a dump of every frame's items (window,
// label, id, rectangle, disabled) taken through the pages' item hook. Later launcher-page tests
// reuse it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "launcher/launcher_settings.h"

namespace launcher_harness {

struct Item {
  int frame;
  std::string window, label;
  uint32_t id;
  float x0, y0, x1, y1;
  bool disabled;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
};

struct Options {
  std::string script;            // QDV_SCRIPT ("" none)
  int smoke_frames = 0;          // QDV_SMOKE_FRAMES (0 none)
  std::string content = "demo.cue";
  int width = 1100, height = 880;  // QDV_FORCE_USABLE_BOUNDS keeps the window whole
  // Runs on the model after the first frame is drawn (resume mode, a mod table, a lobby, ...).
  std::function<void(LauncherModel*)> setup;
  // Runs on the model after every frame is drawn.
  std::function<void(LauncherModel*, int)> each_frame;
  // Changes the host's configuration before the launcher is built from it.
  std::function<void(LauncherHostConfig*)> config;
};

struct Run {
  int result = -1;  // run_window's
  std::string err;  // standard error of the run
  std::string out;  // the content path handed back
  int frames = 0;
  std::vector<Item> items;
  std::vector<int> pages;  // the model's page after each frame
  LauncherSettings settings{};
  // The items of one frame (-1: the last) with this label.
  std::vector<Item> find(const std::string& label, int frame = -1) const;
  // The position of a mark in err, npos when absent.
  size_t mark(const std::string& name) const;
};

// An SDL virtual gamepad with every standard button and axis, named "Test Pad".
struct VirtualPad {
  uint32_t id = 0;
  void* joystick = nullptr;
  void attach();
  void set(int button, bool down);
  void detach();
};

// Runs the launcher once in `cwd` (its config files live there).
Run run(launcher_test::Cwd& cwd, const Options& options);

}  // namespace launcher_harness
