// The online lobby's small popups: the automatch queue picker and the "Match found" offer, the
// right-click menu on a player's name (ignore, block, report the line, the moderation list) and the
// "Report Message" popup. They read the lobby server only through the model's HostOps table and
// keep the moderation list through launcher_moderation.h.
//
// IMPORTANT: UI thread only; the draw functions run between ImGui::NewFrame and ImGui::Render.
#pragma once

struct LauncherModel;
struct LauncherTheme;

// ---- automatch -------------------------------------------------------------------------------------

// The "Automatch" queue picker while net.automatch_picker_open is set, then the "Match found" popup
// while the host's automatch state is 2 (offer waiting) or 3 (accepted, waiting for the other).
// Nothing without lobby play or a HostOps table. Called every frame from the modal pass.
void draw_automatch(LauncherModel* m, const LauncherTheme& theme);

// ---- the player menu -------------------------------------------------------------------------------

// The context menu of the item drawn just before: opens on a right click of it, online only.
// account_id: the player's account ("" or null for a signed-out player); name: the shown name;
// message_id: the chat line the click was on (null or "" when it is not a chat line).
void draw_player_menu(LauncherModel* m, const LauncherTheme& theme, const char* account_id, const char* name,
                      const char* message_id);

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
