// The Settings page's SYSTEM box: which BIOS the game boots with, Browse for another image, the
// way back to the built-in BIOS, and the FMV training offer when the host has one.
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "launcher/launcher_bios.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_play.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

// Draws the box and routes its buttons into model calls: draw_system_section goes through
// draw_system_panel, which opens the bordered child that draw_bios_page fills. The model's
// bios_path decides the BIOS row, with an empty string standing for the built-in image; it selects
// the text shown, enables the way back and picks the tooltip. The training part appears only while
// codegen.pgo_optimize is set, and bios_optimize_refusal decides whether its button can be
// pressed.
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

constexpr float kBrowseW = 96, kRowH = 34;

}  // namespace

bool model_usable_disc_selected(const LauncherModel* m) {
  // A size text of "--" rules the disc out even when it is marked present and has a path.
  return m && m->content_present && m->content_path[0] && std::strcmp(m->content_size_text, "--") != 0;
}

const char* bios_builtin_button_tooltip(const LauncherModel* m) {
  return m && m->bios_path[0] ? "Switch to the built-in BIOS (no rebuild)." : "The built-in BIOS is already selected.";
}

const char* bios_optimize_refusal(const LauncherModel* m) {
  if (!m) return "Select a disc image first.";
  // The order sets which reason is shown: a running job is reported before a missing disc. Null
  // means allowed, so one result serves as both the disabled state and the tooltip.
  if (m->job_busy) return "A build job is already running.";
  if (!model_usable_disc_selected(m)) return "Select a disc image first.";
  return nullptr;
}

void request_bios_picker(LauncherModel* m, const char* title, bool from_wizard) {
  if (!m) return;
  FilePickerRequest r;
  r.mode = kPickerOpen;
  r.title = title && title[0] ? title : "Select BIOS file";
  r.filters = {"*.bin", "*.rom"};
  r.description = "BIOS image (.bin .rom)";
  if (m->bios_path[0]) r.initial_path = m->bios_path;
  r.is_inline = from_wizard;
  // The callback holds the bare model pointer and may run after this function has returned, so the
  // model must outlive the request. A null path leaves the current BIOS as it is.
  r.callback = [m](const char* path) {
    if (path) model_set_bios_file(m, path);
  };
  request_file_picker(m, std::move(r));
}

void draw_bios_page(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  section_title("SYSTEM");
  launcher_note_item("SYSTEM");
  // Paired with the PopStyleVar at the end; a return added in between would leave the padding
  // pushed for whatever is drawn next.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 8));
  const float row_left = ImGui::GetCursorPosX();
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("BIOS"));
  const float label_w = ImGui::CalcTextSize(ui_text("BIOS")).x;
  ImGui::SameLine(0, t.gap);
  const float name_x = ImGui::GetCursorPosX();
  // The name gets what the label, the Browse button and one gap leave over, but at least 50. With
  // 600 available, the name starting 50 in and a gap of 10, that is 600 - 50 - 96 - 10 = 444.
  const float w = std::max(avail - (name_x - row_left) - kBrowseW - t.gap, 50.0f);
  char shown[512];
  const bool chosen = m->bios_path[0] != 0;
  fit_text_with_ellipsis(chosen ? m->bios_path : "built-in BIOS", shown, sizeof shown, w);
  ImGui::TextColored(col(chosen ? t.text : t.text_muted), "%s", shown);
  launcher_note_item((std::string("bios:") + shown).c_str());
  // Placed from the row's left edge, so Browse stays flush right however short the name is.
  ImGui::SameLine(row_left + avail - kBrowseW);
  if (ImGui::Button(ui_text("Browse"), ImVec2(kBrowseW, kRowH))) request_bios_picker(m, "Select BIOS file", false);
  launcher_note_item("Browse##bios");

  // Repeats the offset of the name above, label width plus gap, so the button lines up under it.
  ImGui::SetCursorPosX(row_left + label_w + t.gap);
  ImGui::BeginDisabled(!chosen);
  // The empty path is what selects the built-in BIOS.
  if (ImGui::Button(ui_text("Use built-in BIOS"), ImVec2(0, kRowH))) model_set_bios_file(m, "");
  launcher_note_item("Use built-in BIOS");
  ImGui::EndDisabled();
  hover_reason(bios_builtin_button_tooltip(m));

  if (m->codegen.pgo_optimize) {
    ImGui::Dummy(ImVec2(0, 14));
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(t.text_muted), "%s",
                       "Train this PC on the intro FMV, then rebuild with profile-guided optimization. Safe for "
                       "rollback netplay \xE2\x80\x94 each peer may optimize independently.");
    ImGui::PopTextWrapPos();
    launcher_note_item("fmv training text");
    ImGui::Dummy(ImVec2(0, 8));
    const char* refusal = bios_optimize_refusal(m);
    ImGui::BeginDisabled(refusal != nullptr);
    if (ImGui::Button(ui_text("Optimize FMV Playback"), ImVec2(0, kRowH))) request_pgo_confirm(m);
    launcher_note_item("Optimize FMV Playback");
    ImGui::EndDisabled();
    hover_reason(refusal ? refusal
                    : "Instrument \xE2\x86\x92 play intro (~3 min) \xE2\x86\x92 rebuild with PGO. Uses existing "
                      "generated C (no setup wizard).");
  }
  ImGui::PopStyleVar();
}

void draw_system_panel(LauncherModel* m, const LauncherTheme& t) {
  if (ImGui::BeginChild("system", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY))
    draw_bios_page(m, t);
  // ImGui requires EndChild whatever BeginChild returned, so it stands outside the condition.
  ImGui::EndChild();
}

// The registry's entry for the box.
void draw_system_section(LauncherModel* m, const LauncherTheme& t) { draw_system_panel(m, t); }
