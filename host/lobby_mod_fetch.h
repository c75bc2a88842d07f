// Mods fetched from the online lobby's host: the host side serves the archives of the packages
// it offers (chunk by chunk through the lobby server, at most kServeRate chunks a second), the
// member side fetches a missing package, checks the whole archive against the SHA-256 and size
// the room was offered, and only then installs it. A mismatch is refused, named, and nothing is
// installed. The lobby Mods popup's slots 50-52 and 60-63 read and drive it.
//
// IMPORTANT: main thread only (the lobby pump and the mod runtime's owning thread).
#pragma once

#include <cstddef>

// Sets the lobby client's hooks (transfer messages, the host's caps mod plan); with false clears them.
void lobby_mod_fetch_enable(bool on);
// Once a frame (the network step): the host answers queued requests; a member finishes a complete
// download, notices a host that went silent for 15 s, and drops a transfer whose room or offer went away.
void lobby_mod_fetch_step();
// Everything back to idle (tests, leaving a lobby).
void lobby_mod_fetch_reset();

int lobby_mod_downloads_allowed();
int lobby_mod_download_row(int row);  // 0 started, -2 one already runs, -1 not started
int lobby_mod_download_all();         // 0 started
void lobby_mod_download_cancel();
int lobby_mod_download_progress();    // 0..100 of a Download All, -1 when none runs
int lobby_mod_row_progress(int row);  // 0..100 while it runs, -2 its last transfer failed, -1 otherwise
int lobby_mod_transfer_error(char* buf, size_t size);  // 1 with the last failure's text
