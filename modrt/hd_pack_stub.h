#pragma once
// The texture-pack session of the HD texture replacement as the mod runtime opens it. A stand-in
// until that session is built: it checks the folder and remembers what was asked.
#include <cstddef>
#include <string>

// 1 when the session is open (or closed for an empty path with both flags off); 0 with the reason
// in `error` otherwise.
int hd_open_pack(const char* path, int replacements, int dumping, char* error, size_t error_size);

struct HdPackRequest {
  std::string path;
  bool replacements = false;
  bool dumping = false;
  bool open = false;
};
const HdPackRequest& hd_last_pack_request();
// Closes the session; the last request then reads as closed.
void hd_close_pack();
// Nonzero while a session has a root folder.
int hd_diag();
// Switches dumping of the open session.
void hd_set_dump(int on);
// Opens the open session's folder again; 0 with the reason in `error` when none is open or the
// folder is gone.
int hd_reload_pack(char* error, size_t error_size);
