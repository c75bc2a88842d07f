// The first-run setup wizard: the build-tools step when the product compiles game sources, then the
// BIOS, the disc (or the discs of a set) and, when the code generator is there, the generate
// step; and the running setup job's progress view that stands in for it. Every decision is the
// model's; the wizard shows its predicates and calls its starters.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "launcher/launcher_bios.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_play.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

// Shows one popup at a time, chosen afresh on each frame from the model: the job's progress while
// job_busy is set, otherwise the build-tools step, the content step or the inline file browser.
// draw_setup_wizard_modal is the entry and polls the job before it chooses, so a finished job
// gives way to the wizard at once. The steps keep no state of their own; buttons start jobs, open
// pickers or set model fields such as wizard_step and requested_action, and the next frame shows
// the result. Job texts are shared by the steps and are cleared when the player goes back or
// leaves.
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Serves as both the title and the popup's ID, so opening, testing and drawing the popup all have
// to use this one string.
constexpr const char* kWizard = "First-run setup";
// Both pickers pass the number of entries as a plain 6, so a pattern added or removed here has to
// be counted there as well.
const char* const kDiscPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"};
const char* const kDumpAdvice =
    "This game needs a .cue with its .bin tracks, a .chd compressed dump, or an official re-release image (.car). "
    "Check how many tracks your disc has: multitrack discs come as a .cue with one .bin per track. Make the dump "
    "from your original disc with a disc-dumping tool; a single-track .bin or .iso cannot be turned into a "
    "multitrack dump.";

// Falls back to a general word when the product sets none, so the result can go into a sentence
// without a null test. The pointer is the model's own string and not a copy.
const char* media_of(const LauncherModel* m) { return m->media_word && m->media_word[0] ? m->media_word : "ROM"; }
const char* title_of(const LauncherModel* m) { return m->game_title && m->game_title[0] ? m->game_title : "this game"; }

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// Prints through "%s", so a percent sign in a message or file name is not taken as a format. The
// note gets the string as passed, before ui_text.
void text(const LauncherColor& c, const char* s, bool wrap = true) {
  if (wrap) ImGui::PushTextWrapPos(0);
  ImGui::TextColored(col(c), "%s", ui_text(s));
  if (wrap) ImGui::PopTextWrapPos();
  launcher_note_item(s);
}

// A disabled button returns false, so callers can act on the result without testing their
// condition again. Labels may end in "##name", which ImGui hides but counts in the ID; that keeps
// apart buttons that read the same.
bool button(const char* label, float w, float h, bool enabled = true, bool padded = false) {
  if (padded) ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(ui_text(label), ImVec2(w, h));
  launcher_note_item(label);
  ImGui::EndDisabled();
  if (padded) ImGui::PopStyleVar();
  return pressed;
}

// "OK" or "Needed" at the start of a row.
void state_mark(const LauncherTheme& t, bool ok) {
  // Lowers the text to the baseline of framed controls, so the mark lines up with the buttons
  // further along the row.
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(ok ? t.ok : t.warning), "%s", ui_text(ok ? "OK" : "Needed"));
  launcher_note_item(ok ? "mark:OK" : "mark:Needed");
  ImGui::SameLine();
}

// Draws a value cut to width, or the muted placeholder when the value is null or empty. Only a
// real value gets its full text on hover. The note joins the prefix and what is shown, such as
// "bios:built-in BIOS".
void fitted(const LauncherTheme& t, const char* value, const char* empty, float width, const char* note) {
  char shown[512];
  const bool set = value && value[0];
  fit_text_with_ellipsis(set ? value : empty, shown, sizeof shown, width);
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(col(set ? t.text : t.text_muted), "%s", shown);
  launcher_note_item((std::string(note) + shown).c_str());
  if (set) hover_reason(value);
}

// Needs both the flag and a path: the path alone can be left over from content that is no longer
// present.
bool disc_selected(const LauncherModel* m) { return m->content_present && m->content_path[0]; }
// Only families of media kind 1 carry a disc verdict, so others pass without one. For those that
// do, statuses 0 and 3 count as not accepted.
bool disc_verdict_ok(const LauncherModel* m) {
  if (!(m->family && m->family->media_kind == 1)) return true;
  return m->disc_info.disc_status != 0 && m->disc_info.disc_status != 3;
}
// A size text of "--" means no size is known for the file, and it blocks the disc even when the
// verdict is good.
bool disc_ok(const LauncherModel* m) {
  return disc_selected(m) && std::strcmp(m->content_size_text, "--") != 0 && disc_verdict_ok(m);
}

// Products that generate nothing go straight to the content step, whatever wizard_step holds.
bool toolchain_step_shown(const LauncherModel* m) { return m->codegen.generate_offered && m->wizard_step == 0; }
// The offer stands until it is decided, and Back in the content step clears the decision, so the
// offer can return.
bool update_offered(const LauncherModel* m) { return m->toolchain_update_available && !m->toolchain_update_decided; }
// The second part is the exact opposite of the test in wizard_step_numbers that gives a generate
// step. So when a BIOS needs a rebuild, either that step is on the page or these buttons take the
// place of the continue button, not both.
bool rebuild_buttons_apply(const LauncherModel* m) {
  return model_bios_needs_rebuild(m) && (model_setup_confirm_only(m) || !model_has_generate_hooks(m));
}

void request_disc_picker(LauncherModel* m) {
  char title[96];
  std::snprintf(title, sizeof title, "Select %s (.cue/.bin/.car/.chd)", media_of(m));
  const FamilyDescriptor* f = m->family;
  // The family's own patterns win; the general list serves only when no family is set.
  FilePickerRequest r = make_game_picker_request(m, title, f ? f->disc_patterns : kDiscPatterns,
                                                 f ? f->disc_pattern_count : 6, nullptr, true);
  // A null path leaves the current pick alone. The lambda holds the model pointer, which has to
  // outlive the open picker.
  r.callback = [m](const char* path) {
    if (path) identify_content_file(m, path);
  };
  request_file_picker(m, std::move(r));
}

// Starts nothing itself: it drops any content so that the demo runs without a disc, closes the
// wizard, clears the old job texts and records action 1 as the request.
void play_builtin_demo(LauncherModel* m) {
  m->content_path[0] = 0;
  m->content_present = 0;
  m->show_setup_wizard = 0;
  m->job_progress_text[0] = m->job_result_text[0] = 0;
  m->requested_action = 1;
}

void request_slot_picker(LauncherModel* m, int slot) {
  char title[96];
  std::snprintf(title, sizeof title, "Select %s (.cue/.bin/.car/.chd)", media_of(m));
  FilePickerRequest r = make_game_picker_request(m, title, kDiscPatterns, 6,
                                                 "Disc image (.cue .bin .img .iso .car .chd)", true);
  // Stores the path in the given slot of the set, while the single-disc picker identifies the file
  // as the current content.
  r.callback = [m, slot](const char* path) {
    if (path) model_set_disc_path(m, slot, path);
  };
  request_file_picker(m, std::move(r));
}

// ---- the build-tools step ------------------------------------------------------------------------

void draw_toolchain_step(LauncherModel* m, const LauncherTheme& t) {
  // One step serves two cases, the first check of the tools and the offer of a newer version; this
  // choice sets the wording, the button's label and whether Skip appears.
  const bool update = update_offered(m);
  char line[512];
  ImGui::TextColored(col(t.heading), "%s", ui_text(update ? "Toolchain update" : "Build tools"));
  launcher_note_item(update ? "Toolchain update" : "Build tools");
  if (update)
    std::snprintf(line, sizeof line,
                  "%s found newer build tools. Update them with your package manager (recommended), or keep your "
                  "current install for this session.",
                  title_of(m));
  else
    std::snprintf(line, sizeof line,
                  "%s builds game sources on your machine. It needs CMake, Ninja, Python 3 and C/C++ compilers "
                  "from your package manager; Next checks that they are there.",
                  title_of(m));
  text(t.text, line);
  space(12);
  text(t.text, "1. Build tools check");
  text(t.text_muted,
       "Nothing is downloaded: install the tools with your package manager, for example on Debian or Ubuntu "
       "\"apt-get install cmake ninja-build python3 gcc g++\", then press Next.");
  if (m->toolchain_version_text[0]) {
    std::snprintf(line, sizeof line, "Installed: %s   Latest: %s", "\xE2\x80\x94", m->toolchain_version_text);
    ImGui::TextColored(col(update ? t.warning : t.ok), "%s", line);
  }
  // Progress and result are separate texts and may both be set: news is drawn in the good colour,
  // a failure or advice in the warning colour.
  if (m->job_progress_text[0]) {
    space(8);
    text(t.ok, m->job_progress_text);
  }
  if (m->job_result_text[0]) {
    space(6);
    text(t.warning, m->job_result_text);
  }
  space(14);
  // Decides whether Next or Update can be pressed; both labels start the same toolchain job.
  const bool ready = setup_tools_step_done(m);
  if (button(update ? "Update##tc_next" : "Next##tc_next", 140, 34, ready)) launcher_start_toolchain_job(m);
  // Attaches to the button just drawn, so it has to come before Skip is submitted. A running job
  // is named first, since the tools can't be judged until it ends.
  if (!ready) hover_reason(m->job_busy ? "Wait for the current job to finish" : "Install the build tools first");
  if (update) {
    ImGui::SameLine();
    if (button("Skip for now##tc_skip", 140, 34)) keep_current_toolchain(m);
    hover_reason("Keep the installed toolchain for this session.");
  }
}

// ---- the content step ----------------------------------------------------------------------------

void draw_heading(LauncherModel* m, const LauncherTheme& t, bool bios_step) {
  char heading[160], body[640];
  const char* media = media_of(m);
  // A BIOS that needs a rebuild goes first, because it applies even to a build that is otherwise
  // ready; next comes a build that only wants its files confirmed, and last the full setup.
  if (model_bios_needs_rebuild(m)) {
    // Where the BIOS can be prepared in place the model supplies its own title and text; otherwise
    // the player is told to rebuild or go back to the built-in one.
    if (model_can_prepare_bios(m)) {
      std::snprintf(heading, sizeof heading, "%s", model_bios_prepare_title(m));
      std::snprintf(body, sizeof body, "%s", model_bios_prepare_text(m));
    } else {
      std::snprintf(heading, sizeof heading, "Rebuild required for this BIOS");
      std::snprintf(body, sizeof body,
                    "%s was built against a different BIOS. Keep your selection below and choose Generate & rebuild "
                    "to compile this one in (you need a disc image for that), or switch back to the built-in BIOS to "
                    "play now.",
                    title_of(m));
    }
  } else if (model_setup_confirm_only(m)) {
    if (bios_step) {
      std::snprintf(heading, sizeof heading, "Confirm BIOS and %s", media);
      std::snprintf(body, sizeof body,
                    "This build is already generated. Select a PlayStation BIOS (or keep the built-in BIOS) and a .cue "
                    "with its .bin tracks so %s can launch.",
                    title_of(m));
    } else {
      std::snprintf(heading, sizeof heading, "Confirm %s", media);
      std::snprintf(body, sizeof body, "This build is already ready. Confirm a playable %s below.", media);
    }
  } else {
    std::snprintf(heading, sizeof heading, "Setup required");
    if (bios_step)
      std::snprintf(body, sizeof body, "%s needs a %s to launch. You must legally own the dumps.", title_of(m), media);
    else
      std::snprintf(body, sizeof body,
                    "%s needs a playable %s before you can launch. Pick your file below (you must legally own this "
                    "dump).",
                    title_of(m), media);
  }
  ImGui::TextColored(col(t.heading), "%s", ui_text(heading));
  launcher_note_item(heading);
  text(t.text, body);
  space(10);
}

void draw_bios_step(LauncherModel* m, const LauncherTheme& t) {
  text(t.text, "1. PlayStation BIOS (optional)");
  text(t.text_muted, "Optional \xE2\x80\x94 the built-in BIOS is used unless you browse for a retail dump (exactly 512 KB).");
  // The mark follows bios_ok and not the path, so it can read OK while the row shows the built-in
  // BIOS.
  state_mark(t, m->bios_ok != 0);
  fitted(t, m->bios_path, "built-in BIOS", 300, "bios:");
  ImGui::SameLine();
  if (button("Browse BIOS##setup", 128, 32, true, true))
    request_bios_picker(m, "Select a PlayStation BIOS image (512 KB)", true);
  ImGui::SameLine();
  // An empty path selects the built-in BIOS, and the button is greyed when the path is already
  // empty.
  if (button("Use built-in BIOS##setup", 156, 32, m->bios_path[0] != 0)) model_set_bios_file(m, "");
  hover_reason(bios_builtin_button_tooltip(m));
  // Mismatch and rejection turn the status into a warning; other statuses are plain information.
  if (m->bios_status_text[0])
    text(m->bios_crc_mismatch || m->bios_rejected ? t.warning : t.text_muted, m->bios_status_text);
  space(12);
}

void draw_one_disc(LauncherModel* m, const LauncherTheme& t, int step) {
  char line[256];
  const char* media = media_of(m);
  std::snprintf(line, sizeof line, "%d. %s image", step, media);
  text(t.text, line);
  text(t.text_muted, kDumpAdvice);
  state_mark(t, disc_ok(m));
  // Passes an empty value when no disc counts as selected, so a leftover path is not shown as a
  // pick.
  fitted(t, disc_selected(m) ? m->content_path : "", "(none selected)", 360, "disc:");
  ImGui::SameLine();
  std::snprintf(line, sizeof line, "Browse %s##setup", media);
  if (button(line, 128, 32, true, true)) request_disc_picker(m);
  if (m->family && m->family->media_kind == 1 && disc_selected(m))
    draw_disc_selection_panel(m, t, ImGui::GetContentRegionAvail().x);
  // ext points into content_path and is used only to quote the ending. A track image gets a
  // warning here but is not refused.
  if (const char* ext = track_image_extension(m->content_path); ext && disc_selected(m)) {
    std::snprintf(line, sizeof line,
                  "You picked a track image (%s). Prefer the matching .cue in the same folder so multitrack discs are "
                  "handled correctly.",
                  ext);
    text(t.warning, line);
  }
  // Without a game of its own the program carries a demo that needs no disc: a way in at once.
  if (m->builtin_demo && !disc_selected(m)) {
    space(10);
    text(t.text_muted, "No disc at hand? The built-in demo runs without one; you can pick a disc later from the launcher.");
    if (button("Play the built-in demo##setup", 220, 32, !m->job_busy, true)) play_builtin_demo(m);
    ImGui::SameLine();
    // The launcher's pages (Settings, Controller, ...) without a disc; PLAY there runs the demo.
    if (button("Open the launcher##setup", 200, 32, !m->job_busy, true)) {
      // Closes the wizard without setting requested_action, which is the difference from the demo
      // button above.
      m->show_setup_wizard = 0;
      m->job_progress_text[0] = m->job_result_text[0] = 0;
    }
  }
}

// Stands in for the single-disc row when the set has more than one disc: a count line, one row per
// disc, and the search for the rest.
void draw_disc_set(LauncherModel* m, const LauncherTheme& t, int step) {
  const int n = model_disc_count(m), located = model_present_disc_count(m);
  char line[256];
  std::snprintf(line, sizeof line, "%d. Disc images (%d)", step, n);
  text(t.text, line);
  std::snprintf(line, sizeof line, "%d of %d located", located, n);
  ImGui::TextColored(col(located < n ? t.warning : t.ok), "%s", line);
  launcher_note_item(line);
  ImGui::SameLine();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("- all discs are required."));
  ImGui::SameLine();
  ImGui::TextColored(col(t.text_muted), "(?)");
  hover_reason((std::string(kDumpAdvice) + " Always point Generate at the .cue when one exists.").c_str(),
             ImGui::GetCursorPosX() + 32 * ImGui::GetFontSize());
  const ImGuiStyle& st = ImGui::GetStyle();
  // Makes the box just high enough for n rows, so it needs no scrolling: four discs with a frame
  // of 27, spacing of 8 and padding of 12 give 4 * 35 + 24 = 164.
  const float h = n * (ImGui::GetFrameHeight() + st.ItemSpacing.y) + 2 * st.WindowPadding.y;
  if (ImGui::BeginChild("##setup_discs", ImVec2(0, h), ImGuiChildFlags_Borders)) {
    for (int i = 0; i < n; ++i) {
      // The rows all hold a button labelled "Browse"; the index in the ID keeps a click with its
      // own disc.
      ImGui::PushID(i);
      const char* label = model_disc_label(m, i);
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(ui_text(label));
      ImGui::SameLine();
      // Measured after the label, so a longer label leaves less for the path; the 88 wide button
      // and one spacing are kept free.
      const float right = ImGui::GetContentRegionAvail().x - 88 - st.ItemSpacing.x;
      // A located disc shows its path; a missing one shows the file name to look for if the model
      // knows it, and a plain placeholder if not.
      if (model_disc_present(m, i)) {
        char shown[512];
        fit_text_with_ellipsis(model_disc_path(m, i), shown, sizeof shown, right);
        ImGui::TextUnformatted(shown);
        hover_reason(model_disc_path(m, i));
      } else if (const char* expected = model_disc_file_name(m, i); expected && expected[0]) {
        ImGui::TextColored(col(t.text_muted), "%s", expected);
        std::snprintf(line, sizeof line, "Look for a file named:\n%s", expected);
        hover_reason(line);
      } else {
        ImGui::TextColored(col(t.text_muted), "%s", ui_text("(not selected)"));
      }
      // Places the button from the right edge of the box and not after the text, so the buttons
      // form one column whatever the length of the paths.
      ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 88);
      if (button("Browse", 88, 0)) request_slot_picker(m, i);
      ImGui::PopID();
    }
  }
  // Outside the if, because ImGui wants EndChild even when BeginChild returned false for a clipped
  // box.
  ImGui::EndChild();
  const bool enabled = wizard_find_discs_enabled(m);
  if (button("Find other discs", 150, 28, enabled)) {
    // The outcome goes into job_progress_text, which draw_content_step prints further down in this
    // same frame.
    const int found = model_fill_sibling_discs(m);
    if (found > 0)
      std::snprintf(m->job_progress_text, sizeof m->job_progress_text, "Located %d more disc image(s).", found);
    else
      copy_text_bounded(m->job_progress_text, sizeof m->job_progress_text,
                        "No sibling disc images found next to the one you picked -- browse for them.");
  }
  // The hint is for an empty set only. With every disc located the button is greyed too, and the
  // count line already says why.
  if (!enabled && located == 0) hover_reason("Pick one disc first, then this looks for the rest.");
}

void draw_generate_step(LauncherModel* m, const LauncherTheme& t, int step) {
  char line[512];
  std::snprintf(line, sizeof line, "%d. Generate from disc", step);
  text(t.text, line);
  const char* d = m->codegen.setup_action_description;
  text(t.text_muted,
       d && d[0] ? d
                 : "Uses the selected disc image (.cue + track .bin files, or a single-file .bin/.car) with the local "
                   "SDK, then verifies digests against the game identity. Always point Generate at the .cue when one "
                   "exists.");
  // The product's own label wins; otherwise the wording depends on whether generating also
  // rebuilds the program.
  const char* label = m->codegen.generate_label && m->codegen.generate_label[0] ? m->codegen.generate_label
                      : m->codegen.rebuild                                       ? "Generate & rebuild\xE2\x80\xA6"
                                                                                 : "Prepare disc\xE2\x80\xA6";
  // Needs a disc that passes all of disc_ok and no running job, since the press starts a job on
  // content_path.
  const bool ready = disc_ok(m) && !m->job_busy;
  // Grows beyond 240 when the label needs it, as the product may supply a long one: text 250 wide
  // with 8 of padding on either side gives 266.
  const float w = std::max(240.0f, ImGui::CalcTextSize(ui_text(label)).x + 2 * ImGui::GetStyle().FramePadding.x);
  if (button(label, w, 32, ready)) launcher_start_disc_prepare(m, m->content_path);
  if (!ready) {
    std::snprintf(line, sizeof line, "Select a verified %s first", media_of(m));
    hover_reason(line);
  }
  space(8);
}

void draw_content_step(LauncherModel* m, const LauncherTheme& t) {
  const bool bios_step = model_bios_image_required(m);
  // Filled in by wizard_step_numbers, so the printed numbers match the rows that are drawn; a
  // generate_step of 0 means there is no such row.
  int disc_step = 0, generate_step = 0;
  wizard_step_numbers(m, &disc_step, &generate_step);
  draw_heading(m, t, bios_step);
  if (bios_step) draw_bios_step(m, t);
  if (model_disc_count(m) > 1)
    draw_disc_set(m, t, disc_step);
  else
    draw_one_disc(m, t, disc_step);
  space(8);
  if (generate_step) draw_generate_step(m, t, generate_step);
  if (m->job_busy) return;  // a job started here: its progress view takes over next frame
  if (m->job_progress_text[0]) text(t.ok, m->job_progress_text);
  if (m->job_result_text[0]) text(t.warning, m->job_result_text);
  space(14);
  if (m->codegen.generate_offered) {
    if (button("Back", 100, 34)) {
      m->wizard_step = 0;
      // Takes back an earlier "Skip for now", so the build-tools step can offer the update again.
      m->toolchain_update_decided = 0;
      m->job_progress_text[0] = m->job_result_text[0] = 0;
    }
    ImGui::SameLine();
  }
  if (rebuild_buttons_apply(m)) {
    // A null refusal means the rebuild may start; any text both greys the button and serves as its
    // hover reason.
    const char* refusal = setup_prepare_refusal(m);
    if (button(model_can_prepare_bios(m) ? model_bios_prepare_label(m) : "Generate & rebuild", 220, 34, !refusal))
      setup_prepare_with_bios(m);
    hover_reason(refusal);
    ImGui::SameLine();
    if (button("Use built-in BIOS", 156, 34)) model_set_bios_file(m, "");
    hover_reason("Play now with the built-in BIOS (no rebuild).");
  } else {
    char label[96];
    // Both formats take the one media word, for example "Confirm BIOS and ROM" or "Confirm ROM".
    if (model_setup_confirm_only(m))
      std::snprintf(label, sizeof label, bios_step ? "Confirm BIOS and %s" : "Confirm %s", media_of(m));
    else
      std::snprintf(label, sizeof label, "Continue to launcher");
    // The model decides whether setup can end. The reason is worked out only after a refusal,
    // because wizard_continue_reason has no answer for "nothing is wrong".
    const bool complete = setup_can_finish(m);
    if (button(label, 220, 34, complete)) setup_finish(m);
    if (!complete) {
      char reason[160];
      wizard_continue_reason(m, reason, sizeof reason);
      hover_reason(reason);
    }
  }
}

}  // namespace

// ---- the rules -----------------------------------------------------------------------------------

void wizard_step_numbers(const LauncherModel* m, int* disc_step, int* generate_step) {
  const bool bios = model_bios_image_required(m);
  const int d = bios ? 2 : 1;
  if (disc_step) *disc_step = d;
  if (generate_step) *generate_step = model_has_generate_hooks(m) && !model_setup_confirm_only(m) ? d + 1 : 0;
}

// Compares the last four characters without regard to case and returns a pointer into path, valid
// as long as path is: "disc.BIN" gives ".BIN". A .cue, a path shorter than four characters or null
// gives null.
const char* track_image_extension(const char* path) {
  if (!path) return nullptr;
  const size_t n = std::strlen(path);
  if (n < 4) return nullptr;
  const char* ext = path + n - 4;
  return text_equal_nocase(ext, ".bin") || text_equal_nocase(ext, ".img") ? ext : nullptr;
}

// The search works from a disc already picked, so one must be located, and it has nothing to do
// once all are: in a set of three it is on at one or two located.
bool wizard_find_discs_enabled(const LauncherModel* m) {
  if (!m || model_disc_count(m) < 2) return false;
  const int located = model_present_disc_count(m);
  return located > 0 && located < model_disc_count(m);
}

void wizard_continue_reason(const LauncherModel* m, char* out, size_t size) {
  if (!out || !size) return;
  const bool bios_step = model_bios_image_required(m);
  const char* r;
  // The first match wins from here on, so the player is told one obstacle at a time. A missing
  // disc comes before a running job, because the later checks concern the picked disc.
  if (!disc_selected(m)) {
    std::snprintf(out, size, "Select a %s first", media_of(m));
    return;
  }
  if (m->job_busy)
    r = "Wait for the current job to finish";
  else if (bios_step && model_bios_needs_rebuild(m))
    r = model_can_prepare_bios(m) ? "Prepare this BIOS first, or switch to the built-in BIOS"
                                  : "Generate & rebuild with this BIOS first, or switch to the built-in BIOS";
  else if (bios_step && !m->bios_ok)
    r = "BIOS check required";
  else if (m->lobby_enabled && m->family && m->family->media_kind == 1 && !m->disc_info.disc_toc_ok)
    r = "Disc mount / track layout not accepted";
  else if (!disc_verdict_ok(m))
    r = "Disc image not accepted";
  else if (m->codegen.play_requires_generate && !m->setup_done)
    r = "Generate from the disc first";
  else
    r = "Locate every disc of the set first";
  // The last branch above is what remains after the other tests, so a new reason for refusing to
  // finish needs a branch of its own there or it will be reported as a missing disc.
  std::snprintf(out, size, "%s", r);
}

// ---- drawing -------------------------------------------------------------------------------------

void draw_setup_job_progress(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  // Opens the popup only when it is not open yet, as opening it on each frame would restart it.
  // Popups at one level replace each other, so this also takes the wizard's place.
  if (!ImGui::IsPopupOpen("##setup_progress")) ImGui::OpenPopup("##setup_progress");
  // Set on each frame with the pivot at the middle, so the popup stays centred when the window is
  // resized or the text changes its height.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(560, 0), ImGuiCond_Always);
  if (!ImGui::BeginPopupModal("##setup_progress", nullptr,
                              ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove))
    return;
  // CloseCurrentPopup works only between Begin and End, so the finished job is handled here,
  // inside the popup, and EndPopup still has to be called.
  if (!m->job_busy) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  launcher_note_item("##setup_progress");
  ImGui::TextColored(col(t.heading), "%s", ui_text(m->job_title[0] ? m->job_title : "Setting up"));
  const float wrap = ImGui::GetContentRegionAvail().x;
  // Measures a text's height at a given wrap width for setup_progress_status_line. The width comes
  // through the void pointer because the lambda captures nothing, hence the float copy below whose
  // address is passed.
  auto height = [](const char* s, void* w) { return ImGui::CalcTextSize(s, nullptr, false, *(float*)w).y; };
  float w = wrap;
  char line[260];
  // Limits the status to the height of three lines, so a long message can't push the bar and
  // Cancel out of place.
  const bool warning = setup_progress_status_line(m->job_progress_text, 3 * ImGui::GetTextLineHeightWithSpacing(),
                                                  height, &w, line, sizeof line);
  text(warning ? t.warning : t.text, line);
  const float fraction = m->job_fraction >= 0 ? m->job_fraction : m->job_spinner;
  // A job that knows its progress gives 0 to 1, so 0.4 fills 40 percent. A negative job_fraction
  // means it is unknown, and ImGui draws a moving bar for a negative value that changes with time.
  ImGui::ProgressBar(m->job_fraction >= 0 ? fraction : -1.0f * (float)ImGui::GetTime(), ImVec2(-1, 14), "");
  space(10);
  if (button("Cancel##setup_job", 120, 34)) launcher_cancel_setup_job(m);
  ImGui::EndPopup();
}

void draw_setup_wizard_modal(LauncherModel* m, const LauncherTheme& t) {
  // A running job keeps this going even with the wizard closed, so its progress stays visible and
  // it continues to be polled.
  if (!model_setup_mode(m) || (!m->show_setup_wizard && !m->job_busy)) return;
  // Has to come before job_busy is read again: a job that ends in this poll is then followed by
  // the wizard in the same frame.
  launcher_poll_setup_job(m);
  if (m->job_busy) {
    draw_setup_job_progress(m, t);
    return;
  }
  const BuiltinPickerState& b = builtin_picker_state();
  // The file browser can be drawn inside the wizard instead of over it; it then replaces the step
  // and gets a wider window.
  const bool browser = b.active && b.is_inline;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  if (m->show_setup_wizard && !ImGui::IsPopupOpen(kWizard)) ImGui::OpenPopup(kWizard);
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(browser ? 720.0f : 640.0f, 0), ImGuiCond_Always);
  // Caps the height at 92 percent of the viewport, 920 of 1000, so that long steps scroll and the
  // buttons stay within reach.
  ImGui::SetNextWindowSizeConstraints(ImVec2(520, 0), ImVec2(FLT_MAX, 0.92f * vp->Size.y));
  if (!ImGui::BeginPopupModal(kWizard, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) return;
  // The flag can be off here when the first test passed only because of a running job that the
  // poll then ended.
  if (!m->show_setup_wizard) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  launcher_note_item(kWizard);
  ImGui::PushTextWrapPos(0);
  if (browser) {
    draw_builtin_file_browser(t, false);
  } else {
    if (toolchain_step_shown(m))
      draw_toolchain_step(m, t);
    else
      draw_content_step(m, t);
    // A button in the step above may just have started a job; Quit is then left out for the rest
    // of this frame, and the progress view follows on the next.
    if (!m->job_busy) {
      ImGui::SameLine();
      // Records action 2 as a request and leaves the popup open; nothing is closed from here.
      if (button("Quit##setup", 100, 34)) m->requested_action = 2;
    }
  }
  ImGui::PopTextWrapPos();
  ImGui::EndPopup();
}
