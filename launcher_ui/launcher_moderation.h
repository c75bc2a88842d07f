// The player's own list of accounts to ignore (their chat is hidden) or to block (hidden
// everywhere, and the matchmaker is asked not to pair them): in memory for the launcher run and
// in "moderation.ini" in the user's data folder, rewritten whole after every change.
//
// IMPORTANT: UI thread only; one list per process.
#pragma once

#include <cstddef>

struct LauncherModel;

constexpr int kModerationEntries = 512;

// Empties the list and reads "<directory>/moderation.ini" ("." for a null or empty directory).
void read_moderation_list(const char* directory);
// The list's place: the user's data folder. An old list beside the program (`old_directory`) is
// copied there once, when the data folder has none; then the data folder's list is read.
void open_moderation_list(const char* data_directory, const char* old_directory);
// 0, or -1 when the list was never loaded or the file cannot be written (the list stays; the
// reason, "cannot save <path>: <reason>", is logged and kept for moderation_last_error).
int write_moderation_list();
const char* moderation_last_error();
int moderation_kind(const char* id);  // 0 none, 1 ignored, 2 blocked
bool moderation_is_listed(const char* id);
bool moderation_is_blocked(const char* id);
// Ids holding '=', '[' or blanks are refused; labels lose line ends and a leading '['.
void moderation_set(const char* id, const char* label, int kind);
int moderation_count();
bool moderation_entry(int index, char* id, size_t id_size, char* label, size_t label_size, int* kind);
// The blocked ids joined with ";"; the result is the length the whole text needs.
size_t moderation_blocked_ids(char* buffer, size_t size);
// Sends the blocked ids to the lobby server when connected and changed since the last send.
void sync_blocked_list(LauncherModel* m);
