// Headless Dear ImGui frames for launcher page tests: one window of width x height at the origin,
// the items each frame reported through the pages' item hook, and hover and click by label with
// mouse events fed to the next frames. The test owns the ImGui context and sets the hook to
// headless_frames::on_item.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher_ui/launcher_widgets.h"

namespace headless_frames {

struct Seen {
  std::string label;
  float x0, y0, x1, y1;
  bool disabled;
  float width() const { return x1 - x0; }
};

inline std::vector<Seen> recorded;
inline void on_item(const LauncherItemRecord& r) { recorded.push_back({r.label, r.x0, r.y0, r.x1, r.y1, r.disabled}); }

// A context of its own with a 2000 x 2000 display, no ini file and the default font built.
inline ImGuiContext* create_context() {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(2000, 2000);
  io.IniFilename = nullptr;
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  return ctx;
}

struct Frames {
  float width = 1000, height = 900;
  std::vector<Seen> items;  // the last frame's

  // One frame of `draw`; the input runs first.
  void frame(const std::function<void()>& draw, std::function<void(ImGuiIO&)> input = nullptr,
             float dt = 1.0f / 60) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = dt;
    if (input) input(io);
    recorded.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::EndFrame();
    items = recorded;
  }
  void frames(int n, const std::function<void()>& draw) {
    for (int i = 0; i < n; ++i) frame(draw);
  }
  const Seen* find(const std::string& label) const {
    for (const Seen& s : items)
      if (s.label == label) return &s;
    return nullptr;
  }
  bool has(const std::string& label) const { return find(label) != nullptr; }
  bool disabled(const std::string& label) const {
    const Seen* s = find(label);
    return s && s->disabled;
  }
  // Rests the mouse on the item with this label (as the last frame placed it).
  void hover(const std::string& label, const std::function<void()>& draw) {
    const Seen* s = find(label);
    ASSERT_NE(s, nullptr) << label;
    const float x = (s->x0 + s->x1) / 2, y = (s->y0 + s->y1) / 2;
    frame(draw, [&](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
    frames(2, draw);
  }
  // Clicks the item with this label with mouse button b.
  void click(const std::string& label, const std::function<void()>& draw, int b = 0) {
    const Seen* s = find(label);
    ASSERT_NE(s, nullptr) << label;
    const float x = (s->x0 + s->x1) / 2, y = (s->y0 + s->y1) / 2;
    frame(draw, [&](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
    frame(draw, [&](ImGuiIO& io) { io.AddMouseButtonEvent(b, true); });
    frame(draw, [&](ImGuiIO& io) { io.AddMouseButtonEvent(b, false); });
    frame(draw);
  }
  // Presses on the item `from`, moves in four steps to `dx` units into the item `to` (at its
  // middle height) and lets go.
  void drag(const std::string& from, const std::string& to, const std::function<void()>& draw, float dx = 200) {
    const Seen* a = find(from);
    const Seen* b = find(to);
    ASSERT_TRUE(a && b) << from << " -> " << to;
    const float x0 = (a->x0 + a->x1) / 2, y0 = (a->y0 + a->y1) / 2, x1 = b->x0 + dx, y1 = (b->y0 + b->y1) / 2;
    frame(draw, [&](ImGuiIO& io) { io.AddMousePosEvent(x0, y0); });
    frame(draw, [](ImGuiIO& io) { io.AddMouseButtonEvent(0, true); });
    for (int i = 1; i <= 4; ++i)
      frame(draw, [&](ImGuiIO& io) { io.AddMousePosEvent(x0 + (x1 - x0) * (float)i / 4, y0 + (y1 - y0) * (float)i / 4); });
    frame(draw, [](ImGuiIO& io) { io.AddMouseButtonEvent(0, false); });
    frames(2, draw);
  }
};

}  // namespace headless_frames
