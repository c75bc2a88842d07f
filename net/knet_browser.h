#pragma once
// Opens an http(s) page in the user's own browser through a desktop opener program, detached
// from the program, with the private library paths of a self-contained image kept out of it.

// 1 when an opener accepted the URL, else 0 (the URL is then printed for the user to open).
// Only well-formed http:// and https:// URLs with a host are opened: no control characters, no
// blanks, at most 2 KiB.
int knet_open_browser(const char* url);
// The full path of an executable on PATH (PATH unset: "/usr/local/bin:/usr/bin:/bin"); 1 when
// found. out holds 4096 bytes.
int knet_find_in_path(const char* name, char* out);
// Runs the opener detached (two forks) and waits up to 2 s for its verdict: 1 accepted.
int knet_spawn_opener(const char* path, const char* url, char* const* env, int gio_style);
// The URL test of knet_open_browser.
bool knet_browser_url_ok(const char* url);
