// The hand-off query's string reader and the test reset of the lobby client's hand-off state.
#include "netplay/handoff_json.h"

#include <cstring>
#include <string>

#include "lobby/lobby_client.h"

bool lobby_json_get_string(const char* json, const char* key, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  if (!json || !key || !buffer || !size) return false;
  const std::string quoted = std::string("\"") + key + "\"";
  // The quotes are part of the search, so "seat" does not match inside "handoff_seat". The first
  // hit in the text wins, at any nesting depth.
  const char* at = std::strstr(json, quoted.c_str());
  if (!at) return false;
  const char* p = std::strchr(at + quoted.size(), ':');
  if (!p) return false;
  ++p;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '"') return false;
  ++p;
  size_t n = 0;
  while (*p && *p != '"' && n + 1 < size) {
    char c = *p++;
    // An escaped quote is consumed here and does not end the value: a\"b gives a"b. A backslash
    // right before the terminator is copied as itself, so p never steps past the end.
    if (c == '\\' && *p) {
      c = *p++;
      if (c == 'n') c = '\n';
      else if (c == 'r') c = '\r';
      else if (c == 't') c = '\t';
    }
    buffer[n++] = c;
  }
  buffer[n] = 0;
  return true;
}

void lobby_handoff_reset() {
  lobby_client_reset_all();
  lobby_set_disc_fp(nullptr);
}
