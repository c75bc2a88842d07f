// The lobby's content and mods popups: "Game ROM needed" while the local player has no verified
// copy of the game, "Lobby Mods" (the host picks the features everyone runs, a guest sees the
// host's plan and what this machine lacks), then the prompt for mod files still to be chosen.
//
// IMPORTANT: UI thread only; drawn by the lobby page once per frame after its other popups.
#pragma once

struct HostOps;
struct LauncherModel;
struct LauncherTheme;

// needs_content: the local player has not selected a verified copy of the game; is_host: this
// player hosts the room.
void draw_lobby_content_popups(LauncherModel* m, const LauncherTheme& theme, bool needs_content, bool is_host);

// "Later" on "Game ROM needed": held until the content has been ready once.
bool lobby_content_prompt_later();
// Forgets "Later" (tests start from a fresh launcher run).
void reset_lobby_content_prompt();
