// The section registry, the Settings page with its one- or two-column layout, the shared setting
// rows, the audio, input and hotkeys sections, and the path helpers.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "launcher/launcher_bindings.h"
#include "launcher/launcher_bios.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_options.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

// Builds the Settings page from sections that must be both listed by the game family and present
// in the registry. The page first decides between one and two columns and stores the answer here,
// where the audio section reads it to choose its own height behaviour. Video and audio are placed
// first, and the remaining sections are stacked below audio from the measured bottom edge. Rows
// show the model's current value and pass changes to the model's own functions. The path helpers
// at the end work on their own and tie relative paths to the program's folder.
bool settings_two_columns = false;

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// One entry of a combo: the stored number and the text shown for it. Keeping them together means
// that the position in the table need not equal the value, as with the window scale, whose first
// entry is 1.
struct Choice {
  int value;
  const char* label;
};
const Choice kFullscreen[] = {{0, "Off"}, {1, "Borderless"}, {2, "Exclusive"}};
const Choice kWindowScale[] = {{1, "1x"}, {2, "2x"}, {3, "3x"}, {4, "4x"}, {5, "5x"}, {6, "6x"}};
const Choice kRunAhead[] = {{0, "Off"}, {1, "1 frame"}, {2, "2 frames"}, {3, "3 frames"}, {4, "4 frames"}};

// A value outside the table gives an empty string, so a stored run-ahead of 7 shows a blank
// preview instead of a wrong label.
const char* choice_label(const Choice* table, int n, int value) {
  for (int i = 0; i < n; ++i)
    if (table[i].value == value) return table[i].label;
  return "";
}

// The common row: muted label, the combo 150 wide at the right; the current or chosen value.
int choice_row(const LauncherTheme& t, const char* label, const char* id, const Choice* table, int n, int current,
               const char* preview) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text(label));
  ImGui::SameLine(0, 0);
  // Moves the combo to the right edge, but never closer to the label than the gap. With 400 left
  // after the label it moves by 250 and its 150 end at the edge; with 160 left and a gap of 12 it
  // moves by 12, since 10 would be too little.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(t.gap, ImGui::GetContentRegionAvail().x - 150));
  ImGui::SetNextItemWidth(150);
  // Starts as the current value and changes only on a pick. Callers hand the result to a setter on
  // each frame, so an untouched row just passes the current value back.
  int value = current;
  if (ImGui::BeginCombo(id, ui_text(preview))) {
    for (int i = 0; i < n; ++i) {
      const bool selected = table[i].value == current;
      if (ImGui::Selectable(ui_text(table[i].label), selected)) value = table[i].value;
      launcher_note_entry(label, table[i].label);
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  launcher_note_item(label);
  char note[96];
  // Records the label with the preview, for example "Fullscreen=Off". The preview was fixed before
  // the combo ran, so a new pick appears here one frame later.
  std::snprintf(note, sizeof note, "%s=%s", label, preview);
  launcher_note_item(note);
  return value;
}

// Optional rows of the display box beyond its fixed ones: with any of them the box follows its
// content in both layouts.
bool offers_optional_video_rows(const LauncherModel* m) {
  return m->offers_renderer_choice || model_internal_resolution_offered(m) || m->supersampling_switch ||
         m->offers_antialiasing || m->offers_texture_filter || m->offers_fmv_filter || m->offers_screen_model ||
         m->offers_scanlines || m->offers_vsync_mode || m->offers_rewind || m->offers_shader_presets ||
         m->offers_dynamic_resolution || m->offers_perspective_textures || model_quality_presets_offered(m) ||
         m->offers_adaptive_aspect || m->offers_run_ahead;
}

// Rows that may or may not exist make the height of the audio box unpredictable. The page uses
// this to choose between a fixed and a growing frame, and draw_audio_section tests the same
// conditions for the box inside it, so a new optional row has to be added in both places.
bool offers_optional_audio_rows(const LauncherModel* m) {
  return m->offers_spu_high_quality || m->language_count > 0 || m->audio_device_count > 0;
}

bool family_psx(const LauncherModel* m) { return m->family && std::strcmp(m->family->id, "psx") == 0; }

}  // namespace

// ---- the registry ------------------------------------------------------------------------------

const LauncherSection launcher_sections[] = {
    {"game", 0, 0, nullptr, draw_game_section},
    {"controller", 0, 1, nullptr, draw_controller_section},
    {"save", 0, 2, save_section_visible, draw_save_section},
    {"video", 1, 0, nullptr, draw_video_section},
    {"audio", 1, 1, nullptr, draw_audio_section},
    {"input", 1, 1, input_section_visible, draw_input_section},
    {"system", 1, 1, system_section_visible, draw_system_section},
    {"hotkeys", 1, 2, nullptr, draw_hotkeys_section},
    {"controller_config", 2, 2, nullptr, draw_controller_config_section},
    {nullptr, 0, 0, nullptr, nullptr},
};

// Finds a section by its id, but only if the family's list names it as well. A listed section
// without a visibility function counts as visible. Null list, null id, null entries and unknown
// ids give null, and the registry walk stops at the entry whose id is null.
const LauncherSection* find_visible_section(const char* const* list, int count, const char* id,
                                            const LauncherModel* m) {
  if (!list || !id) return nullptr;
  bool listed = false;
  for (int i = 0; i < count && !listed; ++i) listed = list[i] && std::strcmp(list[i], id) == 0;
  if (!listed) return nullptr;
  for (const LauncherSection* s = launcher_sections; s->id; ++s)
    if (std::strcmp(s->id, id) == 0) return !s->visible || s->visible(m) ? s : nullptr;
  return nullptr;
}

// The PlayStation family always keeps memory cards.
bool save_section_visible(const LauncherModel* m) { return m && m->family; }
// Either condition is enough, because the section has one row for each. When only the second
// holds, the box appears with the analog row alone.
bool input_section_visible(const LauncherModel* m) {
  return launcher_psx_multitap_needed(m) || model_uses_multitap(m);
}
bool system_section_visible(const LauncherModel* m) { return model_bios_image_required(m); }

// ---- rows --------------------------------------------------------------------------------------

void draw_fullscreen_row(LauncherModel* m, const LauncherTheme& t) {
  const int v = m->settings.fullscreen_mode;
  model_set_fullscreen_mode(
      m, choice_row(t, "Fullscreen", "##fullscreen", kFullscreen, 3, v, choice_label(kFullscreen, 3, v)));
}

void draw_window_scale_row(LauncherModel* m, const LauncherTheme& t) {
  const int stored = m->settings.window_scale;
  // Values of 0 or less are treated as 1, for the preview as well as for the marked entry. A
  // stored 0 therefore shows "1x", and the setter receives 1 even if the user picks nothing.
  const int current = stored <= 0 ? 1 : stored;
  const char* preview = stored < 2 ? "1x" : choice_label(kWindowScale, 6, stored);
  model_set_window_scale(m, choice_row(t, "Window scale", "##window_scale", kWindowScale, 6, current, preview));
}

void draw_run_ahead_row(LauncherModel* m, const LauncherTheme& t) {
  const int v = m->settings.run_ahead_frames;
  const int chosen = choice_row(t, "Run-ahead", "##run_ahead", kRunAhead, 5, v, choice_label(kRunAhead, 5, v));
  // The hover test has to follow the row directly, since ImGui answers it for the item submitted
  // last, here the combo.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal))
    ImGui::SetTooltip("%s", ui_text("Emulate ahead and show a frame from the future, so\nthe game's own input lag is "
                                    "hidden. Each frame of depth\ncosts one extra emulated frame -- start at 1.\n\n"
                                    "Local only: the runtime turns it off during netplay,\nwhere a peer's input "
                                    "cannot be predicted."));
  model_set_run_ahead(m, chosen);
}

// This host supplies no aspect-ratio option table and leaves the built-in choices off.
void draw_aspect_ratio_row(LauncherModel* m, const LauncherTheme& t) {
  if (!m->offers_adaptive_aspect) return;
  const float button = 180;
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("Aspect ratio"));
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(t.gap, ImGui::GetContentRegionAvail().x - button));
  // The button's caption is its current value, which another button could carry too, so the pushed
  // ID keeps the two apart.
  ImGui::PushID("aspect_ratio");
  if (ImGui::Button(ui_text(model_aspect_name(m)), ImVec2(button, 30))) model_cycle_aspect(m);
  launcher_note_item("Aspect ratio");
  ImGui::PopID();
}

// ---- the Settings page -------------------------------------------------------------------------

void draw_settings_page(LauncherModel* m, const LauncherTheme& t) {
  const float G = t.gap, W = ImGui::GetContentRegionAvail().x;
  const float half = (W - G) / 2;
  // The width one column needs: a long row label, the 150 of the control and three gaps. With a
  // label of 200 and a gap of 16 that is 398, so two columns appear from a total width of 812,
  // where (812 - 16) / 2 is exactly 398.
  const float needed = ImGui::CalcTextSize(ui_text("Affine background smoothing")).x + 150 + 3 * G;
  const bool two = half >= needed;
  // Must be set before any section is drawn, because draw_audio_section reads it during this same
  // frame.
  settings_two_columns = two;
  const float colw = two ? half : W;
  const FamilyDescriptor* f = m->family;
  // Without a family the list is null and the count 0, so neither the lookups nor the loop below
  // find anything and the page stays empty.
  const char* const* list = f ? f->settings_sections : nullptr;
  const int count = f ? f->settings_section_count : 0;
  const LauncherSection* video = find_visible_section(list, count, "video", m);
  const LauncherSection* audio = find_visible_section(list, count, "audio", m);
  const ImVec2 P = ImGui::GetCursorScreenPos();
  // L and R hold the bottom edges of the left and right columns, and X the left edge of the audio
  // column. They start at the page's origin, so a column that is not drawn adds no height.
  float L = P.y, R = P.y, X = P.x;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (video) {
    // The fixed height of 240 lines up the video and audio boxes side by side. It is used only
    // when no optional row could outgrow it; otherwise, and in one column, the frame grows with
    // its content.
    const bool fixed = two && !offers_optional_video_rows(m);
    ImGui::BeginChild("set_l", ImVec2(colw, fixed ? 240 : 0), fixed ? ImGuiChildFlags_None : ImGuiChildFlags_AutoResizeY);
    video->draw(m, t);
    ImGui::EndChild();
    L = ImGui::GetItemRectMax().y;
  }
  if (audio) {
    // Beside the video box in two columns, one gap below it in one column. Without a video box the
    // cursor is still at the origin and audio starts there.
    if (two && video) ImGui::SameLine(0, G);
    else if (video) ImGui::SetCursorScreenPos(ImVec2(P.x, L + G));
    X = ImGui::GetCursorScreenPos().x;
    const bool fixed = two && !offers_optional_audio_rows(m);
    ImGui::BeginChild("set_r", ImVec2(colw, fixed ? 240 : 0), fixed ? ImGuiChildFlags_None : ImGuiChildFlags_AutoResizeY);
    audio->draw(m, t);
    ImGui::EndChild();
    R = ImGui::GetItemRectMax().y;
  }
  bool drew = false;
  // Draws the rest in the order of the family's list, not in registry order. Sections of other
  // columns, such as "game" in column 0, are passed over here, and families other than PSX get
  // none of these.
  for (int i = 0; i < count; ++i) {
    const char* id = list[i];
    if (!id || !id[0] || std::strcmp(id, "video") == 0 || std::strcmp(id, "audio") == 0) continue;
    const LauncherSection* s = find_visible_section(list, count, id, m);
    if (!s || !(s->column == 1 || std::strcmp(id, "hotkeys") == 0) || !family_psx(m)) continue;
    if (audio) {
      // Each further section goes one gap below the last bottom edge, and R is then moved down to
      // its own. Without an audio section there is no column to extend, so the section is drawn at
      // the current cursor.
      ImGui::SetCursorScreenPos(ImVec2(X, R + G));
      char child[48];
      // ImGui identifies a child window by its name, so the section id is added to give each frame
      // its own, for example "set_r_hotkeys".
      std::snprintf(child, sizeof child, "set_r_%s", id);
      ImGui::BeginChild(child, ImVec2(colw, 0), ImGuiChildFlags_AutoResizeY);
      s->draw(m, t);
      ImGui::EndChild();
      R = ImGui::GetItemRectMax().y;
    } else {
      s->draw(m, t);
    }
    drew = true;
  }
  if (drew && audio) {
    // The last section may end above the video box. Moving to the lower of the two edges and
    // submitting an empty item makes the page's content reach below both columns.
    ImGui::SetCursorScreenPos(ImVec2(P.x, std::max(L, R) + G));
    ImGui::Dummy(ImVec2(0, 0));
  }
  ImGui::PopStyleColor();
}

// ---- audio -------------------------------------------------------------------------------------

void draw_audio_controls(LauncherModel* m, const LauncherTheme& t) {
  section_title("AUDIO");
  label_then_right_align("Sample rate", t, 150);
  if (ImGui::Button(ui_text(model_sample_rate_text(m)), ImVec2(150, 30))) model_cycle_audio_rate(m);
  launcher_note_item("Sample rate");
  launcher_note_item(model_sample_rate_text(m));

  label_then_right_align("Volume", t, 150);
  ImGui::PushID("vol");
  if (ImGui::Button("-", ImVec2(32, 30))) model_adjust_volume(m, -5);
  launcher_note_item("Volume -");
  ImGui::SameLine(0, 6);
  char v[16];
  std::snprintf(v, sizeof v, "%d%s", (int)m->settings.volume, "%");
  const float x = ImGui::GetCursorPosX(), tw = ImGui::CalcTextSize(v).x;
  // Centres the number in a slot 74 wide, and the plus button is placed from the slot instead of
  // from the text. A text 30 wide starts 22 into the slot, and the button stays at x + 80 whether
  // the volume has one digit or three.
  ImGui::SetCursorPosX(x + (74 - tw) / 2);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(v);
  launcher_note_item(v);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(x + 74 + 6);
  if (ImGui::Button("+", ImVec2(32, 30))) model_adjust_volume(m, +5);
  launcher_note_item("Volume +");
  ImGui::PopID();

  if (m->audio_device_count > 0 && m->audio_device_names) {
    inline_label("Output device", t);
    ImGui::SetNextItemWidth(-1);
    const char* chosen = m->settings.audio_output_device;
    if (ImGui::BeginCombo("##audiodev", ui_text(model_audio_device_label(m)))) {
      // Passing null selects the system's device, and an empty stored name is what marks it as
      // chosen.
      if (ImGui::Selectable(ui_text("(system default)"), chosen[0] == 0)) model_set_audio_device(m, nullptr);
      launcher_note_item("Output device=(system default)");
      for (int i = 0; i < m->audio_device_count; ++i) {
        const char* name = m->audio_device_names[i];
        // An unnamed device is left out, as its empty name could not be told apart from the system
        // default in the settings.
        if (!name || !name[0]) continue;
        // Two devices may report the same name; the index keeps their entries distinct for ImGui.
        ImGui::PushID(i);
        // Compares only as many characters as the setting can hold besides its terminator. A
        // device name longer than that is still recognised by its stored, shortened form; in a
        // field of 64 bytes, the first 63 characters would decide.
        if (ImGui::Selectable(name, std::strncmp(chosen, name, sizeof m->settings.audio_output_device - 1) == 0))
          model_set_audio_device(m, name);
        ImGui::PopID();
        char note[160];
        std::snprintf(note, sizeof note, "Output device=%s", name);
        launcher_note_item(note);
      }
      ImGui::EndCombo();
    }
    launcher_note_item("Output device");
  }
  if (m->offers_spu_high_quality) {
    // A checkbox without a label is a square of the frame height, so that is the width to reserve
    // at the right.
    label_then_right_align("High-quality SPU", t, ImGui::GetFrameHeight());
    bool on = m->settings.spu_high_quality != 0;
    if (ImGui::Checkbox("##spuhq", &on)) model_toggle_spu_high_quality(m);
    launcher_note_item("High-quality SPU");
  }
  if (m->language_count > 0) {
    ImGui::Spacing();
    section_title("LOCALIZATION");
    label_then_right_align("Language", t, 150);
    if (ImGui::Button(ui_text(model_language_name(m)), ImVec2(150, 30))) model_cycle_language(m);
    launcher_note_item("Language");
    char note[96];
    std::snprintf(note, sizeof note, "Language=%s", model_language_name(m));
    launcher_note_item(note);
  }
}

void draw_audio_section(LauncherModel* m, const LauncherTheme& t) {
  // The box may have a fixed height only beside the video box and without optional rows, in step
  // with the outer frame that draw_settings_page made. In that case scrolling is switched off too,
  // so a small overflow does not bring up a scrollbar or catch the mouse wheel.
  const bool follow =
      m->offers_spu_high_quality || m->language_count > 0 || m->audio_device_count > 0 || !settings_two_columns;
  if (follow)
    ImGui::BeginChild("audio", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  else
    ImGui::BeginChild("audio", ImVec2(0, 0), ImGuiChildFlags_Borders,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  draw_audio_controls(m, t);
  ImGui::EndChild();
}

// ---- hotkeys and input -------------------------------------------------------------------------

void draw_hotkeys_section(LauncherModel* m, const LauncherTheme& t) {
  if (ImGui::BeginChild("hotkeys", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    section_title("HOTKEYS");
    const uint32_t mask = kPsxHotkeyMask;
    // The widest name among the hotkeys in the mask. It has to be known before the first row is
    // drawn, so the names are measured in a pass of their own.
    float n = 0;
    for (int i = 0; i < kLauncherHotkeys; ++i)
      if (mask & (1u << i)) n = std::max(n, ImGui::CalcTextSize(ui_text(hotkey_display_name(i))).x);
    // One column for each full 280 of width, between one and three: 700 gives 2 and 1000 gives 3.
    // The lower limit matters in a narrow window, where 200 would give 0 and a table needs at
    // least one column.
    const int columns = std::clamp((int)(ImGui::GetContentRegionAvail().x / 280), 1, 3);
    if (ImGui::BeginTable("hk", columns)) {
      for (int i = 0; i < kLauncherHotkeys; ++i) {
        if (!(mask & (1u << i))) continue;
        ImGui::TableNextColumn();
        // Several buttons can show "(unbound)" at once, and the index keeps their IDs apart.
        ImGui::PushID(i);
        const char* name = ui_text(hotkey_display_name(i));
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(col(t.text_muted), "%s", name);
        // Pads shorter names so that the buttons line up. With a widest name of 120, a name of 80
        // gets a spacing of 56 and the widest one 16, and both buttons start 136 after the name's
        // left edge.
        ImGui::SameLine(0, n + 16 - ImGui::CalcTextSize(name).x);
        const bool listening = m->hotkey_capture_active && m->hotkey_capture_index == i;
        bool clicked;
        if (listening) {
          ImGui::PushStyleColor(ImGuiCol_Button, col(t.accent));
          clicked = ImGui::Button(ui_text("[ press... ]"), ImVec2(130, 0));
          ImGui::PopStyleColor();
        } else {
          const char* text = m->hotkey_texts[i][0] ? m->hotkey_texts[i] : "(unbound)";
          clicked = ImGui::Button(ui_text(text), ImVec2(130, 0));
        }
        launcher_note_item(hotkey_display_name(i));
        if (clicked) model_begin_hotkey_capture(m, i);
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
  }
  // EndChild is required even when BeginChild returned false, so it stands outside the condition.
  // EndTable follows the opposite rule and is called only after a successful BeginTable.
  ImGui::EndChild();
}

void draw_input_section(LauncherModel* m, const LauncherTheme& t) {
  if (ImGui::BeginChild("input", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
    section_title("INPUT");
    if (launcher_psx_multitap_needed(m)) {
      bool on = model_multitap_enabled(m);
      // The model offers a toggle, not a setter, so the new state is compared with the model's
      // before flipping it. That way the call cannot turn the setting away from what the box
      // shows.
      if (ImGui::Checkbox(ui_text("Multitap"), &on) && on != model_multitap_enabled(m)) model_toggle_multitap(m);
      launcher_note_item("Multitap");
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(320);
        ImGui::TextUnformatted(ui_text("Enable the multitap adapter for 3+ player seats. Off limits Play Local to two "
                                       "native controller ports. Netplay lobbies with 3 or more players always use "
                                       "multitap."));
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
      }
      if (model_uses_multitap(m)) ImGui::Dummy(ImVec2(0, t.space_s));
    }
    // Asked again after the multitap box above, so the analog row goes by the model's state after
    // a click made in this frame.
    if (model_uses_multitap(m)) {
      bool on = model_multitap_analog(m);
      if (ImGui::Checkbox(ui_text("Multitap analog (hack)"), &on) && on != model_multitap_analog(m))
        model_toggle_multitap_analog(m);
      launcher_note_item("Multitap analog (hack)");
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(320);
        ImGui::TextUnformatted(ui_text("Allow analog sticks on multitap tap seats (not faithful \xE2\x80\x94 many titles "
                                       "expect digital taps). Saved to game.toml / settings. Netplay hosts can "
                                       "enforce this for the lobby."));
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
      }
    }
  }
  ImGui::EndChild();
}

// ---- paths -------------------------------------------------------------------------------------

std::string launcher_resolve_path(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  // Absolute means a leading slash or a drive letter followed by a colon and a slash. Backslashes
  // were turned into slashes first, so "C:\\Games" passes this test as "C:/Games".
  const bool absolute = (!p.empty() && p[0] == '/') ||
                        (p.size() >= 3 && std::isalpha((unsigned char)p[0]) && p[1] == ':' && p[2] == '/');
  if (absolute) return p;
  // SDL owns this string, so it is not freed here. If it is null the base is empty, and a relative
  // path comes back relative, only with its slashes changed.
  const char* b = SDL_GetBasePath();
  std::string base = b ? b : "";
  if (p.empty()) return base;
  for (char& c : base)
    if (c == '\\') c = '/';
  // Adds the separator only where it is missing. With the base "C:/App" the path "saves\\card.mcd"
  // becomes "C:/App/saves/card.mcd".
  if (!base.empty() && base.back() != '/') base += '/';
  return base + p;
}

bool launcher_same_file(const std::string& stored, const char* path) {
  // An empty path has to be refused here, because launcher_resolve_path would turn it into the
  // program's folder and the comparison would be made with that.
  if (!path || !path[0]) return false;
  std::error_code ec;
  // Compares the files themselves, not their spelling, so two different paths to one file match.
  // The path is tried first as given, against the working directory, and then against the
  // program's folder. The error code version reports a missing file as an error instead of
  // throwing, and it counts as no match.
  if (std::filesystem::equivalent(stored, path, ec) && !ec) return true;
  ec.clear();
  const std::string resolved = launcher_resolve_path(path);
  return std::filesystem::equivalent(stored, resolved, ec) && !ec;
}
