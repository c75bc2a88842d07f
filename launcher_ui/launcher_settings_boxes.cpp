// The boxes of the Settings page and the Dashboard: the display box, the memory-card slots with
// their save section, and the folder URLs the pages hand to the desktop's file manager.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_options.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_frame.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

// Redraws its rows from LauncherModel on each frame and hands a change straight back, mostly
// through a model_ call, so no copy of a setting lives here. The card path runs from
// draw_save_section through draw_memcard_panel to draw_memcard_slot, and memcard_fill_height
// carries the choice between filling and following the content down that chain; a caller sets it
// before the call and the panel clears it at its end. File picks come back through callbacks,
// which leave their outcome in g_card_message for a later draw of the slot. For folders,
// folder_file_url checks that the folder exists and file_url_from_path does the escaping.
bool memcard_fill_height = false;

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The least width of the label column: setting_label pushes its control further right when there
// is room, while setting_caption puts it at exactly this offset.
constexpr float kLabelWidth = 170;

// Pairs a stored setting value with its label, for lists whose values do not follow the order they
// are shown in.
struct Choice3 {
  int value;
  const char* label;
};

// The label in the muted colour; the control of width w then ends at the row's right edge.
void setting_label(const char* label, const LauncherTheme& t, float w) {
  // The row's start has to be kept before the label is drawn, since the position after it depends
  // on the label's width.
  const float x = ImGui::GetCursorPosX();
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text(label));
  ImGui::SameLine(0, 0);
  // Room left plus the cursor's advance since x is the whole row width. With x 8, a 400 wide row
  // and w 150 the offset is 400 - 150 = 250, so the control spans 258 to 408. In a 300 wide row
  // 150 would be left, and the label column's 170 wins.
  ImGui::SetCursorPosX(x + std::max(kLabelWidth, ImGui::GetContentRegionAvail().x + ImGui::GetCursorPosX() - x - w));
}

// The label, then the control after the label column.
void setting_caption(const char* label, const LauncherTheme& t) {
  // Same start position as in setting_label, but without a width: controls after a caption line up
  // on their left edges rather than at the row's right edge.
  const float x = ImGui::GetCursorPosX();
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text(label));
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(x + kLabelWidth);
}

// Shows the current value as the button's face and returns true on a click; the caller then moves
// the setting on. ImGui derives the button's ID from the shown text, so two rows that both read
// the same value would collide in one window: scope gives a row an ID of its own, and null is for
// rows whose text is distinct.
bool cycle_button(const char* label, const char* scope, const char* text, float w = 150, bool enabled = true) {
  if (scope) ImGui::PushID(scope);
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(ui_text(text), ImVec2(w, 30));
  if (!enabled) ImGui::EndDisabled();
  launcher_note_item(label);
  // A second note carries the value too, for example "Renderer=OpenGL" for such a label and text.
  // It uses the text as passed in, not the ui_text result, and snprintf cuts it at 159 characters.
  char note[160];
  std::snprintf(note, sizeof note, "%s=%s", label, text);
  launcher_note_item(note);
  if (scope) ImGui::PopID();
  return clicked && enabled;
}

// Belongs to the item submitted last, so it has to follow its control before another item is
// drawn. ImGui reports a disabled item as not hovered unless asked, which is what disabled_too is
// for. The text is shown as passed, without ui_text.
void delayed_tooltip(const char* text, bool disabled_too = false) {
  ImGuiHoveredFlags f = ImGuiHoveredFlags_DelayNormal;
  if (disabled_too) f |= ImGuiHoveredFlags_AllowWhenDisabled;
  if (ImGui::IsItemHovered(f)) ImGui::SetTooltip("%s", text);
}

// Returns whether the box was clicked, not its new state. The tick changes only the local copy of
// on, so the caller has to change the setting itself or the next frame draws the old state again.
// The frame height is passed as width because a checkbox is a square of that size.
bool checkbox_row(const char* label, const char* id, bool on, const LauncherTheme& t) {
  setting_label(label, t, ImGui::GetFrameHeight());
  const bool clicked = ImGui::Checkbox(id, &on);
  launcher_note_item(label);
  return clicked;
}

// 1 stands for native resolution and the others are heights in lines; an unlisted value, 0
// included, reads as 720p.
const char* dynres_floor_label(int v) {
  switch (v) {
    case 1: return "Native";
    case 1080: return "1080p";
    case 1440: return "1440p";
    default: return "720p";
  }
}

// Clamps before indexing, so a stored value outside 0..3 can't read past the table: 7 shows as
// "Aperture grille" and -1 as "Raw".
const char* screen_model_label(int v) {
  static const char* const kNames[4] = {"Raw", "CRT", "Composite", "Aperture grille"};
  return kNames[std::clamp(v, 0, 3)];
}

void draw_preset_block(LauncherModel* m, const LauncherTheme& t) {
  // Runs before quality_preset is read, so a preset change it makes shows in this same frame.
  model_track_custom_preset(m);
  const int current = m->settings.quality_preset;
  // The list (110), the gap and the Re-detect button (92) count as one control, so the pair ends
  // at the row's right edge. A change to either width below has to be made here too.
  const float w = 92 + t.gap + 110;
  setting_label("Graphics preset", t, w);
  ImGui::SetNextItemWidth(110);
  // 1 to 4 are the real presets and 5 is Custom; any other value, such as 0, shows as "Detected".
  const char* preview = current >= 1 && current <= 5 ? model_quality_preset_name(current) : "Detected";
  if (ImGui::BeginCombo("##quality_preset", ui_text(preview))) {
    for (int p = 1; p <= 4; ++p) {
      // Preset p is offered when bit p - 1 of the mask is set: a mask of 5 (binary 101) lists
      // presets 1 and 3.
      if (!(m->preset_mask & (1 << (p - 1)))) continue;
      char item[64];
      if (p == m->detected_preset)
        std::snprintf(item, sizeof item, "%s (%s)", ui_text(model_quality_preset_name(p)), ui_text("detected"));
      else
        std::snprintf(item, sizeof item, "%s", ui_text(model_quality_preset_name(p)));
      if (ImGui::Selectable(item, p == current)) model_apply_quality_preset(m, p);
      launcher_note_entry("Graphics preset", item);
    }
    // Custom is listed only while it is in effect, and disabled, because it results from changing
    // single options and is not something to pick.
    if (current == 5) ImGui::Selectable(ui_text("Custom"), true, ImGuiSelectableFlags_Disabled);
    ImGui::EndCombo();
  }
  launcher_note_item("Graphics preset");
  char shown[64];
  std::snprintf(shown, sizeof shown, "Graphics preset=%s", preview);
  launcher_note_item(shown);
  delayed_tooltip("Sets every graphics option below for your hardware.\nChange any of them and the preset becomes "
                  "Custom;\nyour choices are then kept until you pick a preset again.\nDynamic resolution still steps "
                  "down if a frame runs late.");
  ImGui::SameLine(0, t.gap);
  // Without a detection hook the button stays visible but greyed, and the test of can beside the
  // click keeps the model call from running.
  const bool can = m->detect_quality_preset != nullptr;
  if (!can) ImGui::BeginDisabled();
  if (ImGui::Button(ui_text("Re-detect"), ImVec2(92, 0)) && can) model_redetect_quality_preset(m);
  if (!can) ImGui::EndDisabled();
  launcher_note_item("Re-detect");
  // The flag lets the tooltip show on the greyed button as well.
  delayed_tooltip("Detect this computer again and apply the preset it suits.", true);
  if (m->preset_host_text && m->preset_host_text[0]) {
    ImGui::PushTextWrapPos(0);
    const int d = m->detected_preset;
    if (d >= 1 && d <= 4)
      ImGui::TextColored(col(t.text_muted), "%s %s: %s", ui_text("Detected"), ui_text(model_quality_preset_name(d)),
                         m->preset_host_text);
    else
      ImGui::TextColored(col(t.text_muted), "%s", m->preset_host_text);
    // Names the preset the custom choices started from, and only when the base is one of the four
    // real presets; otherwise the line is left out.
    const int base = m->settings.quality_preset_base;
    if (current == 5 && base >= 1 && base <= 4) {
      char line[64];
      std::snprintf(line, sizeof line, "%s %s", ui_text("Custom, based on"), ui_text(model_quality_preset_name(base)));
      ImGui::TextColored(col(t.text_muted), "%s", line);
      launcher_note_item(line);
    }
    ImGui::PopTextWrapPos();
  }
}

}  // namespace

// ---- the display box ---------------------------------------------------------------------------

void draw_display_controls(LauncherModel* m, const LauncherTheme& t) {
  // A reference into the model, so reads further down see what a click higher up has just changed,
  // and the dynamic resolution rows write through it directly.
  LauncherSettings& s = m->settings;
  section_title("DISPLAY");
  if (model_quality_presets_offered(m)) draw_preset_block(m, t);

  // The model offers either a button that steps through window widths or the shared scale row, not
  // both.
  if (m->window_width_switch) {
    setting_label("Window size", t, 150);
    if (cycle_button("Window size", nullptr, model_window_size_text(m))) model_cycle_window_width(m);
  } else {
    draw_window_scale_row(m, t);
  }
  if (model_renderer_choice_offered(m)) {
    setting_label("Renderer", t, 150);
    ImGui::SetNextItemWidth(150);
    const int n = model_renderer_count(m);
    // With no renderers n - 1 would be -1, and std::clamp needs its upper bound not to be below
    // the lower one; max turns it into 0.
    const int current = std::clamp((int)s.renderer_index, 0, std::max(0, n - 1));
    // A name too long for the closed box shows without its note in brackets ("OpenGL"); the
    // list and the tooltip keep the whole name.
    std::string preview = ui_text(model_renderer_name_current(m));
    const size_t note = preview.find(" (");
    // The room for text is the 150 box less the arrow button, which is one frame height wide, and
    // the padding on both sides: with a 30 high frame and 8 of padding, 150 - 30 - 16 = 104.
    if (note != std::string::npos &&
        ImGui::CalcTextSize(preview.c_str()).x > 150 - ImGui::GetFrameHeight() - 2 * ImGui::GetStyle().FramePadding.x)
      preview.resize(note);
    if (ImGui::BeginCombo("##renderer", preview.c_str())) {
      for (int i = 0; i < n; ++i) {
        // The index as ID keeps two entries apart even if their names are the same.
        ImGui::PushID(i);
        if (ImGui::Selectable(ui_text(model_renderer_name(m, i)), i == current)) model_set_renderer(m, i);
        launcher_note_entry("Renderer", model_renderer_name(m, i));
        if (i == current) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    launcher_note_item("Renderer");
    delayed_tooltip(ui_text(model_renderer_name_current(m)));
  }
  // Supersampling is the fallback of this row: it appears only when no internal resolution choice
  // is offered, so the two are not shown together.
  if (model_internal_resolution_offered(m)) {
    setting_label("Internal resolution", t, 150);
    ImGui::SetNextItemWidth(150);
    const int current = model_internal_resolution_index(m);
    if (ImGui::BeginCombo("##internal_resolution", ui_text(model_internal_resolution_name_current(m)))) {
      for (int i = 0; i < model_internal_resolution_count(m); ++i) {
        ImGui::PushID(i);
        if (ImGui::Selectable(ui_text(model_internal_resolution_name(m, i)), i == current))
          model_set_internal_resolution(m, i);
        launcher_note_entry("Internal resolution", model_internal_resolution_name(m, i));
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    launcher_note_item("Internal resolution");
    delayed_tooltip("Renders the game at this height, not an upscale.\nCost grows with the square of the scale.\n"
                    "Match display uses your monitor's full resolution.\nApplies when the game starts.\nNetplay: your "
                    "view only; other players are unaffected.");
    // The note may be null or empty, and then takes up no space under the row.
    const char* note = model_internal_resolution_note(m);
    if (note && note[0]) {
      ImGui::PushTextWrapPos(0);
      ImGui::TextColored(col(t.text_muted), "%s", ui_text(note));
      ImGui::PopTextWrapPos();
    }
  } else if (m->supersampling_switch) {
    setting_label("Supersampling", t, 150);
    if (cycle_button("Supersampling", "supersampling", model_supersampling_text(m))) model_cycle_supersampling(m);
    delayed_tooltip("Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present "
                    "quality via GPU FBO;\nCPU VRAM authority stays at 1x for snaps/digests.");
  }
  // The row needs renderer index 1 and an internal resolution other than 1. When it is hidden the
  // stored values stay as they are, so they apply again once the conditions return.
  if (m->offers_dynamic_resolution && s.renderer_index == 1 && s.internal_resolution != 1) {
    if (checkbox_row("Dynamic resolution", "##dynamic_resolution", s.dynamic_resolution != 0, t))
      s.dynamic_resolution = !s.dynamic_resolution;
    delayed_tooltip("Steps down when the game misses frame budgets, then returns to full resolution when there is "
                    "room.");
    // Read after the checkbox, so the floor row appears or goes in the frame of the click.
    if (s.dynamic_resolution) {
      // These are the values dynres_floor_label knows. A stored value outside them, such as 0,
      // previews as 720p while no entry of the open list is marked as selected.
      static const int kFloors[4] = {1, 720, 1080, 1440};
      setting_label("Lowest resolution", t, 150);
      ImGui::SetNextItemWidth(150);
      const char* preview = dynres_floor_label(s.dynamic_resolution_min);
      if (ImGui::BeginCombo("##dynamic_resolution_min", ui_text(preview))) {
        for (int v : kFloors)
          if (ImGui::Selectable(ui_text(dynres_floor_label(v)), v == s.dynamic_resolution_min))
            s.dynamic_resolution_min = v;
        ImGui::EndCombo();
      }
      launcher_note_item("Lowest resolution");
      char shown[48];
      std::snprintf(shown, sizeof shown, "Lowest resolution=%s", preview);
      launcher_note_item(shown);
    }
  }
  draw_fullscreen_row(m, t);
  draw_aspect_ratio_row(m, t);
  if (m->offers_run_ahead) draw_run_ahead_row(m, t);
  // The count test keeps the row away when there is no filter to name or step to.
  if (m->offers_texture_filter && m->filter_count > 0) {
    setting_label("Texture filtering", t, 150);
    if (cycle_button("Texture filtering", nullptr, model_texture_filter_name(m))) model_cycle_texture_filter(m);
  }
  if (m->offers_antialiasing) {
    setting_label("Antialiasing", t, 150);
    if (cycle_button("Antialiasing", "antialiasing", model_antialiasing_name(m))) model_cycle_antialiasing(m);
  }
  if (m->offers_fmv_filter) {
    setting_label("FMV filtering", t, 150);
    // With antialiasing off the row is pinned to Nearest and greyed. The stored FMV filter is not
    // touched, so it shows again when antialiasing comes back on. The offers_antialiasing test
    // comes first because without that row the player could not lift the restriction.
    if (m->offers_antialiasing && s.antialiasing == 0) {
      cycle_button("FMV filtering", "fmv_filter", "Nearest", 150, false);
      // Asks for hover on a disabled item, since a plain hover test is false for the greyed
      // button.
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", "Antialiasing is off, so video is presented with hard pixels.");
    } else if (cycle_button("FMV filtering", "fmv_filter", model_fmv_filter_name(m))) {
      model_cycle_fmv_filter(m);
    }
  }
  if (m->offers_perspective_textures) {
    if (checkbox_row("Perspective textures", "##persptex", s.perspective_textures != 0, t))
      model_toggle_perspective_textures(m);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", "Interpolates textures with perspective, which stops large floors and walls from warping "
                              "as the camera moves.\n\nApplied only to polygons the runtime can prove came from the 3D "
                              "pipeline, so 2D art and menus are left alone.");
  }
  if (m->offers_screen_model) {
    setting_label("Screen model", t, 220);
    if (cycle_button("Screen model", nullptr, screen_model_label(s.screen_model), 220)) model_cycle_screen_model(m);
  }
  if (m->offers_scanlines) {
    setting_caption("Scanlines", t);
    // A throwaway copy for the widget to flip; the change itself is made by
    // model_toggle_scanlines.
    bool on = s.scanlines_on != 0;
    if (ImGui::Checkbox("##scanlines", &on)) model_toggle_scanlines(m);
    launcher_note_item("Scanlines");
    delayed_tooltip("Darkens the gaps between display lines for a CRT look.\nApplied at the console's own scanline "
                    "pitch; cleanest when the\nwindow is at least twice the console's line count tall.");
    // Tests the setting, not the local copy, so the strength row follows what the model accepted.
    if (s.scanlines_on) {
      setting_caption("Scanline strength", t);
      ImGui::PushID("scanline_strength");
      int v = model_scanline_strength(m);
      ImGui::SetNextItemWidth(150);
      // The value is a whole percentage from 1 to 100, and "%d%%" prints it with a literal sign,
      // 40 as "40%". Turning the effect off is left to the checkbox above, as the range has no 0.
      if (ImGui::SliderInt("##scanline_strength", &v, 1, 100, "%d%%")) model_set_scanline_strength(m, v);
      launcher_note_item("Scanline strength");
      ImGui::PopID();
    }
  }
  if (m->offers_vsync_mode) {
    setting_label("VSync", t, 150);
    ImGui::SetNextItemWidth(150);
    // Shown as Off, On, Adaptive but stored as 2, 1, 3, so the selected entry is matched by value
    // and the list index must not be stored.
    static const Choice3 kModes[3] = {{2, "Off"}, {1, "On"}, {3, "Adaptive"}};
    if (ImGui::BeginCombo("##vsync_mode", ui_text(model_vsync_mode_name(m)))) {
      for (const Choice3& c : kModes)
        if (ImGui::Selectable(ui_text(c.label), s.vsync_mode == c.value)) model_set_vsync_mode(m, c.value);
      ImGui::EndCombo();
    }
    launcher_note_item("VSync");
    delayed_tooltip("On: the swap waits for the panel \xE2\x80\x94 no tearing.\nOff: swap immediately \xE2\x80\x94 "
                    "lowest display latency, may tear.\nAdaptive: vsync while the game keeps up, immediate when it "
                    "drops below the refresh rate.\n\nThe runtime still paces frames to the console's own rate either "
                    "way, so Off does not run the game fast.");
  }
  if (m->offers_rewind) {
    if (checkbox_row("Rewind", "##rewind_enabled", s.rewind_enabled != 0, t)) model_toggle_rewind(m);
    delayed_tooltip("Rewind the last few seconds of play (F8, or Select+R3).\nOff by default: it keeps whole-machine "
                    "snapshots in memory,\nwhich costs hundreds of MB and a capture every few frames.\nTurning it off "
                    "frees that immediately.");
    // Read after the toggle row, so the two rows below are greyed or freed in the same frame as
    // the click.
    const bool on = s.rewind_enabled != 0;
    setting_label("Rewind buffer", t, 150);
    if (cycle_button("Rewind buffer", "rewind_buffer", model_rewind_buffer_text(m), 150, on))
      model_cycle_rewind_buffer(m);
    // This tooltip skips disabled items, so with Rewind off only the reason below appears and the
    // two do not compete for the same hover.
    delayed_tooltip("How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nEach one is a few MB of machine "
                    "state.\nTakes effect on the next launch.");
    if (!on && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", ui_text("Turn Rewind on to change this."));
    setting_label("Rewind interval", t, 150);
    if (cycle_button("Rewind interval", "rewind_interval", model_rewind_interval_text(m), 150, on))
      model_cycle_rewind_interval(m);
    delayed_tooltip("Frames between rewind snapshots (1 / 4 / 8 / 12 / 15 / 30).\nFMV still densifies toward 4 when "
                    "this is sparser.\nTakes effect on the next launch.");
    if (!on && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", ui_text("Turn Rewind on to change this."));
  }
}

void draw_video_section(LauncherModel* m, const LauncherTheme& t) {
  // The Settings page sizes the column; the box follows its content (this host always offers
  // rows beyond the fixed ones), else fills the fixed column without a scroll bar.
  const bool follow = !settings_two_columns || m->offers_renderer_choice || model_internal_resolution_offered(m) ||
                      m->offers_antialiasing || m->offers_rewind || m->offers_scanlines || m->offers_texture_filter;
  if (follow)
    ImGui::BeginChild("disp", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  else
    ImGui::BeginChild("disp", ImVec2(0, 0), ImGuiChildFlags_Borders, ImGuiWindowFlags_NoScrollbar);
  // The result of BeginChild is ignored, which ImGui allows for child windows as long as EndChild
  // is called in either case.
  draw_display_controls(m, t);
  ImGui::EndChild();
}

// ---- memory cards ------------------------------------------------------------------------------

namespace {

// The refusal or failure of the last "New" per slot, shown under the slot until the next pick.
char g_card_message[2][320];

}  // namespace

std::string memcard_display_name(const char* path, int slot) {
  // A null path is treated like an empty one, and both fall back to the numbered name.
  const char* p = path ? path : "";
  const char* name = path_file_part(p);
  std::string s;
  if (!name || !name[0]) {
    char b[32];
    // Slots count from 0 and names from 1, so an empty slot 0 reads "Memory Card 1".
    std::snprintf(b, sizeof b, "%s %d", "Memory Card", slot + 1);
    s = b;
  } else {
    s = name;
  }
  // Caps the name at 39 bytes so that a long file name stays beside the card picture.
  if (s.size() > 39) s.resize(39);
  return s;
}

// Counts the set bits 0 to 14, one for each of the card's 15 blocks: 0x0007 gives "3 / 15". Bit 15
// is not looked at, so 0x8001 gives "1 / 15".
std::string memcard_used_text(uint16_t mask) {
  int used = 0;
  for (int i = 0; i < 15; ++i) used += (mask >> i) & 1;
  char b[16];
  std::snprintf(b, sizeof b, "%d / 15", used);
  return b;
}

// Draws the picture with the switch, name and block count to its right, then the block grid, the
// two buttons and the last refusal. slot indexes g_card_message as well as the settings, so it
// must be 0 or 1.
void draw_memcard_slot(LauncherModel* m, const LauncherTheme& t, int slot) {
  // Both slots use the same widget labels; the slot number in the ID keeps their Enabled, Browse
  // and New apart.
  ImGui::PushID(slot);
  const bool fill = memcard_fill_height;
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  float W = ImGui::GetContentRegionAvail().x;
  float P = 108;
  // Takes the smaller of the height that makes the picture half the width and the height left
  // after 110 for the grid and buttons, within 92 to 200. With 272 wide and 240 high that is
  // min(150.7, 130) = 130.
  if (fill) P = std::clamp(std::min(0.5f * W * 41 / 37, ImGui::GetContentRegionAvail().y - 110), 92.0f, 200.0f);
  float pw = P * 37 / 41;
  // A loaded picture sets the width from its own proportions. Without one a blank of 37:41 holds
  // the place, so the text beside it and the grid below still have something to be laid out
  // against.
  if (memcard_picture.texture && memcard_picture.width && memcard_picture.height) {
    pw = P * (float)memcard_picture.width / (float)memcard_picture.height;
    ImGui::Image(ImTextureRef((ImTextureID)(intptr_t)memcard_picture.texture), ImVec2(pw, P));
  } else {
    ImGui::Dummy(ImVec2(pw, P));
  }
  const bool enabled = m->settings.card_slot_enabled[slot] != 0;
  const float x1 = p0.x + pw + 14;
  ImGui::SetCursorScreenPos(ImVec2(x1, p0.y));
  bool on = enabled;
  // enabled was read before this click, so the colours and the fading below change on the next
  // frame.
  if (ImGui::Checkbox(ui_text("Enabled"), &on)) model_toggle_card_slot(m, slot);
  launcher_note_item("Enabled");
  launcher_note_item(slot == 0 ? "Enabled##card1" : "Enabled##card2");
  const std::string name = memcard_display_name(m->settings.card_path[slot], slot);
  const float name_y = p0.y + ImGui::GetFrameHeight() + 10;
  ImGui::SetCursorScreenPos(ImVec2(x1, name_y));
  ImGui::TextColored(col(enabled ? t.accent : t.text_muted), "%s", name.c_str());
  launcher_note_item(name.c_str());
  const std::string used = memcard_used_text(model_card_block_mask(m, slot, 0));
  ImGui::SetCursorScreenPos(ImVec2(x1, name_y + ImGui::GetFontSize() + 6));
  ImGui::TextColored(col(t.text_muted), "%s", used.c_str());
  launcher_note_item(used.c_str());

  // The block grid and the buttons: at 40 % alpha for a disabled card (they still work).
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + P + 14));
  // Multiplies the current alpha instead of replacing it, so fading set by an enclosing box still
  // counts.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * (enabled ? 1.0f : 0.4f));
  W = ImGui::GetContentRegionAvail().x;
  // Fifteen squares with fourteen gaps of 4 (56 together) have to fit the width, and a square is
  // at most 18: a width of 272 gives 216 / 15 = 14.4, a width of 400 gives 22.9 and so 18.
  const float k = std::min((W - 56) / 15, 18.0f);
  const ImVec2 g = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const uint16_t mask = model_card_block_mask(m, slot, 0);
  for (int i = 0; i < 15; ++i) {
    const ImVec2 a(g.x + i * (k + 4), g.y), b(a.x + k, a.y + k);
    // GetColorU32 applies the style alpha pushed above, so these hand-drawn squares fade along
    // with the buttons.
    dl->AddRectFilled(a, b, ImGui::GetColorU32(col((mask >> i) & 1 ? t.accent : t.field)), 3);
    dl->AddRect(a, b, ImGui::GetColorU32(col(t.border)), 3, 0, 1);
  }
  // Draw-list shapes take up no layout space; this item reserves the grid's area, without which
  // the buttons would be drawn over it.
  ImGui::Dummy(ImVec2(15 * k + 56, k));
  launcher_note_item("blocks");
  // When filling, the spacer takes what is left above a 32 high button row and so puts the buttons
  // at the bottom; in both cases the space is at least 16.
  if (fill)
    ImGui::Dummy(ImVec2(0, std::max(ImGui::GetContentRegionAvail().y - 32, 16.0f)));
  else
    ImGui::Dummy(ImVec2(0, 16));
  const float bw = (ImGui::GetContentRegionAvail().x - t.gap) / 2;
  static const char* const kPatterns[] = {"*.mcd", "*.mcr", "*.mc"};
  if (ImGui::Button(ui_text("Browse"), ImVec2(bw, 32))) {
    // Cleared on the click itself, so an old message goes away even if the picker is then
    // cancelled.
    g_card_message[slot][0] = 0;
    // The callback can run after this draw call has returned, so it holds the model pointer and
    // slot by value, and the model has to outlive the request. A null path leaves the card as it
    // was.
    request_open_file(m, "Select memory card image", {kPatterns, kPatterns + 3}, "PS1 memory card (.mcd .mcr .mc)",
                      [m, slot](const char* path) {
                        if (path) model_set_card_path(m, slot, path);
                      });
  }
  launcher_note_item("Browse");
  ImGui::SameLine(0, t.gap);
  if (ImGui::Button(ui_text("New"), ImVec2(bw, 32))) {
    g_card_message[slot][0] = 0;
    FilePickerRequest r;
    r.mode = kPickerSave;
    r.title = "Create new memory card";
    r.filters.assign(kPatterns, kPatterns + 3);
    r.description = "PS1 memory card (.mcd)";
    r.callback = [m, slot](const char* path) {
      if (!path) return;
      // A result of 1 means the file exists and a negative one that it could not be written; each
      // leaves a message for the slot. Other results stay silent.
      const int rc = model_create_card(m, slot, path);
      if (rc == 1)
        std::snprintf(g_card_message[slot], sizeof g_card_message[slot],
                      "%s already exists: choose another name, or Browse to use it.", path_file_part(path));
      else if (rc < 0)
        std::snprintf(g_card_message[slot], sizeof g_card_message[slot], "%s could not be written.", path);
    };
    request_file_picker(m, std::move(r));
  }
  launcher_note_item("New");
  // Popped before the message, so a warning under a disabled card is still drawn at full strength.
  ImGui::PopStyleVar();
  if (g_card_message[slot][0]) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(t.warning), "%s", g_card_message[slot]);
    launcher_note_item(g_card_message[slot]);
    ImGui::PopTextWrapPos();
  }
  ImGui::PopID();
}

void draw_memcard_panel(LauncherModel* m, const LauncherTheme& t) {
  const int n = 2;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float gap = t.gap;
  // Each column needs 300 plus a gap, and the last one has no gap after it, hence the one added on
  // top. With a gap of 12, 700 gives 712 / 312 = 2 columns and 500 gives 512 / 312 = 1.
  const int c = std::clamp((int)((avail.x + gap) / (gap + 300)), 1, n);
  // Two columns are 300 each; a single one shrinks with a space narrower than 300 but does not
  // grow beyond it.
  const float bw = c >= 2 ? 300 : (avail.x < 300 ? avail.x : 300);
  // Filling needs more than 180 of height; below that the boxes follow their content even if the
  // caller asked to fill.
  const bool fill = memcard_fill_height && avail.y > 180;
  for (int s = 0; s < n; ++s) {
    memcard_fill_height = fill;
    // A clear background lets the surrounding box show through the card boxes.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    char outer[16], inner[16];
    std::snprintf(outer, sizeof outer, "mcc%d", s);
    std::snprintf(inner, sizeof inner, "mcp%d", s);
    if (fill) {
      ImGui::BeginChild(outer, ImVec2(bw, avail.y));
      ImGui::BeginChild(inner, ImVec2(bw, 0), ImGuiChildFlags_Borders,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    } else {
      ImGui::BeginChild(outer, ImVec2(bw, 0), ImGuiChildFlags_AutoResizeY);
      ImGui::BeginChild(inner, ImVec2(bw, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
    }
    draw_memcard_slot(m, t, s);
    ImGui::EndChild();
    ImGui::EndChild();
    launcher_note_item(outer);
    ImGui::PopStyleColor();
    // Decides what follows a box. With two columns slot 0 gives 1 % 2 = 1, so the next box goes
    // beside it; with one column it gives 0, so a vertical gap follows. Nothing follows the last
    // box of a row that ends the list.
    if ((s + 1) % c != 0)
      ImGui::SameLine(0, gap);
    else if (s + 1 < n)
      ImGui::Dummy(ImVec2(0, gap));
  }
  // Filling is a request for one call: a caller that wants it has to set the flag again before the
  // next.
  memcard_fill_height = false;
}

void draw_save_section(LauncherModel* m, const LauncherTheme& t) {
  const bool side = dashboard_save_in_side_column;
  if (side)
    ImGui::BeginChild("save", ImVec2(0, 0), ImGuiChildFlags_Borders);
  else
    ImGui::BeginChild("save", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  section_title("SAVES");
  // The "or" keeps a request the caller has already made; the side column, whose box has a fixed
  // height, adds its own.
  memcard_fill_height = memcard_fill_height || side;
  draw_memcard_panel(m, t);
  ImGui::EndChild();
}

// ---- folder URLs -------------------------------------------------------------------------------

std::string file_url_from_path(const std::string& path) {
  // Normalising first removes "." and ".." parts, and the generic form has forward slashes, which
  // the tests below rely on.
  const std::string s = std::filesystem::path(path).lexically_normal().generic_string();
  std::string out = s.rfind("//", 0) == 0 ? "file:" : (!s.empty() && s[0] == '/' ? "file://" : "file:///");
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a negative char for a byte above 127 would make the shift below index
    // outside the hex digits.
    const unsigned char c = (unsigned char)s[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    // A colon stays literal only as a drive letter's, second in the path and followed by a slash;
    // elsewhere it becomes %3A.
    const bool drive = c == ':' && i == 1 && s.size() > 2 && s[2] == '/';
    if (plain || drive) {
      out += (char)c;
    } else {
      // Writes the byte as two hex digits, high half first: a space, 0x20, becomes "%20". A
      // character of several bytes gets one such group per byte.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns true with the URL set, or false with the URL empty and the reason in error. A relative
// folder is resolved against the current directory. Both output pointers must be valid, as they
// are cleared before anything else.
bool folder_file_url(const char* folder, std::string* url, std::string* error) {
  url->clear();
  error->clear();
  if (!folder || !folder[0]) {
    *error = "No folder selected.";
    return false;
  }
  try {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(folder), ec);
    if (ec) {
      *error = ec.message();
      return false;
    }
    const std::filesystem::file_status st = std::filesystem::status(abs, ec);
    // A missing folder and a path that names a plain file both end in the "does not exist" text
    // below; other failures, such as denied access, keep the system's own message.
    if (!ec && std::filesystem::is_directory(st)) {
      *url = file_url_from_path(abs.string());
      return true;
    }
    *error = ec && ec != std::errc::no_such_file_or_directory ? ec.message() : "The selected folder does not exist.";
    return false;
  } catch (const std::exception& e) {
    url->clear();
    *error = std::string("Invalid folder path: ") + e.what();
    return false;
  }
}
