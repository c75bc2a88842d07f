// The launcher frame: header and page switch, the page body, then the footer, the setup wizard and
// the dialogs.
#include "launcher_ui/launcher_frame.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/host_ops.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_commit_job.h"
#include "launcher_ui/launcher_lobby_list.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_netplay_mode.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_play.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "modrt/launcher_ops.h"

// Builds a whole launcher frame inside one borderless window that covers the viewport.
// draw_launcher_frame first brings m->page into line with the lobby state, then draws the header,
// body and footer for that page, and the wizard and dialogs last. m->page is the state they share:
// header and page buttons change it through model_select_page, and draw_body picks the page to
// draw from it. The pictures here are globals that stay loaded between frames, and the brand
// picture is tested before the header uses it.
LauncherTexture boxart_picture, pad_picture, pad_analog_picture, pad_digital_picture, brand_picture, wordmark_picture,
    verdict_ok_picture, verdict_warn_picture, verdict_bad_picture, verdict_none_picture, memcard_picture;
// ImGui time at which the present sign-in wait began; 0 means that no wait is being timed.
double sign_in_wait_start = 0;

namespace {

constexpr float kHeaderButtonW = 110, kHeaderButtonH = 34, kHeaderButtonGap = 6;

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
ImU32 u32(const LauncherColor& c, float a = 1.0f) { return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * a)); }

// A null mod_host gives a null table, which callers use to tell that there are no mods.
const ModLauncherOps* mod_table(const LauncherModel* m) { return static_cast<const ModLauncherOps*>(m->mod_host); }

bool header_button(const char* label, float w) {
  const bool clicked = ImGui::Button(ui_text(label), ImVec2(w, kHeaderButtonH));
  launcher_note_item(label);
  return clicked;
}

// A visible feature passes even when it is disabled, so lobby_mods_label tests enabled separately.
// A hidden one passes when it is enabled and the table does not suppress hidden features.
bool mod_feature_active(const ModLauncherOps* t, const TamselLauncherCModFeature& f) {
  if (!f.hidden) return true;
  return t->suppress_hidden_features ? false : f.enabled != 0;
}

// Disabled lobbies, a missing host and a missing callback all count as not being in a lobby.
bool in_lobby(const LauncherModel* m) {
  const HostOps* h = m->hostops;
  if (!m->lobby_enabled || !h) return false;
  return h->in_lobby ? h->in_lobby(h->user) != 0 : false;
}

void draw_header(LauncherModel* m, const LauncherTheme& t) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float f = ImGui::GetFontSize();
  const float title_size = 1.55f * f;
  float x = top.x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (brand_picture.texture && brand_picture.width > 0 && brand_picture.height > 0) {
    float bw = 0, bh = 0, dw = 0, dh = 0;
    brand_mark_box((int)brand_picture.width, (int)brand_picture.height, &bw, &bh, &dw, &dh);
    // The box is centred on the title's height and the picture is centred inside the box, so a
    // wide or tall mark keeps its proportions.
    const float by = top.y + (title_size - bh) / 2;
    const ImVec2 p0(x + (bw - dw) / 2, by + (bh - dh) / 2);
    ImGui::SetCursorScreenPos(p0);
    ImGui::Image(ImTextureRef((ImTextureID)(intptr_t)brand_picture.texture), ImVec2(dw, dh));
    launcher_note_item("brand");
    // The title moves right by the width of the box, not of the picture, plus a gap of 12.
    x += bw + 12;
  }
  const char* title = m->game_title ? m->game_title : "(null)";
  // Draw list text does not move the layout cursor, so everything below in the header is placed
  // explicitly.
  dl->AddText(nullptr, title_size, ImVec2(x, top.y), u32(t.text), ui_text(title));
  if (m->family_name && m->family_name[0])
    dl->AddText(ImVec2(x, top.y + title_size + 2), u32(t.text_muted), ui_text(m->family_name));

  // Right side: buttons 34 high on the top line, 6 below the header's top.
  const float right = ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x;
  const float y = top.y + 6;
  const ModLauncherOps* mods = mod_table(m);
  // A page switch made with the keyboard or a pad puts the cursor on the new page's first header
  // button, so that the same keys lead on (or back).
  static int shown_page = -1;
  // shown_page starts at -1, so the first frame does not take the focus. NavCursorVisible keeps
  // mouse users out of it.
  const bool focus_first = shown_page != m->page && shown_page >= 0 && GImGui->NavCursorVisible;
  shown_page = m->page;
  // Applies to the next widget submitted, so it has to come before the header buttons.
  if (focus_first) ImGui::SetKeyboardFocusHere();
  if (m->page == 0) {
    struct Item {
      const char* label;
      int page;
    } items[4];
    int n = 0;
    items[n++] = {"Settings", 1};
    if (mods) items[n++] = {"Mods", 4};
    if (m->assist_tools_offered) items[n++] = {"Assist Tools", 5};
    if (m->credits_text && m->credits_text[0]) items[n++] = {"Credits", 6};
    // The row is aligned to the right edge: three entries take 3 * 110 + 2 * 6 = 342, and leaving
    // one out does not open a gap.
    const float total = n * kHeaderButtonW + (n - 1) * kHeaderButtonGap;
    for (int i = 0; i < n; ++i) {
      ImGui::SetCursorScreenPos(ImVec2(right - total + i * (kHeaderButtonW + kHeaderButtonGap), y));
      if (header_button(items[i].label, kHeaderButtonW)) model_select_page(m, items[i].page);
    }
  } else if (m->page == 7) {
    char label[192];
    lobby_mods_label(mods, label, sizeof label);
    const ImVec2 sz = ImGui::CalcTextSize(ui_text(label));
    ImGui::SetCursorScreenPos(ImVec2(right - sz.x, y + (kHeaderButtonH - sz.y) / 2));
    ImGui::TextColored(col(t.accent), "%s", ui_text(label));
    launcher_note_item(label);
  } else {
    if ((m->page == 3 || m->page == 8) && m->lobby_enabled) {
      // Sits to the left of Back: 110 + 6 + 170 puts it 286 from the right edge.
      ImGui::SetCursorScreenPos(ImVec2(right - kHeaderButtonW - kHeaderButtonGap - 170, y));
      const char* name = m->settings.player_name[0] ? m->settings.player_name : "Set player name";
      char shown[1024];
      emoji_text_prepare(name, shown, (int)f);
      if (ImGui::Button(shown, ImVec2(170, kHeaderButtonH))) open_name_prompt(m);
      launcher_note_item("player name");
    }
    ImGui::SetCursorScreenPos(ImVec2(right - kHeaderButtonW, y));
    if (header_button("< Back", kHeaderButtonW)) model_select_page(m, back_page_of(m->page));
  }

  // The accent rule, fading to the right, with a soft shadow.
  const float rule_y = top.y + std::max(title_size + f + 6, 6 + kHeaderButtonH) + 8;
  const float left = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMin().x;
  // The strips share a top edge and are 3, 2 and 1 high, so the shadow is darkest next to the
  // rule, where all three overlap.
  for (int s = 3; s >= 1; --s)
    dl->AddRectFilled(ImVec2(left, rule_y + 2), ImVec2(right, rule_y + 2 + s), u32(t.shadow, 0.12f));
  dl->AddRectFilledMultiColor(ImVec2(left, rule_y), ImVec2(right, rule_y + 2), u32(t.accent, 0.9f),
                              u32(t.accent, 0.15f), u32(t.accent, 0.15f), u32(t.accent, 0.9f));
  // Puts the layout cursor under the rule, where the body begins.
  ImGui::SetCursorScreenPos(ImVec2(left, rule_y + 2 + 12));
}

void draw_sign_in_page(LauncherModel* m, const LauncherTheme& t) {
  HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
  int state = 0;
  if (h) {
    // Runs once per frame before the state is read, so a change made by this step is seen at once.
    if (h->network_step) h->network_step(h->user);
    if (h->account_state) state = h->account_state(h->user);
  }
  // State 2 means that the account is ready: the player goes on to page 3 and nothing else of this
  // page is drawn.
  if (state == 2) {
    model_select_page(m, 3);
    return;
  }
  ImGui::TextColored(col(t.accent), "%s", ui_text("SIGN IN"));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 640);
  ImGui::TextColored(col(t.text), "%s",
                     ui_text("Browser sign-in gives you a name that is yours across sessions and devices, on this "
                             "server and any other that uses it."));
  ImGui::TextColored(col(t.text_muted), "%s",
                     ui_text("Online play on this server needs an account. LAN and Direct IP do not \xE2\x80\x94 go back "
                             "and pick those to play without signing in."));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 16));
  if (state == 1) {
    // Starts the clock in the first waiting frame; later frames find it nonzero and leave it
    // alone.
    if (sign_in_wait_start == 0) sign_in_wait_start = ImGui::GetTime();
    ImGui::TextColored(col(t.accent), "%s", ui_text("Waiting for the browser sign-in\xE2\x80\xA6"));
    ImGui::TextColored(col(t.text_muted), "%s",
                       ui_text("Finish signing in on the page that opened in your browser. This screen will move on "
                               "by itself."));
    // The retry button appears after ten seconds of waiting.
    if (ImGui::GetTime() - sign_in_wait_start > 10.0) {
      ImGui::TextColored(col(t.text_muted), "%s",
                         ui_text("Still waiting. If the browser never opened, or you closed the page, start again:"));
      if (ImGui::Button(ui_text("Retry browser sign-in"), ImVec2(240, 36))) {
        // Restarting the clock hides the retry button for another ten seconds.
        sign_in_wait_start = ImGui::GetTime();
        if (h && h->account_sign_in) h->account_sign_in(h->user);
      }
      launcher_note_item("Retry browser sign-in");
    }
  } else {
    // Clears the clock outside the waiting state, so the next attempt gets its full ten seconds.
    sign_in_wait_start = 0;
    if (ImGui::Button(ui_text("Browser sign-in"), ImVec2(240, 40)) && h && h->account_sign_in)
      h->account_sign_in(h->user);
    launcher_note_item("Browser sign-in");
    // The host's error text is asked for in state 3, and an empty or null one shows nothing.
    if (state == 3 && h && h->account_error) {
      const char* e = h->account_error(h->user);
      if (e && e[0]) {
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(col(t.warning), "%s", ui_text(e));
        ImGui::PopTextWrapPos();
      }
    }
  }
  ImGui::Dummy(ImVec2(0, 20));
  if (ImGui::Button(ui_text("Back"), ImVec2(120, 34))) model_select_page(m, 8);
  launcher_note_item("Back");
}

void draw_body(LauncherModel* m, const LauncherTheme& t) {
  switch (m->page) {
    case 0: draw_dashboard_page(m, t, (int)ImGui::GetContentRegionAvail().x); break;
    case 1: draw_settings_page(m, t); break;
    case 2: {
      static const char* const kControllerSections[] = {"controller_config"};
      // The page is looked up as a section, and a hidden or missing one leaves the body empty.
      if (const LauncherSection* s = find_visible_section(kControllerSections, 1, "controller_config", m)) s->draw(m, t);
      break;
    }
    case 3: draw_lobby_list(m, t); break;
    case 4: draw_mods_page(m, t); break;
    case 5: draw_assist_tools_page(m, t); break;
    case 6: {
      ImGui::BeginChild("credits_page", ImVec2(0, 0), ImGuiChildFlags_Borders);
      section_title("CREDITS");
      ImGui::PushTextWrapPos(0);
      const bool have = m->credits_text && m->credits_text[0];
      ImGui::TextColored(col(t.text), "%s", ui_text(have ? m->credits_text : "Credits have not been supplied for this title."));
      ImGui::PopTextWrapPos();
      ImGui::EndChild();
      break;
    }
    case 7: draw_lobby_view(m, t); break;
    case 8: draw_netplay_mode_page(m, t); break;
    case 9: draw_sign_in_page(m, t); break;
    default: break;
  }
}

}  // namespace

// Gives the box reserved for the mark and the size of the picture inside it. The box is 32 high
// and at most 130 wide.
void brand_mark_box(int pw, int ph, float* bw, float* bh, float* dw, float* dh) {
  *bh = 32;
  *bw = ph > 0 ? std::min(130.0f, (float)pw * 32.0f / (float)ph) : 0;
  // The box height is already set here; a size of zero or less gives a picture of 0 by 0.
  if (pw <= 0 || ph <= 0) {
    *dw = *dh = 0;
    return;
  }
  // The smaller ratio keeps the picture within both limits. 400 by 100 gives a box 128 wide and a
  // scale of 0.32, so 128 by 32. 800 by 100 is held to 130 wide, so the scale is 0.1625 and the
  // height 16.25.
  const float s = std::min(*bw / (float)pw, *bh / (float)ph);
  *dw = (float)pw * s;
  *dh = (float)ph * s;
}

// Writes the header text of the lobby page: LOBBY without a mod table, otherwise a summary of the
// features in use.
void lobby_mods_label(const ModLauncherOps* t, char* out, int size) {
  if (!t) {
    std::snprintf(out, (size_t)size, "LOBBY");
    return;
  }
  // Both callbacks are needed to list features; without either one the match is described as
  // vanilla.
  if (!t->mod_api_feature_count || !t->mod_api_feature_info) {
    std::snprintf(out, (size_t)size, "Mods: vanilla match");
    return;
  }
  const int n = t->mod_api_feature_count(t->user_data);
  int counted = 0;
  char first[128] = "";
  for (int i = 0; i < n; ++i) {
    TamselLauncherCModFeature f{};
    // Skips a feature whose information cannot be read, one that is off, and a hidden one that the
    // table suppresses.
    if (!t->mod_api_feature_info(t->user_data, i, &f) || !f.enabled || !mod_feature_active(t, f)) continue;
    // Keeps the first name and merely counts the rest. Three active features with "Widescreen"
    // first give "Mods: Widescreen +2 more".
    if (counted++ == 0) std::snprintf(first, sizeof first, "%s", f.name);
  }
  if (counted == 0)
    std::snprintf(out, (size_t)size, "Mods: vanilla match");
  else if (counted == 1)
    std::snprintf(out, (size_t)size, "Mods: %s", first);
  else
    std::snprintf(out, (size_t)size, "Mods: %s +%d more", first, counted - 1);
}

// The lobby list and the sign-in page go back to the netplay choice on page 8; other pages, 8
// included, go to the dashboard.
int back_page_of(int page) { return (page == 3 || page == 9) ? 8 : 0; }

// Used by play_pressed when no page loop job exists; nonzero lets play start.
int commit_for_play(LauncherModel* m) { return commit_mods_before_play(m); }

void draw_launcher_backdrop(float x, float y, float w, float h) {
  const LauncherTheme* t = current_launcher_theme;
  // With no theme chosen nothing is painted.
  if (!t) return;
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  // ImGui takes the corner colours clockwise from the top left, so the two pairs make a gradient
  // from top to bottom.
  dl->AddRectFilledMultiColor(ImVec2(x, y), ImVec2(x + w, y + h), u32(t->background), u32(t->background),
                              u32(t->background_gradient), u32(t->background_gradient));
  // A faint line every 3 units: a height of 900 gets 300 of them.
  if (t->scanline_overlay)
    for (float yy = y; yy < y + h; yy += 3) dl->AddLine(ImVec2(x, yy), ImVec2(x + w, yy), u32(t->shadow, 0.08f));
}

void draw_launcher_frame(LauncherModel* m, const LauncherTheme& t, int) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  draw_launcher_backdrop(vp->Pos.x, vp->Pos.y, vp->Size.x, vp->Size.y);
  // The backdrop lies behind all windows, so this one must be transparent for it to show.
  ImGui::SetNextWindowBgAlpha(0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Begin has already read both values. Popping them here keeps them from reaching the child
  // windows and dialogs.
  ImGui::PopStyleVar(2);
  if (m->lobby_enabled) {
    // The host decides whether the player is in a lobby, and the page follows. This comes before
    // the drawing, so that the header and body start from the corrected page.
    const bool lobby = in_lobby(m);
    if (lobby && m->page != 7) {
      model_select_page(m, 7);
      // Cleared on entry, so that a value left from an earlier lobby does not carry over.
      lobby_settings_loaded = 0;
    }
    if (!lobby && m->page == 7) {
      model_select_page(m, 3);
      // Both dialogs belong to the lobby that was just left, so they close with it.
      m->net.lobby_settings_open = m->net.lobby_mods_open = 0;
    }
  }
  draw_header(m, t);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // Leaves 92 for the footer but keeps the body at 80 or more. 600 available gives 508; 150 gives
  // 80, and the footer is pushed down.
  ImGui::BeginChild("body", ImVec2(0, std::max(80.0f, ImGui::GetContentRegionAvail().y - 92)));
  draw_body(m, t);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  draw_dashboard_footer(m, t);
  // The dialogs come after the header, body and footer, so a flag set by a click there can open
  // its dialog in the same frame.
  draw_setup_wizard_modal(m, t);
  draw_launcher_modals(m, t);
  draw_player_name_popup(m, t);
  ImGui::End();
}
