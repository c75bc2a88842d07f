// The BIOS selection of the launcher model: judging it through the host's check, and picking a
// new image (adopt, offer to prepare, or refuse).
#include "launcher/launcher_bios.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"

namespace {

// The picked path resolved when it exists, else as typed; cut at 511 characters.
void resolve_candidate(const char* path, char out[512]) {
  // Cleared first, so a null or empty path gives an empty string, which model_set_bios_file takes
  // as the choice of the built-in BIOS.
  out[0] = 0;
  if (!path || !path[0]) return;
  char resolved[PATH_MAX];
  // realpath fails for a path that does not exist, and the typed text is then kept. Resolving lets
  // the comparison in model_set_bios_file see two spellings of one existing file, such as a link
  // and its target, as equal.
  copy_text_bounded(out, 512, ::realpath(path, resolved) ? resolved : path);
}

// Works out the verdict flags and the status text afresh from m->bios_path, so a caller stores the
// path before calling it. Status text written earlier is lost, and so is a refusal flagged by
// bios_rejected.
void judge(LauncherModel* m) {
  m->bios_ok = m->bios_crc_mismatch = m->bios_can_prepare = 0;
  m->bios_override_ok = m->bios_rejected = 0;
  m->bios_status_text[0] = 0;
  // Without a BIOS requirement the answer is yes, with no status text, and the host is not asked.
  if (!m->bios_required) {
    m->bios_ok = 1;
    return;
  }
  BiosCheckResult r;
  // The return value can be ignored: without a host check the result stays zeroed, which reads as
  // not usable, no action and no message.
  run_bios_check(m, m->bios_path, &r);
  // The host's check has no "accept regardless" answer; bios_override_ok stays clear.
  m->bios_ok = r.usable != 0;
  m->bios_crc_mismatch = r.crc_mismatch != 0;
  // The host fills this buffer, so the last byte is forced to NUL before the message is read as a
  // string.
  r.message[sizeof r.message - 1] = 0;
  if (m->bios_path[0]) {
    // Taken over for a chosen file only. With an empty path the flag stays 0 even if the host
    // reports an available action.
    m->bios_can_prepare = r.action_available != 0;
    copy_text_bounded(m->bios_status_text, sizeof m->bios_status_text, r.message);
  } else {
    // For the empty path the host's message wins. Without one, the fixed text appears if the check
    // passed, else the status stays empty.
    copy_text_bounded(m->bios_status_text, sizeof m->bios_status_text,
                      r.message[0] ? r.message : (m->bios_ok ? "Using the built-in BIOS." : ""));
  }
}

}  // namespace

bool run_bios_check(const LauncherModel* m, const char* path, BiosStatus* result) {
  if (!result) return false;
  std::memset(result, 0, sizeof *result);
  if (!m || !m->check_bios) return false;
  // The host gets "" in place of a null path, so its check need not handle null.
  m->check_bios(path ? path : "", result);
  return true;
}

void identify_bios_file(LauncherModel* m) {
  if (m) judge(m);
}

// Adopts a path without asking whether it is usable; judge only records the verdict. The path goes
// to the live field and to the settings together, and a pending offer path and the saved previous
// path are dropped. judge runs after the path is stored because it reads m->bios_path.
void model_apply_bios_path(LauncherModel* m, const char* path) {
  if (!m) return;
  char candidate[512];
  resolve_candidate(path, candidate);
  copy_text_bounded(m->bios_path, sizeof m->bios_path, candidate);
  copy_text_bounded(m->settings.bios_path, sizeof m->settings.bios_path, candidate);
  m->bios_offer_path[0] = 0;
  m->bios_previous_saved = 0;
  m->bios_previous_path[0] = 0;
  m->bios_override_ok = 0;
  m->bios_rejected = 0;
  judge(m);
  remember_content_choices(m);
}

void model_set_bios_file(LauncherModel* m, const char* path) {
  if (!m) return;
  char candidate[512];
  resolve_candidate(path, candidate);
  // Picking the current image again changes nothing and raises no new offer. Both sides are
  // compared in resolved form when the file exists.
  if (std::strcmp(candidate, m->bios_path) == 0) return;
  if (!candidate[0]) {
    model_apply_bios_path(m, "");
    return;
  }
  BiosCheckResult r;
  run_bios_check(m, candidate, &r);
  r.message[sizeof r.message - 1] = 0;
  // With no action on offer the image is either adopted or refused. A refusal leaves bios_path and
  // the settings as they were and sets just the status text and bios_rejected, which last until
  // the next judge call.
  if (!r.action_available) {
    if (r.usable) {
      model_apply_bios_path(m, candidate);
    } else {
      copy_text_bounded(m->bios_status_text, sizeof m->bios_status_text,
                        r.message[0] ? r.message : "That file is not a usable BIOS.");
      m->bios_rejected = 1;
    }
    return;
  }
  // An available action comes before usability: an image the host calls usable is still offered
  // here, not adopted at once.
  copy_text_bounded(m->bios_offer_path, sizeof m->bios_offer_path, candidate);
  copy_text_bounded(m->bios_status_text, sizeof m->bios_status_text,
                    r.message[0] ? r.message
                                 : "This retail BIOS is not compiled into the current build. Generate & rebuild to "
                                   "add it (or use the built-in BIOS).");
  // Outside the setup wizard the selection stays as it is and the candidate waits in
  // bios_offer_path. Inside the wizard the code below switches to it immediately.
  if (!m->show_setup_wizard) {
    m->bios_offer_open = 1;
    return;
  }
  // The first switch alone records the previous path. Starting from A and picking B, then C,
  // leaves A in bios_previous_path.
  if (!m->bios_previous_saved) copy_text_bounded(m->bios_previous_path, sizeof m->bios_previous_path, m->bios_path);
  copy_text_bounded(m->bios_path, sizeof m->bios_path, candidate);
  copy_text_bounded(m->settings.bios_path, sizeof m->settings.bios_path, candidate);
  m->bios_previous_saved = 1;
  // judge rewrites bios_status_text, so the offer's text is set aside and put back if judge leaves
  // the status empty, as it does when the host sends no message.
  char status[256];
  copy_text_bounded(status, sizeof status, m->bios_status_text);
  judge(m);
  if (!m->bios_status_text[0]) copy_text_bounded(m->bios_status_text, sizeof m->bios_status_text, status);
}

void model_dismiss_bios_offer(LauncherModel* m) {
  if (!m) return;
  m->bios_offer_open = 0;
  m->bios_offer_path[0] = 0;
  // A one-time flag: it is cleared as it is used, and the wizard is shown again.
  if (m->bios_offer_return) {
    m->bios_offer_return = 0;
    m->show_setup_wizard = 1;
  }
  // Replaces the offer's status text with the verdict on the path that is still selected.
  judge(m);
}

bool model_bios_blocks_play(const LauncherModel* m) {
  if (!m || !m->bios_required || m->job_busy || !m->content_present) return false;
  // A size text of "--" or a disc status other than 1 or 2 means the BIOS is not what holds play
  // back, so this test stays out of the way.
  if (std::strcmp(m->content_size_text, "--") == 0) return false;
  if (m->disc_info.disc_status != 1 && m->disc_info.disc_status != 2) return false;
  if (!m->bios_path[0]) return false;
  // An image that can be prepared blocks play even when bios_ok is set. The empty path has already
  // returned false above.
  return m->bios_can_prepare || !m->bios_ok;
}

void model_open_bios_play_prompt(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 1;
}

void model_play_prompt_use_builtin_bios(LauncherModel* m) {
  if (!m) return;
  m->bios_play_prompt_open = 0;
  // The empty path runs through the normal selection, so it is adopted and judged, unless it was
  // already selected.
  model_set_bios_file(m, "");
}

void model_close_bios_play_prompt(LauncherModel* m) {
  if (m) m->bios_play_prompt_open = 0;
}

// Unlike model_bios_blocks_play, this looks at neither the disc nor the path, so an empty
// selection that fails the check counts as missing.
bool model_missing_required_file(const LauncherModel* m) {
  return m && m->bios_required && !m->bios_override_ok && !m->bios_ok;
}
bool model_bios_image_required(const LauncherModel* m) { return m && m->bios_required && !m->bios_override_ok; }
bool model_can_prepare_bios(const LauncherModel* m) { return m && m->codegen_host_present && m->codegen.prepare_bios; }
bool model_selected_bios_can_prepare(const LauncherModel* m) {
  return m && m->codegen_host_present && m->bios_required && m->bios_path[0] && m->bios_can_prepare;
}
// Needs a host that can generate or prepare a disc and that does not demand a generate step before
// play.
bool model_build_is_ready(const LauncherModel* m) {
  return m && m->codegen_host_present && !m->codegen.play_requires_generate &&
         (m->codegen.generate || m->codegen.prepare_disc);
}

const char* model_bios_prepare_title(const LauncherModel* m) {
  // The host's own wording wins when it is not empty. The pointer is handed on without a copy, so
  // the host's string must outlive its use.
  if (m && m->codegen.prepare_bios_title && m->codegen.prepare_bios_title[0]) return m->codegen.prepare_bios_title;
  return "Prepare this BIOS";
}
const char* model_bios_prepare_text(const LauncherModel* m) {
  if (m && m->codegen.prepare_bios_description && m->codegen.prepare_bios_description[0])
    return m->codegen.prepare_bios_description;
  return "This BIOS is not part of the build yet. Preparing it compiles a backend from your own image on this "
         "machine, once; no disc or rebuild is needed. Or switch back to the built-in BIOS to play now.";
}
const char* model_bios_prepare_label(const LauncherModel* m) {
  if (m && m->codegen.prepare_bios_button && m->codegen.prepare_bios_button[0]) return m->codegen.prepare_bios_button;
  return "Prepare BIOS";
}
