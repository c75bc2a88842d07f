// Dear ImGui form of the in-game menu.
#include "savestate/runtime_menu_imgui.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

void set4(float* dst, float r, float g, float b, float a) {
  dst[0] = r, dst[1] = g, dst[2] = b, dst[3] = a;
}

// Scales only the alpha, so a theme colour can be faded without touching its RGB.
ImVec4 v4(const float* c, float alpha_scale = 1.0f) { return ImVec4(c[0], c[1], c[2], c[3] * alpha_scale); }
ImU32 u32(const float* c, float alpha_scale = 1.0f) { return ImGui::ColorConvertFloat4ToU32(v4(c, alpha_scale)); }

// Metrics of one frame: the theme's, scaled up for the touch layout.
struct Layout {
  // All sizes are in pixels. The range fields size the "-" and "+" buttons and the gap between
  // them, and the input fields bound the width of the text editor.
  float row_height, spacing, inset, padding;
  float range_button_w, range_gap, control_h, input_w_min, input_w_max;
  bool touch;
};

// Starts from the theme's metrics and, for touch, enlarges them with the shorter screen side.
// Reads ImGui's frame height, so a frame must be running.
Layout layout_for(const RuntimeMenuTheme& t, bool touch, float short_side) {
  Layout l{t.row_height, t.item_spacing, t.text_inset, t.window_padding, 38, 6, 0, 200, 200, touch};
  l.control_h = ImGui::GetFrameHeight();
  if (!touch) return l;
  // Makes a 44-pixel theme row 92 to 124 pixels tall: a short side of 1200 gives 102, so the
  // factor is about 2.32 and a spacing of 8 becomes 18.5.
  const float k = std::clamp(0.085f * short_side, 92.0f, 124.0f) / 44.0f;
  l.row_height *= k, l.spacing *= k, l.inset *= k, l.padding *= k;
  // Taken from the row height already scaled above, so this has to follow that line.
  l.range_button_w = std::max(76.0f, 0.9f * l.row_height);
  l.range_gap = 12;
  l.control_h = std::max(0.72f * l.row_height, ImGui::GetFrameHeight());
  l.input_w_min = 240, l.input_w_max = 520;
  return l;
}

// Set by runtime_menu_draw_imgui in each frame it draws the open menu, and read by the section and
// row functions. Called before that, those would lay out with zero sizes.
Layout s_layout;

}  // namespace

void runtime_menu_imgui_theme(RuntimeMenuTheme* t, const char* platform) {
  if (!t) return;
  std::memset(t, 0, sizeof *t);
  // Only the console theme is shipped; other platform codes fall back to it.
  (void)platform;
  set4(t->window_bg, 0.039f, 0.047f, 0.078f, 1);
  set4(t->pane_bg, 0.071f, 0.094f, 0.149f, 1);
  set4(t->hovered, 0.110f, 0.153f, 0.251f, 1);
  set4(t->button, 0.086f, 0.114f, 0.180f, 1);
  set4(t->header, 0.129f, 0.176f, 0.271f, 1);
  set4(t->border, 0.157f, 0.196f, 0.282f, 1);
  set4(t->active, 0.102f, 0.353f, 0.839f, 1);
  set4(t->accent, 0.180f, 0.490f, 1.000f, 1);
  set4(t->text, 0.910f, 0.925f, 0.961f, 1);
  set4(t->dim_text, 0.494f, 0.541f, 0.639f, 1);
  // Pixel sizes for the pointer layout. Touch scales the spacing, inset, padding and row height,
  // while the three roundings are used as they stand.
  t->item_spacing = 8;
  t->text_inset = 16;
  t->window_padding = 24;
  t->pane_rounding = 6;
  t->frame_rounding = 6;
  t->window_rounding = 14;
  t->row_height = 44;
}

// Tests the kinds one after another; ranges, and choices without labels, reach the plain number at
// the end. The buffer is emptied before the menu and item are checked, so a null one yields an
// empty string.
void runtime_menu_imgui_value(const RuntimeMenu* m, const RuntimeMenuItem* it, char* buf, size_t size) {
  if (!buf || size == 0) return;
  buf[0] = 0;
  if (!m || !it) return;
  const size_t cap = std::min<size_t>(size, 128);
  if (it->kind == kMenuAction) {
    std::snprintf(buf, cap, "OPEN");
    return;
  }
  if (it->kind == kMenuText) {
    char text[128];
    // A failed read and an empty text look the same to the user.
    if (!runtime_menu_item_text(m, it, text, sizeof text) || !text[0]) std::snprintf(buf, cap, "(not set)");
    else std::snprintf(buf, cap, "%s", text);
    return;
  }
  int v = 0;
  if (!runtime_menu_item_value(m, it, &v)) {
    std::snprintf(buf, cap, "Unavailable");
    return;
  }
  if (it->kind == kMenuToggle) {
    std::snprintf(buf, cap, "%s", v ? "On" : "Off");
    return;
  }
  if (it->kind == kMenuChoice && it->choice_labels && it->choice_count > 0) {
    for (uint64_t i = 0; i < it->choice_count; ++i) {
      // Without a value list, position i stands for minimum + i. With the values 0 and 2, a
      // current value of 2 matches position 1 and shows the second label.
      const int value = it->choice_values ? it->choice_values[i] : it->minimum + int(i);
      if (value == v) {
        std::snprintf(buf, cap, "%s", it->choice_labels[i] ? it->choice_labels[i] : "");
        return;
      }
    }
    // The current value belongs to no listed choice, for example a view mode the mask left out.
    std::snprintf(buf, cap, "Unavailable");
    return;
  }
  // This one setting is stored in hundredths: 150 is shown as "1.50x".
  if (it->key && std::strcmp(it->key, "input.gyro_sensitivity") == 0) std::snprintf(buf, cap, "%.2fx", v / 100.0);
  else std::snprintf(buf, cap, "%d", v);
}

// Hovering makes a section current, so a wide window previews its rows beside the list. A click
// goes through a different call when the list has the window to itself, since the rows then
// replace it.
void runtime_menu_imgui_sections(RuntimeMenu* m, const RuntimeMenuTheme* theme, int single_pane) {
  if (!m || !theme) return;
  const size_t n = runtime_menu_section_count(m);
  const size_t current = runtime_menu_current_section(m);
  for (size_t i = 0; i < n; ++i) {
    // The index keeps two sections with the same name apart as widgets.
    ImGui::PushID(int(i));
    const char* name = runtime_menu_section_name(m, i);
    if (ImGui::Selectable(name ? name : "", i == current, 0, ImVec2(0, s_layout.row_height))) {
      if (single_pane) runtime_menu_select_section(m, i);
      else runtime_menu_set_current_section(m, i);
    } else if (ImGui::IsItemHovered() && i != current) {
      // Skipped for the current section, so a resting pointer does not set it again in every
      // frame.
      runtime_menu_set_current_section(m, i);
    }
    ImGui::PopID();
  }
}

// Draws each entry as one wide selectable and then paints label, value and help over it, with real
// widgets on top for ranges and text editing. Pointer input first selects the entry and then
// changes it, because runtime_menu_change_value takes no index.
int runtime_menu_imgui_rows(RuntimeMenu* m, const RuntimeMenuTheme* theme, int touch) {
  if (!m || !theme) return 1;
  (void)touch;
  const Layout& l = s_layout;
  const size_t n = runtime_menu_entry_count(m);
  // In the wide layout rows are also drawn before the section is entered; then none is
  // highlighted.
  const bool inside = runtime_menu_in_section(m) != 0;
  const size_t sel = runtime_menu_row_selected(m);
  const float font = ImGui::GetFontSize();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  for (size_t i = 0; i < n; ++i) {
    char name[96];
    const RuntimeMenuItem* it = runtime_menu_entry(m, i, name, sizeof name);
    const bool selected = inside && sel == i;
    ImGui::PushID(int(i));
    // An entry without an item is a folder, and only its name is filled in.
    if (!it) {
      char label[112];
      std::snprintf(label, sizeof label, "%s  >", name);
      if (ImGui::Selectable(label, selected, 0, ImVec2(0, l.row_height))) {
        runtime_menu_select_entry(m, i);
        // Entering replaces the level being walked, so n and i no longer fit it and the loop has
        // to end. The ID is popped first to keep ImGui's stack balanced.
        if (runtime_menu_enter_folder(m, i)) {
          ImGui::PopID();
          return 0;
        }
      } else if (ImGui::IsItemHovered()) {
        runtime_menu_select_entry(m, i);
      }
      ImGui::PopID();
      continue;
    }
    // Read once, so that BeginDisabled and EndDisabled stay paired even if a click below changes
    // the item's state.
    const bool enabled = runtime_menu_item_enabled(m, it) != 0;
    const bool has_help = it->help && it->help[0];
    // The help line adds 8 pixels: a pointer row of 44 becomes 52.
    const float h = l.row_height + (has_help ? 8 : 0);
    // Taken before the selectable moves the cursor; everything painted in this row is placed from
    // this corner.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const bool range = it->kind == kMenuRange;
    // Read before the click is handled, so an edit begun by a click gets its field in the next
    // frame.
    const bool editing_here = it->kind == kMenuText && selected && runtime_menu_is_editing(m);
    if (!enabled) ImGui::BeginDisabled(true);
    // The buttons and the text field lie on top of the selectable. Without this flag it would take
    // their hover and clicks.
    const ImGuiSelectableFlags flags = (range || it->kind == kMenuText) ? ImGuiSelectableFlags_AllowOverlap : 0;
    if (ImGui::Selectable("##setting", selected, flags, ImVec2(0, h))) {
      runtime_menu_select_entry(m, i);
      // A click on the body of a range row only selects it, since its value moves by the two
      // buttons. Other kinds are stepped or triggered right here.
      if (!range) runtime_menu_change_value(m, 1, 1, 0);
    } else if (ImGui::IsItemHovered()) {
      runtime_menu_select_entry(m, i);
    }
    const ImVec2 after = ImGui::GetCursorScreenPos();
    const float right = top.x + width;
    const float text_y = top.y + 8;
    // Colours given straight to the draw list do not pick up the alpha of BeginDisabled, so a
    // disabled row is dimmed by hand.
    dl->AddText(ImVec2(top.x + l.inset, text_y), enabled ? u32(theme->text) : u32(theme->dim_text, 0.65f),
                it->label ? it->label : "");
    if (!editing_here) {
      char value[128];
      runtime_menu_imgui_value(m, it, value, sizeof value);
      // Keeps the value left of the buttons: in the pointer layout 2 * 38 + 6 + 8 = 90 pixels, the
      // same distance at which the "-" button starts.
      const float room = range ? 2 * l.range_button_w + l.range_gap + 8 : 0;
      const float vw = ImGui::CalcTextSize(value).x;
      dl->AddText(ImVec2(right - l.inset - room - vw, text_y),
                  selected && enabled ? u32(theme->accent) : u32(theme->dim_text), value);
    }
    if (has_help) dl->AddText(ImVec2(top.x + l.inset, text_y + font + 2), u32(theme->dim_text), it->help);
    bool moved = false;
    if (range && enabled) {
      const float bx = right - 8 - 2 * l.range_button_w - l.range_gap;
      // Centres the control in the row, whose height includes the help line.
      ImGui::SetCursorScreenPos(ImVec2(bx, top.y + (h - l.control_h) / 2));
      if (ImGui::Button("-", ImVec2(l.range_button_w, l.control_h))) {
        runtime_menu_select_entry(m, i);
        runtime_menu_change_value(m, -1, 1, 0);
      }
      ImGui::SameLine(0, l.range_gap);
      if (ImGui::Button("+", ImVec2(l.range_button_w, l.control_h))) {
        runtime_menu_select_entry(m, i);
        runtime_menu_change_value(m, 1, 1, 0);
      }
      moved = true;
    }
    if (editing_here) {
      const float iw = l.touch ? std::clamp(0.42f * width, l.input_w_min, l.input_w_max) : 200.0f;
      ImGui::SetCursorScreenPos(ImVec2(right - l.inset - iw, top.y + (h - l.control_h) / 2));
      ImGui::SetNextItemWidth(iw);
      // Asks for the focus only while nothing is active. Asking in every frame would take it back
      // from a widget the user has just clicked.
      if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
      char* buf = runtime_menu_edit_buffer(m);
      const bool done = ImGui::InputText("##edit", buf, 128,
                                         ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
      // Enter commits the text before the edit is ended.
      if (done) {
        runtime_menu_commit_text(m, it, buf);
        runtime_menu_end_edit(m);
      } else if (ImGui::IsKeyPressed(ImGuiKey_Escape) || (ImGui::IsAnyItemActive() && !ImGui::IsItemActive())) {
        runtime_menu_end_edit(m);
      }
      moved = true;
    }
    if (moved) {
      // Back to where the row ended; the empty item keeps the layout's bounds honest.
      ImGui::SetCursorScreenPos(ImVec2(after.x, after.y - spacing.y));
      ImGui::Dummy(ImVec2(0, 0));
    }
    if (!enabled) ImGui::EndDisabled();
    ImGui::PopID();
  }
  return 1;
}

// Draws the toast in its own window, centred at the top. It works without the menu window, which
// is how a toast shows while the menu is closed.
void runtime_menu_draw_toast(RuntimeMenu* m, const RuntimeMenuTheme* theme) {
  if (!m || !theme || !runtime_menu_has_toast(m) || !ImGui::GetCurrentContext()) return;
  const ImGuiIO& io = ImGui::GetIO();
  if (io.DisplaySize.x <= 0 || io.DisplaySize.y <= 0) return;
  const char* title = runtime_menu_toast_title(m);
  const char* text = runtime_menu_toast_text(m);
  // The pivot of 0.5 centres the window on that x whatever width its text gives it; its top stays
  // 24 pixels down.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, 24), ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::SetNextWindowBgAlpha(0.92f * runtime_menu_opacity(m));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, theme->window_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, v4(theme->pane_bg));
  ImGui::PushStyleColor(ImGuiCol_Border, v4(theme->accent, 0.85f));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(theme->text));
  // Takes no input, navigation or focus, so clicks pass through to what lies below.
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                 ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav |
                                 ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize;
  if (ImGui::Begin("##tamsel-runtime-ui-toast", nullptr, flags)) {
    if (title[0]) {
      ImGui::PushStyleColor(ImGuiCol_Text, v4(theme->accent));
      ImGui::TextUnformatted(title);
      ImGui::PopStyleColor();
    }
    if (title[0] && text[0]) ImGui::Separator();
    if (text[0]) ImGui::TextUnformatted(text);
  }
  // ImGui wants End after every Begin, even one that returned false, so it stands outside the
  // block. The same holds for the menu window.
  ImGui::End();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(3);
}

// Works out the layout, dims the game, pushes the styles and draws header, body and footer, then
// the toast. A click can change the level halfway through, so state that decides the layout is
// either read once or tested again where it matters.
void runtime_menu_draw_imgui(RuntimeMenu* m) {
  if (!m || !ImGui::GetCurrentContext()) return;
  const RuntimeMenuDefinition* def = runtime_menu_definition(m);
  RuntimeMenuTheme theme;
  runtime_menu_imgui_theme(&theme, def->platform);
  ImGuiIO& io = ImGui::GetIO();
  const float W = io.DisplaySize.x, H = io.DisplaySize.y;
  if (W <= 0 || H <= 0) return;
  if (!runtime_menu_is_open(m)) {
    runtime_menu_draw_toast(m, &theme);
    return;
  }
  const bool touch = (def->layout_flags & 1) != 0;
  const float short_side = std::min(W, H);
  // Must come before the section and row functions run, since they take their sizes from here and
  // not from an argument.
  s_layout = layout_for(theme, touch, short_side);
  const Layout& l = s_layout;

  // The background list lies behind all ImGui windows, so the dimming covers the game but not the
  // menu. A dim of 0.5 gives an alpha of 128.
  ImGui::GetBackgroundDrawList()->AddRectFilled(
      ImVec2(0, 0), ImVec2(W, H), IM_COL32(0, 0, 0, int(std::lround(255.0f * runtime_menu_dim(m)))));

  // A 1280 x 720 display gives a window of 780 x 672. With the 640 limit the wide form starts at a
  // display width of 688.
  ImVec2 size(std::min(W - 48, 780.0f), std::min(H - 48, 680.0f));
  float wide_from = 640;
  if (touch) {
    // The margin is 5 percent of the short side but at least 40, and both branches meet at 800. On
    // 1920 x 1080 it is 54, leaving 1812 x 972.
    const float margin = 0.025f * short_side > 20 ? 0.05f * short_side : 40.0f;
    size = ImVec2(W - 2 * margin, H - 2 * margin);
    wide_from = 900;
  }
  ImGui::SetNextWindowPos(ImVec2(W / 2, H / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  const bool wide = size.x >= wide_from;

  const ImGuiStyle& style = ImGui::GetStyle();
  const float scrollbar = touch ? std::max(30.0f, 1.5f * l.padding) : style.ScrollbarSize;
  const float grab = touch ? std::max(30.0f, 1.5f * l.padding) : style.GrabMinSize;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, theme.window_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, theme.pane_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, theme.frame_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(l.padding, l.padding));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(l.spacing, l.spacing));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, scrollbar);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, grab);
  // Fades only the window and pane backgrounds; text, borders and buttons stay fully opaque.
  const float opacity = runtime_menu_opacity(m);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, v4(theme.window_bg, 0.98f * opacity));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(theme.pane_bg, 0.96f * opacity));
  ImGui::PushStyleColor(ImGuiCol_Border, v4(theme.border));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(theme.text));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, v4(theme.dim_text));
  ImGui::PushStyleColor(ImGuiCol_Header, v4(theme.header));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, v4(theme.hovered));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, v4(theme.active));
  ImGui::PushStyleColor(ImGuiCol_Button, v4(theme.button));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(theme.header));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(theme.active));

  ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                           ImGuiWindowFlags_NoSavedSettings;
  // Keeps ImGui from moving a focus of its own beside the menu's selection. During an edit the
  // flag is left out so that the field can have the keyboard.
  if (!runtime_menu_is_editing(m)) flags |= ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("##tamsel-runtime-ui", nullptr, flags)) {
    if (touch) {
      // Aims at text of 3.6 percent of the short side, held to 34 to 48 pixels: 38.9 at 1080. The
      // scale itself is at least 1, so small displays do not shrink the font.
      const float want = std::clamp(std::clamp(0.036f * short_side, 34.0f, 48.0f) /
                                        (ImGui::GetFontSize() * io.FontGlobalScale),
                                    1.0f, 4.0f);
      ImGui::SetWindowFontScale(want);
    }
    // Header.
    const char* title = def->title ? def->title : "Settings";
    ImGui::PushStyleColor(ImGuiCol_Text, v4(theme.accent));
    ImGui::TextUnformatted(title);
    ImGui::PopStyleColor();
    if (def->subtitle && def->subtitle[0]) {
      ImGui::SameLine();
      ImGui::SetCursorPosX(ImGui::GetWindowWidth() - l.padding - ImGui::CalcTextSize(def->subtitle).x);
      ImGui::TextDisabled("%s", def->subtitle);
    }
    ImGui::Separator();

    // A height of 0 lets ImGui pick the button's usual height.
    const float resume_h = touch ? std::max(0.82f * l.row_height, ImGui::GetFrameHeight()) : 0;
    // What remains for the panes once the separator and the footer line have their room; touch
    // also sets aside its taller button.
    float body_h = ImGui::GetContentRegionAvail().y - (ImGui::GetTextLineHeightWithSpacing() + 24 + 2);
    if (touch) body_h -= 2 * l.spacing + resume_h;
    char crumb[256];
    // Formatted before the panes are drawn, so after a click on a section or "< Back" the old path
    // stays for the rest of this frame.
    runtime_menu_breadcrumb(m, crumb, sizeof crumb);
    // Held in a variable because the "< Back" click changes the answer while the code below still
    // depends on it.
    const bool in_folder = runtime_menu_in_section(m) && runtime_menu_folder_path(m)[0];
    auto accent_text = [&](const char* t) {
      ImGui::PushStyleColor(ImGuiCol_Text, v4(theme.accent));
      ImGui::TextUnformatted(t);
      ImGui::PopStyleColor();
    };
    if (wide) {
      const float pane = touch ? std::clamp(0.2f * size.x, 280.0f, 520.0f) : 190.0f;
      ImGui::BeginChild("##sections", ImVec2(pane, body_h), ImGuiChildFlags_Borders);
      runtime_menu_imgui_sections(m, &theme, 0);
      ImGui::EndChild();
      ImGui::SameLine();
      ImGui::BeginChild("##items", ImVec2(0, body_h), ImGuiChildFlags_Borders);
      if (in_folder) {
        if (ImGui::SmallButton("< Back")) runtime_menu_leave_folder(m);
        ImGui::SameLine();
      }
      accent_text(crumb);
      ImGui::Separator();
      runtime_menu_imgui_rows(m, &theme, touch);
      ImGui::EndChild();
    } else {
      ImGui::BeginChild("##content", ImVec2(0, body_h), ImGuiChildFlags_Borders);
      // One level at a time: the rows with a way back, or the section list.
      if (runtime_menu_in_section(m)) {
        if (ImGui::SmallButton("< Back")) {
          // Goes up one folder inside a folder, and from the section's top level back to the
          // section list.
          if (in_folder) runtime_menu_leave_folder(m);
          else runtime_menu_reset_level(m);
        }
        ImGui::SameLine();
        accent_text(crumb);
        ImGui::Separator();
        // Asked again because the button above may have left the section in this same frame.
        if (runtime_menu_in_section(m)) runtime_menu_imgui_rows(m, &theme, touch);
      } else {
        runtime_menu_imgui_sections(m, &theme, 1);
      }
      ImGui::EndChild();
    }

    // Footer: the help line in the room the Resume button leaves (shorter in a narrow window, so
    // that the two never overlap).
    ImGui::Separator();
    // Used for the button and for the room left to the help line, so both have to take the same
    // width.
    float bw = 2 * l.padding + ImGui::CalcTextSize("Resume").x;
    if (touch) bw = std::max(bw, 320.0f);
    const float room = ImGui::GetWindowWidth() - 2 * l.padding - bw - ImGui::GetStyle().ItemSpacing.x;
    char help[160];
    const char* accept = def->accept_label ? def->accept_label : "Select";
    const char* back = def->back_label ? def->back_label : "Back";
    if (touch) std::snprintf(help, sizeof help, "Tap a section or setting");
    else std::snprintf(help, sizeof help, "%s  Select    %s  Back    D-pad / Arrows  Navigate", accept, back);
    if (!touch && ImGui::CalcTextSize(help).x > room) std::snprintf(help, sizeof help, "%s  Select    %s  Back", accept, back);
    // If even the short form is too wide, the line is emptied. It is still drawn, so the SameLine
    // below has an item to follow.
    if (ImGui::CalcTextSize(help).x > room) help[0] = 0;
    // A confirmation ("Press again to quit") takes the help line's place while it shows: drawn
    // beside it, the Resume button would cover its end.
    if (runtime_menu_message_ticks(m) > 0) {
      accent_text(runtime_menu_message(m));
      // Passes the elapsed time, so how long a message stays does not hang on the frame rate. This
      // happens only while the menu is drawn.
      runtime_menu_advance_ticks(m, io.DeltaTime);
    } else {
      ImGui::TextDisabled("%s", help);
    }
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - l.padding - bw);
    if (ImGui::Button("Resume", ImVec2(bw, resume_h))) runtime_menu_close(m);
  }
  ImGui::End();
  // The counts must match the pushes above: eleven colours and seven style variables. A push added
  // there needs its count raised here.
  ImGui::PopStyleColor(11);
  ImGui::PopStyleVar(7);
  // Comes after the pops, so the toast starts from the caller's style and not from the menu's.
  runtime_menu_draw_toast(m, &theme);
}
