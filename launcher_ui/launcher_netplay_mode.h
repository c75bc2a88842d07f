// The netplay mode choice (LAN / Direct IP or the online lobby server) and the "Player Name"
// popup: their layout, the saved sign-in check and the naming rules, kept apart from the drawing
// so that they can be checked with a clock of the caller's.
//
// IMPORTANT: UI thread only.
#pragma once

struct HostOps;
struct LauncherModel;
struct LauncherTheme;

struct NetplayModeLayout {
  float card_width;
  float wrap;
};
// Above 900 units two 420-wide cards; else two halves of (avail - 30).
NetplayModeLayout netplay_mode_layout(float avail);

// The account states of the host's account slot.
enum { kAccountSignedOut = 0, kAccountWorking = 1, kAccountSignedIn = 2, kAccountFailed = 3 };

struct OnlineCardView {
  bool offered;         // the host offers sign-in
  int state;            // the account state (0 without the slot)
  bool enabled;         // the card can be clicked
  const char* text;     // the card's text
  const char* status;   // the line under the cards while checking ("" otherwise)
};
// The online card at time `now` (seconds). `check_start` holds when a saved sign-in check was
// first seen (0: none); it is reset whenever the account leaves the working state.
OnlineCardView online_card_view(const HostOps* h, double now, double* check_start);

// Stores `name` as the player's name. A lobby name the player chose stays; the default one
// ("<old name>'s Lobby", or none) follows the new name.
void rename_player_locally(LauncherModel* m, const char* name);
// The popup's Save: false when the edit is empty or the host rejects the name (the popup's
// error line says so); true when the name is stored and the popup closed.
bool save_player_name(LauncherModel* m, bool signed_in);
// The popup's Cancel: the edit goes back to the saved name and the popup closes; without a saved
// name the Netplay page may ask again and the Dashboard is shown.
void cancel_player_name(LauncherModel* m);

void draw_netplay_mode_page(LauncherModel* m, const LauncherTheme& theme);
void draw_player_name_popup(LauncherModel* m, const LauncherTheme& theme);
// The clock of the mode page's sign-in check in seconds; null: ImGui's time.
extern double (*netplay_mode_clock)();
