// The Lobby page: who sits where, moving seats by drag and drop, kicking, the P2 memory-card
// toggle, the room's notices, the room chat and the "Swap seats?" popup. Everything goes through
// the model's HostOps table; an absent slot leaves its control out or disabled.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_content.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_player_menu.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

// An optional clock in seconds that now_seconds prefers over ImGui's own time; null selects
// ImGui's.
double (*lobby_room_clock)() = nullptr;
// A moment on the now_seconds clock. Swap requests are declined without asking until it has
// passed, so 0 or any past time means they are shown.
double lobby_swap_decline_until = 0;
// The seat picked up for a move without dragging, as a seat number of the whole room and not a row
// of one table; -1 means none. A handle sets it, a press on another row uses it up, and
// draw_seat_area drops it when it no longer applies.
int lobby_picked_seat = -1;

namespace {

constexpr float kRowHeight = 42;
// Drag source and drop target have to use the same type name. The data behind it is one int, the
// room-wide seat number of the dragged member.
constexpr const char* kPayload = "NETPLAY_MEMBER_SLOT";

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
ImU32 u32(const LauncherColor& c, float a = 1.0f) { return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * a)); }

const LauncherColor& role(const LauncherTheme& t, LobbyColorRole r) {
  switch (r) {
    case kLobbyDim: return t.text_muted;
    case kLobbyGood: return t.ok;
    case kLobbyWarning: return t.warning;
    default: return t.text;
  }
}

double now_seconds() { return lobby_room_clock ? lobby_room_clock() : ImGui::GetTime(); }

// A model may have no family, in which case the PlayStation-only parts stay hidden.
bool psx(const LauncherModel* m) { return m->family && std::strcmp(m->family->id, "psx") == 0; }

void set_status(LauncherModel* m, const char* text) { copy_text_bounded(m->net.status, sizeof m->net.status, text); }

// A null colour selects the muted one. The item is noted under the text as passed in, before
// ui_text changes what is shown.
void dim_wrapped(const LauncherTheme& t, const char* text, const LauncherColor* c = nullptr) {
  ImGui::PushTextWrapPos(0);
  ImGui::TextColored(col(c ? *c : t.text_muted), "%s", ui_text(text));
  ImGui::PopTextWrapPos();
  launcher_note_item(text);
}

void row_label(const SeatTable& t, int row, char out[24]) { std::snprintf(out, 24, "%.1s%d", t.prefix, row + 1); }

const char* member_name(const LobbyMember& m) { return m.display_name; }

}  // namespace

// ---- seat tables -------------------------------------------------------------------------------

int lobby_seat_tables(const LobbySnapshot& r, SeatTable out[3]) {
  // The tables hold pointers into the snapshot, so they must not outlive it. Tables are filled in
  // seat order with the spectators last, which draw_seat_area relies on when it takes the final
  // entry for them.
  int n = 0;
  if (r.linked_consoles) {
    out[n++] = {r.seats, r.seat_taken, std::min(2, r.room_seat_count), 0, false, "P"};
    // The array offset and the first seat number have to move together: row 0 of this table is
    // r.seats[2] and also seat 2. In a linked room with 3 seats the first table has 2 rows and
    // this one has 1.
    if (r.room_seat_count > 2) out[n++] = {r.seats + 2, r.seat_taken + 2, std::min(2, r.room_seat_count - 2), 2, false, "P"};
  } else {
    out[n++] = {r.seats, r.seat_taken, r.room_seat_count, 0, false, "P"};
  }
  if (r.spectator_capacity > 0)
    out[n++] = {r.spectators, r.spectator_taken, r.spectator_capacity, r.first_spectator_seat, true, "S"};
  return n;
}

// Turns a room-wide seat number into a table and a row. With two tables of 2 rows starting at 0
// and 2, seat 3 is row 3 of the first, which is out of range, then row 1 of the second, which
// fits. For a seat outside the tables, such as -1, it returns false and leaves both outputs
// untouched.
bool lobby_find_seat(const SeatTable* tables, int count, int seat, int* table, int* row) {
  for (int i = 0; i < count; ++i) {
    const int k = seat - tables[i].first;
    if (k >= 0 && k < tables[i].rows) {
      *table = i;
      *row = k;
      return true;
    }
  }
  return false;
}

// ---- member rows --------------------------------------------------------------------------------

MemberStatus lobby_member_status(const LobbyMember& mb, bool spectator_table, const char* files) {
  MemberStatus s{};
  // Missing files count only once the member's mods are known and none is missing, so the member
  // is told about one obstacle at a time, mods first.
  const bool needs_files = mb.mod_known && mb.mods_missing <= 0 && mb.files_missing > 0;
  // The first match wins, so a host reads "Host" even in the spectator table, and a spectator is
  // not marked for missing mods or files.
  if (mb.host)
    s.text = "Host", s.color = kLobbyGood;
  else if (spectator_table)
    s.text = "Watching", s.color = kLobbyDim;
  else if (mb.mod_known && mb.mods_missing > 0)
    s.text = "Needs mods", s.color = kLobbyWarning;
  else if (needs_files)
    s.text = "Needs files", s.color = kLobbyWarning;
  else if (mb.ready)
    s.text = "Connected", s.color = kLobbyGood;
  else
    s.text = "Not ready", s.color = kLobbyWarning;
  // The tip is chosen in its own order and tests the spectator table first, so a watching host
  // gets the spectator explanation under the word "Host". The BIOS branch is reached only by a
  // host or a ready player; without BIOS details the tip stays empty.
  if (spectator_table)
    copy_text_bounded(s.tip, sizeof s.tip, "Runs the match in sync. Its controllers do not reach the game.");
  else if (!mb.host && mb.mod_known && mb.mods_missing > 0)
    std::snprintf(s.tip, sizeof s.tip, "Cannot use %d of this lobby's mods (not installed, another version, or a "
                  "problem with its game image).", (int)mb.mods_missing);
  else if (!mb.host && needs_files)
    std::snprintf(s.tip, sizeof s.tip, "Has to select: %s",
                  files && files[0] ? files : (std::to_string(mb.files_missing) + " file(s) for this lobby's mods").c_str());
  else if (!mb.host && !mb.ready)
    copy_text_bounded(s.tip, sizeof s.tip, "Has not selected their copy of the game yet.");
  else if (mb.bios_present)
    std::snprintf(s.tip, sizeof s.tip, "BIOS: %s%s", mb.prefer_openbios ? "OpenBIOS" : "SCPH-1001",
                  mb.can_scph1001 ? "" : " (no SCPH dump)");
  return s;
}

// A path other than these three, including an empty one, returns a null word, and draw_member_row
// then draws nothing for the connection.
ConnectionKind lobby_connection_kind(const LobbyMember& mb) {
  if (!std::strcmp(mb.path, "direct")) return {"direct", kLobbyGood, "Direct connection to this player."};
  if (!std::strcmp(mb.path, "relay"))
    return {"relayed", kLobbyWarning, "Connected through a relay server: expect more latency than direct."};
  if (!std::strcmp(mb.path, "fail"))
    return {"no link", kLobbyWarning, "No connection path to this player was found; the match may not start."};
  return {nullptr, kLobbyDim, ""};
}

// The first test covers the one case in which kicking works; the rest find the reason to show. A
// guest is told that only the host can kick, even on an open seat, and the last line is left for a
// host whose operations table has no kick_seat.
KickCell lobby_kick_cell(const HostOps* h, bool taken, const LobbyMember& mb, bool spectator_table, bool host) {
  if (taken && host && !mb.host && h && h->kick_seat) return {true, "Kick player"};
  if (!host) return {false, "Only the host can kick"};
  if (!taken) return {false, spectator_table ? "Open seat" : "Open slot"};
  if (mb.host) return {false, "Cannot kick the host"};
  return {false, "Kick unavailable"};
}

// Another player's row can be dragged only by the host. One's own row needs just one of the three
// ways to move: the host's direct move, a request for a free seat, or asking the player who holds
// the seat.
bool lobby_row_draggable(const HostOps* h, bool taken, const LobbyMember& mb, bool host) {
  if (!taken || !h) return false;
  if (!mb.local) return host && h->move_seat;
  return (host && h->move_seat) || h->request_seat_move || h->ask_for_seat;
}

namespace {

// move_seat returns 0 on success, and then nothing is written to the status line. A missing slot
// is reported in the same way as a refused move.
void move_through_host(LauncherModel* m, HostOps* h, const LobbyMember& who, const char* label, int from, int to) {
  if (h->move_seat && h->move_seat(h->user, from, to) == 0) return;
  char text[160];
  std::snprintf(text, sizeof text, "Could not move %s to %s.", member_name(who), label);
  set_status(m, text);
}

// The right to seat the host among the spectators is read from may_change_rules; a host table
// without that slot means no.
bool host_may_spectate(const HostOps* h) { return h->may_change_rules && h->may_change_rules(h->user) != 0; }

}  // namespace

// Decides how a move is carried out, for drops and for the two-press way alike. Seats that belong
// to no table and empty source seats end quietly. The remaining moves go either directly through
// move_seat or as a request to the host or to the seat's holder, and a failure ends up in the
// status line.
void lobby_drop_member(LauncherModel* m, HostOps* h, const SeatTable* tables, int count, int from, int to,
                       bool host) {
  if (!m || !h || from == to) return;
  int ft = 0, fr = 0, tt = 0, tr = 0;
  if (!lobby_find_seat(tables, count, from, &ft, &fr) || !lobby_find_seat(tables, count, to, &tt, &tr)) return;
  const SeatTable& src = tables[ft];
  const SeatTable& dst = tables[tt];
  if (!src.present[fr]) return;
  const LobbyMember& who = src.members[fr];
  const bool target_taken = dst.present[tr];
  const LobbyMember& target = dst.members[tr];
  char label[24];
  row_label(dst, tr, label);
  const char* no_spectating_host = "This room cannot run the match with the host in the spectator table.";
  // Moving somebody else is the host's right. For a guest such a drop does nothing and leaves no
  // message.
  if (!who.local) {
    if (host) move_through_host(m, h, who, label, from, to);
    return;
  }
  // When the host's own move touches the spectator table, it needs host_may_spectate and goes
  // through the direct move rather than a seat request.
  if (host && (src.spectators || dst.spectators)) {
    if (host_may_spectate(h)) move_through_host(m, h, who, label, from, to);
    else set_status(m, no_spectating_host);
    return;
  }
  if (!host && src.spectators && target_taken && target.host) {
    if (host_may_spectate(h)) move_through_host(m, h, who, label, from, to);
    else set_status(m, no_spectating_host);
    return;
  }
  char text[160];
  // A taken seat can only be asked for. A return of 0 means the question went out, and the answer
  // shows up later through swap_state; without the slot the seat is just reported as taken.
  if (target_taken) {
    if (!h->ask_for_seat) {
      std::snprintf(text, sizeof text, "%s is taken.", label);
      set_status(m, text);
    } else if (h->ask_for_seat(h->user, to) != 0) {
      std::snprintf(text, sizeof text, "Could not ask %s to swap seats.", member_name(target));
      set_status(m, text);
    }
    return;
  }
  // A free seat is requested rather than taken, and an absent slot gives the same message as a
  // refusal.
  if (!h->request_seat_move || h->request_seat_move(h->user, to) != 0) {
    std::snprintf(text, sizeof text, "Could not move to %s (seat refused by the host).", label);
    set_status(m, text);
  }
}

// Looks only at the player seats, so with the host among the spectators or no host seated the text
// is empty and nothing is drawn.
BiosNotice lobby_bios_notice(const LobbySnapshot& r) {
  const LobbyMember* host = nullptr;
  bool all_dump = true, any = false;
  for (int i = 0; i < r.room_seat_count; ++i) {
    if (!r.seat_taken[i]) continue;
    any = true;
    if (r.seats[i].host) host = &r.seats[i];
    // One seated player without BIOS details, or without the dump, is enough to clear this for the
    // room. If the host chose the dump and one guest lacks it, the result is the warning that
    // OpenBIOS is used instead.
    if (!r.seats[i].bios_present || !r.seats[i].can_scph1001) all_dump = false;
  }
  const bool shown = r.room_seat_count == 1 ? r.seat_taken[0] && r.seats[0].host : host != nullptr;
  if (!any || !shown || !host) return {"", kLobbyText};
  // A host whose BIOS details are unknown is treated as having chosen OpenBIOS.
  const bool openbios = host->bios_present ? host->prefer_openbios != 0 : true;
  if (openbios)
    return {"Host has selected OpenBIOS for this session.\nNote: Save states are not cross compatible with SCPH1001 "
            "and OpenBIOS sessions",
            kLobbyGood};
  if (all_dump)
    return {"All users agree on proprietary BIOS SCPH1001.bin for this session.\nNote: Save states are not cross "
            "compatible with SCPH1001 and OpenBIOS sessions",
            kLobbyGood};
  return {"1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.\nNote: Save states are "
          "not cross compatible with SCPH1001 and OpenBIOS sessions",
          kLobbyWarning};
}

// The second console holds seats 2 and 3, counted from zero. A room with fewer than 3 seats has no
// second console and counts as empty; with exactly 3 seats, only seat 2 is looked at.
bool lobby_console_b_empty(const LobbySnapshot& r) {
  if (r.room_seat_count < 3) return true;
  return !r.seat_taken[2] && (!r.seat_taken[3] || r.room_seat_count <= 3);
}

// Works out the state, the right to click and the tip for one member's card, without changing
// anything. draw_memcard_icon draws the result and carries out the click.
MemcardToggle lobby_memcard_toggle(const HostOps* h, const LobbyMember& mb, bool host) {
  MemcardToggle v{};
  // Without the guest_memory_card slot there is no host switch to ask, so guest cards count as
  // allowed.
  v.allowed = !h || !h->guest_memory_card || h->guest_memory_card(h->user) != 0;
  const bool support = mb.memcard_present != 0;
  v.card = support && mb.has_card;
  // The card is in play only if three things agree: the member has one, the host allows guest
  // cards, and the member offered it.
  v.on = v.card && v.allowed && mb.share;
  // Members may always click their own card. For someone else's, the host may turn off an offered
  // card or lift the ban, but cannot offer a card for them: present, allowed and not shared is not
  // clickable. Without a card, only a host who has turned guest cards off can click.
  if (v.card)
    v.clickable = mb.local || (host && (!v.allowed || mb.share));
  else
    v.clickable = host && !v.allowed;
  const char* name = mb.display_name;
  if (v.on) {
    std::snprintf(v.tip, sizeof v.tip,
                  "P2's memory card is in: %s brings their slot-1 card and it becomes\nslot 2 for everyone this match. "
                  "The host's slot-2 card is not used.%s",
                  name, v.clickable ? "\nClick to turn it off." : "");
  } else if (v.allowed) {
    if (!support)
      std::snprintf(v.tip, sizeof v.tip, "%s's launcher cannot bring a memory card (older build).", name);
    else if (v.card && mb.local)
      copy_text_bounded(v.tip, sizeof v.tip,
                        "Bring your memory card: your slot-1 card becomes slot 2 for\neveryone this match (needed for "
                        "card games where each\nplayer brings their own card). Click to turn it on.");
    else if (v.card)
      std::snprintf(v.tip, sizeof v.tip, "%s has a memory card but has not offered it. Only %s can turn\nthat on.",
                    name, name);
    else if (mb.local)
      copy_text_bounded(v.tip, sizeof v.tip,
                        "No memory card enabled in your slot 1. Enable one on the\ndashboard to bring it to the match.");
    else
      std::snprintf(v.tip, sizeof v.tip, "%s has no slot-1 memory card to bring.", name);
  } else if (support) {
    std::snprintf(v.tip, sizeof v.tip,
                  "Guest memory cards are turned off by the host \xE2\x80\x94 the match uses the\nhost's slot choices "
                  "only.%s",
                  host ? "\nClick to allow P2's card." : "");
  } else {
    std::snprintf(v.tip, sizeof v.tip, "%s's launcher cannot bring a memory card (older build).", name);
  }
  return v;
}

// Returns 1 if the card in the first slot can be offered, else 0. A card with no path or no
// readable details still counts as 1; only a card whose details are known and say it is
// unformatted is held back.
int lobby_local_card_offer(const LauncherModel* m) {
  if (!m->settings.card_slot_enabled[0]) return 0;
  if (!m->settings.card_path[0][0] || !m->card_info_valid[0]) return 1;
  return m->card_formatted[0] ? 1 : 0;
}

// ---- drawing ------------------------------------------------------------------------------------

namespace {

void draw_memcard_icon(LauncherModel* m, const LauncherTheme& t, HostOps* h, const LobbyMember& mb, bool host) {
  const MemcardToggle v = lobby_memcard_toggle(h, mb, host);
  ImGui::SameLine(0, 10);
  const float line = ImGui::GetTextLineHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The icon is 18 px high and is centred on the text line, so with a 16 px line it starts 1 px
  // higher.
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + (line - 18) / 2));
  ImGui::InvisibleButton("##p2_memcard", ImVec2(26, 18));
  const bool hovered = ImGui::IsItemHovered();
  const bool clicked = ImGui::IsItemClicked();
  launcher_note_item(v.on ? "memcard:on" : "memcard:off");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // A small card: a rectangle with its top-right corner cut.
  const ImVec2 pts[5] = {ImVec2(a.x + 4, a.y + 1), ImVec2(b.x - 9, a.y + 1), ImVec2(b.x - 4, a.y + 6),
                         ImVec2(b.x - 4, b.y - 1), ImVec2(a.x + 4, b.y - 1)};
  if (v.on) {
    dl->AddConvexPolyFilled(pts, 5, u32(t.accent, hovered ? 0.55f : 0.35f));
    dl->AddPolyline(pts, 5, u32(t.accent), ImDrawFlags_Closed, 1.5f);
  } else {
    // Brightest when a click would work, muted when a card exists or the host's ban is what stands
    // in the way, and faint otherwise.
    const LauncherColor& c = hovered && v.clickable                          ? t.text
                             : (v.card || (mb.memcard_present && !v.allowed)) ? t.text_muted
                                                                              : t.border;
    dl->AddPolyline(pts, 5, u32(c), ImDrawFlags_Closed, 1.5f);
  }
  if (hovered && v.clickable) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (hovered) hover_reason(v.tip);
  if (!clicked || !v.clickable) return;
  if (mb.local) {
    // The last argument flips the player's own offer, while the one before it says whether a
    // usable card exists.
    if (h->offer_memory_cards) h->offer_memory_cards(h->user, lobby_local_card_offer(m), mb.share ? 0 : 1);
  } else if (h->set_guest_memory_card) {
    // Only a host gets this far with another player's card, and only when it is in play or guest
    // cards are turned off. A card that is not on therefore means the ban is active, and sending 1
    // lifts it.
    h->set_guest_memory_card(h->user, v.on ? 0 : 1);
  }
}

// Draws over the rectangle of the last submitted item, so it has to come right after the handle's
// button. The three lines sit at -4, 0 and +4 px around its middle.
void draw_grip(const LauncherTheme& t, bool draggable) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (int i = -1; i <= 1; ++i)
    dl->AddLine(ImVec2(c.x - 7, c.y + 4.0f * (float)i), ImVec2(c.x + 7, c.y + 4.0f * (float)i),
                u32(draggable ? t.text_muted : t.border), 1.5f);
}

// Centres on the last submitted item as well, and draws straight into the window's draw list, so
// neither the cursor nor the layout moves.
void centred_text(const char* text, const LauncherColor& c) {
  char shown[64];
  emoji_text_prepare_n(text, shown, sizeof shown);
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImVec2 sz = ImGui::CalcTextSize(shown);
  ImGui::GetWindowDrawList()->AddText(ImVec2((a.x + b.x - sz.x) / 2, (a.y + b.y - sz.y) / 2), u32(c), shown);
}

}  // namespace

void draw_member_row(LauncherModel* m, const LauncherTheme& t, HostOps* h, const SeatTable& T, int i,
                     const SeatTable* tables, int table_count, float font, bool host) {
  // The seat number within the whole room. Picking, dropping and kicking all use it, while i is
  // just the row in this table.
  const int n = T.first + i;
  const bool taken = T.present[i];
  // An open seat reads from this zeroed member, so the code below needs no null test for mb.
  const LobbyMember empty{};
  const LobbyMember& mb = taken ? T.members[i] : empty;
  char label[24];
  row_label(T, i, label);
  char shown_name[160];
  remote_text_prepare(mb.display_name, shown_name, sizeof shown_name);
  // With a 16 px font this lowers the text by 13 px in the 42 px row.
  const float pad = (kRowHeight - font) / 2;

  // Seat numbers do not repeat between the room's tables, so the fixed labels inside the row still
  // get distinct IDs.
  ImGui::PushID(n);
  ImGui::TableNextRow(0, kRowHeight);
  ImGui::TableSetColumnIndex(0);
  const ImVec2 cell = ImGui::GetCursorScreenPos();
  // Without a mouse a row moves in two presses: its handle picks the member up, another row's
  // press puts it there.
  const bool placed = ImGui::Selectable("##member_row_drop", lobby_picked_seat == n,
                                        ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowOverlap,
                                        ImVec2(0, kRowHeight));
  launcher_note_item((std::string("row:") + label).c_str());
  if (placed && lobby_picked_seat >= 0 && lobby_picked_seat != n) {
    const int from = lobby_picked_seat;
    // Cleared before the move is tried, so the pick ends even if the move is refused. Pressing the
    // picked member's own row does not move anything.
    lobby_picked_seat = -1;
    lobby_drop_member(m, h, tables, table_count, from, n, host);
  }
  // A drop target belongs to the item submitted just before it, so this has to stay behind the
  // row's selectable and ahead of the handle.
  if (ImGui::BeginDragDropTarget()) {
    if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload(kPayload)) {
      int from = -1;
      // A payload of another size leaves from at -1, which lobby_drop_member finds in no table and
      // ignores.
      if (p->DataSize == (int)sizeof from) std::memcpy(&from, p->Data, sizeof from);
      lobby_drop_member(m, h, tables, table_count, from, n, host);
    }
    ImGui::EndDragDropTarget();
  }
  // Back to the row's start, so the handle lies on top of the selectable instead of below it.
  ImGui::SetCursorScreenPos(cell);
  const bool draggable = lobby_row_draggable(h, taken, mb, host);
  const bool picked = ImGui::InvisibleButton("##member_drag_handle", ImVec2(28, kRowHeight));
  launcher_note_item((std::string("grip:") + label).c_str());
  draw_grip(t, draggable);
  // A second press on the same handle puts the member down again without moving.
  if (picked && draggable) lobby_picked_seat = lobby_picked_seat == n ? -1 : n;
  if (draggable) {
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
      // A real drag replaces the two-press way, so an earlier pick cannot be completed by a later
      // press.
      lobby_picked_seat = -1;
      // ImGui copies the payload, so handing over the address of a local is fine.
      ImGui::SetDragDropPayload(kPayload, &n, sizeof n);
      ImGui::TextUnformatted(label);
      ImGui::SameLine(0, 28);
      ImGui::TextUnformatted(shown_name);
      ImGui::SameLine(0, 28);
      ImGui::TextColored(col(t.ok), "%s", mb.host ? "Host" : T.spectators ? "Watching" : "Connected");
      ImGui::EndDragDropSource();
    }
  }

  // Opens a column and lowers the cursor by the same padding, keeping the texts of the row on one
  // line.
  auto cell_text = [&](int column) {
    ImGui::TableSetColumnIndex(column);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pad);
  };
  cell_text(1);
  ImGui::TextUnformatted(label);

  cell_text(2);
  if (taken) {
    draw_region_flag(t, mb.country);
    ImGui::TextUnformatted(shown_name);
    launcher_note_item((std::string("name:") + label).c_str());
    if (!mb.local) draw_player_menu(m, t, mb.account, mb.display_name, nullptr);
    // Only seat 1, the second player, can bring a card, so the icon appears in that one row, and
    // not at all when the host table has no offer slot.
    if (psx(m) && !T.spectators && n == 1 && h->offer_memory_cards) draw_memcard_icon(m, t, h, mb, host);
  } else {
    ImGui::TextColored(col(t.text_muted), "%s", T.spectators ? "Open seat" : "Open slot");
  }

  cell_text(3);
  if (taken) {
    // The temporary string lives until the end of this statement, and the status copies it into
    // its own tip buffer, so s stays valid afterwards.
    const MemberStatus s = lobby_member_status(mb, T.spectators, describe_mod_ref_list(m, mb.missing_files).c_str());
    ImGui::TextColored(col(role(t, s.color)), "%s", s.text);
    launcher_note_item((std::string("status:") + label + ":" + s.text).c_str());
    hover_reason(s.tip);
  } else {
    ImGui::TextColored(col(t.text_muted), "%s", "Waiting");
  }

  cell_text(4);
  // A dash stands for an open seat, for the player's own row, where there is no distance to
  // measure, and for a negative value, meaning nothing measured yet.
  if (!taken || mb.local || mb.rtt_ms < 0) {
    ImGui::TextColored(col(t.text_muted), "%s", "\xE2\x80\x94");
  } else {
    ImGui::Text("%d ms", mb.rtt_ms);
    launcher_note_item((std::string("latency:") + label + ":" + std::to_string(mb.rtt_ms) + " ms").c_str());
  }
  // The connection type the member's link to its peer found (the lobby server relays it).
  if (taken && !mb.local) {
    const ConnectionKind k = lobby_connection_kind(mb);
    if (k.word) {
      ImGui::TextColored(col(role(t, k.color)), "%s", k.word);
      launcher_note_item((std::string("connection:") + label + ":" + k.word).c_str());
      hover_reason(k.tip);
    }
  }

  ImGui::TableSetColumnIndex(5);
  const KickCell k = lobby_kick_cell(h, taken, mb, T.spectators, host);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float cw = ImGui::GetContentRegionAvail().x;
  // Horizontally centred in the cell: 56 px of room puts the 32 px button 12 px in. The height is
  // taken from the row's saved start, not from the text padding.
  ImGui::SetCursorScreenPos(ImVec2(top.x + std::max(0.0f, (cw - 32) / 2), cell.y + 4));
  if (k.active) {
    if (ImGui::InvisibleButton("##kick", ImVec2(32, 32)) && h->kick_seat) h->kick_seat(h->user, n);
    launcher_note_item((std::string("kick:") + label).c_str());
    centred_text("\xC3\x97", t.text);  // the multiplication sign: every launcher font has it
    hover_reason(k.tip);
  } else {
    ImGui::BeginDisabled();
    // The inactive cell still submits an item, because the frame, the cross and the tip below all
    // refer to the last item's rectangle.
    ImGui::InvisibleButton("##kick", ImVec2(32, 32));
    ImGui::EndDisabled();
    launcher_note_item((std::string("kick:") + label).c_str());
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), u32(t.border), 4);
    centred_text("\xC3\x97", t.text_muted);
    hover_reason(k.tip);
  }
  ImGui::PopID();
}

namespace {

// Draws the rows of T, but receives all the tables as well, since a drop may come from a row in
// another one.
void draw_seat_table(LauncherModel* m, const LauncherTheme& t, HostOps* h, const char* id, const SeatTable& T,
                     const SeatTable* tables, int count, bool host) {
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp;
  // EndTable may be called only after BeginTable returned true, so this exit leaves nothing to
  // close.
  if (!ImGui::BeginTable(id, 6, flags)) return;
  ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32);
  ImGui::TableSetupColumn("Slot", ImGuiTableColumnFlags_WidthFixed, 40);
  ImGui::TableSetupColumn(T.spectators ? "Spectator" : "Player", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed, 100);
  ImGui::TableSetupColumn("Latency", ImGuiTableColumnFlags_WidthFixed, 72);
  ImGui::TableSetupColumn("Kick", ImGuiTableColumnFlags_WidthFixed, 56);
  ImGui::TableHeadersRow();
  const float font = ImGui::GetFontSize();
  for (int i = 0; i < T.rows; ++i) draw_member_row(m, t, h, T, i, tables, count, font, host);
  ImGui::EndTable();
}

// A swap request opens "Swap seats?", or is declined at once while "Keep my seat" holds.
void draw_swap_popup(HostOps* h) {
  if (!h->swap_question) return;
  char name[64] = {};
  int seat = -1;
  if (!h->swap_question(h->user, name, sizeof name, &seat)) return;
  // Checked before the popup is opened, so during the hold the request gets its no without the
  // popup appearing.
  if (now_seconds() < lobby_swap_decline_until) {
    if (h->swap_answer) h->swap_answer(h->user, 0);
  } else if (!ImGui::IsPopupOpen("Swap seats?")) {
    // This just marks the popup as open; draw_swap_popup_body draws it later in the frame. Both
    // have to run at the same window and ID level for ImGui to match the name.
    ImGui::OpenPopup("Swap seats?");
  }
}

// The body of "Swap seats?" once it is open; the room's spectator seats place the asker's seat.
void draw_swap_popup_body(HostOps* h, const LauncherTheme& t, const LobbySnapshot& room) {
  // Past this point every way out has to call EndPopup, including the early return.
  if (!ImGui::BeginPopupModal("Swap seats?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  char name[64] = {};
  int seat = -1;
  // A request the asker took back (or that was answered elsewhere) closes the popup.
  if (!h->swap_question || !h->swap_question(h->user, name, sizeof name, &seat)) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  char shown[160];
  // The asker's name comes from another machine, so it is prepared before it is shown; an empty
  // one gets a general wording.
  remote_text_prepare(name[0] ? name : "Another player", shown, sizeof shown);
  char line[256];
  std::snprintf(line, sizeof line, "%s wants to swap seats with you.", shown);
  ImGui::TextUnformatted(line);
  launcher_note_item("swap:question");
  // Without a known seat the question stands alone. With spectator seats starting at 4, seat 2
  // reads as P3 and seat 5 as S2, because 5 - 4 + 1 = 2.
  if (seat >= 0) {
    if (room.spectator_capacity <= 0 || seat < room.first_spectator_seat)
      std::snprintf(line, sizeof line, "They are in P%d; you would move there.", seat + 1);
    else
      std::snprintf(line, sizeof line, "They are watching from S%d; you would move there and they would take your seat.",
                    seat - room.first_spectator_seat + 1);
    ImGui::TextColored(col(t.text_muted), "%s", line);
    launcher_note_item(line);
  }
  ImGui::Spacing();
  if (ImGui::Button("Swap", ImVec2(120, 0))) {
    if (h->swap_answer) h->swap_answer(h->user, 1);
    ImGui::CloseCurrentPopup();
  }
  launcher_note_item("Swap");
  ImGui::SameLine();
  const bool keep = ImGui::Button("Keep my seat", ImVec2(140, 0));
  launcher_note_item("Keep my seat");
  // Escape and the gamepad's right face button count as keeping the seat, not as closing without
  // an answer, so the asker is not left waiting.
  if (keep || ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false)) {
    if (h->swap_answer) h->swap_answer(h->user, 0);
    // For 30 seconds draw_swap_popup declines further requests by itself, which stops a repeated
    // request from reopening the popup at once.
    lobby_swap_decline_until = now_seconds() + 30;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void draw_seat_area(LauncherModel* m, const LauncherTheme& t, HostOps* h, const LobbySnapshot& r) {
  ImGui::TextColored(col(t.heading), "%s", "PLAYERS");
  launcher_note_item("PLAYERS");
  ImGui::SameLine(0, 0);
  char line[320];
  std::snprintf(line, sizeof line, "  %d / %d seated", r.taken_count, r.room_seat_count);
  ImGui::TextColored(col(t.text_muted), "%s", line);
  launcher_note_item(line);
  if (m->net.status[0]) dim_wrapped(t, m->net.status, &t.warning);
  ImGui::Spacing();

  SeatTable tables[3];
  // Built anew from the snapshot in each frame, and shared by the drawing, the drops and the check
  // of the picked seat below.
  const int count = lobby_seat_tables(r, tables);
  if (!r.linked_consoles) {
    if (r.spectator_capacity > 0) ImGui::TextColored(col(t.text_muted), "%s", "Players");
    draw_seat_table(m, t, h, "lobby_players", tables[0], tables, count, r.is_host);
  } else {
    ImGui::TextColored(col(t.accent), "%s", "ROV-Azev lobby");
    ImGui::SameLine(0, 0);
    ImGui::TextColored(col(t.text_muted), "%s", " \xE2\x80\x94 two linked consoles, 2 players each");
    ImGui::TextColored(col(t.text_muted), "%s", "Console A \xE2\x80\x94 Players 1 & 2");
    draw_seat_table(m, t, h, "lobby_players_a", tables[0], tables, count, r.is_host);
    ImGui::Spacing();
    if (r.room_seat_count > 2) {
      ImGui::TextColored(col(t.text_muted), "%s", "Console B \xE2\x80\x94 Players 3 & 4");
      draw_seat_table(m, t, h, "lobby_players_b", tables[1], tables, count, r.is_host);
    }
    if (lobby_console_b_empty(r))
      dim_wrapped(t, "Console B is empty \xE2\x80\x94 the match will start as a standard 2-player race.");
  }

  // The card P2 brings into everyone's slot 2.
  if (r.room_seat_count > 1 && psx(m) && r.seat_taken[1] && h->offer_memory_cards) {
    const LobbyMember& p2 = r.seats[1];
    const bool allowed = !h->guest_memory_card || h->guest_memory_card(h->user) != 0;
    // The same four conditions that turn the icon on in lobby_memcard_toggle, so a change to one
    // has to be made in the other as well.
    if (p2.memcard_present && p2.has_card && p2.share && allowed) {
      char shown[160];
      remote_text_prepare(p2.display_name, shown, sizeof shown);
      std::snprintf(line, sizeof line, "P2 (%s) brings their memory card \xE2\x80\x94 it is slot 2 for everyone this match.",
                    shown);
      dim_wrapped(t, line);
    }
  }

  if (r.spectator_capacity > 0) {
    ImGui::Spacing();
    ImGui::TextColored(col(t.text_muted), "%s", "Spectators");
    // The spectators are the last table, whether the room has one console or two. The capacity
    // test above matches the one that creates the table, so this entry exists.
    draw_seat_table(m, t, h, "lobby_spectators", tables[count - 1], tables, count, r.is_host);
    bool host_watching = false;
    for (int i = 0; i < r.spectator_capacity; ++i) host_watching |= r.spectator_taken[i] && r.spectators[i].host;
    if (host_watching)
      dim_wrapped(t, r.is_host ? "You are hosting from the spectator table: you keep save states and the host "
                                 "controls; your controller is not in the game."
                               : "The host is spectating and still runs the match.");
  }

  if (psx(m) && r.room_seat_count >= 1) {
    const BiosNotice b = lobby_bios_notice(r);
    if (b.text[0]) {
      ImGui::Spacing();
      dim_wrapped(t, b.text, &role(t, b.color));
    }
  }

  // State 1 is a question still open and -1 a refusal, which stays until it is acknowledged. State
  // 2 is cleared at once without a message, and 0 or an absent slot shows nothing.
  const int swap = h->swap_state ? h->swap_state(h->user) : 0;
  if (swap == 1) {
    ImGui::TextColored(col(t.text_muted), "%s", "Waiting for the other player to accept the seat swap\xE2\x80\xA6");
    launcher_note_item("swap:waiting");
  } else if (swap == -1) {
    ImGui::TextColored(col(t.warning), "%s", "That player kept their seat.");
    launcher_note_item("That player kept their seat.");
    ImGui::SameLine();
    if (ImGui::SmallButton("OK##swapres") && h->clear_swap_state) h->clear_swap_state(h->user);
    launcher_note_item("OK##swapres");
  } else if (swap == 2 && h->clear_swap_state) {
    h->clear_swap_state(h->user);
  }

  if (lobby_picked_seat >= 0) {
    int pt = 0, pr = 0;
    // The picked seat is checked again in each frame, because the member may have left or the room
    // may have changed since. Escape or the gamepad's right face button also cancels the pick.
    if (!lobby_find_seat(tables, count, lobby_picked_seat, &pt, &pr) || !tables[pt].present[pr] ||
        ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false)) {
      lobby_picked_seat = -1;
    } else {
      char picked[24];
      row_label(tables[pt], pr, picked);
      std::snprintf(line, sizeof line, "Moving %s: choose its new seat.", picked);
      ImGui::TextColored(col(t.accent), "%s", line);
      launcher_note_item(line);
    }
  }

  const double left = lobby_swap_decline_until - now_seconds();
  if (left > 0) {
    // Cutting off the fraction and adding 1 keeps the countdown from showing 0: 29.6 s left reads
    // 30, and 0.4 s left reads 1.
    std::snprintf(line, sizeof line, "Declining seat requests for another %d s.", (int)left + 1);
    ImGui::TextColored(col(t.text_muted), "%s", line);
    launcher_note_item(line);
  }

  if (r.is_host && (h->move_seat || h->kick_seat)) {
    ImGui::Spacing();
    dim_wrapped(t, r.spectator_capacity > 0
                       ? "Drag a row to move a player; drag between the tables to move somebody in or out of play."
                       : "Drag a row to move a player to another seat.");
  }
}

}  // namespace

// Used by both the Netplay and the Lobby page, and works on the same setting in both. With fewer
// than two views there is nothing to choose, so it draws nothing.
void draw_netplay_view_choice(LauncherModel* m) {
  if (!m) return;
  if (!m->netplay_views || m->netplay_view_count <= 1) return;
  int& index = m->settings.netplay_view_index;
  // The stored index may not fit the current list of views. It is pulled into range before it is
  // used for a lookup, so an index of 5 with 3 views becomes 2.
  index = std::clamp(index, 0, m->netplay_view_count - 1);
  ImGui::SetNextItemWidth(200);
  if (ImGui::BeginCombo(ui_text("Your display##netplay_view"), ui_text(m->netplay_views[index]))) {
    for (int i = 0; i < m->netplay_view_count; ++i)
      if (ImGui::Selectable(ui_text(m->netplay_views[i]), i == index)) index = i;
    ImGui::EndCombo();
  }
  launcher_note_item("Your display");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Only changes your view. Other players can use a different size.");
  ImGui::Spacing();
}

// The Lobby page outside a lobby: why it is empty and the way back (its header has no Back).
static void no_lobby(LauncherModel* m, const LauncherTheme& t, const char* why) {
  ImGui::PushTextWrapPos(0);
  ImGui::TextColored(col(t.text_muted), "%s", ui_text(why));
  ImGui::PopTextWrapPos();
  launcher_note_item(why);
  ImGui::Dummy(ImVec2(0, 8));
  if (ImGui::Button(ui_text("< Back"), ImVec2(110, 34))) model_select_page(m, m->hostops ? 3 : 0);
  launcher_note_item("lobby:< Back");
}

// Steps the network first, then shows errors and takes a waiting launch, and only then reads the
// room, so the page draws the state after this frame's step. The popups come last, outside the two
// child windows.
void draw_lobby_view(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  HostOps* h = m->hostops;
  if (!m->lobby_enabled || !h) {
    no_lobby(m, t, "You are not in a lobby. Lobbies are hosted and joined from the Netplay page.");
    return;
  }
  void* u = h->user;
  draw_netplay_view_choice(m);
  if (h->network_step) h->network_step(u);
  netplay_error_text(m, h);
  // Repeated in each frame, so a card enabled or removed in the meantime is passed on. The -1
  // takes the place of the 0 or 1 that a click on the card icon sends to change the offer.
  if (psx(m) && h->offer_memory_cards) h->offer_memory_cards(u, lobby_local_card_offer(m), -1);
  take_lobby_launch(m, h);

  // A host without the in_lobby slot cannot say, so the model's own LAN room flag decides.
  const bool in = h->in_lobby ? h->in_lobby(u) != 0 : m->net.room_is_lan != 0;
  if (!in) {
    launcher_note_item("Leaving lobby");
    no_lobby(m, t, "Leaving lobby\xE2\x80\xA6");
    return;
  }
  LobbySnapshot r;
  // Read once, after the network step. The seats, the popups and the host rights below all use
  // this one copy, so they agree with each other within a frame.
  read_lobby_snapshot(m, h, &r);
  const float W = ImGui::GetContentRegionAvail().x;
  // From 920 px on the chat sits beside the seats, which then keep at least 920 - 380 - 20 = 520
  // px. Below that they are stacked: the seats grow with their content and the chat gets a fixed
  // 320 px.
  const bool wide = W >= 920;
  // Makes both child windows transparent. It is popped before the popups are drawn, so they keep
  // their normal colours.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (wide)
    ImGui::BeginChild("lobby_seats", ImVec2(W - 380 - 20, 0));
  else
    ImGui::BeginChild("lobby_seats", ImVec2(W, 0), ImGuiChildFlags_AutoResizeY);
  draw_seat_area(m, t, h, r);
  ImGui::EndChild();
  launcher_note_item("lobby_seats");
  if (wide) {
    ImGui::SameLine(0, 20);
    ImGui::BeginChild("lobby_side", ImVec2(380, 0));
  } else {
    ImGui::Dummy(ImVec2(0, 12));
    ImGui::BeginChild("lobby_side", ImVec2(W, 320));
  }
  // The chat needs all three slots, to send, to count and to read lines; with any of them missing,
  // a note takes its place.
  if (h->send_lobby_chat && h->lobby_chat_count && h->lobby_chat_line) {
    draw_lobby_room_chat(m, t, h);
  } else {
    ImGui::TextColored(col(t.heading), "%s", "CHAT");
    ImGui::Spacing();
    dim_wrapped(t, "This build does not have lobby chat.");
  }
  ImGui::EndChild();
  launcher_note_item("lobby_side");
  ImGui::PopStyleColor();

  draw_lobby_settings_popup(m, t, h, r.is_host);
  // The request is examined before the popup body runs, so a new question can appear in the same
  // frame it arrives.
  draw_swap_popup(h);
  draw_swap_popup_body(h, t, r);
  // The game-copy and lobby-mods popups, then the prompt for the mods' files.
  draw_lobby_content_popups(m, t, r.play_blocked, r.is_host);
}
