// The footer under every page: PLAY or RESUME with its reasons, NETPLAY or QUIT GAME, the left-hand
// control of the Dashboard and Settings pages, and the netplay actions of the Netplay page.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_bios.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_commit_job.h"
#include "launcher_ui/launcher_frame.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_play.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "modrt/launcher_ops.h"

namespace {

// Draws the row under the page body and turns its clicks into changes of the model.
// draw_dashboard_footer chooses by m->page: page 7 gets the lobby actions, page 3 the netplay row,
// and the others the play group, on pages 0 and 1 with a control at the left. A press on PLAY goes
// through play_pressed, which ends in requested_action 1, a prompt, an error on page 4 or a queued
// commit job. The rule functions in the middle supply the conditions, reasons and labels that the
// drawing code shows.
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// The factor a scales the colour's own alpha and does not replace it, so a half-transparent theme
// colour with a = 0.2 ends at 0.1.
ImU32 u32(const LauncherColor& c, float a) { return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * a)); }

const char* media_of(const LauncherModel* m) { return m->media_word && m->media_word[0] ? m->media_word : "ROM"; }

// The id begins with ##, which ImGui hashes but does not display. The item is noted under the
// untranslated label, so its name there does not depend on ui_text.
bool plain_button(const char* label, const char* id, float w, float h) {
  char full[160];
  std::snprintf(full, sizeof full, "%s%s", ui_text(label), id);
  const bool pressed = ImGui::Button(full, ImVec2(w, h));
  launcher_note_item(label);
  return pressed;
}

// The mod table's commit on Play, with or without the commit job.
void play_pressed(LauncherModel* m) {
  // A BIOS that is not ready opens a prompt here because draw_play_group leaves PLAY enabled in
  // that case.
  if (model_bios_not_ready_for_play(m)) {
    model_open_bios_play_prompt(m);
    return;
  }
  if (!model_prepare_play_content(m)) return;
  LauncherModCommitJob* job = active_commit_job;
  // Without a page loop job the commit runs on this thread and the frame waits for it.
  if (!job) {
    if (commit_for_play(m)) m->requested_action = 1;
    return;
  }
  // A second press during a commit does nothing. The code below writes job fields that belong to
  // the running operation.
  if (job->running) return;
  // Forgets the last preparation, so a press on PLAY tries again even where launcher_auto_prepare
  // had given up on this path.
  job->prepared = job->prep_failed = false;
  const ModLauncherOps* t = static_cast<const ModLauncherOps*>(m->mod_host);
  auto play = [m] {
    m->mod_status[0] = 0;
    m->requested_action = 1;
  };
  auto fail = [m, job] {
    copy_text_bounded(m->mod_status, sizeof m->mod_status, job->message[0] ? job->message : job->error);
    model_select_page(m, 4);
  };
  // A table without a commit function has nothing to apply, so play starts at once.
  if (!t || !t->mod_api_commit) {
    play();
    return;
  }
  const char* disc = model_selected_content_path(m);
  disc = disc ? disc : "";
  // Resuming, or a table that does not ask for background work, commits on this thread; nonzero
  // from mod_api_commit means success.
  if (m->resume_mode || !t->commit_in_background) {
    if (t->mod_api_commit(t->user_data, disc)) {
      play();
    } else {
      const char* e = t->mod_api_last_error ? t->mod_api_last_error(t->user_data) : nullptr;
      job->set_message(e && e[0] ? e : "The mod operation failed.");
      fail();
    }
    return;
  }
  if (t->check_background_commit && t->background_commit_name) {
    // Storing the current token means that a later launcher_auto_prepare with the same table, path
    // and token returns early and does not prepare the same content twice.
    if (!job->remember_preparation(t, disc, t->background_commit_name(t->user_data))) {
      fail();
      return;
    }
    switch (job->check_and_queue(t, disc, true)) {
      // Answer 1 means nothing is left to prepare, so play starts in this frame. With 2 the job
      // has been queued and play has to wait for it.
      case 1: play(); break;
      case 2: break;
      default: fail(); break;
    }
    return;
  }
  // The table commits in the background but lacks the check and name callbacks, so the commit is
  // queued unconditionally. The flag marks it as coming from PLAY, where launcher_auto_prepare
  // passes false.
  job->play_when_done = true;
  if (!job->queue(t->mod_api_commit, t->mod_api_last_error, t->user_data, disc)) fail();
}

// The netplay actions of page 3.
struct Automatch {
  bool has_rulesets = false, offers = false;
  int state = 0, waiting = 0, seconds = 0;
};

Automatch read_automatch(const LauncherModel* m) {
  Automatch a;
  HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
  if (!h) return a;
  a.has_rulesets = h->automatch_rulesets != nullptr;
  // The two flags are kept apart because automatch_tooltip gives a different reason for a build
  // without the callback than for a server that offers nothing.
  a.offers = a.has_rulesets && h->automatch_rulesets(h->user) != 0;
  a.state = h->automatch_state ? h->automatch_state(h->user) : 0;
  a.waiting = h->automatch_pool ? h->automatch_pool(h->user) : 0;
  a.seconds = h->automatch_seconds ? h->automatch_seconds(h->user) : 0;
  return a;
}

void host_lobby_pressed(LauncherModel* m) {
  LauncherNetplayFields& n = m->net;
  // Each refusal returns before the form opens: content first, then the player name. An empty hint
  // falls back to the fixed text.
  if (!model_can_host_lobby(m)) {
    const char* note = netplay_content_hint(m);
    copy_text_bounded(n.status, sizeof n.status, note[0] ? note : "Mount the supported .cue dump before hosting.");
    return;
  }
  const char* name = effective_player_name(m);
  if (!name[0]) {
    open_name_prompt(m);
    return;
  }
  // LAN hosting needs no lobby server, so the connection is skipped there.
  if (!n.lan_mode) connect_lobby_server(m);
  refresh_local_addresses(m);
  // Fills in a name when the field is empty and keeps one already typed. A player called Ana gets
  // "Ana's Lobby".
  if (!m->host_form_lobby_name[0])
    std::snprintf(m->host_form_lobby_name, sizeof m->host_form_lobby_name, "%s's Lobby", name);
  // The password does not carry over from the last time the form was open.
  n.lobby_password[0] = 0;
  n.host_lobby_open = 1;
}

void network_settings_pressed(LauncherModel* m) {
  HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
  const char* url = h && h->lobby_url ? h->lobby_url(h->user) : nullptr;
  // Reloads the edit field from the host at each opening, which drops an edit that was left
  // unsaved.
  copy_text_bounded(m->lobby_url_edit, sizeof m->lobby_url_edit, url ? url : "");
  m->net.network_settings_open = 1;
}

void refresh_pressed(LauncherModel* m) {
  HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
  if (m->net.lan_mode) {
    // The mode is set before the refresh so that the host lists lobbies for LAN and not for the
    // server.
    if (h && h->set_lobby_mode) h->set_lobby_mode(h->user, 1);
    if (h && h->refresh_lobbies) h->refresh_lobbies(h->user);
    m->net.lobby_list_shown = 1;
    m->net.status[0] = 0;
  } else {
    connect_lobby_server(m);
  }
  // -1 clears the selection, since the list may change under it.
  m->net.selected_lobby = -1;
}

void automatch_pressed(LauncherModel* m, const Automatch& a) {
  HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
  if (!h) return;
  // The same button joins and leaves: in state 1 the player is queued, so a press cancels.
  if (a.state == 1) {
    if (h->automatch_cancel) h->automatch_cancel(h->user);
    return;
  }
  // The picker opens when there is a choice to make. One ruleset, or no count callback, joins the
  // queue directly.
  if (h->automatch_ruleset_count && h->automatch_ruleset_count(h->user) > 1)
    m->net.automatch_picker_open = 1;
  else
    join_automatch_queue(m, "");
}

void draw_netplay_footer(LauncherModel* m, const LauncherTheme& t, float x, float y, float w) {
  const Automatch a = read_automatch(m);
  char raw[64], label[1024];
  // raw keeps the plain text for noting the item, while label is the prepared form that the font
  // draws.
  automatch_label(a.state, a.seconds, raw, sizeof raw);
  emoji_text_prepare(raw, label, (int)ImGui::GetFontSize());
  // The bolt in front (as a character or as the emoji glyph standing in for it) is dropped when
  // the font cannot draw it: a replacement box would show instead.
  if (static_cast<unsigned char>(label[0]) >= 0x80 && ImGui::GetFont()) {
    unsigned int cp = 0;
    const int n = ImTextCharFromUtf8(&cp, label, nullptr);
    // n is the byte length of the first character, so a three-byte one followed by a space makes
    // the text start at label + 4. The ranges overlap, hence memmove, and the extra 1 carries the
    // terminator along.
    if (n > 0 && label[n] == ' ' && !ImGui::GetFont()->IsGlyphInFont((ImWchar)cp))
      std::memmove(label, label + n + 1, std::strlen(label + n + 1) + 1);
  }
  const char* tip = automatch_tooltip(a.has_rulesets, a.offers, a.state, a.waiting);
  // States 2 and 3 wait for an answer to a match offer, so the button is off. State 1 stays
  // enabled because the click is how the player leaves the queue.
  const bool automatch_ok = a.offers && a.state != 2 && a.state != 3;
  const bool lan = m->net.lan_mode != 0;
  // Below this width the fixed buttons would not fit side by side, so the same actions move into a
  // popup menu.
  if (w < kFooterRowWidth) {
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    if (plain_button("Actions", "##np_footer", 160, 46)) ImGui::OpenPopup("##netplay_footer_menu");
    if (ImGui::BeginPopup("##netplay_footer_menu")) {
      ImGui::BeginChild("##np_footer_scroll", ImVec2(220, 168), ImGuiChildFlags_None,
                        ImGuiWindowFlags_AlwaysVerticalScrollbar);
      if (ImGui::Selectable(ui_text("Host Lobby"))) host_lobby_pressed(m);
      launcher_note_item("Host Lobby");
      if (ImGui::Selectable(ui_text("Network Settings"))) network_settings_pressed(m);
      launcher_note_item("Network Settings");
      if (ImGui::Selectable(ui_text("Refresh"))) refresh_pressed(m);
      launcher_note_item("Refresh");
      hover_reason("Reload server lobbies and rescan LAN/Direct IP");
      if (lan) {
        if (ImGui::Selectable(ui_text("Join Direct"))) m->net.join_direct_open = 1;
        launcher_note_item("Join Direct");
      } else {
        if (ImGui::Selectable(label, false, automatch_ok ? 0 : ImGuiSelectableFlags_Disabled))
          automatch_pressed(m, a);
        launcher_note_item(raw);
        hover_reason(tip);
      }
      ImGui::EndChild();
      ImGui::EndPopup();
    }
    return;
  }
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  if (primary_action_button("##np_host", ui_text("Host Lobby"), true, false, 190, 46)) host_lobby_pressed(m);
  ImGui::SetCursorScreenPos(ImVec2(x + 200, y));
  if (plain_button("Network Settings", "##np_net", 170, 46)) network_settings_pressed(m);
  ImGui::SetCursorScreenPos(ImVec2(x + 380, y));
  if (plain_button("Refresh", "##np_refresh", 120, 46)) refresh_pressed(m);
  hover_reason("Reload server lobbies and rescan LAN/Direct IP");
  // The last button is aligned to the right edge: with x = 0 and w = 900 it starts at 710.
  ImGui::SetCursorScreenPos(ImVec2(x + w - 190, y));
  if (lan) {
    if (plain_button("Join Direct", "##np_direct", 190, 46)) m->net.join_direct_open = 1;
    return;
  }
  // The LAN branch has returned by now, so BeginDisabled and EndDisabled stay paired on every
  // path.
  ImGui::BeginDisabled(!automatch_ok);
  // Room for a full label of 1023 characters plus the 14 of the id and the terminator.
  char id[1100];
  std::snprintf(id, sizeof id, "%s##np_automatch", label);
  if (ImGui::Button(id, ImVec2(190, 46))) automatch_pressed(m, a);
  launcher_note_item(raw);
  ImGui::EndDisabled();
  hover_reason(tip);
  if (a.state == 1) {
    char waiting[32];
    std::snprintf(waiting, sizeof waiting, "%d waiting", a.waiting);
    const float tw = ImGui::CalcTextSize(waiting).x;
    // Centres the text under the button: a width of 90 is moved in by (190 - 90) / 2 = 50, and it
    // sits 2 below the 46 high row.
    ImGui::SetCursorScreenPos(ImVec2(x + w - 190 + (190 - tw) / 2, y + 46 + 2));
    ImGui::TextColored(col(t.text_muted), "%s", waiting);
    launcher_note_item(waiting);
  }
}

// The right-hand group: QUIT GAME or NETPLAY, then PLAY or RESUME.
void draw_play_group(LauncherModel* m, const LauncherTheme& t, float ox, float y, float w) {
  (void)t;
  // These keys move the focus to the footer. The guards keep Backspace for text fields and leave
  // the keys to an active item or an open popup.
  if (!ImGui::GetIO().WantTextInput && !ImGui::IsAnyItemActive() &&
      !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) &&
      (ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadStart, false) ||
       ImGui::IsKeyPressed(ImGuiKey_Backspace, false))) {
    // Applies to the next widget submitted: the left button when one is drawn, otherwise PLAY.
    ImGui::SetKeyboardFocusHere();
  }
  const float x = ox + w - 210;
  const bool netplay_page = m->page == 0 || m->page == 1 || m->page == 2;
  // Leaves a gap of 12 between the buttons. With ox = 0 and w = 1000, PLAY starts at 790 and its
  // neighbour at 608.
  ImGui::SetCursorScreenPos(ImVec2(x - 170 - 12, y));
  if (m->resume_mode) {
    if (plain_button("QUIT GAME", "##quit_game", 170, 46)) m->requested_action = 2;
  } else if (m->lobby_enabled && netplay_page) {
    if (plain_button("NETPLAY", "##netplay", 170, 46)) model_select_page(m, 8);
  }
  // Page 8 has no PLAY, so the code below is skipped there.
  if (m->page == 8) return;
  const bool not_ready = model_bios_not_ready_for_play(m);
  const bool enabled = model_play_allowed(m) || not_ready;
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  const bool pressed = primary_action_button("##play", m->resume_mode ? "RESUME" : "PLAY", enabled, true, 210, 46);
  // Refers to the item submitted last, so it must directly follow the button. The flag is needed
  // because a refused PLAY is disabled, and the click test below still has to see the mouse over
  // it.
  const bool play_hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  ImGui::SetItemDefaultFocus();
  if (pressed) {
    play_pressed(m);
    return;
  }
  if (enabled) return;
  char reason[512];
  if (play_block_reason(m, reason, sizeof reason))
    hover_reason(reason, std::strchr(reason, '\n') ? 32 * ImGui::GetFontSize() : 0);
  // A click on the refused PLAY opens the wizard, which says what is missing.
  if (model_setup_mode(m) && play_hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) m->show_setup_wizard = 1;
}

}  // namespace

// ---- the rules -----------------------------------------------------------------------------------

bool model_setup_mode(const LauncherModel* m) { return m && m->codegen_host_present; }

bool model_has_generate_hooks(const LauncherModel* m) { return m && m->codegen_host_present && m->codegen.generate; }

// True when a generate hook exists but play does not depend on having run it.
bool model_setup_confirm_only(const LauncherModel* m) {
  return model_has_generate_hooks(m) && !m->codegen.play_requires_generate;
}

bool model_bios_needs_rebuild(const LauncherModel* m) {
  return model_setup_mode(m) && model_bios_image_required(m) && m->bios_path[0] && m->bios_can_prepare;
}

bool model_bios_not_ready_for_play(const LauncherModel* m) { return model_bios_blocks_play(m); }

// Returns true with a reason when PLAY is refused. When play is allowed, or the BIOS prompt takes
// over, it returns false and leaves an empty string. The first matching cause wins, so a missing
// BIOS hides a content problem until it is solved.
bool play_block_reason(const LauncherModel* m, char* out, size_t size) {
  if (!out || !size) return false;
  out[0] = 0;
  if (!m || model_play_allowed(m) || model_bios_not_ready_for_play(m)) return false;
  const char* media = media_of(m);
  const bool disc_family = m->family && m->family->media_kind == 1;
  if (model_missing_required_file(m)) {
    std::snprintf(out, size, "Select a valid BIOS first (or use the built-in BIOS when this build allows it).");
  } else if (!m->content_present || std::strcmp(m->content_size_text, "--") == 0) {
    std::snprintf(out, size, "Select a valid %s first", media);
  } else if (disc_family && (m->disc_info.disc_status == 0 || m->disc_info.disc_status == 3)) {
    std::snprintf(out, size, "Select a verified %s first", media);
  } else if (m->job_busy) {
    std::snprintf(out, size, "Wait for the current setup job to finish");
  } else if (m->content_note[0]) {
    // The verdict goes on the first line and the note below it; draw_play_group looks for that
    // line break.
    char verdict[128];
    format_content_verdict(m, verdict, sizeof verdict);
    std::snprintf(out, size, "%s\n%s", verdict, m->content_note);
  } else {
    std::snprintf(out, size, "Select a valid %s first", media);
  }
  return true;
}

void automatch_label(int state, int seconds, char* out, size_t size) {
  if (!out || !size) return;
  if (state == 1) {
    // A negative time counts as 0, and minutes are not carried into hours: 75 seconds shows 1:15
    // and 3700 shows 61:40.
    const int s = seconds < 0 ? 0 : seconds;
    std::snprintf(out, size, "\xE2\x9A\xA1 %s %d:%02d", "Queued", s / 60, s % 60);
  } else {
    std::snprintf(out, size, "\xE2\x9A\xA1 %s", "Automatch");
  }
}

const char* automatch_tooltip(bool has_rulesets, bool server_offers, int state, int waiting) {
  // The tests run from the broadest obstacle to the narrowest, so a missing callback is reported
  // before the server or the queue state is considered.
  if (!has_rulesets) return "This build has no automatch support yet";
  if (!server_offers) return "This lobby server does not offer automatch";
  if (state == 2 || state == 3) return "Answer the match offer to continue";
  if (state == 1)
    return waiting > 0 ? "Others are waiting in this queue - click to leave" : "Nobody else is waiting yet - click to leave";
  return "Queue for a match against anyone else waiting";
}

// ---- the footer ----------------------------------------------------------------------------------

void draw_dashboard_footer(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilledMultiColor(o, ImVec2(o.x + w, o.y + 1.5f), u32(t.border, 0.2f), u32(t.heading, 0.7f),
                              u32(t.heading, 0.7f), u32(t.border, 0.2f));
  // The 46 high row ends 69.75 below the start, within the 92 that draw_launcher_frame sets aside.
  const float y = o.y + 1.5f + 22.25f;
  switch (m->page) {
    case 0: {
      ImGui::SetCursorScreenPos(ImVec2(o.x, y + (46 - ImGui::GetFrameHeight()) / 2));
      // The box is redrawn from the setting each frame. A click sends a request to the model, and
      // the local value is thrown away.
      bool on = m->settings.skip_launcher_on_boot != 0;
      if (ImGui::Checkbox(ui_text("Skip launcher on boot"), &on)) model_request_skip_launcher(m);
      launcher_note_item("Skip launcher on boot");
      break;
    }
    case 1:
      if (model_has_default_settings(m)) {
        // 6 centres the 34 high button in the 46 high row.
        ImGui::SetCursorScreenPos(ImVec2(o.x, y + 6));
        if (plain_button("Restore Defaults", "##restore", 150, 34)) model_ask_restore_defaults(m);
      }
      break;
    case 7:
      draw_lobby_actions(m, t, o.x, y, w);
      ImGui::SetCursorScreenPos(ImVec2(o.x, y + 46));
      // Moving the cursor alone does not enlarge an ImGui window; the empty item makes the row
      // count as content.
      ImGui::Dummy(ImVec2(0, 0));
      return;
    case 3:
      draw_netplay_footer(m, t, o.x, y, w);
      ImGui::SetCursorScreenPos(ImVec2(o.x, y + 46));
      ImGui::Dummy(ImVec2(0, 0));
      return;
    default: break;
  }
  draw_play_group(m, t, o.x, y, w);
  ImGui::SetCursorScreenPos(ImVec2(o.x, y + 46));
  ImGui::Dummy(ImVec2(0, 0));
}
