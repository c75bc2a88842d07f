// The Controller page: one player's input source, gamepad name and dead zone, the keyboard or
// gamepad binding table with Map All, and the host shortcuts. Clicking a binding arms a capture
// in the model; the page loop takes the next key, button or axis for it.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_bindings.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_gamepads.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_input.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Map All walks the inputs down the three columns in this order.
const int kBindingOrder[kPsxInputs] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4,
                                       20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

// One buffer serves all players, since only one rename popup exists. It has to outlive the frame
// because the text is edited over many frames.
char rename_buffer[64];
// Asks for the rename popup and is also its open flag, so each way of closing the popup has to
// clear it.
bool rename_wanted = false;
// End times on the ImGui::GetTime clock, in seconds. They belong to a kind of table and not to a
// player, so changing the player tab within the 2.5 s keeps the line if the same kind of table is
// shown.
double pad_saved_until = 0, keys_saved_until = 0;

// The zero-based player index. A stored tab outside the range goes to the nearest valid one, which
// matters because the page uses it to index the per-player arrays.
int tab(const LauncherModel* m) { return std::clamp((int)m->controller_player_tab, 0, kLauncherPlayers - 1); }

const char* input_label(const LauncherModel* m, int i) {
  if (m->family && m->family->rows && i >= 0 && i < m->family->row_count) return m->family->rows[i].name;
  return "?";
}

// True only for a particular gamepad. The "any gamepad" choice is kind 2 with an empty identifier,
// so it gives false and the page then shows the keyboard table.
bool has_pad(const LauncherModel* m, int p) {
  return m->settings.port_kind[p] == 2 && m->settings.gamepad_identifier[p][0] != 0;
}

// Looks through at most 8 table entries and returns the first match, so two pads with the same
// guid both resolve to the earlier one. The pointer leads into the shared table and is not a copy.
const LauncherGamepadInfo* connected_with(const char* id) {
  for (int k = 0; k < launcher_pad_count && k < 8; ++k)
    if (id && id[0] && std::strcmp(launcher_pad_table[k].guid, id) == 0) return &launcher_pad_table[k];
  return nullptr;
}

// Empty text and the literal "(unbound)" both count as no binding. The text must not be null.
bool bound(const char* text) { return text[0] && std::strcmp(text, "(unbound)") != 0; }

// Widest label plus 20, but at least 90: a widest label of 100 gives 120, one of 50 gives 90. It
// is measured on each call and so follows the font.
float label_column(const LauncherModel* m) {
  float w = 0;
  for (int i = 0; i < kPsxInputs; ++i) w = std::max(w, ImGui::CalcTextSize(ui_text(input_label(m, i))).x);
  return std::max(w + 20, 90.0f);
}

// Call this after a capture has been started, since it does nothing while capture_active is unset.
// A button still held, perhaps the one that pressed the on-screen button, would otherwise be taken
// as the new binding. It only sets the flag and does not clear it.
void arm_release_wait(LauncherModel* m, int p) {
  if (m->capture_active && m->gamepad_instance[p] != 0 && !launcher_gamepad_at_rest((uint32_t)m->gamepad_instance[p]))
    m->capture_release_wait = 1;
}

void muted_label(const LauncherModel* m, int i, float w) {
  const char* name = ui_text(input_label(m, i));
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(current_launcher_theme->text_muted), "%s", name);
  // The gap fills up the label column so that the buttons line up: with w at 120 and a name 50
  // wide it is 70. It does not go below 6.
  ImGui::SameLine(0, std::max(6.0f, w - ImGui::CalcTextSize(name).x));
}

const char* map_all_suffix(const LauncherModel* m) { return m->map_all_active ? " \xE2\x80\x94 Map All" : ""; }

void instruction(const LauncherTheme& t, const char* text) {
  ImGui::TextColored(col(t.warning), "%s", ui_text(text));
  launcher_note_item(text);
}

// "Input Profile Saved!" for 2.5 s after a Save Profile of that table.
void saved_line(const LauncherTheme& t, double until) {
  // The end times start at 0, so nothing shows before the first save.
  if (ImGui::GetTime() >= until) return;
  ImGui::TextColored(col(t.heading), "%s", ui_text("Input Profile Saved!"));
  launcher_note_item("Input Profile Saved!");
}

// Below either table: Map All, Reset to Defaults and, at the right, Save Profile.
void table_buttons(LauncherModel* m, int p, bool pad) {
  ImGui::Spacing();
  if (ImGui::Button(ui_text("Map All Bindings"))) {
    // Map All has to be started before arm_release_wait, which checks for a running capture. The
    // keyboard table has no pad button to wait for.
    model_begin_map_all(m);
    if (pad) arm_release_wait(m, p);
  }
  launcher_note_item("Map All Bindings");
  ImGui::SameLine();
  // This call gets the player number counted from 1, while the model's arrays and the helpers here
  // use p, counted from 0.
  if (ImGui::Button(ui_text("Reset to Defaults"))) launcher_reset_player_bindings(m, p + 1);
  launcher_note_item("Reset to Defaults");
  // Sets the 120 wide button against the right edge, so this offset and the button's width must
  // change together.
  ImGui::SameLine(ImGui::GetContentRegionMax().x - 120);
  if (ImGui::Button(ui_text("Save Profile"), ImVec2(120, 0))) {
    if (pad) {
      launcher_save_player_gamepad(m, p + 1);
      pad_saved_until = ImGui::GetTime() + 2.5;
    } else {
      launcher_save_keybinds(m, p + 1);
      keys_saved_until = ImGui::GetTime() + 2.5;
    }
  }
  launcher_note_item("Save Profile");
}

void draw_pad_table(LauncherModel* m, const LauncherTheme& t, int p) {
  ImGui::TextColored(col(t.heading), "GAMEPAD BINDINGS - PLAYER %d", p + 1);
  ImGui::Spacing();
  const float w = label_column(m);
  // A narrow window narrows the buttons (their texts clip) rather than push the table past it.
  const float bw = std::clamp(ImGui::GetContentRegionAvail().x / 3 - w - 16, 60.0f, 140.0f);
  // Shortcut captures are left out because their capture_index counts shortcuts: index 2 there
  // would otherwise light up input 2 in this table.
  const bool pad_capture = m->capture_active && m->capture_pad && !m->capture_shortcut;
  if (ImGui::BeginTable("psx_pad_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
    for (int c = 0; c < 3; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, w + bw + 16);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 3; ++c) {
        // Cells are filled row by row, but kBindingOrder is listed column by column, eight to a
        // column. Row 0 takes entries 0, 8 and 16, which are inputs 0, 6 and 8.
        const int i = kBindingOrder[c * 8 + r];
        ImGui::TableNextColumn();
        // Many buttons carry the same text, such as "(unbound)", so the input number is what makes
        // each of them a separate control.
        ImGui::PushID(i);
        muted_label(m, i, w);
        const bool listening = pad_capture && m->capture_index == i;
        bool clicked;
        if (listening) {
          ImGui::PushStyleColor(ImGuiCol_Button, col(t.accent));
          clicked = ImGui::Button(m->capture_release_wait ? "[ release button... ]" : "[ press a button... ]",
                                  ImVec2(bw, 0));
          ImGui::PopStyleColor();
        } else {
          const char* text = m->pad_binding_texts[p][i];
          clicked = ImGui::Button(ui_text(text[0] ? text : "(unbound)"), ImVec2(bw, 0));
        }
        launcher_note_item(input_label(m, i));
        if (clicked) {
          // A click on one binding ends a running Map All, so only this input is captured. The old
          // wait flag is cleared first, and arm_release_wait comes last because it needs the new
          // capture to be active.
          m->map_all_active = 0;
          m->capture_release_wait = 0;
          model_begin_pad_capture(m, i);
          arm_release_wait(m, p);
        }
        ImGui::PopID();
      }
    ImGui::EndTable();
  }
  table_buttons(m, p, true);
  // pad_capture was read before the buttons were drawn, so a capture started by a click in this
  // frame gets its instruction line in the next one.
  if (pad_capture) {
    char text[192];
    if (m->capture_release_wait)
      std::snprintf(text, sizeof text, "Release Button (Esc cancels, Backspace unbinds)%s", map_all_suffix(m));
    else
      std::snprintf(text, sizeof text, "Map an input to %s (Esc cancels, Backspace unbinds)%s",
                    m->capture_index >= 0 && m->capture_index <= 23 ? input_label(m, m->capture_index) : "?",
                    map_all_suffix(m));
    instruction(t, text);
  }
  saved_line(t, pad_saved_until);
}

// Draws one of an input's two keys: s is 0 for the primary and 1 for the alternate. kw is the
// button width worked out by draw_key_table.
void key_slot(LauncherModel* m, const LauncherTheme& t, int p, int i, int s, float kw) {
  const char* text = s == 0 ? m->first_key_texts[p][i] : m->second_key_texts[p][i];
  // Both cells of an input sit under the same input ID, so the slot number has to tell them apart.
  ImGui::PushID(s);
  // The slot is compared as well, otherwise both cells of the input would show as waiting.
  const bool listening = m->capture_active && !m->capture_pad && !m->capture_shortcut && m->capture_index == i &&
                         m->capture_slot == s;
  bool clicked;
  bool dup = false;
  // Narrow cells: a small side padding keeps "(unbound)" and "Right Shift" whole.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, ImGui::GetStyle().FramePadding.y));
  if (listening) {
    ImGui::PushStyleColor(ImGuiCol_Button, col(t.accent));
    clicked = ImGui::Button(ui_text("[ press... ]"), ImVec2(kw, 0));
    ImGui::PopStyleColor();
  } else if (!bound(text)) {
    // An empty alternate is common, so it is a muted "-" while an empty primary says "(unbound)".
    // The colour is popped under the same condition as it was pushed.
    if (s == 1) ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
    clicked = ImGui::Button(s == 0 ? ui_text("(unbound)") : "-", ImVec2(kw, 0));
    if (s == 1) ImGui::PopStyleColor();
  } else {
    // This cell is itself one of the uses counted, so a clash starts at 2.
    dup = key_text_uses(m, p, text) >= 2;
    if (dup) ImGui::PushStyleColor(ImGuiCol_Text, col(t.warning));
    clicked = ImGui::Button(text, ImVec2(kw, 0));
    if (dup) ImGui::PopStyleColor();
  }
  ImGui::PopStyleVar();
  char note[64];
  // Gives each cell its own note, made of the input label, the slot and the clash mark, in the
  // form label/1 dup.
  std::snprintf(note, sizeof note, "%s/%d%s", input_label(m, i), s, dup ? " dup" : "");
  launcher_note_item(note);
  if (clicked) {
    // Ends a running Map All, so that the capture stays with this one cell.
    m->map_all_active = 0;
    model_begin_key_capture(m, i, s);
  }
  // Writing key 0 clears the slot. It is held back during a capture, when a mouse button may be
  // the very input being bound. This test and the hover test below refer to the last item drawn,
  // so no other control may come between them and the button.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right) && !m->capture_active && text[0] &&
      std::strcmp(text, "(unbound)") != 0)
    launcher_set_keybind(m, p + 1, i, s, 0);
  if (!listening && ImGui::IsItemHovered()) {
    const char* which = s == 0 ? "Primary" : "Alternate";
    const char* shown = text[0] ? text : "(unbound)";
    if (dup)
      ImGui::SetTooltip("%s bind: %s\nAlso bound to: %s\nClick to rebind (key or mouse button), right-click to clear",
                        which, shown, also_bound_list(m, p, i, s).c_str());
    else
      ImGui::SetTooltip("%s bind: %s\nClick to rebind (key or mouse button), right-click to clear", which, shown);
  }
  ImGui::PopID();
}

void draw_key_table(LauncherModel* m, const LauncherTheme& t, int p) {
  ImGui::TextColored(col(t.heading), "KEYBOARD BINDINGS - PLAYER %d", p + 1);
  // The hint goes on the heading's line when it fits there, else wrapped below it.
  const char* hint = ui_text("  (click to rebind, right-click to clear; yellow = bound more than once)");
  // Width left beside the heading: with 900 available, a heading of 250 and a spacing of 8, the
  // hint may take 642. The cursor is already on the next line, so the available width is that of a
  // full line.
  const float room = ImGui::GetContentRegionAvail().x - ImGui::GetItemRectSize().x - ImGui::GetStyle().ItemSpacing.x;
  if (ImGui::CalcTextSize(hint).x <= room) ImGui::SameLine();
  ImGui::PushTextWrapPos(0);
  ImGui::TextColored(col(t.text_muted), "%s", hint);
  ImGui::PopTextWrapPos();
  launcher_note_item("binding hint");
  ImGui::Spacing();
  const float w = label_column(m);
  // Shares a third of the width between two buttons after the label, the gap of 6 and a margin of
  // 16. With 1080 available and a label column of 120 that is (360 - 120 - 22) / 2 = 109, within
  // the limits of 40 and 112.
  const float kw = std::clamp((ImGui::GetContentRegionAvail().x / 3 - w - 6 - 16) / 2, 40.0f, 112.0f);
  if (ImGui::BeginTable("psx_key_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
    // Adds up the same parts as kw: 120 + 218 + 22 gives back the 360. A changed gap or margin has
    // to be changed in both places.
    for (int c = 0; c < 3; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, w + 2 * kw + 6 + 16);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 3; ++c) {
        // Same order as the gamepad table, so an input keeps its place when the source changes.
        const int i = kBindingOrder[c * 8 + r];
        ImGui::TableNextColumn();
        ImGui::PushID(i);
        muted_label(m, i, w);
        key_slot(m, t, p, i, 0, kw);
        ImGui::SameLine(0, 6);
        key_slot(m, t, p, i, 1, kw);
        ImGui::PopID();
      }
    ImGui::EndTable();
  }
  table_buttons(m, p, false);
  // Only captures of a player's keys belong here; gamepad and shortcut captures use the same
  // capture_index and are told apart by these flags.
  if (m->capture_active && !m->capture_pad && !m->capture_shortcut) {
    char text[192];
    // The index is checked against 0..23, the 24 inputs, before its label is used; anything else
    // reads "?".
    std::snprintf(text, sizeof text, "Map %s to %s (Esc cancels, Backspace unbinds)%s",
                  m->capture_slot == 0 ? "a key" : "an alternate key / mouse button",
                  m->capture_index >= 0 && m->capture_index <= 23 ? input_label(m, m->capture_index) : "?",
                  map_all_suffix(m));
    instruction(t, text);
  }
  saved_line(t, keys_saved_until);
}

// Works on the same shortcut_pads, hotkey texts and captures as the table of
// draw_assist_tools_page, so a change made on one page shows on the other. The names here are the
// four built-in ones.
void draw_shortcuts(LauncherModel* m, const LauncherTheme& t) {
  ImGui::TextColored(col(t.heading), "%s", ui_text("HOST SHORTCUTS"));
  ImGui::SameLine();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("(keyboard and controller)"));
  // Read once for the frame, so the column count matches the cells drawn; without a ready pad the
  // third column is left out.
  const bool c = player1_gamepad_ready(m);
  if (ImGui::BeginTable("controller_assist_binds", c ? 3 : 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn(ui_text("Action"), ImGuiTableColumnFlags_WidthStretch, 1.1f);
    ImGui::TableSetupColumn(ui_text("Keyboard"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
    if (c) ImGui::TableSetupColumn(ui_text("Controller"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableHeadersRow();
    for (int j = 0; j < m->shortcut_count && j < kLauncherShortcuts; ++j) {
      ImGui::TableNextRow();
      ImGui::PushID(j);
      ImGui::TableNextColumn();
      static const char* const kLabels[4] = {"Rewind", "Save states", "Fast-forward", "Fast-forward toggle"};
      const char* label = j < 4 ? kLabels[j] : "?";
      ImGui::TextUnformatted(ui_text(label));
      ImGui::TableNextColumn();
      ImGui::PushID("key");
      const int hotkey = shortcut_hotkey_index(j);
      // Only a shortcut with a keyboard entry can be listening. A negative hotkey also blocks the
      // array access and the click below.
      const bool key_listen = hotkey >= 0 && m->hotkey_capture_active && m->hotkey_capture_index == hotkey;
      const char* bound = hotkey >= 0 && m->hotkey_texts[hotkey][0] ? m->hotkey_texts[hotkey] : "(unbound)";
      // A width of -FLT_MIN stretches the button to the right edge of its cell, so it follows the
      // stretching columns.
      if (ImGui::Button(key_listen ? "[ key... ]" : ui_text(bound), ImVec2(-FLT_MIN, 0)) && hotkey >= 0)
        model_begin_hotkey_capture(m, hotkey);
      launcher_note_item(label);
      ImGui::PopID();
      if (c) {
        ImGui::TableNextColumn();
        ImGui::PushID("pad");
        // All of these flags are needed: capture_index alone could equally mean a player input.
        const bool pad_listen = m->capture_active && m->capture_shortcut && m->capture_pad && m->capture_index == j;
        char b[112];
        hotkey_binding_label(m, m->settings.shortcut_pads[j], b);
        if (ImGui::Button(pad_listen ? "[ button... ]" : b, ImVec2(-FLT_MIN, 0))) launcher_set_pending_slot_action(m, j, 1);
        ImGui::PopID();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (c)
    shortcut_chord_hint(m, t);
  else
    ImGui::TextColored(col(t.text_muted), "%s",
                       ui_text(m->settings.port_kind[0] == 2
                                   ? "Controller shortcuts hidden: Player 1's gamepad is not connected."
                                   : "Controller shortcuts hidden: set Player 1's input source to a gamepad."));
  if (m->capture_active && m->capture_shortcut) {
    ImGui::TextColored(col(t.warning), "%s", ui_text("Listening... (Esc cancels, Backspace unbinds)"));
    launcher_note_item("Listening... (Esc cancels, Backspace unbinds)");
  }
}

}  // namespace

// ---- texts -------------------------------------------------------------------------------------

int key_text_uses(const LauncherModel* m, int p, const char* text) {
  // Unbound cells are not counted, otherwise all empty slots would appear to clash with each
  // other.
  if (!text || !bound(text)) return 0;
  int n = 0;
  // With a key on inputs 0 and 16, input 0 adds one and 16 is skipped, so the result is 1. Put the
  // same key on input 5 too and it becomes 2, which turns all three cells yellow.
  for (int i = 0; i < kPsxInputs; ++i) {
    const bool first = std::strcmp(m->first_key_texts[p][i], text) == 0;
    const bool second = std::strcmp(m->second_key_texts[p][i], text) == 0;
    // A left-stick direction (inputs 16..19) on the key of the same d-pad direction (0..3) is the
    // stock layout, the stick following the d-pad: one use, not a clash.
    if (i >= 16 && i <= 19 && (std::strcmp(m->first_key_texts[p][i - 16], text) == 0 ||
                               std::strcmp(m->second_key_texts[p][i - 16], text) == 0))
      continue;
    // Counts slots and not inputs: one input with the same key as primary and alternate adds 2 and
    // so clashes with itself.
    n += first + second;
  }
  return n;
}

// Names the other inputs showing the same key text, for the tooltip of key_slot. An unbound slot
// gives an empty string.
std::string also_bound_list(const LauncherModel* m, int p, int input, int slot) {
  const char* text = slot == 0 ? m->first_key_texts[p][input] : m->second_key_texts[p][input];
  std::string out;
  if (!bound(text)) return out;
  // The left-stick exception of key_text_uses is not made here, so once a key does clash, the
  // stick direction holding it is named as well.
  for (int i = 0; i < kPsxInputs; ++i) {
    const bool first = std::strcmp(m->first_key_texts[p][i], text) == 0;
    const bool second = std::strcmp(m->second_key_texts[p][i], text) == 0;
    // The input itself counts only through its other slot.
    const bool holds = i == input ? (slot == 0 ? second : first) : (first || second);
    if (!holds) continue;
    const std::string entry = (out.empty() ? "" : ", ") + std::string(input_label(m, i));
    // Keeps the list to 159 bytes by stopping at the first entry that does not fit, so names are
    // not cut in the middle.
    if (out.size() + entry.size() > 159) break;
    out += entry;
  }
  return out;
}

// ---- the input source list ---------------------------------------------------------------------

void draw_input_source_choices(LauncherModel* m, int p) {
  // The index is brought into range first, as it is used on several per-player arrays below.
  p = std::clamp(p, 0, kLauncherPlayers - 1);
  const int kind = m->settings.port_kind[p];
  if (ImGui::Selectable(ui_text("None"), kind == 0)) {
    model_set_input_device(m, p, 0, 0, nullptr, nullptr);
    // The tables draw texts kept in the model, so these are refreshed after each change of device
    // to match the new source.
    launcher_refresh_binding_texts(m);
  }
  launcher_note_item("None");
  if (ImGui::Selectable(ui_text("Keyboard"), kind == 1)) {
    model_set_input_device(m, p, 1, 0, nullptr, nullptr);
    launcher_refresh_binding_texts(m);
  }
  launcher_note_item("Keyboard");
  // Any gamepad (what a settings.toml "auto" or "gamepad" names): the way back after a choice.
  const char* any = p == 0 ? "Keyboard + any gamepad" : "Any gamepad";
  if (ImGui::Selectable(ui_text(any), kind == 2 && !m->settings.gamepad_identifier[p][0])) {
    model_set_input_device(m, p, 2, 0, nullptr, nullptr);
    launcher_refresh_binding_texts(m);
  }
  launcher_note_item(any);
  // One gamepad offered in the list. instance is the id of the running device, or 0 for a
  // remembered pad that is not plugged in.
  struct Candidate {
    char id[40];
    char label[64];
    int instance;
    bool connected;
  };
  // Static storage, but n starts at 0 on each call, so the list is rebuilt and older entries
  // beyond n are not read.
  static Candidate list[32];
  int n = 0;
  // The first entry with an id wins and later ones are ignored, as is anything past 32. The order
  // of the three sources below therefore decides which label and instance a pad gets.
  auto add = [&](const char* id, const char* name, int instance, bool connected) {
    if (!id || !id[0] || n >= 32) return;
    for (int k = 0; k < n; ++k)
      if (std::strcmp(list[k].id, id) == 0) return;
    Candidate& c = list[n++];
    copy_text_bounded(c.id, sizeof c.id, id);
    copy_text_bounded(c.label, sizeof c.label, gamepad_name_usable(name) ? name : "Controller");
    c.instance = instance;
    c.connected = connected;
  };
  const int known = launcher_known_gamepad_count();
  for (int k = 0; k < known; ++k) {
    char id[40] = "", name[64] = "";
    launcher_known_gamepad_at(k, id, sizeof id, name, sizeof name);
    const LauncherGamepadInfo* c = connected_with(id);
    // A connected device's own name replaces the remembered one, except when the player has given
    // the pad a custom name.
    if (c && !launcher_gamepad_name_is_custom(id) && gamepad_name_usable(c->name)) copy_text_bounded(name, sizeof name, c->name);
    add(id, name, c ? (int)c->instance_id : 0, c != nullptr);
  }
  // Keeps the player's chosen pad in the list even if it is neither remembered nor plugged in.
  if (has_pad(m, p)) {
    const LauncherGamepadInfo* c = connected_with(m->settings.gamepad_identifier[p]);
    add(m->settings.gamepad_identifier[p], m->gamepad_label[p], c ? (int)c->instance_id : m->gamepad_instance[p], c != nullptr);
  }
  // Adds connected pads that neither step above has listed; add drops the ones already there.
  for (int k = 0; k < launcher_pad_count && k < 8; ++k)
    add(launcher_pad_table[k].guid, launcher_pad_table[k].name, (int)launcher_pad_table[k].instance_id, true);
  if (n == 0) {
    ImGui::Selectable(ui_text("(no gamepad connected)"), false, ImGuiSelectableFlags_Disabled);
    launcher_note_item("(no gamepad connected)");
  }
  for (int k = 0; k < n; ++k) {
    const Candidate& c = list[k];
    char text[96];
    if (c.connected)
      std::snprintf(text, sizeof text, "%s", c.label);
    else
      std::snprintf(text, sizeof text, "%s %s", c.label, ui_text("(disconnected)"));
    const bool selected = has_pad(m, p) && std::strcmp(m->settings.gamepad_identifier[p], c.id) == 0;
    // A pad chosen by another player within the seat count is shown but cannot be picked. The
    // player's own pad is left out by q != p, so it stays selectable.
    bool held = false;
    for (int q = 0; q < model_seat_count(m) && q < kLauncherPlayers; ++q)
      held = held || (q != p && m->settings.port_kind[q] == 2 && std::strcmp(m->settings.gamepad_identifier[q], c.id) == 0);
    // Two pads can have the same label, so the position in the list serves as the ID.
    ImGui::PushID(k);
    if (ImGui::Selectable(text, selected, held ? ImGuiSelectableFlags_Disabled : 0)) {
      // The device is set first, because both refreshes take their data from the model it changes.
      model_set_input_device(m, p, 2, c.instance, c.label, c.id);
      launcher_refresh_player_gamepad(m, p);
      launcher_refresh_binding_texts(m);
    }
    launcher_note_item(text);
    // Dear ImGui does not report a disabled item as hovered unless this flag is given, and this
    // tooltip is for disabled entries.
    if (held && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", ui_text("Another player uses this gamepad."));
    ImGui::PopID();
  }
}

// ---- the page ----------------------------------------------------------------------------------

void draw_controller_config_section(LauncherModel* m, const LauncherTheme& t) { draw_controller_page(m, t); }

void draw_controller_page(LauncherModel* m, const LauncherTheme& t) {
  const int p = tab(m);
  // A chosen pad without a label is given its name before anything is drawn, since the rename
  // field starts from that label.
  if (m->settings.port_kind[p] == 2 && m->settings.gamepad_identifier[p][0] && !m->gamepad_label[p][0])
    launcher_fill_gamepad_names(m);
  const ImGuiChildFlags box = ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY;
  if (ImGui::BeginChild("cfg_src", ImVec2(0, 0), box)) {
    ImGui::TextColored(col(t.heading), "%s %d", ui_text("CONTROLLER - PLAYER"), p + 1);
    ImGui::Spacing();
    inline_label("Input source", t);
    ImGui::SetNextItemWidth(200);
    if (ImGui::BeginCombo("##csrc", ui_text(launcher_port_device_label(m, p)))) {
      draw_input_source_choices(m, p);
      ImGui::EndCombo();
    }
    launcher_note_item("Input source");
    // Read after the combo, so a source chosen in this frame already counts. Being constant, it
    // also keeps BeginDisabled and EndDisabled paired, whatever the buttons do in between.
    const bool pad = has_pad(m, p);
    ImGui::SameLine();
    if (!pad) ImGui::BeginDisabled();
    if (ImGui::Button(ui_text("Rename Gamepad"))) {
      // The popup starts from the present label. The text is copied only on this click, so typing
      // is not overwritten in later frames.
      std::snprintf(rename_buffer, sizeof rename_buffer, "%s", m->gamepad_label[p]);
      rename_wanted = true;
    }
    launcher_note_item("Rename Gamepad");
    if (!pad && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", ui_text("Choose a gamepad as the input source first."));
    // 130 wide, or as wide as its label needs in a larger font.
    const float dw = std::max(130.0f, ImGui::CalcTextSize(ui_text("Delete Gamepad")).x + 2 * ImGui::GetStyle().FramePadding.x);
    ImGui::SameLine(ImGui::GetContentRegionMax().x - dw);
    if (ImGui::Button(ui_text("Delete Gamepad"), ImVec2(dw, 0))) launcher_forget_gamepad(m, p + 1);
    launcher_note_item("Delete Gamepad");
    if (!pad && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", ui_text("Choose a gamepad as the input source first."));
    if (!pad) ImGui::EndDisabled();

    // Runs in each frame while the flag is set, so closing without clearing the flag would bring
    // the popup straight back. It must stay at the same ID level as BeginPopupModal, which looks
    // the popup up by that ID.
    if (rename_wanted) ImGui::OpenPopup("Rename Gamepad");
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Centres the popup by its middle, and only when it appears, so the player can move it
    // afterwards.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    // Passing the flag gives the popup a close button, which sets rename_wanted to false.
    if (ImGui::BeginPopupModal("Rename Gamepad", &rename_wanted, ImGuiWindowFlags_AlwaysAutoResize)) {
      ImGui::TextUnformatted(ui_text("Display name for this gamepad:"));
      ImGui::SetNextItemWidth(320);
      const bool enter = ImGui::InputText("##rename_pad", rename_buffer, sizeof rename_buffer,
                                          ImGuiInputTextFlags_EnterReturnsTrue);
      launcher_note_item("rename field");
      const bool allowed = gamepad_name_allowed(rename_buffer);
      // An empty field gets no warning, although OK still depends on what gamepad_name_allowed
      // says about it.
      if (rename_buffer[0] && !allowed) {
        ImGui::TextColored(col(t.warning), "%s", ui_text(kGamepadNameRefusal));
        launcher_note_item(kGamepadNameRefusal);
      }
      ImGui::Spacing();
      if (ImGui::Button(ui_text("Cancel"), ImVec2(120, 0))) {
        rename_wanted = false;
        ImGui::CloseCurrentPopup();
      }
      launcher_note_item("Cancel");
      ImGui::SameLine();
      if (!allowed) ImGui::BeginDisabled();
      const bool ok = ImGui::Button(ui_text("OK"), ImVec2(120, 0));
      launcher_note_item("OK");
      if (!allowed) ImGui::EndDisabled();
      // Enter in the field works even while OK is disabled, so the name has to be checked here as
      // well.
      if ((enter || ok) && allowed) {
        launcher_rename_gamepad(m, p + 1, rename_buffer);
        rename_wanted = false;
        ImGui::CloseCurrentPopup();
      }
      ImGui::EndPopup();
    }

    inline_label("Deadzone", t);
    ImGui::SetNextItemWidth(240);
    int dz = m->settings.deadzone[p];
    // The slider normally ends at 50. A stored 70 widens it to 100, so the value can be shown
    // within its range; once it is at 50 or below, the next frame has the short range again.
    const int max = dz <= 50 ? 50 : 100;
    if (ImGui::SliderInt("##dz", &dz, 0, max, "%d%%", ImGuiSliderFlags_AlwaysClamp)) model_set_deadzone(m, p, dz);
    char note[24];
    std::snprintf(note, sizeof note, "Deadzone 0..%d", max);
    launcher_note_item(note);
  }
  ImGui::EndChild();

  if (ImGui::BeginChild("cfg_binds", ImVec2(0, 0), box)) {
    // With "any gamepad" chosen, has_pad is false and the keyboard table is drawn.
    if (has_pad(m, p))
      draw_pad_table(m, t, p);
    else
      draw_key_table(m, t, p);
  }
  // EndChild stands outside the if on purpose: Dear ImGui needs it even when BeginChild returned
  // false and the content was skipped.
  ImGui::EndChild();

  if (m->shortcut_count > 0) {
    if (ImGui::BeginChild("cfg_assist_binds", ImVec2(0, 0), box)) draw_shortcuts(m, t);
    ImGui::EndChild();
  }
}
