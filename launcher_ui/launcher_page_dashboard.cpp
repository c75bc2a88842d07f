// The Dashboard: its one- or two-column layout, the game panel with the disc checklist and the
// browse buttons, and the controller section with its PLAYER tabs and player panels.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "host/host_ops.h"
#include "launcher/launcher_bios.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_pickers.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_frame.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "lobby/lobby_client.h"

// Refreshed by draw_dashboard_page before any section is drawn, then read by draw_game_panel to
// size the cover. While it is still 0 the computed cover height is negative, so no cover appears.
float dashboard_window_height = 0;
// Carries the fill choice to draw_game_panel through draw_game_section, because a section's draw
// call takes only the model and the theme. It is true only while the game section is drawn in the
// wide layout that has no save section.
bool dashboard_game_without_save = false;
// Raised just around the save section's draw call in the wide layout with three or more seats, and
// lowered straight after it.
bool dashboard_save_in_side_column = false;
// Zero-based index of the player whose panel is shown. It outlives a change of seat count, so
// draw_controller_section checks it against the count before using it.
int controller_tab = 0;

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// Draw-list calls need a packed colour; GetColorU32 also applies the style's global alpha, so
// hand-drawn shapes fade together with ordinary widgets.
ImU32 u32(const LauncherColor& c) { return ImGui::GetColorU32(col(c)); }

const char* media_word(const LauncherModel* m) { return m->media_word && m->media_word[0] ? m->media_word : "ROM"; }

// Unset, empty, "0", "false" and "FALSE" mean off. The comparison is exact, so any other text,
// even "no" or "False", means on. Here the result only suppresses the fallback notice and its
// second browse button.
bool builtin_browser_forced() {
  const char* v = env_raw(EnvVar::TAMSEL_UI_BUILTIN_FILE_PICKER);
  return v && v[0] && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0 && std::strcmp(v, "FALSE") != 0;
}

const LauncherTexture* verdict_icon(const LauncherModel* m) {
  // Absence of content is tested before the status, so a status left over from an earlier disc
  // cannot choose the icon. The result is never null, but its texture may be, and the caller has
  // to test for that.
  if (!m->content_present) return &verdict_none_picture;
  switch (m->disc_info.disc_status) {
    case 1: return &verdict_ok_picture;
    case 2: return &verdict_warn_picture;
    case 3: return &verdict_bad_picture;
    default: return &verdict_none_picture;
  }
}

// The box shown in place of a missing cover: a label, three stripes and a base plate.
void draw_cover_placeholder(const LauncherTheme& t, float w, float h) {
  // The draw list paints at screen positions without moving the layout cursor, so the position is
  // read first and the Dummy at the end claims the same w by h area.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), u32(t.card_hover), 6);
  dl->AddRect(p, ImVec2(p.x + w, p.y + h), u32(t.border), 6);
  // The label is sized from the width alone: w = 100 gives a label 52 wide and about 54 high,
  // starting 24 from the left edge. It sits slightly above centre to leave room for the base
  // plate.
  const float lw = 0.52f * w, lh = 1.04f * lw;
  const float lx = p.x + (w - lw) / 2, ly = p.y + (h - lh) / 2 - 0.04f * h;
  dl->AddRectFilled(ImVec2(lx, ly), ImVec2(lx + lw, ly + lh), u32(t.accent_dark), 4);
  for (int i = 0; i < 3; ++i) {
    // The stripes start at 0.2, 0.4 and 0.6 of the label's height; the middle one takes the accent
    // colour.
    const float sy = ly + lh * (0.2f + 0.2f * i);
    dl->AddRectFilled(ImVec2(lx + 0.1f * lw, sy), ImVec2(lx + 0.9f * lw, sy + 0.08f * lh), u32(i == 1 ? t.accent : t.card));
  }
  dl->AddRectFilled(ImVec2(lx - 0.08f * lw, ly + lh + 0.02f * h), ImVec2(lx + 1.08f * lw, ly + lh + 0.06f * h),
                    u32(t.card), 2);
  ImGui::Dummy(ImVec2(w, h));
}

// Both outputs are set in every case: without a family they become null and 0. The patterns stay
// owned by the family descriptor.
void game_patterns(const LauncherModel* m, const char* const** patterns, int* count) {
  const FamilyDescriptor* f = m->family;
  *patterns = f ? f->disc_patterns : nullptr;
  *count = f ? f->disc_pattern_count : 0;
}

}  // namespace

// ---- the disc panel ----------------------------------------------------------------------------

void draw_disc_selection_panel(LauncherModel* m, const LauncherTheme& t, float width) {
  const bool disc = m->content_present != 0;
  const int status = m->disc_info.disc_status;
  // These defaults serve any status other than 1, 2 or 3. Status 2 replaces only the text and
  // keeps the warning colour.
  const char* text = "Disc not recognized";
  ImVec4 c = col(t.warning);
  if (!disc) {
    text = "No disc selected";
    c = col(t.text_muted);
  } else if (status == 1) {
    text = "Disc verified";
    c = col(t.ok);
  } else if (status == 2) {
    text = "Disc verified (warnings)";
  } else if (status == 3) {
    text = "Disc verification failed";
    c = ImVec4(0.945f, 0.322f, 0.322f, 1.0f);
  }
  const LauncherTexture* icon = verdict_icon(m);
  const float ih = 1.35f * ImGui::GetFontSize();
  // The width follows the picture's proportions. Without a usable picture the icon counts as a
  // square, which keeps the centring below valid.
  const float iw = icon->texture && icon->height > 0 ? ih * (float)icon->width / (float)icon->height : ih;
  const float tw = ImGui::CalcTextSize(ui_text(text)).x;
  // Centres icon, 6-pixel gap and text as one row. With width 300, a 27-wide icon and 120-wide
  // text the row is 153, so it starts 73.5 further right. The 6 must match the SameLine spacing
  // below.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (width - (iw + 6 + tw)) / 2);
  if (icon->texture) {
    ImGui::Image(ImTextureRef((ImTextureID)(intptr_t)icon->texture), ImVec2(iw, ih));
  } else if (disc) {
    // Without a picture only status 1 draws the positive mark; warnings, failures and unknown
    // states share the other one. With no disc, blank space of the same size holds the row's
    // layout.
    draw_verdict_mark(status == 1, t);
  } else {
    ImGui::Dummy(ImVec2(iw, ih));
  }
  ImGui::SameLine(0, 6);
  ImGui::TextColored(c, "%s", ui_text(text));
  launcher_note_item(text);
  // Why it failed (the netplay panel below shows a TOC failure itself).
  const char* why = m->disc_info.disc_toc_message;
  if (disc && status == 3 && why[0] && !(m->lobby_enabled && !m->disc_info.disc_toc_ok)) {
    // The wrap position is measured in window coordinates, not as a width, so the cursor position
    // has to be added.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextColored(col(t.text_muted), "%s", ui_text(why));
    ImGui::PopTextWrapPos();
    launcher_note_item(why);
  }
  ImGui::Dummy(ImVec2(0, 8));

  const int count = model_disc_count(m);
  if (count > 1) {
    ImGui::TextColored(col(t.text_muted), "%s", ui_text("Disc Selection"));
    ImGui::Dummy(ImVec2(0, 4));
    const int current = model_current_disc_index(m);
    ImGui::SetNextItemWidth(width);
    // A negative index means no current disc, and the closed combo then shows an empty preview.
    const char* preview = current >= 0 ? model_disc_label(m, current) : "";
    if (ImGui::BeginCombo("##disc_selection", ui_text(preview ? preview : ""))) {
      for (int i = 0; i < count; ++i) {
        // Selectable builds its id from its label, so discs with equal or empty labels would clash
        // without the index on the id stack.
        ImGui::PushID(i);
        const char* label = model_disc_label(m, i);
        // The current index was read before the loop, so the highlight and the preview keep the
        // old disc for the rest of this frame.
        if (ImGui::Selectable(ui_text(label ? label : ""), i == current)) model_select_disc(m, i);
        launcher_note_item(label ? label : "");
        if (i == current) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    launcher_note_item("Disc Selection");
    ImGui::Dummy(ImVec2(0, 10));
  }

  // The row needs a track count or a message to show. With the lobby on but neither present, the
  // checklist leaves it out instead of showing an empty result.
  const bool tracks = m->lobby_enabled && disc && (m->disc_info.disc_track_count >= 1 || m->disc_info.disc_toc_message[0]);
  if (ImGui::BeginTable("verdict_checklist", 3, ImGuiTableFlags_SizingStretchProp)) {
    // The label column fits its measured text plus 18, but never drops below 96: text 90 wide
    // gives 108, text 60 wide gives 96.
    ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed,
                            std::max(96.0f, ImGui::CalcTextSize(ui_text("ISO header")).x + 18));
    ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthFixed, 28);
    auto row = [&](const char* label, const char* value, bool ok) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextColored(col(t.text_muted), "%s", ui_text(label));
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(ui_text(value));
      char note[64];
      std::snprintf(note, sizeof note, "%s=%s", label, value);
      launcher_note_item(note);
      ImGui::TableNextColumn();
      // Without a disc the third column stays empty, so the dashes are not accompanied by marks
      // that look like failed checks.
      if (disc) {
        draw_verdict_mark(ok, t);
        launcher_note_item(ok ? "mark:ok" : "mark:cross");
      }
    };
    // Takes the place of any value that is absent.
    const char* dash = "\xE2\x80\x94";
    const char* serial = m->disc_info.disc_serial;
    const char* region = m->disc_info.disc_region;
    row("Serial", disc && serial[0] ? serial : dash, serial[0] != 0);
    row("Region", disc && region[0] ? region : dash, region[0] != 0);
    row("ISO header", !disc ? dash : (m->disc_info.disc_header_ok ? "OK" : "Mismatch"), m->disc_info.disc_header_ok != 0);
    if (tracks) {
      char n[16];
      // The row can exist on the strength of the message alone; the count is then below 1 and the
      // dash is shown, while the mark still follows disc_toc_ok.
      if (m->disc_info.disc_track_count >= 1)
        std::snprintf(n, sizeof n, "%d", (int)m->disc_info.disc_track_count);
      else
        std::snprintf(n, sizeof n, "%s", dash);
      row("Tracks", n, m->disc_info.disc_toc_ok != 0);
    }
    ImGui::EndTable();
  }
  // This is the case that the status 3 text near the top leaves out, so the message is printed
  // once. It also covers a failing TOC under any other status.
  if (m->lobby_enabled && disc && m->disc_info.disc_toc_message[0] && !m->disc_info.disc_toc_ok) {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextColored(col(t.warning), "%s", ui_text(m->disc_info.disc_toc_message));
    launcher_note_item("toc note");
    ImGui::PopTextWrapPos();
  }
}

// ---- the game panel ----------------------------------------------------------------------------

void draw_game_section(LauncherModel* m, const LauncherTheme& t) { draw_game_panel(m, t, dashboard_game_without_save); }

void draw_game_panel(LauncherModel* m, const LauncherTheme& t, bool fill) {
  // With fill the child takes all the height left in its parent; otherwise it shrinks or grows to
  // fit its contents.
  const bool visible = fill ? ImGui::BeginChild("game", ImVec2(0, 0), ImGuiChildFlags_Borders)
                            : ImGui::BeginChild("game", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  if (!visible) {
    // ImGui requires EndChild even when BeginChild returns false.
    ImGui::EndChild();
    return;
  }
  const float W = ImGui::GetContentRegionAvail().x;
  const int discs = model_disc_count(m);
  const bool missing = model_missing_required_file(m);
  const bool forced = builtin_browser_forced();
  // Computed once and used twice, for the reserved height and for the extra button, so the two
  // cannot disagree within a frame.
  const bool fallback = !forced && (native_picker_failed() || !native_picker_available());
  const ImGuiStyle& st = ImGui::GetStyle();
  // Estimates the height needed by everything except the cover. Each optional block drawn below
  // adds its share, so a change to one of those blocks needs a matching change here.
  float reserve = 318;
  if (discs > 1) reserve += 62;
  if (missing) reserve += 110;
  if (fallback) reserve += 84;
  // The message can run over several lines, so it is measured with wrapping at the panel's width.
  if (m->job_result_text[0])
    reserve += ImGui::CalcTextSize(m->job_result_text, nullptr, false, W).y + st.ItemSpacing.y;
  // The cover gets what the page leaves over, at most 368. With two discs and a missing file the
  // reserve is 318 + 62 + 110 = 490; at 12 padding, a 900-high window leaves 386, capped to 368,
  // and a 560-high one leaves 46, too little for any cover. The page height is used because this
  // panel's own height can depend on the cover.
  const float ph = std::min(dashboard_window_height - 2 * st.WindowPadding.y - reserve, 368.0f);
  if (ph >= 96) {
    // The size tests also guard the divisions by height and width below.
    if (boxart_picture.texture && boxart_picture.width && boxart_picture.height) {
      // Fits the height first and then the width. A 500 by 350 picture at ph = 368 would be about
      // 526 wide; if W is 376 it becomes 376 by about 263.
      float h = ph, w = h * (float)boxart_picture.width / (float)boxart_picture.height;
      if (w > W) {
        w = W;
        h = w * (float)boxart_picture.height / (float)boxart_picture.width;
      }
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (W - w) / 2);
      const ImVec2 p = ImGui::GetCursorScreenPos();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddImageRounded(ImTextureRef((ImTextureID)(intptr_t)boxart_picture.texture), p, ImVec2(p.x + w, p.y + h),
                          ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 4);
      dl->AddRect(p, ImVec2(p.x + w, p.y + h), u32(t.border), 4, 0, 1);
      // The image and its frame were painted through the draw list, so this reserves their space;
      // otherwise the next widgets would be laid out on top of them.
      ImGui::Dummy(ImVec2(w, h));
      launcher_note_item("cover");
    } else {
      // With no picture to supply proportions, the box is 0.72 as wide as it is high. On a narrow
      // panel only the width is limited.
      const float w = std::min(0.72f * ph, W);
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (W - w) / 2);
      draw_cover_placeholder(t, w, ph);
      launcher_note_item("cover placeholder");
    }
  }
  if (m->family && m->family->media_kind == 1) draw_disc_selection_panel(m, t, W);

  ImGui::Spacing();
  if (ImGui::BeginTable("meta", 2, ImGuiTableFlags_SizingStretchProp)) {
    ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76);
    ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
    if (m->game_region && m->game_region[0]) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextColored(col(t.text_muted), "%s", ui_text("Region"));
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(ui_text(m->game_region));
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextColored(col(t.text_muted), "%s", ui_text("File"));
    ImGui::TableNextColumn();
    // A file name counts only while content is present; a leftover name is shown as "(none)".
    const char* file = m->content_present && m->content_file_name[0] ? m->content_file_name : "(none)";
    ImGui::TextUnformatted(ui_text(file));
    char note[160];
    std::snprintf(note, sizeof note, "File=%s", file);
    launcher_note_item(note);
    ImGui::EndTable();
  }

  ImGui::Spacing();
  const char* media = media_word(m);
  // The number appears only when there are at least two discs. With the media word "Disc" and
  // number 2 the picker title is "Select Disc 2"; zero or less drops the number.
  const int number = discs >= 2 ? model_disc_number(m, model_current_disc_index(m)) : 0;
  char label[96], title[96];
  if (number > 0) {
    std::snprintf(label, sizeof label, "%s %s %d", ui_text("Browse For"), media, number);
    std::snprintf(title, sizeof title, "Select %s %d", media, number);
  } else {
    std::snprintf(label, sizeof label, "%s %s", ui_text("Browse For"), media);
    std::snprintf(title, sizeof title, "Select %s", media);
  }
  const char* const* patterns = nullptr;
  int count = 0;
  game_patterns(m, &patterns, &count);
  // A width of -FLT_MIN makes the button reach the right edge of the panel.
  if (ImGui::Button(label, ImVec2(-FLT_MIN, 34))) {
    FilePickerRequest r = make_game_picker_request(m, title, patterns, count, nullptr, false);
    // Captures just the model pointer, nothing from this frame's stack, so the model has to live
    // until the callback has run. A null path leaves the content as it is.
    r.callback = [m](const char* path) {
      if (path) identify_content_file(m, path);
    };
    request_file_picker(m, std::move(r));
  }
  launcher_note_item("Browse");
  // Gives a way to choose a file when the native picker is absent or has failed. This button opens
  // the built-in browser directly instead of going through request_file_picker.
  if (fallback) {
    ImGui::TextColored(col(t.text_muted), "%s",
                       ui_text(native_picker_failed() ? "The desktop file picker could not run."
                                                      : "No desktop file picker (zenity/kdialog) found."));
    char second[128];
    std::snprintf(second, sizeof second, "%s %s (built-in)", ui_text("Browse For"), media);
    if (ImGui::Button(second, ImVec2(-FLT_MIN, 28))) {
      char t2[96];
      std::snprintf(t2, sizeof t2, "Select %s", media);
      FilePickerRequest r = make_game_picker_request(m, t2, patterns, count, nullptr, false);
      r.callback = [m](const char* path) {
        if (path) identify_content_file(m, path);
      };
      open_builtin_file_browser(m, std::move(r));
    }
    launcher_note_item("Browse (built-in)");
  }
  if (missing) {
    ImGui::Spacing();
    // Position 0 wraps at the right edge of the panel's content area.
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(t.warning), "%s %s", ui_text("BIOS"), ui_text("required"));
    if (m->bios_status_text[0]) ImGui::TextColored(col(t.text_muted), "%s", ui_text(m->bios_status_text));
    ImGui::TextColored(col(t.text_muted), "%s", ui_text("Select it in Settings > System."));
    ImGui::PopTextWrapPos();
  }
  if (m->job_result_text[0]) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(t.warning), "%s", ui_text(m->job_result_text));
    ImGui::PopTextWrapPos();
  }
  ImGui::EndChild();
}

// ---- the controller section --------------------------------------------------------------------

namespace {

// The local player's seat number in the lobby (1 when the host cannot tell).
int netplay_seat(const LauncherModel* m) {
  const HostOps* h = m->hostops;
  // Both callbacks are needed to search the member list; lacking either one, the seat falls back
  // to 1.
  if (!h || !h->member_count || !h->member_row) return 1;
  // The player is recognised by display name only: the saved name first, then the one from the
  // host. If two members share that name, the first match decides the seat.
  const char* name = m->settings.player_name[0] ? m->settings.player_name : (h->player_name ? h->player_name(h->user) : "");
  if (!name || !name[0]) return 1;
  const int n = h->member_count(h->user);
  // Looks at no more than 64 members, whatever count the host reports.
  for (int i = 0; i < n && i < 64; ++i) {
    LobbyMember row{};
    if (!h->member_row(h->user, i, &row) || std::strcmp(row.display_name, name) != 0) continue;
    // Slots count from zero, so slot 2 is seat 3. A negative slot means the position in the list
    // is used: the second row gives seat 2.
    return row.slot >= 0 ? row.slot + 1 : i + 1;
  }
  return 1;
}

// Both branches push exactly four colours, and callers pop four afterwards; a colour added to one
// branch must be added to the other and to those pops. The dim flag has no effect on a selected
// button.
void colored_button_style(const LauncherTheme& t, bool selected, bool dim) {
  if (selected) {
    ImGui::PushStyleColor(ImGuiCol_Button, col(t.accent));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col(t.accent));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, col(t.accent));
    ImGui::PushStyleColor(ImGuiCol_Text, col(t.white));
  } else {
    ImGui::PushStyleColor(ImGuiCol_Button, col(t.card));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col(t.card_hover));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, col(t.accent));
    ImGui::PushStyleColor(ImGuiCol_Text, col(dim ? t.text_muted : t.text));
  }
}

}  // namespace

// The player argument is a zero-based index used directly on the per-port arrays, so the caller
// must keep it in range.
void draw_player_panel(LauncherModel* m, const LauncherTheme& t, int player, float width) {
  char child[32];
  // A separate child name per player gives each panel its own ImGui window state.
  std::snprintf(child, sizeof child, "player%d", player);
  ImGui::BeginChild(child, ImVec2(width, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  ImGui::PushID(player);
  const float w = ImGui::GetContentRegionAvail().x;
  char title[64];
  // Only the first local player carries the lobby seat; the other panels are numbered by their
  // index plus one.
  if (player == 0 && m->lobby_enabled)
    std::snprintf(title, sizeof title, "%s %d / %s", ui_text("PLAYER"), netplay_seat(m), ui_text("NETPLAY"));
  else
    std::snprintf(title, sizeof title, "%s %d", ui_text("PLAYER"), player + 1);
  section_title(title);
  launcher_note_item(title);

  // As used below, 1 is the keyboard and 2 a gamepad; other values are reported as not assigned.
  const int kind = m->settings.port_kind[player];
  const int mode = m->settings.pad_type[player];
  const LauncherTexture* pic = &pad_analog_picture;
  // The keyboard gets the digital picture whatever mode is stored. The next line overrides this
  // choice: if the analog picture has no texture, the general one is used for both modes.
  if (mode == 2 || kind == 1) pic = &pad_digital_picture;
  if (!pad_analog_picture.texture) pic = &pad_picture;
  if (pic->texture && pic->width && pic->height) {
    // Scales to fit a 120 by 78 box without distortion: a 240 by 120 picture gets min(0.5, 0.65) =
    // 0.5 and is drawn at 120 by 60.
    const float s = std::min(120.0f / (float)pic->width, 78.0f / (float)pic->height);
    const float pw = (float)pic->width * s, ph = (float)pic->height * s;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - pw) / 2);
    ImGui::Image(ImTextureRef((ImTextureID)(intptr_t)pic->texture), ImVec2(pw, ph));
  } else {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - 120) / 2);
    ImGui::Dummy(ImVec2(120, 78));
  }
  launcher_note_item(pic == &pad_digital_picture ? "pad:digital" : (pic == &pad_analog_picture ? "pad:analog" : "pad"));
  ImGui::Dummy(ImVec2(0, 6));

  if (m->has_port_devices && m->port_devices_editable) {
    static const struct {
      int value;
      const char* label;
    } kModes[2] = {{1, "Analog"}, {2, "D-Pad"}};
    const float bw = (w - 4) / 2;
    for (int i = 0; i < 2; ++i) {
      if (i) ImGui::SameLine(0, 4);
      // A keyboard port cannot choose analog. This test comes before the selected state, so a
      // stored analog mode is still drawn greyed out.
      const bool disabled = kind == 1 && kModes[i].value == 1;
      const bool current = mode == kModes[i].value;
      if (disabled) {
        // Four colours here as well, to balance the shared PopStyleColor(4) at the end of the loop
        // body.
        ImGui::PushStyleColor(ImGuiCol_Button, col(t.card));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col(t.card));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, col(t.card));
        ImGui::PushStyleColor(ImGuiCol_Text, col(t.text_muted));
        ImGui::BeginDisabled();
      } else {
        colored_button_style(t, current, false);
      }
      if (ImGui::Button(ui_text(kModes[i].label), ImVec2(bw, 28))) model_set_pad_type(m, player, kModes[i].value);
      launcher_note_item(kModes[i].label);
      if (disabled) {
        ImGui::EndDisabled();
        // A disabled item normally reports no hover, so the flag is what lets the tooltip explain
        // why the button cannot be used.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
          ImGui::SetTooltip("%s", ui_text("The keyboard plays a digital pad."));
      }
      ImGui::PopStyleColor(4);
    }
    ImGui::Dummy(ImVec2(0, 6));
  }

  ImGui::SetNextItemWidth(w);
  if (ImGui::BeginCombo("##src", ui_text(launcher_port_device_label(m, player)))) {
    draw_input_source_choices(m, player);
    ImGui::EndCombo();
  }
  launcher_note_item("Input source");
  ImGui::Dummy(ImVec2(0, 4));
  const float cw = (w - 8) / 2;
  // Only records which player is to be configured; nothing is opened from within this panel.
  if (ImGui::Button(ui_text("Configure"), ImVec2(cw, 32))) model_set_pending_index(m, player);
  launcher_note_item("Configure");
  ImGui::SameLine(0, 8);
  // A gamepad player is connected only while its gamepad is present; the keyboard always is, and
  // player 1 keeps the keyboard while its gamepad is away.
  const bool pad_here = kind == 2 && m->gamepad_instance[player] != 0;
  // Applies to index 0 alone. With kind 2 and no gamepad instance, the first player reads
  // "keyboard, no gamepad" and the second reads "not connected".
  const bool keys_only = kind == 2 && !pad_here && player == 0;
  const bool connected = kind == 1 || pad_here || keys_only;
  const char* state = keys_only ? "keyboard, no gamepad" : connected ? "connected" : kind == 2 ? "not connected" : "not assigned";
  const ImVec4 sc = col(connected ? t.ok : t.text_muted);
  const float tw = ImGui::CalcTextSize(ui_text(state)).x;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Centres a 10-wide dot, a gap of 6 and the text in a cell as large as the Configure button: cw
  // = 140 and text 64 wide start 30 in. The lower limit of 0 stops long text from starting to the
  // left of the cell, over the button.
  const float x = p.x + std::max(0.0f, (cw - (10 + 6 + tw)) / 2), yc = p.y + 16;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A filled dot or an open ring shows the state without relying on colour alone.
  if (connected)
    dl->AddCircleFilled(ImVec2(x + 5, yc), 5, ImGui::GetColorU32(sc));
  else
    dl->AddCircle(ImVec2(x + 5, yc), 5, ImGui::GetColorU32(sc), 0, 1.5f);
  dl->AddText(ImVec2(x + 16, yc - ImGui::GetFontSize() / 2), ImGui::GetColorU32(sc), ui_text(state));
  ImGui::Dummy(ImVec2(cw, 32));
  launcher_note_item(state);
  ImGui::PopID();
  ImGui::EndChild();
}

void draw_controller_section(LauncherModel* m, const LauncherTheme& t) {
  // At least one panel is drawn even if the model reports no seats, and no more than eight are
  // offered.
  const int n = std::clamp(model_seat_count(m), 1, 8);
  // The seat count can shrink after a tab was chosen; without this reset the panel would show a
  // seat that no longer exists.
  if (controller_tab >= n) controller_tab = 0;
  if (model_seat_count(m) > 1) {
    // Shares the row after subtracting the 4-pixel gaps, up to 120 each: four seats in 412 get
    // 100, two seats in 412 get 120.
    const float bw = std::min((ImGui::GetContentRegionAvail().x - (n - 1) * 4) / n, 120.0f);
    for (int i = 0; i < n; ++i) {
      if (i) ImGui::SameLine(0, 4);
      char label[48];
      // ImGui takes the id from the part starting at ###, so the visible text can change without
      // altering the button's identity.
      std::snprintf(label, sizeof label, "%s %d###ptab%d", ui_text("PLAYER"), i + 1, i);
      // Ports with nothing assigned get muted text but can still be clicked.
      colored_button_style(t, i == controller_tab, m->settings.port_kind[i] == 0);
      if (ImGui::Button(label, ImVec2(bw, 30))) controller_tab = i;
      ImGui::PopStyleColor(4);
      char note[32];
      std::snprintf(note, sizeof note, "tab:PLAYER %d", i + 1);
      launcher_note_item(note);
    }
    ImGui::Dummy(ImVec2(0, t.space_s));
  }
  // Stays pushed while the player panel is drawn, so that nested child has a transparent
  // background too.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("pc", ImVec2(ImGui::GetContentRegionAvail().x, 0), ImGuiChildFlags_AutoResizeY);
  draw_player_panel(m, t, controller_tab, ImGui::GetContentRegionAvail().x);
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

// ---- the Dashboard -----------------------------------------------------------------------------

void draw_dashboard_page(LauncherModel* m, const LauncherTheme& t, int width) {
  const float G = t.gap;
  // Must be set before the sections are drawn, because the game panel sizes its cover from it.
  dashboard_window_height = ImGui::GetWindowHeight();
  const FamilyDescriptor* f = m->family;
  const char* const* list = f ? f->dashboard_sections : nullptr;
  const int count = f ? f->dashboard_section_count : 0;
  // Any of the three lookups may yield null, so each layout below tests a section before drawing
  // it or placing spacing around it.
  const LauncherSection* game = find_visible_section(list, count, "game", m);
  const LauncherSection* ctrl = find_visible_section(list, count, "controller", m);
  const LauncherSection* save = find_visible_section(list, count, "save", m);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // Below 820 everything is stacked in one column, with spacing only between sections that are
  // really there.
  if (width < 820) {
    dashboard_game_without_save = false;
    if (game) game->draw(m, t);
    if (ctrl) {
      if (game) ImGui::Spacing();
      ctrl->draw(m, t);
    }
    if (save) {
      if (game || ctrl) ImGui::Spacing();
      save->draw(m, t);
    }
  } else if (save) {
    dashboard_game_without_save = false;
    if (game) {
      ImGui::BeginChild("dash_l", ImVec2(400, 0), ImGuiChildFlags_AutoResizeY);
      game->draw(m, t);
      ImGui::EndChild();
      // Belongs to the game branch: with no game section the right column starts at the left edge.
      ImGui::SameLine(0, G);
    }
    // With one or two seats the controller and save sections stack at their natural heights.
    if (model_seat_count(m) < 3) {
      ImGui::BeginChild("dash_r", ImVec2(0, 0), ImGuiChildFlags_AutoResizeY);
      if (ctrl) {
        ctrl->draw(m, t);
        ImGui::Dummy(ImVec2(0, G));
      }
      save->draw(m, t);
      ImGui::EndChild();
    } else {
      // With three or more seats the right column is fixed to the remaining height, at least 80,
      // and shows no scrollbar of its own.
      ImGui::BeginChild("dash_r", ImVec2(0, std::max(ImGui::GetContentRegionAvail().y, 80.0f)), ImGuiChildFlags_None,
                        ImGuiWindowFlags_NoScrollbar);
      // Leaves 300 plus the gap for the save section: 700 available with a gap of 16 gives the
      // controller 384, and 350 available is raised to the minimum of 100. Longer controller
      // content scrolls inside this child.
      ImGui::BeginChild("dash_ctrl", ImVec2(0, std::max(ImGui::GetContentRegionAvail().y - 300 - G, 100.0f)));
      if (ctrl) ctrl->draw(m, t);
      ImGui::EndChild();
      ImGui::Dummy(ImVec2(0, G));
      dashboard_save_in_side_column = true;
      // These flags are global, so they must be lowered right after the call or later draws in
      // other layouts would see them.
      memcard_fill_height = true;
      save->draw(m, t);
      memcard_fill_height = false;
      dashboard_save_in_side_column = false;
      ImGui::EndChild();
    }
  } else {
    dashboard_game_without_save = true;
    if (game) {
      // The column needs an explicit height here, because the game panel fills its parent and an
      // auto-sized parent would offer no definite height to fill.
      ImGui::BeginChild("dash_l", ImVec2(400, ImGui::GetContentRegionAvail().y));
      game->draw(m, t);
      ImGui::EndChild();
      ImGui::SameLine(0, G);
    }
    dashboard_game_without_save = false;
    ImGui::BeginChild("dash_r", ImVec2(0, ImGui::GetContentRegionAvail().y));
    if (ctrl) ctrl->draw(m, t);
    ImGui::EndChild();
  }
  // Balances the push made before the layouts; every branch above rejoins here, so none of them
  // may return early.
  ImGui::PopStyleColor();
  ImGui::Spacing();
  ImGui::Separator();
  ImGui::TextColored(col(t.heading), "%s", ui_text("Tollivant Tamseled Updates"));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(ui_text("Linux updates are installed by downloading the newest AppImage from GitHub Releases."));
  ImGui::PopTextWrapPos();
}
