// The launcher widget kit.
#include "launcher_ui/launcher_widgets.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>

#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_input.h"
#include "launcher_ui/launcher_text.h"
#include "modrt/launcher_ops.h"

// Draws the shared rows, cards and buttons of the launcher pages in Dear ImGui's immediate mode,
// and holds the text fitting, binding names and mod-feature rules those pages use. Widgets submit
// an item, report it at once through launcher_note_item, then return whether it was clicked or
// changed. For mod options, draw_mod_option picks a field by type, the field writes the new value
// as text, and that text goes to the host's table, whose refusal ends up in the model's status
// line. State kept between frames is the theme pointer, the hooks, one text edit buffer and a
// cache of integers being edited.
const LauncherTheme* current_launcher_theme = nullptr;
void (*launcher_item_hook)(const LauncherItemRecord& item) = nullptr;
void (*launcher_frame_hook)(LauncherModel* model, int frame) = nullptr;

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// GetColorU32 also multiplies by the style alpha, so shapes drawn by hand between BeginDisabled
// and EndDisabled fade like ordinary widgets.
ImU32 u32(const LauncherColor& c, float alpha_scale = 1.0f) {
  return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

const char kEllipsis[] = "\xE2\x80\xA6";

// An integer row's working value, with the option text it was read from; a different option text
// is the signal to read the value again.
struct IntegerCacheEntry {
  int64_t value;
  std::string text;
};
std::unordered_map<ImGuiID, IntegerCacheEntry>* integer_cache = nullptr;
char text_edit_buffer[128];
// Id of the text row being edited; 0 means none.
ImGuiID text_edit_id = 0;

void free_integer_cache() {
  delete integer_cache;
  integer_cache = nullptr;
}

float imgui_measure(const char* b, const char* e) { return ImGui::CalcTextSize(b, e).x; }

}  // namespace

// Reads Dear ImGui's last-item data, so it must run straight after the item it reports, before
// another one is submitted. The hook must copy strings it wants to keep: launcher_note_entry
// passes a label that is destroyed when it returns.
void launcher_note_item(const char* label) {
  if (!launcher_item_hook) return;
  ImGuiContext& g = *GImGui;
  LauncherItemRecord r;
  r.window = g.CurrentWindow ? g.CurrentWindow->Name : "";
  r.label = label ? label : "";
  r.id = g.LastItemData.ID;
  r.x0 = g.LastItemData.Rect.Min.x;
  r.y0 = g.LastItemData.Rect.Min.y;
  r.x1 = g.LastItemData.Rect.Max.x;
  r.y1 = g.LastItemData.Rect.Max.y;
  r.disabled = (g.LastItemData.ItemFlags & ImGuiItemFlags_Disabled) != 0;
  launcher_item_hook(r);
}

void launcher_note_entry(const char* row, const char* entry) {
  if (!launcher_item_hook) return;
  const std::string label = std::string(row ? row : "") + "=" + (entry ? entry : "");
  launcher_note_item(label.c_str());
}

// Hovered and active backgrounds get the same dimmed colour as the idle one, so the field does not
// react to the pointer. The pop count must equal the four pushes.
void read_only_field(const char* label, char* buffer, size_t size, const LauncherTheme& t) {
  ImVec4 f = col(t.field);
  f = ImVec4(f.x * 0.65f, f.y * 0.65f, f.z * 0.65f, f.w * 0.65f);
  ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, f);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, f);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, f);
  ImGui::InputText(ui_text(label), buffer, size, ImGuiInputTextFlags_ReadOnly);
  launcher_note_item(label);
  ImGui::PopStyleColor(4);
}

// `width` is the width of the widget the caller submits next. With 300 units left after the label
// and a width of 200, the cursor moves 100 to the right; when the widget is too wide for that, it
// still starts t.gap after the label.
void label_then_right_align(const char* label, const LauncherTheme& t, float width) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text(label));
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(t.gap, ImGui::GetContentRegionAvail().x - width));
}

void inline_label(const char* label, const LauncherTheme& t) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text(label));
  ImGui::SameLine(0, t.gap);
}

void section_title(const char* text) {
  const LauncherTheme* t = current_launcher_theme;
  if (!t) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float f = ImGui::GetFontSize();
  dl->AddRectFilled(ImVec2(p.x, p.y + 0.12f * f), ImVec2(p.x + 3, p.y + 0.9f * f), u32(t->heading), 1.5f);
  const char* s = ui_text(text);
  float x = p.x + 10;
  for (const char* c = s; *c; ++c) {
    dl->AddText(ImVec2(x, p.y), u32(t->heading), c, c + 1);
    x += ImGui::CalcTextSize(c, c + 1).x + 2.2f;
  }
  // Draw-list calls do not move the layout cursor, so this reserves the space the title took;
  // without it the next item would be drawn over the title.
  ImGui::Dummy(ImVec2(x - p.x, f));
  ImGui::Spacing();
}

// Does nothing for null or empty text, so callers can pass a reason unconditionally. The hover
// test concerns the last item, so call it directly after that item.
void hover_reason(const char* text, float wrap) {
  if (!text || !text[0] || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  if (wrap > 0) ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(text);
  if (wrap > 0) ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
  launcher_note_item((std::string("tip:") + text).c_str());
}

// Stroke positions are fractions of the font size, so the mark scales with the text: at size 20
// the tick's low point lies 5.2 units below the centre line. The closing Dummy makes the mark a
// square item in the layout.
void draw_verdict_mark(bool ok, const LauncherTheme& t) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float f = ImGui::GetFontSize(), x = p.x, yc = p.y + 0.5f * f;
  if (ok) {
    const ImVec2 pts[3] = {ImVec2(x + 0.16f * f, yc), ImVec2(x + 0.4f * f, yc + 0.26f * f),
                           ImVec2(x + 0.84f * f, yc - 0.26f * f)};
    dl->AddPolyline(pts, 3, u32(t.ok), 0, 2.0f);
  } else {
    dl->AddLine(ImVec2(x + 0.22f * f, yc - 0.24f * f), ImVec2(x + 0.78f * f, yc + 0.24f * f), u32(t.warning), 2.0f);
    dl->AddLine(ImVec2(x + 0.22f * f, yc + 0.24f * f), ImVec2(x + 0.78f * f, yc - 0.24f * f), u32(t.warning), 2.0f);
  }
  ImGui::Dummy(ImVec2(f, f));
}

// An invisible button supplies the input and the item rectangle, and the card is painted over it.
// Keyboard or gamepad focus highlights it like hovering. Selection changes the title colour at all
// times, but the border only while highlighted.
bool choice_card(const LauncherTheme& t, const char* id, const char* title, const char* description, bool selected,
                 float width) {
  ImGui::PushID(id);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##card", ImVec2(width, 150));
  launcher_note_item(title);
  const bool hi = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 q(p.x + width, p.y + 150);
  dl->AddRectFilled(p, q, u32(hi ? t.card_hover : t.card), 10);
  dl->AddRect(p, q, u32(hi ? (selected ? t.accent : t.info) : t.border), 10, 0, hi ? 2.0f : 1.0f);
  dl->AddText(ImVec2(p.x + 20, p.y + 18), u32(selected ? t.heading : t.text), ui_text(title));
  // A null font and size 0 select the current font and size. The wrap width leaves 20 units on the
  // left and 28 on the right, so a card 300 wide wraps at 252.
  dl->AddText(nullptr, 0, ImVec2(p.x + 20, p.y + 50), u32(t.text_muted), ui_text(description), nullptr,
              width - 20 - 28);
  // Places the next item 14 units below the card, whatever the style's item spacing is.
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + 150 + 14));
  ImGui::PopID();
  return clicked;
}

// Without a current theme the button still takes clicks but paints nothing. All painting happens
// before EndDisabled, so a disabled button looks faded too.
bool primary_action_button(const char* id, const char* label, bool enabled, bool play_icon, float w, float h) {
  const LauncherTheme* t = current_launcher_theme;
  if (!enabled) ImGui::BeginDisabled();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Invisible buttons are skipped by keyboard and gamepad navigation unless EnableNav is given.
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(w, h), ImGuiButtonFlags_EnableNav);
  launcher_note_item(label);
  const bool hovered = enabled && ImGui::IsItemHovered();
  if (t) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + w, p.y + h);
    const float a = hovered ? 0.16f : 0.10f;
    // The glow is six stacked rectangles, from 12 units outside the button down to 2. Opacity
    // rises from a/6 for the outermost to a for the innermost, and the overlap strengthens it
    // further towards the edge.
    for (int n = 6; n >= 1; --n)
      dl->AddRectFilled(ImVec2(p.x - 2 * n, p.y - 2 * n), ImVec2(q.x + 2 * n, q.y + 2 * n), u32(t->accent, (7 - n) / 6.0f * a),
                        6.0f + 2 * n);
    dl->AddRectFilled(p, q, u32(t->accent_dark), 6);
    dl->PushClipRect(p, q, true);
    dl->AddRectFilledMultiColor(p, q, u32(t->accent), u32(t->accent), u32(t->accent_dark), u32(t->accent_dark));
    dl->PopClipRect();
    dl->AddRect(p, q, u32(t->accent, hovered ? 0.9f : 0.5f), 6, 0, 1);
    if (ImGui::IsItemFocused() && GImGui->NavCursorVisible)
      dl->AddRect(ImVec2(p.x - 2, p.y - 2), ImVec2(q.x + 2, q.y + 2), u32(t->info), 8, 0, t->focus_ring);
    const char* text = ui_text(label);
    const float tw = ImGui::CalcTextSize(text).x;
    // The icon is 11 wide with a gap of 10, matching the x += 21 below. For w = 200 and a text
    // width of 79, content is 100 and drawing starts 50 from the left edge.
    const float content = play_icon ? 11 + 10 + tw : tw;
    float x = p.x + (w - content) / 2;
    const float mid = p.y + h / 2;
    if (play_icon) {
      dl->AddTriangleFilled(ImVec2(x, mid - 6.05f), ImVec2(x + 11, mid), ImVec2(x, mid + 6.05f), u32(t->white));
      x += 21;
    }
    dl->AddText(ImVec2(x, mid - 0.5f * ImGui::GetFontSize()), u32(t->white), text);
  }
  if (!enabled) ImGui::EndDisabled();
  return clicked && enabled;
}

// Drops characters from the front until the ellipsis and the rest fit, so the first hit is the
// longest fitting tail. At 10 units per character and a limit of 50, "abcdefgh" becomes "…efgh".
// If even the ellipsis is too wide, it is written anyway.
void fit_text_with_measure(const char* text, char* out, size_t size, float max_width,
                           float (*measure)(const char*, const char*)) {
  if (!out || size == 0) return;
  const char* s = ui_text(text);
  const size_t len = std::strlen(s);
  if (measure(s, s + len) <= max_width) {
    std::snprintf(out, size, "%s", s);
    return;
  }
  char cand[320];
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  size_t at = 0;
  while (at < len) {
    uint32_t cp = 0;
    // Steps by whole UTF-8 characters so a tail does not begin inside one; malformed bytes advance
    // by 1, so the loop always ends.
    at += (size_t)utf8_decode_one(u + at, len - at, &cp);
    std::snprintf(cand, sizeof cand, "%s%s", kEllipsis, s + at);
    if (measure(cand, cand + std::strlen(cand)) <= max_width) {
      std::snprintf(out, size, "%s", cand);
      return;
    }
  }
  std::snprintf(out, size, "%s", kEllipsis);
}

void fit_text_with_ellipsis(const char* text, char* out, size_t size, float max_width) {
  fit_text_with_measure(text, out, size, max_width, imgui_measure);
}

// An empty needle matches any non-empty text, while empty text matches nothing. Only A to Z are
// folded; other bytes must be equal.
bool contains_ignore_case(const char* text, const char* needle) {
  if (!text || !needle || !text[0]) return false;
  const size_t n = std::strlen(needle), t = std::strlen(text);
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; };
  // Adding n to i, rather than subtracting n from t, keeps the unsigned arithmetic from wrapping
  // when the needle is longer than the text.
  for (size_t i = 0; i + n <= t; ++i) {
    size_t k = 0;
    while (k < n && low(text[i + k]) == low(needle[k])) ++k;
    if (k == n) return true;
  }
  return false;
}

// Code ranges: 0 and below is unbound, 1 to 99 is button code - 1, 100 to 999 is an axis
// direction, and from 1000 up a bit mask of buttons held together. 1005 gives mask 5, so buttons 0
// and 2 are joined by " + "; 1000 has no bits and reads "(unbound)".
void binding_label(int code, char* out, size_t size) {
  if (!out || size == 0) return;
  const size_t cap = std::min<size_t>(size, 96);
  if (code <= 0) {
    std::snprintf(out, cap, "(unbound)");
  } else if (code < 100) {
    std::snprintf(out, cap, "%s", launcher_pad_button_name(code - 1));
  } else if (code < 1000) {
    // Each axis takes two codes, even for minus and odd for plus: 102 is axis 1 "-", 103 is axis 1
    // "+".
    const int axis = (code - 100) / 2;
    const char* name = SDL_GetGamepadStringForAxis((SDL_GamepadAxis)axis);
    std::snprintf(out, cap, "%s%s", name && name[0] ? name : "axis", (code & 1) ? "+" : "-");
  } else {
    const uint32_t mask = (uint32_t)(code - 1000);
    std::string s;
    for (int i = 0; i < 32; ++i)
      if (mask & (1u << i)) {
        if (!s.empty()) s += " + ";
        s += launcher_pad_button_name(i);
      }
    std::snprintf(out, cap, "%s", s.empty() ? "(unbound)" : s.c_str());
  }
}

void hotkey_binding_label(const LauncherModel* m, int code, char out[112]) {
  char b[96];
  binding_label(code, b, sizeof b);
  // Only single inputs of the "psx" family get the prefix; chords and unbound codes keep the plain
  // label. The prefix and the longest label from b fit into 112 bytes.
  const bool psx = m && m->family && std::strcmp(m->family->id, "psx") == 0;
  if (psx && code > 0 && code < 1000)
    std::snprintf(out, 112, "select + %s", b);
  else
    std::snprintf(out, 112, "%s", b);
}

// Draws the hint at most once, at the first shortcut bound to a single button or axis direction.
void shortcut_chord_hint(const LauncherModel* m, const LauncherTheme& t) {
  if (!m || !m->family || std::strcmp(m->family->id, "psx") != 0) return;
  for (int i = 0; i < m->shortcut_count && i < kLauncherShortcuts; ++i) {
    const int c = m->settings.shortcut_pads[i];
    if (c >= 1 && c <= 999) {
      ImGui::TextColored(col(t.text_muted), "%s",
                         ui_text("Single-button shortcuts fire with Select held; capture two buttons together for a "
                                 "chord without Select."));
      return;
    }
  }
}

// ---- mod option rows ---------------------------------------------------------------------------

void report_mod_error(LauncherModel* m) {
  if (!m) return;
  const auto* t = static_cast<const ModLauncherOps*>(m->mod_host);
  const char* e = t && t->mod_api_last_error ? t->mod_api_last_error(t->user_data) : nullptr;
  copy_text_bounded(m->mod_status, sizeof m->mod_status, e && e[0] ? e : "The mod operation failed.");
}

// Trailing characters and out-of-range numbers also yield the minimum: "12x" does, "12" gives 12.
// The result is not clamped here.
int64_t mod_option_integer_parse(const char* text, int64_t minimum) {
  if (!text || !text[0]) return minimum;
  // strtoll sets errno on overflow but never clears it, so an older error would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || end == text || *end) return minimum;
  return v;
}

int64_t mod_option_integer_commit(int64_t value, int64_t minimum, int64_t maximum, int64_t step) {
  if (step < 1) step = 1;
  // std::clamp requires ordered bounds.
  if (maximum < minimum) maximum = minimum;
  value = std::clamp(value, minimum, maximum);
  // Counting steps from the minimum and rounding down keeps the result within the bounds: with
  // minimum 5, maximum 20 and step 4, 20 becomes 17.
  value -= (value - minimum) % step;
  return value;
}

bool mod_option_text_field(const TamselLauncherCModOption& o, char out[128]) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(ui_text(o.label));
  ImGui::SameLine(260);
  ImGui::SetNextItemWidth(230);
  const ImGuiID id = ImGui::GetID("##text");
  // Text rows share one buffer, so a row that is not being edited loads its option's value before
  // drawing.
  if (id != text_edit_id) std::snprintf(text_edit_buffer, sizeof text_edit_buffer, "%s", o.value);
  ImGui::InputText("##text", text_edit_buffer, sizeof text_edit_buffer);
  launcher_note_item(o.label);
  if (ImGui::IsItemActivated()) text_edit_id = id;
  bool changed = false;
  if (ImGui::IsItemDeactivatedAfterEdit()) {
    std::snprintf(out, 128, "%s", text_edit_buffer);
    changed = true;
  }
  if (ImGui::IsItemDeactivated()) text_edit_id = 0;
  return changed;
}

// Typing changes the cached value without bounds; clamping and snapping wait for the commit, so a
// half-typed number is not altered.
bool mod_option_integer_field(const TamselLauncherCModOption& o, char out[128]) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(ui_text(o.label));
  ImGui::SameLine(260);
  ImGui::SetNextItemWidth(230);
  const int64_t parsed = mod_option_integer_parse(o.value, o.min);
  if (!integer_cache) {
    integer_cache = new std::unordered_map<ImGuiID, IntegerCacheEntry>();
    std::atexit(free_integer_cache);
  }
  IntegerCacheEntry& c = (*integer_cache)[ImGui::GetID("##integer")];
  // Also undoes a refused commit: the cache then holds the committed text while the option keeps
  // the old one, so the old value is loaded again.
  if (c.text != o.value) {
    c.value = std::clamp(parsed, o.min, std::max(o.min, o.max));
    c.text = o.value;
  }
  const int64_t step = std::max<int64_t>(o.step, 1);
  const bool changed = ImGui::InputScalar("##integer", ImGuiDataType_S64, &c.value, &step, &step);
  launcher_note_item(o.label);
  // Commits when an edit ends, or when a change arrives while the item is not active.
  if (ImGui::IsItemDeactivatedAfterEdit() || (changed && !ImGui::IsItemActive())) {
    c.value = mod_option_integer_commit(c.value, o.min, o.max, step);
    std::snprintf(out, 128, "%lld", (long long)c.value);
    c.text = out;
    return true;
  }
  return false;
}

bool mod_option_choice_field(const TamselLauncherCModOption& o,
                             const std::function<bool(int, TamselLauncherCModChoice*)>& choice, char out[128]) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(ui_text(o.label));
  ImGui::SameLine(260);
  ImGui::SetNextItemWidth(230);
  std::string preview = o.value;
  for (int i = 0; i < o.choice_count; ++i) {
    TamselLauncherCModChoice ch{};
    if (choice(i, &ch) && std::strcmp(ch.value, o.value) == 0) {
      preview = ch.label[0] ? ch.label : ch.value;
      break;
    }
  }
  bool changed = false;
  if (ImGui::BeginCombo("##choice", ui_text(preview.c_str()))) {
    for (int i = 0; i < o.choice_count; ++i) {
      TamselLauncherCModChoice ch{};
      if (!choice(i, &ch)) continue;
      const bool sel = std::strcmp(ch.value, o.value) == 0;
      ImGui::PushID(i);
      if (ImGui::Selectable(ui_text(ch.label[0] ? ch.label : ch.value), sel)) {
        // Picking the entry that is already selected counts as a change too.
        std::snprintf(out, 128, "%s", ch.value);
        changed = true;
      }
      launcher_note_entry(o.label, ch.label[0] ? ch.label : ch.value);
      if (sel) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  launcher_note_item(o.label);
  return changed;
}

// The option id is pushed because the fields use fixed ids such as "##text", which would collide
// between rows. Type 0 is a checkbox storing "true" or "false", 1 a choice, 3 text, and other
// types are edited as integers. The return value is always 0.
int draw_mod_option(LauncherModel* m, const TamselLauncherCModFeature& owner, const TamselLauncherCModOption& o) {
  const auto* t = m ? static_cast<const ModLauncherOps*>(m->mod_host) : nullptr;
  ImGui::PushID(o.id);
  char value[128];
  std::snprintf(value, sizeof value, "%s", o.value);
  const bool locked = o.disabled != 0;
  if (locked) ImGui::BeginDisabled();
  bool changed = false;
  if (o.type == 0) {
    bool on = std::strcmp(o.value, "true") == 0;
    if (ImGui::Checkbox(ui_text(o.label), &on)) {
      std::snprintf(value, sizeof value, "%s", on ? "true" : "false");
      changed = true;
    }
    launcher_note_item(o.label);
  } else if (o.type == 1) {
    changed = mod_option_choice_field(
        o,
        [&](int i, TamselLauncherCModChoice* ch) {
          return t && t->mod_api_feature_option_choice &&
                 t->mod_api_feature_option_choice(t->user_data, owner.package_id, owner.id, o.id, i, ch);
        },
        value);
  } else if (o.type == 3) {
    changed = mod_option_text_field(o, value);
  } else {
    changed = mod_option_integer_field(o, value);
  }
  if (locked) ImGui::EndDisabled();
  if (o.description[0] && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", ui_text(o.description));
  if (!locked && changed && t && t->set_mod_feature_option &&
      !t->set_mod_feature_option(t->user_data, owner.package_id, owner.id, o.id, value))
    report_mod_error(m);
  ImGui::PopID();
  return 0;
}

bool mod_feature_hidden(const ModLauncherOps* t, const TamselLauncherCModFeature* f) {
  return t && f && f->hidden && t->suppress_hidden_features;
}

// A hidden feature is listed only while it is enabled and the host does not suppress hidden ones.
bool mod_feature_listed(const ModLauncherOps* t, const TamselLauncherCModFeature* f) {
  if (!f) return false;
  if (!f->hidden) return true;
  if (t && t->suppress_hidden_features) return false;
  return f->enabled != 0;
}

// Hides a package only when suppression is on and every feature read for it is hidden. Packages
// without features stay visible, as does everything when the table cannot answer.
bool mod_package_visible(const ModLauncherOps* t, const char* package_id) {
  if (!t || !t->mod_api_feature_count || !t->mod_api_feature_info || !package_id || !t->suppress_hidden_features)
    return true;
  const int n = t->mod_api_feature_count(t->user_data);
  if (n <= 0) return true;
  bool has = false;
  for (int i = 0; i < n; ++i) {
    TamselLauncherCModFeature f{};
    if (!t->mod_api_feature_info(t->user_data, i, &f) || std::strcmp(f.package_id, package_id) != 0) continue;
    if (!f.hidden) return true;
    has = true;
  }
  return !has;
}

int mod_listed_feature_count(const ModLauncherOps* t) {
  if (!t || !t->mod_api_feature_count || !t->mod_api_feature_info) return 0;
  const int n = t->mod_api_feature_count(t->user_data);
  int listed = 0;
  for (int i = 0; i < n; ++i) {
    TamselLauncherCModFeature f{};
    if (t->mod_api_feature_info(t->user_data, i, &f) && mod_feature_listed(t, &f)) ++listed;
  }
  return listed;
}

// Other families are always ready. For "psx", port 0 must have kind 2 and a pad in the table must
// match by instance id or, failing that, by GUID; a zero instance id or empty GUID matches
// nothing.
bool player1_gamepad_ready(const LauncherModel* m) {
  if (!m) return false;
  if (!m->family || std::strcmp(m->family->id, "psx") != 0) return true;
  if (m->settings.port_kind[0] != 2) return false;
  const char* id = m->settings.gamepad_identifier[0];
  for (int k = 0; k < launcher_pad_count && k < 8; ++k) {
    if (m->gamepad_instance[0] && launcher_pad_table[k].instance_id == (uint32_t)m->gamepad_instance[0]) return true;
    if (id[0] && std::strcmp(launcher_pad_table[k].guid, id) == 0) return true;
  }
  return false;
}
