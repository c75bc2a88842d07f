// The moderation list and its file.
#include "launcher_ui/launcher_moderation.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/atomic_file.h"
#include "host/host_ops.h"
#include "launcher/launcher_model.h"

namespace {

// kind is 1 for ignored and 2 for blocked. Zero means "not listed" in the functions below:
// moderation_kind returns it for an unknown id, and moderation_set takes it as the order to
// remove.
struct Entry {
  std::string id, label;
  int kind;
};

std::vector<Entry> entries;
std::string file_path;
// Set by reading the list, even if there was no file. Until then write_moderation_list refuses, so
// an empty list in memory cannot replace a file that has not been read.
bool loaded = false;
std::string last_sent;
// Kept apart from last_sent because an empty list is also a valid text to send; without this flag
// it would look as if it had been sent already.
bool sent = false;
std::string last_error;

// Written again at the top of each save. Lines starting with "#" are skipped when reading, so
// comments added to the file by hand are lost at the next save.
constexpr const char* kHeader =
    "# Players you have chosen not to hear from, or not to meet.\n#\n# The key on the left is an opaque account id "
    "from the lobby server.\n# The name on the right is only a LABEL, so this file is readable --\n# it is never "
    "matched on, and it is whatever the player was last\n# called. Renaming does not escape this list, and nobody "
    "inherits an\n# entry by taking a name.\n#\n#   [ignored]  their chat is hidden\n#   [blocked]  hidden "
    "everywhere, and the matchmaker is asked not to\n#              pair you\n#\n# Written by the launcher; safe to "
    "edit by hand while it is closed.\n";

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

// Matches the id alone, not the label. The pointer refers into the vector and is good only until
// an entry is added or removed.
Entry* find(const char* id) {
  if (!id || !id[0]) return nullptr;
  for (Entry& e : entries)
    if (e.id == id) return &e;
  return nullptr;
}

std::string dir_or_dot(const char* d) { return d && d[0] ? d : "."; }

// A label is written after "id = " on its own line: line ends would start new lines (a forged
// section or entry), so they go, and so does a leading '['.
std::string clean_label(const char* label) {
  std::string out;
  for (const char* p = label ? label : ""; *p; ++p)
    if (*p != '\r' && *p != '\n') out += *p;
  // Cut to 63 bytes first and trimmed after that, as the cut may leave a blank at the end. The
  // loop below repeats, so "[[ x" comes out as "x".
  out = trim(out.substr(0, 63));
  while (!out.empty() && out[0] == '[') out = trim(out.substr(1));
  return out;
}

// An id must read back as itself: no '=', '[' or blanks (nor other control bytes).
bool id_acceptable(const char* id) {
  // The file splits at the first "=", so an id "a=b" would be read back as "a" with a changed
  // label; a leading "[" would be taken for a section, and blanks at the ends would be trimmed
  // away.
  for (const unsigned char* p = (const unsigned char*)id; *p; ++p)
    if (*p <= ' ' || *p == '=' || *p == '[' || *p == 0x7f) return false;
  return true;
}

}  // namespace

void read_moderation_list(const char* directory) {
  entries.clear();
  loaded = true;
  file_path = dir_or_dot(directory) + "/moderation.ini";
  FILE* f = std::fopen(file_path.c_str(), "rb");
  if (!f) return;
  char line[512];
  int kind = 0;
  // The size is tested before the read, so a full list stops the loop without taking another line.
  while (entries.size() < (size_t)kModerationEntries && std::fgets(line, sizeof line, f)) {
    const size_t n = std::strlen(line);
    if (n == sizeof line - 1 && line[n - 1] != '\n') {  // past 511 bytes: the rest of the line is dropped
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // An unknown section sets kind to 0, and its lines are then skipped, as are lines before the
      // first section.
      kind = t == "[ignored]" ? 1 : (t == "[blocked]" ? 2 : 0);
      continue;
    }
    if (!kind) continue;
    // Only the first "=" separates: "abc = x = 2" gives the id "abc" and the label "x = 2". A line
    // without "=" is an entry with an empty label.
    const size_t eq = t.find('=');
    const std::string id = trim(eq == std::string::npos ? t : t.substr(0, eq));
    std::string label = eq == std::string::npos ? "" : trim(t.substr(eq + 1));
    if (id.empty() || id.size() > 39) continue;
    if (label.size() > 63) label = trim(label.substr(0, 63));
    entries.push_back({id, label, kind});
  }
  std::fclose(f);
}

void open_moderation_list(const char* data_directory, const char* old_directory) {
  namespace fs = std::filesystem;
  const fs::path target = fs::path(dir_or_dot(data_directory)) / "moderation.ini";
  std::error_code ec;
  // The old file is copied only when the new place has none, so a list already there is not
  // overwritten. The calls that take ec report errors through it instead of throwing, and a failed
  // copy simply leads to an empty list.
  if (old_directory && old_directory[0] && !fs::exists(target, ec)) {
    const fs::path old = fs::path(old_directory) / "moderation.ini";
    if (fs::is_regular_file(old, ec) && !fs::equivalent(old.parent_path(), target.parent_path(), ec))
      fs::copy_file(old, target, fs::copy_options::skip_existing, ec);
  }
  read_moderation_list(data_directory);
}

int write_moderation_list() {
  if (!loaded) return -1;
  std::string text = kHeader;
  for (int kind : {1, 2}) {
    bool any = false;
    for (const Entry& e : entries) {
      if (e.kind != kind) continue;
      // The heading is written with the first entry of its kind, so an empty section leaves no
      // trace in the file.
      if (!any) text += kind == 1 ? "\n[ignored]\n" : "\n[blocked]\n";
      any = true;
      text += e.id + " = " + e.label + "\n";
    }
  }
  std::string error;
  if (atomic_write_file(file_path, text.data(), text.size(), &error)) {
    last_error.clear();
    return 0;
  }
  // Keeps only the part after the last ": ", since the path is already named in front: "open: x:
  // denied" is shortened to "denied".
  const size_t at = error.rfind(": ");
  last_error = "cannot save " + file_path + ": " + (at == std::string::npos ? error : error.substr(at + 2));
  std::fprintf(stderr, "[launcher] %s\n", last_error.c_str());
  return -1;
}

int moderation_kind(const char* id) {
  const Entry* e = find(id);
  return e ? e->kind : 0;
}
bool moderation_is_listed(const char* id) { return moderation_kind(id) != 0; }
bool moderation_is_blocked(const char* id) { return moderation_kind(id) == 2; }

// The pointer belongs to last_error and is valid only until the next save changes that string. It
// is empty after a successful save.
const char* moderation_last_error() { return last_error.c_str(); }

void moderation_set(const char* id, const char* label, int kind) {
  if (!id || !id[0] || !id_acceptable(id)) return;
  if (Entry* e = find(id)) {
    if (kind == 0) {
      *e = entries.back();
      entries.pop_back();
    } else {
      const std::string l = clean_label(label);
      // An empty new label keeps the old one, so a change of kind without a name does not lose the
      // entry's readable part.
      if (!l.empty()) e->label = l;
      e->kind = kind;
    }
    // The result is not passed on. If the save fails, the change still holds in memory and the
    // reason can be read from moderation_last_error.
    write_moderation_list();
    return;
  }
  // Reached only for ids not in the list, so a full list refuses new entries but still lets
  // existing ones be changed or removed.
  if (kind == 0 || entries.size() >= (size_t)kModerationEntries) return;
  entries.push_back({std::string(id).substr(0, 39), clean_label(label), kind});
  write_moderation_list();
}

int moderation_count() { return (int)entries.size(); }

bool moderation_entry(int index, char* id, size_t id_size, char* label, size_t label_size, int* kind) {
  if (index < 0 || index >= (int)entries.size()) return false;
  const Entry& e = entries[(size_t)index];
  if (id && id_size) std::snprintf(id, id_size, "%s", e.id.c_str());
  if (label && label_size) std::snprintf(label, label_size, "%s", e.label.c_str());
  if (kind) *kind = e.kind;
  return true;
}

// Returns the length the full text needs, without the terminator, even if the buffer is too small
// or null. For the blocked ids "ab" and "cde" that is 2 + 1 + 3 = 6, so 7 bytes are needed. With 6
// bytes the buffer holds "ab", as only whole ids are written.
size_t moderation_blocked_ids(char* buffer, size_t size) {
  size_t need = 0, written = 0;
  bool stopped = false;
  if (buffer && size) buffer[0] = 0;
  for (const Entry& e : entries) {
    if (e.kind != 2) continue;
    const size_t sep = need ? 1 : 0;
    need += sep + e.id.size();
    if (!buffer || !size || stopped) continue;
    if (written + sep + e.id.size() + 1 > size) {
      // After the first id that does not fit nothing more is copied, even if a shorter one would
      // fit, so the text is an unbroken beginning of the list. Counting goes on.
      stopped = true;
      continue;
    }
    if (sep) buffer[written++] = ';';
    std::memcpy(buffer + written, e.id.data(), e.id.size());
    written += e.id.size();
    buffer[written] = 0;
  }
  return need;
}

void sync_blocked_list(LauncherModel* m) {
  HostOps* h = m ? m->hostops : nullptr;
  if (!m || !m->lobby_enabled || !h || !h->set_blocks) return;
  char text[10496];
  moderation_blocked_ids(text, sizeof text);
  if (!h->lobby_connected || !h->lobby_connected(h->user)) {
    // A lost connection clears the flag, so the list is sent again after reconnecting even if it
    // has not changed.
    sent = false;
    return;
  }
  // While connected, the host is called only when the text differs from the last one sent, so this
  // function can be called repeatedly without sending the same list again.
  if (sent && last_sent == text) return;
  last_sent = text;
  sent = true;
  h->set_blocks(h->user, text);
}
