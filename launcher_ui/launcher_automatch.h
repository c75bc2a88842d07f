// The automatch popups: the queue picker and the "Match found" offer, read from the lobby server
// only through the model's HostOps table; and the cancel keys every popup of the netplay pages
// shares.
//
// IMPORTANT: UI thread only; the draw functions run between ImGui::NewFrame and ImGui::Render.
#pragma once

struct LauncherColor;
struct LauncherModel;
struct LauncherTheme;

// A text line of a popup in colour `c`, reported to the item hook under the text itself; the
// wrapped form breaks at `wrap` units from the cursor (0: at the window's edge).
void popup_text(const LauncherColor& c, const char* text);
void popup_wrapped_text(const LauncherColor& c, const char* text, float wrap);
// Escape or the pad's B button on the focused popup while no field is being edited: the popup's
// Cancel.
bool popup_cancel_pressed();

// ---- automatch -------------------------------------------------------------------------------------

// The "Automatch" queue picker while net.automatch_picker_open is set, then the "Match found" popup
// while the host's automatch state is 2 (offer waiting) or 3 (accepted, waiting for the other).
// Nothing without lobby play or a HostOps table. Called every frame from the modal pass.
void draw_automatch(LauncherModel* m, const LauncherTheme& theme);
// The colour of "Auto-declines in %ds": the text colour above 5 seconds, the warning colour from 5.
const LauncherColor& automatch_countdown_colour(const LauncherTheme& theme, int seconds_left);
