// The Netplay page: the lobby table, the players online for this game and the server chat. Each
// frame it starts browsing once per visit, steps the lobby's network, shows its errors and takes
// over a launch that waits; every lobby action goes through the model's HostOps table.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_chat_panel.h"
#include "launcher_ui/launcher_lobby_list.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "lobby/lobby_page_ops.h"

namespace {

// connection_status recognises a running attempt by this prefix, so a status line that should
// later turn into its outcome has to begin with exactly this word.
constexpr const char* kConnecting = "Connecting";
constexpr const char* kUnreachable = "Could not reach lobby server.";
// lobby_list_layout subtracts the panel and gap widths from the list, and draw_lobby_list places
// the panel with the same two values. A width of 1000 leaves 1000 - 300 - 20 = 680 for the lobby
// list.
constexpr float kSidePanel = 300, kSideGap = 20, kChatHeight = 230, kRowHeight = 32, kOnlineRowHeight = 26;

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Folds three cases into one null: no model, lobbies switched off, or no operations table. Code
// past this test may use the table itself, but still has to test a slot before calling it, because
// a host may leave slots empty.
HostOps* host_of(const LauncherModel* m) { return m && m->lobby_enabled ? m->hostops : nullptr; }

bool starts_with(const char* text, const char* head) { return std::strncmp(text, head, std::strlen(head)) == 0; }

// A host without the lobby_connected slot counts as not connected.
bool is_connected(HostOps* h) { return h->lobby_connected && h->lobby_connected(h->user); }

// First visit in this launcher run: the saved network settings, the relay options of hosted
// lobbies and the local addresses.
void first_visit(LauncherModel* m, HostOps* h) {
  if (m->net.network_settings_read) return;
  const bool read = read_network_settings(m);
  // The saved address goes to the host only if the settings could be read and the address is not
  // empty; otherwise the host keeps the one it has. The relay options and local addresses below do
  // not depend on that read.
  if (read && h->set_lobby_url && m->lobby_url_edit[0]) h->set_lobby_url(h->user, m->lobby_url_edit);
  if (h->set_host_relay_over_ice) h->set_host_relay_over_ice(h->user, 1);
  if (h->set_host_relays) h->set_host_relays(h->user, 1);
  refresh_local_addresses(m);
}

// lobby_list_shown works as a latch: once it is set, later frames return at once, and clearing it
// makes the page browse again. LAN mode sets it right here after asking for a refresh; server mode
// goes through connect_lobby_server instead.
void start_browsing(LauncherModel* m, HostOps* h) {
  LauncherNetplayFields& n = m->net;
  if (n.lobby_list_shown) return;
  if (n.lan_mode) {
    if (h->set_lobby_mode) h->set_lobby_mode(h->user, 1);
    if (h->refresh_lobbies) h->refresh_lobbies(h->user);
    n.lobby_list_shown = 1;
    n.status[0] = 0;
  } else {
    connect_lobby_server(m);
  }
  // The selection is an index into the host's list, so an index kept from an earlier list could
  // point at a different lobby.
  n.selected_lobby = -1;
}

// A status line of the connection attempt turns into its outcome.
void connection_status(LauncherModel* m, HostOps* h) {
  LauncherNetplayFields& n = m->net;
  if (is_connected(h)) {
    if (h->connection_active) h->connection_active(h->user);
    // The status buffer is shared with join and error messages, so just the connecting line is
    // cleared and other text stays readable.
    if (starts_with(n.status, kConnecting)) n.status[0] = 0;
    return;
  }
  // An absent connection_active slot counts as no attempt running. Failure is reported only once
  // browsing has begun and the line still says connecting, which keeps a more specific error from
  // being overwritten.
  const bool trying = h->connection_active && h->connection_active(h->user);
  if (!trying && n.lobby_list_shown && starts_with(n.status, kConnecting))
    copy_text_bounded(n.status, sizeof n.status, kUnreachable);
}

// Moves the cursor of a table cell down so that one line of text sits centred in a row.
void centre_in_row(float row_height) {
  // The shift is added to the current position, so it belongs once per cell, straight after the
  // column is chosen. A 16 px font in a 32 px row moves the cursor down by 8 px.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (row_height - ImGui::GetFontSize()) / 2);
}

// The text is passed as an argument or unformatted, so a percent sign in it is drawn as it stands.
void dim_or_plain(const LauncherTheme& t, bool dim, const char* text) {
  if (dim)
    ImGui::TextColored(col(t.text_muted), "%s", text);
  else
    ImGui::TextUnformatted(text);
  launcher_note_item(text);
}

// The host fills fixed-size arrays. Forcing the last byte to zero keeps the later string
// comparison and copies inside the array even if the host filled it completely.
void terminate(LobbyRow& r) {
  r.id[sizeof r.id - 1] = 0;
  r.title[sizeof r.title - 1] = 0;
  r.host_country[sizeof r.host_country - 1] = 0;
}

// Draws one table row in layers: a selectable across all columns comes first, then the cursor goes
// back and the cells are drawn over it. The index i is the host's index for the lobby, and it is
// what selected_lobby stores for join_selected_lobby.
void lobby_row(LauncherModel* m, const LauncherTheme& t, int i, const LobbyRow& row) {
  LauncherNetplayFields& n = m->net;
  ImGui::TableNextRow(ImGuiTableRowFlags_None, kRowHeight);
  ImGui::TableSetColumnIndex(0);
  const float cell_top = ImGui::GetCursorPosY();
  // Undoes the cell padding to get the real top of the row. The Join button needs it: 4 px above,
  // 24 px of button and 4 px below add up to the 32 px row.
  const float row_top = cell_top - ImGui::GetStyle().CellPadding.y;
  const float x = ImGui::GetCursorPosX();
  // Allowing overlap lets the Join button, submitted later, take its own clicks from this row-wide
  // item. The height leaves out the padding on both sides, so with the table's 3 px it is 26 and
  // the row stays 32 px high.
  if (ImGui::Selectable("##lobby_row", n.selected_lobby == i,
                        ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowOverlap |
                            ImGuiSelectableFlags_AllowDoubleClick,
                        ImVec2(0, kRowHeight - 2 * ImGui::GetStyle().CellPadding.y))) {
    n.selected_lobby = i;
    // Cleared before joining, so that the clearing cannot wipe a message the join leaves behind.
    n.status[0] = 0;
    // With AllowDoubleClick the selectable reports both presses of a double click: the first one
    // selects, and the second one also joins.
    if (ImGui::IsMouseDoubleClicked(0)) join_selected_lobby(m);
  }
  launcher_note_item(row.title);
  // The selectable moved the cursor to the next line; without this the name would land below its
  // row.
  ImGui::SetCursorPos(ImVec2(x, cell_top));
  centre_in_row(kRowHeight);
  draw_region_flag(t, row.host_country);
  char name[96], shown[384];
  // The prepared copy is what the screen shows, while the item is noted under the plain name.
  lobby_row_name_text(row, name, sizeof name);
  remote_text_prepare(name, shown, sizeof shown);
  ImGui::TextUnformatted(shown);
  launcher_note_item(name);

  char text[32];
  ImGui::TableSetColumnIndex(1);
  centre_in_row(kRowHeight);
  std::snprintf(text, sizeof text, "%d/%d", row.players, row.seats);
  dim_or_plain(t, false, text);
  ImGui::TableSetColumnIndex(2);
  centre_in_row(kRowHeight);
  const bool dim_spectators = lobby_spectators_text(row, text, sizeof text);
  // This column can hold the word "No" as well as numbers, so it passes through ui_text, unlike
  // the player and latency columns.
  dim_or_plain(t, dim_spectators, ui_text(text));
  ImGui::TableSetColumnIndex(3);
  centre_in_row(kRowHeight);
  const bool dim_latency = lobby_latency_text(row, text, sizeof text);
  dim_or_plain(t, dim_latency, text);

  ImGui::TableSetColumnIndex(4);
  // Centres the 64 px button: with 80 px free it moves right by 8. The lower bound of zero keeps
  // it at the cell's edge when the column is narrower than the button.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - 64) / 2));
  ImGui::SetCursorPosY(row_top + 4);
  // The vertical padding is derived from the font so the label fits a 24 px button: a 16 px font
  // gets 4 px above and below.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x, (24 - ImGui::GetFontSize()) / 2));
  // Joining depends on the same model condition as hosting. A disabled button does not report a
  // press, so the block below is skipped then.
  ImGui::BeginDisabled(!model_can_host_lobby(m));
  if (ImGui::Button(ui_text("Join"), ImVec2(64, 24))) {
    n.selected_lobby = i;
    n.status[0] = 0;
    join_selected_lobby(m);
  }
  launcher_note_item("Join");
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
}

void lobby_table(LauncherModel* m, const LauncherTheme& t, HostOps* h) {
  LauncherNetplayFields& n = m->net;
  ImGui::TextColored(col(t.heading), "%s", ui_text("LOBBIES"));
  launcher_note_item("LOBBIES");
  if (n.status[0]) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(t.warning), "%s", ui_text(n.status));
    ImGui::PopTextWrapPos();
    launcher_note_item("netplay_status");
  }
  ImGui::Spacing();
  sync_blocked_list(m);
  // Set again before the count is read, so that the count and the rows fetched below belong to the
  // chosen mode: 1 for LAN, 2 for the server.
  if (h->set_lobby_mode) h->set_lobby_mode(h->user, n.lan_mode ? 1 : 2);
  const int count = h->lobby_count ? h->lobby_count(h->user) : 0;

  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14, 3));
  if (ImGui::BeginTable("netplay_lobby_table", 5,
                        ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp)) {
    ImGui::TableSetupColumn(ui_text("Lobby"), ImGuiTableColumnFlags_WidthStretch, 1);
    ImGui::TableSetupColumn(ui_text("Players"), ImGuiTableColumnFlags_WidthFixed, 64);
    ImGui::TableSetupColumn(ui_text("Spectators"), ImGuiTableColumnFlags_WidthFixed, 82);
    ImGui::TableSetupColumn(ui_text("Latency"), ImGuiTableColumnFlags_WidthFixed, 64);
    ImGui::TableSetupColumn(ui_text("Join"), ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableHeadersRow();
    // An absent lobby_count slot also ends up here, since the count is then 0. In LAN mode the
    // default text stays, because no server is involved.
    if (count <= 0) {
      // An empty list says why: nothing hosted yet, or no server to ask.
      const char* empty = "No lobbies yet - host one.";
      if (!n.lan_mode && !is_connected(h))
        empty = h->connection_active && h->connection_active(h->user)
                    ? "Connecting to the lobby server..."
                    : "No lobby server answers at the address in Network Settings, so no lobbies can be listed.";
      ImGui::TableNextRow(ImGuiTableRowFlags_None, kRowHeight);
      ImGui::TableSetColumnIndex(0);
      centre_in_row(kRowHeight);
      ImGui::TextUnformatted(ui_text(empty));
      launcher_note_item(empty);
    }
    for (int i = 0; i < count && h->lobby_row; ++i) {
      LobbyRow row{};
      // A row the host cannot deliver is skipped without renumbering the others. The index used
      // for the ID and the selection therefore stays the host's, not the visible position.
      if (!h->lobby_row(h->user, i, &row)) continue;
      terminate(row);
      ImGui::PushID(i);
      lobby_row(m, t, i, row);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  // The padding was pushed before BeginTable, so it has to be popped even when the table is not
  // drawn.
  ImGui::PopStyleVar();
}

// The lobby a player sits in, by its id among the listed lobbies ("" when it is not listed).
void listed_lobby_name(HostOps* h, const char* lobby_id, char* out, size_t size) {
  out[0] = 0;
  // Either slot missing gives a count of 0, so the loop never reaches an empty lobby_row slot.
  const int count = h->lobby_count && h->lobby_row ? h->lobby_count(h->user) : 0;
  for (int i = 0; i < count; ++i) {
    LobbyRow row{};
    if (!h->lobby_row(h->user, i, &row)) continue;
    terminate(row);
    if (std::strcmp(row.id, lobby_id) == 0) {
      copy_text_bounded(out, size, row.title);
      return;
    }
  }
}

void online_row(LauncherModel* m, const LauncherTheme& t, HostOps* h, HostOnlinePlayer& p) {
  ImGui::TableNextRow(ImGuiTableRowFlags_None, kOnlineRowHeight);
  ImGui::TableSetColumnIndex(0);
  centre_in_row(kOnlineRowHeight);
  draw_region_flag(t, p.country);
  // The fallback name is for display; the player menu below still receives the name as the host
  // sent it.
  const char* name = p.name[0] ? p.name : "Player";
  char shown[96];
  remote_text_prepare(name, shown, sizeof shown);
  if (p.is_self) {
    ImGui::TextColored(col(t.heading), "%s", shown);
    launcher_note_item(name);
    ImGui::SameLine(0, 4);
    ImGui::TextColored(col(t.text_muted), "%s", ui_text("(you)"));
    launcher_note_item("(you)");
  } else {
    ImGui::TextUnformatted(shown);
    launcher_note_item(name);
    if (netplay_player_menu) netplay_player_menu(m, t, p.account, p.name, nullptr);
    // online_panel has already dropped blocked accounts, so this mark is for players who are
    // listed but not blocked.
    if (p.account[0] && moderation_is_listed(p.account)) {
      ImGui::SameLine(0, 4);
      ImGui::TextColored(col(t.text_muted), "%s", ui_text("(ignored)"));
      launcher_note_item("(ignored)");
    }
  }
  ImGui::TableSetColumnIndex(1);
  centre_in_row(kOnlineRowHeight);
  if (!p.lobby_id[0]) {
    dim_or_plain(t, true, ui_text("Browsing"));
    return;
  }
  const char* where = p.hosting ? "Hosting" : "In lobby";
  ImGui::TextColored(col(p.hosting ? t.ok : t.text), "%s", ui_text(where));
  launcher_note_item(where);
  // The lobby list is searched only under the mouse, which avoids a scan per player in each frame.
  // A lobby that is not in the list simply gets no tooltip.
  if (!ImGui::IsItemHovered()) return;
  char lobby[64], lobby_shown[96];
  listed_lobby_name(h, p.lobby_id, lobby, sizeof lobby);
  if (!lobby[0]) return;
  remote_text_prepare(lobby, lobby_shown, sizeof lobby_shown);
  ImGui::SetTooltip("%s", lobby_shown);
  launcher_note_item((std::string("tip:") + lobby).c_str());
}

void online_panel(LauncherModel* m, const LauncherTheme& t, HostOps* h) {
  // Both online-player slots are used without a test here. That holds because draw_lobby_list
  // calls this only when side_panel is set, and lobby_list_layout sets it only if both exist.
  const int count = h->online_player_count(h->user);
  ImGui::TextColored(col(t.heading), "%s", ui_text("PLAYERS ONLINE"));
  launcher_note_item("PLAYERS ONLINE");
  ImGui::SameLine();
  ImGui::TextColored(col(t.text_muted), "%d", count);
  hover_reason("Players on the lobby server for this game.");
  ImGui::Spacing();
  if (count < 1) {
    ImGui::TextColored(col(t.text_muted), "%s", ui_text("Nobody else is online for this game."));
    launcher_note_item("Nobody else is online for this game.");
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  if (ImGui::BeginTable("netplay_online_table", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
    ImGui::TableSetupColumn(ui_text("Player"), ImGuiTableColumnFlags_WidthStretch, 1);
    ImGui::TableSetupColumn(ui_text("Where"), ImGuiTableColumnFlags_WidthFixed, 72);
    for (int i = 0; i < count; ++i) {
      HostOnlinePlayer p{};
      if (!h->online_player(h->user, i, &p)) continue;
      p.name[sizeof p.name - 1] = p.lobby_id[sizeof p.lobby_id - 1] = 0;
      p.country[sizeof p.country - 1] = p.account[sizeof p.account - 1] = 0;
      // The player's own entry is kept whatever the list says, and an entry without an account is
      // shown because there is nothing to match it by.
      if (!p.is_self && p.account[0] && moderation_is_blocked(p.account)) continue;
      ImGui::PushID(i);
      online_row(m, t, h, p);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

// Computes sizes without drawing, and a list_height of 0 makes BeginChild take the remaining
// height. With a width of 1000, a height of 700, spacing 8 and all slots present, the gap is 16,
// the list is 680 wide and 700 - 230 - 16 - 2 = 452 high.
LobbyListLayout lobby_list_layout(const LauncherModel* m, float width, float height, float item_spacing_y) {
  LobbyListLayout l{};
  l.gap = std::max(10.0f, 2 * item_spacing_y);
  l.list_width = width;
  HostOps* h = host_of(m);
  // Without host operations, or on the LAN, there are no server players or server chat, so the
  // list gets the full width and height.
  if (!h || m->net.lan_mode) return l;
  // At the 880 px limit the list still keeps 560 px beside the panel.
  l.side_panel = h->online_player_count && h->online_player && width >= 880;
  if (l.side_panel) l.list_width = width - kSidePanel - kSideGap;
  l.chat = h->send_game_chat && h->game_chat_count && h->game_chat_line && is_connected(h);
  // At 430 px or less the list height stays 0 rather than being squeezed to make room for the
  // chat.
  if (l.chat && height > 430) l.list_height = height - kChatHeight - l.gap - 2;
  return l;
}

void lobby_row_name_text(const LobbyRow& row, char* out, size_t size) {
  const char* marks = "";
  if (row.kind == 1)
    marks = row.has_password ? "  [ROV-Azev] [locked]" : "  [ROV-Azev]";
  else if (row.has_password)
    marks = "  [locked]";
  char name[sizeof row.title];
  copy_text_bounded(name, sizeof name, row.title);
  char whole[96];
  std::snprintf(whole, sizeof whole, "%s%s", name[0] ? name : "Unnamed lobby", marks);
  copy_text_bounded(out, size, whole);
}

// Returns true when the text should be drawn dim. Spectators that are allowed but have a capacity
// of 0 count as "No"; 1 watcher out of 4 gives "1/4" in plain colour.
bool lobby_spectators_text(const LobbyRow& row, char* out, size_t size) {
  if (row.allow_spectators && row.max_spectators > 0) {
    std::snprintf(out, size, "%d/%d", row.spectator_count, row.max_spectators);
    return false;
  }
  copy_text_bounded(out, size, "No");
  return true;
}

// A negative answer_ms means there is no measurement and gives a dim dash. An estimate of 45
// becomes "~45 ms" and is dim too, while a measured 45 becomes "45 ms" in plain colour.
bool lobby_latency_text(const LobbyRow& row, char* out, size_t size) {
  if (row.answer_ms < 0) {
    copy_text_bounded(out, size, "\xE2\x80\x94");
    return true;
  }
  std::snprintf(out, size, row.answer_estimated ? "~%d ms" : "%d ms", row.answer_ms);
  return row.answer_estimated != 0;
}

void draw_lobby_list(LauncherModel* m, const LauncherTheme& t) {
  HostOps* h = host_of(m);
  if (!h) {
    // No host operations: the game is for one player, so there is nothing to list or join.
    ImGui::TextColored(col(t.heading), "%s", ui_text("LOBBIES"));
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(t.text_muted), "%s",
                       ui_text("Online play is for games of 2 to 4 players; this one has no lobbies."));
    ImGui::PopTextWrapPos();
    launcher_note_item("Online play is for games of 2 to 4 players; this one has no lobbies.");
    return;
  }
  LauncherNetplayFields& n = m->net;
  draw_netplay_view_choice(m);
  first_visit(m, h);
  // The offered flag is set before the prompt opens, so closing it without a name does not bring
  // it back in the next frame.
  if (!effective_player_name(m)[0] && !n.name_prompt_open && !n.name_prompt_offered) {
    n.name_prompt_offered = 1;
    open_name_prompt(m);
  }
  // Runs after first_visit so that the saved server address is already in place when the
  // connection starts. The network step, errors and launch follow, and connection_status comes
  // last so that it judges the state after this frame's step.
  start_browsing(m, h);
  if (h->network_step) h->network_step(h->user);
  netplay_error_text(m, h);
  take_lobby_launch(m, h);
  connection_status(m, h);

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // Measured after the display choice has been drawn, so the layout divides only the space that is
  // left.
  const LobbyListLayout l = lobby_list_layout(m, avail.x, avail.y, spacing);
  ImGui::BeginChild("netplay_lobbies", ImVec2(l.list_width, l.list_height), ImGuiChildFlags_None,
                    ImGuiWindowFlags_NoBackground);
  lobby_table(m, t, h);
  ImGui::EndChild();
  launcher_note_item("netplay_lobbies");
  if (l.side_panel) {
    ImGui::SameLine(0, kSideGap);
    ImGui::BeginChild("netplay_online", ImVec2(kSidePanel, l.list_height), ImGuiChildFlags_None,
                      ImGuiWindowFlags_NoBackground);
    online_panel(m, t, h);
    ImGui::EndChild();
    launcher_note_item("netplay_online");
  }
  if (!l.chat) return;
  // ImGui adds its item spacing before and after this filler, so both are subtracted. With spacing
  // 4 the gap is 10 and the filler 2, since 4 + 2 + 4 = 10; with spacing 8 the filler is 0.
  ImGui::Dummy(ImVec2(0, std::max(0.0f, l.gap - 2 * spacing)));
  ImGui::BeginChild("netplay_server_chat", ImVec2(avail.x, kChatHeight), ImGuiChildFlags_None,
                    ImGuiWindowFlags_NoBackground);
  const ChatPanelTexts texts = {
      "SERVER CHAT",
      "Everyone online for this game sees this \xE2\x80\x94 no history, only what is said while you are here.",
      "Message everyone playing this game\xE2\x80\xA6", "Server chat is not available right now."};
  draw_chat_panel(m, t, server_chat_ops(h), "server_chat", texts, n.server_chat_input, &n.server_chat_seen,
                  &n.server_chat_refocus);
  ImGui::EndChild();
  launcher_note_item("netplay_server_chat");
}
