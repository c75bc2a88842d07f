// The Assist Tools page: the switch of the optional host mode, its fast-forward speed and the host
// shortcuts (keyboard and, with player 1 on a connected gamepad, controller bindings). Captures
// are armed here and completed by the page loop's input handling.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdio>
#include <string>

#include "launcher/launcher_bindings.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// A wrap position of 0 wraps at the window's edge. The text is noted as it was passed in, before
// ui_text, so the note does not depend on what ui_text returns.
void muted(const LauncherTheme& t, const char* text) {
  ImGui::PushTextWrapPos(0);
  ImGui::TextColored(col(t.text_muted), "%s", ui_text(text));
  ImGui::PopTextWrapPos();
  launcher_note_item(text);
}

void heading(const LauncherTheme& t, const char* text) {
  ImGui::TextColored(col(t.heading), "%s", ui_text(text));
  launcher_note_item(text);
}

// A label set in the model wins over the built-in one. Without it, indexes 0 to 3 have names here
// and higher ones show "?".
const char* shortcut_label(const LauncherModel* m, int i) {
  if (m->shortcut_labels && m->shortcut_labels[i] && m->shortcut_labels[i][0]) return m->shortcut_labels[i];
  static const char* const kLabels[4] = {"Rewind", "Save states", "Fast-forward", "Fast-forward toggle"};
  return i < 4 ? kLabels[i] : "?";
}

void draw_shortcut_table(LauncherModel* m, const LauncherTheme& t) {
  // This changes only the heading, the hint and the caption of the reset button; the rows and what
  // they bind are the same in both modes.
  const bool assist = m->assist_controls_mode != 0;
  heading(t, assist ? "ASSIST CONTROLS" : "HOST SHORTCUTS");
  muted(t, assist ? "Global controls; they only operate while Assist Tools is enabled." : "Press a controller button or chord.");
  // Read once, so the column count, the headers and the cells agree within the frame.
  const bool pad = player1_gamepad_ready(m);
  if (ImGui::BeginTable("assist_binds", pad ? 3 : 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn(ui_text("Action"), ImGuiTableColumnFlags_WidthFixed, 150);
    ImGui::TableSetupColumn(ui_text("Keyboard"), ImGuiTableColumnFlags_WidthFixed, 180);
    if (pad) ImGui::TableSetupColumn(ui_text("Controller"), ImGuiTableColumnFlags_WidthFixed, 180);
    ImGui::TableHeadersRow();
    for (int i = 0; i < m->shortcut_count && i < kLauncherShortcuts; ++i) {
      ImGui::TableNextRow();
      // Dear ImGui derives a button's identity from its label, and several rows may read
      // "(unbound)". The row number plus "key" or "pad" keeps the buttons apart.
      ImGui::PushID(i);
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      const char* label = shortcut_label(m, i);
      ImGui::TextUnformatted(ui_text(label));
      launcher_note_item(label);
      ImGui::TableNextColumn();
      ImGui::PushID("key");
      // The game reads these keys from the [KeyMap] hotkeys of config.ini: show and change those.
      const int hotkey = shortcut_hotkey_index(i);
      // A negative hotkey means the shortcut has no keyboard entry: the cell then reads
      // "(unbound)" and a click does nothing. The sign is tested before each use as an index.
      const bool key_listen = hotkey >= 0 && m->hotkey_capture_active && m->hotkey_capture_index == hotkey;
      const char* bound = hotkey >= 0 && m->hotkey_texts[hotkey][0] ? m->hotkey_texts[hotkey] : "(unbound)";
      const char* shown = key_listen ? "[ press a key... ]" : bound;
      if (ImGui::Button(ui_text(shown), ImVec2(170, 0)) && hotkey >= 0) model_begin_hotkey_capture(m, hotkey);
      launcher_note_item((std::string("assist_key:") + shown).c_str());
      ImGui::PopID();
      if (pad) {
        ImGui::TableNextColumn();
        ImGui::PushID("pad");
        // Keyboard and controller cells wait on different fields: hotkey_capture_* for keys,
        // capture_* for buttons. capture_shortcut tells a shortcut from a player input with the
        // same index.
        const bool pad_listen = m->capture_active && m->capture_shortcut && m->capture_pad && m->capture_index == i;
        char b[112];
        hotkey_binding_label(m, m->settings.shortcut_pads[i], b);
        if (ImGui::Button(pad_listen ? "[ press a button... ]" : b, ImVec2(170, 0))) launcher_set_pending_slot_action(m, i, 1);
        ImGui::PopID();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (pad)
    shortcut_chord_hint(m, t);
  else
    muted(t, m->settings.port_kind[0] == 2 ? "Controller shortcuts hidden: Player 1's gamepad is not connected."
                                           : "Controller shortcuts hidden: set Player 1's input source to a gamepad.");
  const char* reset = assist ? "Reset Assist Controls" : "Reset Host Shortcuts";
  if (ImGui::Button(ui_text(reset))) model_restore_shortcut_defaults(m);
  launcher_note_item(reset);
  // Looks at the capture_* fields only; a waiting keyboard cell is recognised by its own "press a
  // key" text.
  if (m->capture_active && m->capture_shortcut) {
    ImGui::TextColored(col(t.warning), "%s", ui_text("Listening... (Esc cancels, Backspace unbinds)"));
    launcher_note_item("Listening... (Esc cancels, Backspace unbinds)");
  }
}

}  // namespace

void draw_assist_tools_page(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  ImGui::BeginChild("assist_tools_page", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  section_title("ASSIST TOOLS / CHEATS");
  // The checkbox needs a bool while the setting is a number, so the value goes through a local and
  // is written back as 0 or 1 only on a click.
  bool on = m->settings.assist_enabled != 0;
  if (ImGui::Checkbox(ui_text("Enable Assist Tools / Cheats"), &on)) m->settings.assist_enabled = on ? 1 : 0;
  launcher_note_item("Enable Assist Tools / Cheats");
  ImGui::Dummy(ImVec2(0, 6));
  muted(t, m->assist_description && m->assist_description[0]
               ? m->assist_description
               : "This optional host mode enables game-specific convenience features. The game window should "
                 "disclose when it is active.");
  // The whole section needs a real range: with equal limits there is nothing to choose and no
  // slider appears.
  if (m->fast_forward_min < m->fast_forward_max) {
    ImGui::Dummy(ImVec2(0, 8));
    heading(t, "FAST-FORWARD SPEED");
    muted(t, "Target emulation speed while Fast-forward is held or latched.");
    int speed = m->settings.fast_forward_speed;
    // An out-of-range speed is only displayed as the default. With limits 2 and 8, default 4 and a
    // stored 12, the slider shows 4x and the setting stays 12 until the slider is moved.
    if (speed < m->fast_forward_min || speed > m->fast_forward_max) speed = m->fast_forward_default;
    ImGui::SetNextItemWidth(360);
    if (ImGui::SliderInt("##assist_fast_forward_speed", &speed, m->fast_forward_min, m->fast_forward_max, "%dx"))
      m->settings.fast_forward_speed = speed;
    launcher_note_item("##assist_fast_forward_speed");
  }
  if (m->shortcuts_offered) {
    ImGui::Dummy(ImVec2(0, 8));
    // With shortcuts offered but a count of 0, neither the table nor its reset button is drawn.
    if (m->shortcut_count > 0) draw_shortcut_table(m, t);
  }
  ImGui::EndChild();
}
