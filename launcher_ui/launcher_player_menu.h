// The right-click menu on a player's name in the lobby tables and chats (ignore, block, report the
// line, the moderation list) and the "Report Message" popup it opens. The lists change through
// launcher_moderation.h; a report goes out through the model's HostOps table.
//
// IMPORTANT: UI thread only; the draw functions run between ImGui::NewFrame and ImGui::Render.
#pragma once

struct LauncherModel;
struct LauncherTheme;

// ---- the player menu -------------------------------------------------------------------------------

// The context menu of the item drawn just before: opens on a right click of it, or on the
// context-menu key, Shift+F10 or the pad's Y while it has the keyboard or pad focus; online only.
// account_id: the player's account ("" or null for a signed-out player); name: the shown name;
// message_id: the chat line the click was on (null or "" when it is not a chat line).
void draw_player_menu(LauncherModel* m, const LauncherTheme& theme, const char* account_id, const char* name,
                      const char* message_id);

// What the menu shows for an account: its moderation state (0 none, 1 ignored, 2 blocked) and
// the items' marks.
struct PlayerMenuView {
  bool has_account;
  int state;
  bool ignore_checked, ignore_enabled, block_checked;
  const char* ignore_tip;
};
PlayerMenuView player_menu_view(const char* account_id);
// "Ignore Player": ignores a listed-nowhere account, un-ignores an ignored one; a blocked one stays.
void player_menu_ignore(const char* account_id, const char* name);
// "Block Player": blocks (an ignored account moves to blocked), or unblocks, which removes it.
void player_menu_block(const char* account_id, const char* name);

// ---- reports ---------------------------------------------------------------------------------------

struct ReportReason {
  const char* key;    // sent to the moderation queue
  const char* label;  // shown
};
constexpr int kReportReasonCount = 7;
extern const ReportReason kReportReasons[kReportReasonCount];

// Fills the report state for one chat line (reason 0, empty note, no error) and opens the popup.
void open_report_dialog(LauncherModel* m, const char* message_id, const char* name);
// The popup's Send Report: 0 sent (popup closed, status line told), -1 refused or not possible
// (the error is shown and the reason and note stay).
int send_report(LauncherModel* m);
// "Report Message" while net.report_open is set. Called every frame from the modal pass.
void draw_report_dialog(LauncherModel* m, const LauncherTheme& theme);
