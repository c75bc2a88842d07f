// The launcher's top-level dialogs, drawn at the end of every frame in one fixed order. Each is
// open exactly while its model flag is set: its buttons call the model and clear the flag, and a
// flag cleared anywhere else closes it on the next frame.
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_bios.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_automatch.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_play.h"
#include "launcher_ui/launcher_player_menu.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The common form: opened every frame while the flag is set, centred on the frame it opens.
bool begin_modal(const char* name, bool flag, float width = 0) {
  // The position and width are set only on the frame that opens the popup. Afterwards the player
  // can move the window without it jumping back to the centre.
  if (flag && !ImGui::IsPopupOpen(name)) {
    ImGui::OpenPopup(name);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (width > 0) ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
  }
  // The null open pointer means no close button in the title bar, so a dialog can be left only
  // through its own buttons or by a change of its flag.
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
  // The flag was cleared while the popup was still up. It has to be closed between Begin and End,
  // so EndPopup is called here, and callers call EndPopup only when this function returns true.
  if (!flag) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return false;
  }
  launcher_note_item(name);
  return true;
}

// The label goes to launcher_note_item as written in the code, while the button shows what ui_text
// makes of it. A disabled button is still drawn and noted, but cannot return true.
bool button(const char* label, float w, float h = 0, bool enabled = true) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(ui_text(label), ImVec2(w, h));
  launcher_note_item(label);
  ImGui::EndDisabled();
  return pressed;
}

void wrapped(const LauncherColor& c, const char* text, float wrap) {
  // A positive wrap is a width counted from the cursor, since ImGui expects a position in the
  // window. Zero makes ImGui wrap at the window's edge.
  ImGui::PushTextWrapPos(wrap > 0 ? ImGui::GetCursorPosX() + wrap : 0);
  ImGui::TextColored(col(c), "%s", ui_text(text));
  ImGui::PopTextWrapPos();
}

// ---- the two BIOS dialogs --------------------------------------------------------------------

const char* const kNoGenerate = "Generate is unavailable (project/SDK not found).\nRun corvael from its source tree.";

// The first button of both BIOS dialogs: the host's prepare job, else "Generate & rebuild…".
void bios_job_button(LauncherModel* m, void (*start)(LauncherModel*)) {
  // If the host can prepare the BIOS itself, its button replaces the generate button, and neither
  // the hooks nor a disc are required. Both forms call the same start function, which each dialog
  // supplies, and both are disabled while a job runs.
  if (model_can_prepare_bios(m)) {
    if (button(model_bios_prepare_label(m), 200, 32, !m->job_busy)) start(m);
    return;
  }
  const bool hooks = model_has_generate_hooks(m);
  const bool disc = m->content_present && m->content_path[0];
  if (button("Generate & rebuild\xE2\x80\xA6", 200, 32, hooks && disc && !m->job_busy)) start(m);
  // Must follow the button directly, as the reason belongs to the item drawn last. Missing hooks
  // are named before a missing disc, because choosing a disc would not help without them. A button
  // disabled only by a running job gets no reason.
  if (!(hooks && disc)) hover_reason(hooks ? "Select a disc image first" : kNoGenerate);
}

// The shared upper part of both BIOS dialogs. The host's own text replaces the fallback under the
// same test that bios_job_button uses, so the explanation always fits the button below it.
void bios_body(LauncherModel* m, const LauncherTheme& t, float wrap, const char* fallback, const char* caption,
               const char* chosen) {
  wrapped(t.text, model_can_prepare_bios(m) ? model_bios_prepare_text(m) : fallback, wrap);
  ImGui::Dummy(ImVec2(0, 8));
  if (chosen && chosen[0]) {
    ImGui::TextColored(col(t.text_muted), "%s", ui_text(caption));
    ImGui::SameLine();
    // The path is printed as it is, without ui_text, because it is the player's data and not one
    // of the launcher's own texts. TextUnformatted also keeps a percent sign in it from being read
    // as a format.
    ImGui::TextUnformatted(chosen);
  } else {
    ImGui::TextColored(col(t.text_muted), "%s %s", ui_text(caption), "built-in BIOS");
  }
  // The status line appears only when there is text in it; the window sizes itself to its content
  // and grows to fit.
  if (m->bios_status_text[0]) wrapped(t.warning, m->bios_status_text, wrap);
  ImGui::Dummy(ImVec2(0, 12));
}

void draw_switch_bios(LauncherModel* m, const LauncherTheme& t) {
  if (!begin_modal("Switch BIOS?", m->bios_offer_open)) return;
  bios_body(m, t, 420,
            "This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its BIOS C and "
            "rebuild the game binary with your current disc and toolchain. Built-in BIOS switches never need this "
            "\xE2\x80\x94 use Use built-in BIOS instead.",
            "Selected:", m->bios_offer_path);
  bios_job_button(m, bios_offer_accept);
  ImGui::SameLine();
  if (button("Use built-in BIOS", 156, 32)) {
    // The offer is dismissed first and the BIOS set after that. An empty path stands for the
    // built-in BIOS, which is also how bios_body shows an empty name.
    model_dismiss_bios_offer(m);
    model_set_bios_file(m, "");
  }
  ImGui::SameLine();
  if (button("Cancel", 100, 32)) model_dismiss_bios_offer(m);
  ImGui::EndPopup();
}

// Looks like the offer above, but has its own flag and shows the BIOS now selected instead of an
// offered one. Each button makes a single model call, and the dialog itself changes no model
// field.
void draw_bios_not_ready(LauncherModel* m, const LauncherTheme& t) {
  if (!begin_modal("BIOS not ready to Play", m->bios_play_prompt_open)) return;
  bios_body(m, t, 440,
            "The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc and "
            "toolchain), switch to the built-in BIOS to Play without rebuilding, or cancel and keep the current "
            "selection.",
            "Current selection:", m->bios_path);
  bios_job_button(m, bios_play_prompt_prepare);
  ImGui::SameLine();
  if (button("Use built-in BIOS", 156, 32)) model_play_prompt_use_builtin_bios(m);
  ImGui::SameLine();
  if (button("Cancel", 100, 32)) model_close_bios_play_prompt(m);
  ImGui::EndPopup();
}

// ---- the FMV offers ------------------------------------------------------------------------------

void draw_fmv_training(LauncherModel* m, const LauncherTheme& t) {
  // Nothing in this function clears confirm_pgo. The dialog goes away on the frame after one of
  // the called functions has cleared it, and the timing dialog below works the same way with its
  // own flag.
  if (!begin_modal("Optimize FMV Playback?", m->confirm_pgo)) return;
  wrapped(t.text,
          "This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video window open "
          "\xE2\x80\x94 do not close or interact with it), then rebuild the game with those profiles. Existing "
          "generated C is reused; the setup wizard is not run.",
          460);
  wrapped(t.warning,
          "Expect several minutes. Keep this launcher open until training finishes, then the optimized binary "
          "relaunches.",
          460);
  wrapped(t.text_muted, "Each peer may run this independently for rollback netplay. Digests must still match.", 460);
  if (button("Start training", 160, 32)) launcher_start_pgo(m);
  ImGui::SameLine();
  if (button("Cancel", 100, 32)) cancel_pgo_confirm(m);
  ImGui::EndPopup();
}

void draw_fmv_timing(LauncherModel* m, const LauncherTheme& t) {
  // Separate from the training offer, with its own flag, because this one generates the C code
  // again before the rebuild while training reuses what is there.
  if (!begin_modal("Apply FMV Timing Opt?", m->confirm_fmv_timing)) return;
  wrapped(t.text,
          "This regenerates game C from game.toml (including load_charge_batch for VLC leaves), then rebuilds. It "
          "does not disable load-delay and does not run PGO training.",
          460);
  wrapped(t.warning,
          "Expect a few minutes for generate + rebuild. The launcher will relaunch the new binary when done.", 460);
  wrapped(t.text_muted, "Both peers need the same load_charge_batch setting for matching rollback digests.", 460);
  if (button("Generate & rebuild", 180, 32)) launcher_start_fmv_timing(m);
  ImGui::SameLine();
  if (button("Cancel", 100, 32)) cancel_fmv_timing_confirm(m);
  ImGui::EndPopup();
}

// ---- the settings confirmations ----------------------------------------------------------------------

void draw_skip_launcher(LauncherModel* m, const LauncherTheme& t) {
  if (!begin_modal("Skip the launcher on boot?", m->confirm_skip_launcher)) return;
  wrapped(t.text,
          "The launcher will no longer appear - the game boots straight in. Run with \"--launcher\" or set "
          "\"skip_launcher = false\" under [launcher] in settings.toml to bring it back.",
          460);
  // In the two settings confirmations Cancel comes first and the button that makes the change
  // second, the reverse of the BIOS and FMV dialogs.
  if (button("Cancel", 120)) model_cancel_skip_launcher(m);
  ImGui::SameLine();
  if (button("Skip on Boot", 140)) model_confirm_skip_launcher(m);
  ImGui::EndPopup();
}

void draw_restore_defaults(LauncherModel* m, const LauncherTheme& t) {
  if (!begin_modal("Restore default settings?", m->confirm_restore_defaults)) return;
  wrapped(t.text,
          "This resets display, audio, controller, and launcher choices. Your selected ROM, SRAM, and save states "
          "are not changed.",
          460);
  // Both buttons only call the model, so what is reset is decided there. The text above promises
  // that ROM, SRAM and save states stay as they are, and must be kept in step with that call.
  if (button("Cancel", 120)) model_cancel_restore_defaults(m);
  ImGui::SameLine();
  if (button("Restore Defaults", 150)) model_restore_default_settings(m);
  ImGui::EndPopup();
}

// ---- the lobby server ------------------------------------------------------------------------------

char g_url_error[96];

void save_network_settings(LauncherModel* m) {
  // A refused URL leaves the dialog open with the typed text in place. The message goes into a
  // file-level buffer, because the dialog is drawn anew each frame and would otherwise lose it
  // after one.
  if (!lobby_url_acceptable(m->lobby_url_edit)) {
    copy_text_bounded(g_url_error, sizeof g_url_error, "The lobby server URL must begin with ws:// or wss://.");
    return;
  }
  g_url_error[0] = 0;
  // The host is told only while the lobby is enabled. The settings are written and the connection
  // is requested in either case.
  HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
  // The host gets the new URL before the connection is requested, so that the connection can use
  // it. The dialog is closed last, once all steps have run.
  if (h && h->set_lobby_url) h->set_lobby_url(h->user, m->lobby_url_edit);
  write_network_settings(m);
  connect_lobby_server(m);
  m->net.network_settings_open = 0;
}

void draw_network_settings(LauncherModel* m, const LauncherTheme& t) {
  if (!begin_modal("Network Settings", m->net.network_settings_open, 520)) {
    // Runs on every frame on which the dialog is not shown, so an old message cannot reappear when
    // it is opened again.
    g_url_error[0] = 0;
    return;
  }
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("Lobby server URL"));
  ImGui::SetNextItemWidth(440);
  // The field edits the model's buffer directly. With this flag InputText returns true only on
  // Enter, so ordinary typing does not save.
  const bool enter = ImGui::InputText("##lobby_server_url", m->lobby_url_edit, sizeof m->lobby_url_edit,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  launcher_note_item("##lobby_server_url");
  if (g_url_error[0]) {
    wrapped(t.warning, g_url_error, 440);
    launcher_note_item(g_url_error);
  }
  if (button("Cancel", 120)) {
    // As typing has already changed the model's buffer, Cancel has to put the old text back. It
    // takes the host's current URL, or an empty text if the host has none or the lobby is
    // disabled.
    HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
    const char* url = h && h->lobby_url ? h->lobby_url(h->user) : nullptr;
    copy_text_bounded(m->lobby_url_edit, sizeof m->lobby_url_edit, url ? url : "");
    g_url_error[0] = 0;
    m->net.network_settings_open = 0;
  }
  ImGui::SameLine();
  const bool filled = m->lobby_url_edit[0] != 0;
  // The button stands first in the "or" so that it is drawn on every frame; behind enter it would
  // be skipped on the frame Enter is pressed. The second test of filled is for Enter, which the
  // disabled button does not stop.
  if ((button("Save", 120, 0, filled) || enter) && filled) save_network_settings(m);
  ImGui::EndPopup();
}

// ---- the moderation list --------------------------------------------------------------------------

void draw_moderation(LauncherModel* m, const LauncherTheme& t) {
  if (!begin_modal("Ignored & Blocked", m->net.moderation_open, 520)) return;
  const int n = moderation_count();
  if (n == 0) {
    ImGui::TextUnformatted(ui_text("Nobody is ignored or blocked."));
    launcher_note_item("Nobody is ignored or blocked.");
    ImGui::TextColored(col(t.text_muted), "%s", ui_text("Right-click a player's name to add one."));
  } else {
    wrapped(t.text_muted, "Names are only labels -- the list follows the account, so renaming does not escape it.", 0);
    if (ImGui::BeginTable("##mod_list", 3, ImGuiTableFlags_SizingFixedFit)) {
      ImGui::TableSetupColumn("Player", ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableSetupColumn("State", ImGuiTableColumnFlags_WidthFixed, 90);
      ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 90);
      for (int i = 0; i < n; ++i) {
        // These sizes fit the list's own limits: ids of at most 39 bytes and labels of at most 63,
        // each with its terminator.
        char id[40], label[64];
        int kind = 0;
        if (!moderation_entry(i, id, sizeof id, label, sizeof label, &kind)) continue;
        // Every row has a "Remove" button, and the row number keeps their IDs apart.
        ImGui::PushID(i);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        char shown[1024];
        // The label is text that came from another player, so it goes through remote_text_prepare
        // before it is drawn. An entry without a label still gets a visible row.
        remote_text_prepare(label[0] ? label : "(unknown)", shown, sizeof shown);
        ImGui::TextUnformatted(shown);
        launcher_note_item((std::string("row:") + (label[0] ? label : "(unknown)")).c_str());
        ImGui::TableNextColumn();
        if (kind == 2)
          ImGui::TextColored(col(t.warning), "%s", ui_text("Blocked"));
        else
          ImGui::TextUnformatted(ui_text("Ignored"));
        ImGui::TableNextColumn();
        const bool remove = button("Remove", 84);
        // The ID is popped before the list changes, so leaving the loop early cannot leave it on
        // ImGui's stack.
        ImGui::PopID();
        if (remove) {
          moderation_set(id, label, 0);
          // Removal shortens the list and moves its last entry into the gap, so n and the indexes
          // no longer fit. The remaining rows are drawn on the next frame.
          break;
        }
      }
      ImGui::EndTable();
    }
  }
  if (button("Close", 120)) m->net.moderation_open = 0;
  ImGui::EndPopup();
}

}  // namespace

bool lobby_url_acceptable(const char* url) {
  if (!url) return false;
  const size_t n = std::strlen(url);
  return (std::strncmp(url, "ws://", 5) == 0 && n > 5) || (std::strncmp(url, "wss://", 6) == 0 && n > 6);
}

void draw_launcher_modals(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  draw_switch_bios(m, t);
  draw_bios_not_ready(m, t);
  draw_fmv_training(m, t);
  draw_fmv_timing(m, t);
  const BuiltinPickerState& b = builtin_picker_state();
  // A picker marked as inline is left out here; only the modal form is drawn among the dialogs.
  if (b.active && !b.is_inline) draw_builtin_picker_modal(t);
  draw_picker_warning_modal(t);
  draw_skip_launcher(m, t);
  draw_network_settings(m, t);
  draw_host_lobby(m, t);
  draw_lobby_password_prompt(m, t);
  draw_join_direct(m, t);
  draw_moderation(m, t);
  draw_automatch(m, t);
  draw_report_dialog(m, t);
  draw_restore_defaults(m, t);
}
