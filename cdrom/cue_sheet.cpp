// Cue sheet parser: FILE / TRACK / INDEX / PREGAP / POSTGAP lines of a disc dump's cue sheet.
// Forgiving by design: lines it does not understand are skipped; what is unusable shows up as
// flagged entries (binary=false, present=false) or in `error`, and the callers decide.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cdrom/disc_image.h"

namespace fs = std::filesystem;

// Turns the text of a cue sheet into a CueSheet: one CueFile per accepted FILE line and one
// CueTrack per accepted INDEX 01 line. Commands are matched on an upper-cased copy of each line,
// while file names are cut from the untouched line so that their case survives. What TRACK, PREGAP
// and INDEX 00 say is held in local state until INDEX 01 turns it into a record, so the order of
// the lines matters. File names are resolved against the sheet's folder as they are read. The
// first damaged line is kept as error text, and parsing still goes on to the end.
static std::string cue_upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = (char)std::toupper((unsigned char)c);
  return out;
}

bool path_has_extension(const std::string& path, const char* extension) {
  if (path.empty() || !extension) return false;
  char last = path.back();
  if (last == '/') return false;
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A dot at the very start does not begin an extension: a file named just ".cue" has none.
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  std::string ext = name.substr(dot);
  size_t n = std::strlen(extension);
  if (ext.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    if (std::toupper((unsigned char)ext[i]) != std::toupper((unsigned char)extension[i])) return false;
  }
  return true;
}

// Tries the name as written first, then looks in its folder for an entry that differs only in
// case. When nothing matches, the unresolved candidate comes back, so the result is a path to test
// and no proof that the file exists.
std::string resolve_cue_file_path(const std::string& base_folder, const std::string& name) {
  std::string n = name;
  // Sheets written with backslash separators would otherwise be taken as one long file name here.
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  fs::path candidate = fs::path(n).is_absolute() ? fs::path(n) : fs::path(base_folder) / n;
  std::error_code ec;
  if (fs::exists(candidate, ec)) return candidate.string();
  fs::path parent = candidate.parent_path();
  std::string last = candidate.filename().string();
  ec.clear();
  if (!parent.empty() && fs::is_directory(parent, ec)) {
    std::string want = cue_upper(last);
    // Sorted for a deterministic choice between entries that differ only in case.
    std::vector<std::string> names;
    // Both the constructor and increment() report through ec instead of throwing. An error ends
    // the listing, and the names gathered so far are still searched.
    fs::directory_iterator it(parent, ec), end;
    while (!ec && it != end) {
      names.push_back(it->path().filename().string());
      it.increment(ec);
    }
    // Upper case sorts before lower case: if the sheet says DISC.bin and the folder holds Disc.BIN
    // and disc.bin, Disc.BIN is taken.
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) {
      if (entry.size() == want.size() && cue_upper(entry) == want) return (parent / entry).string();
    }
  }
  return candidate.string();
}

// A disc time: minutes 0-99, seconds 0-59, frames 0-74 (a CD holds at most 99:59:74).
static bool cue_time_ok(int m, int s, int f) {
  return m >= 0 && m <= 99 && s >= 0 && s <= 59 && f >= 0 && f <= 74;
}

// Needs values that passed cue_time_ok, since a negative sum would wrap in the cast. 00:02:00
// gives 150, and the largest time, 99:59:74, gives 449999.
static uint32_t cue_time_sectors(int m, int s, int f) { return (uint32_t)(m * 4500 + s * 75 + f); }

// The FILE command: first word of the line, followed by white space or a quote. Words such as
// CDTEXTFILE, or "FILE" inside a TITLE or REM text, are not FILE lines.
static bool cue_is_file_command(const std::string& upper, size_t* after) {
  size_t p = 0;
  while (p < upper.size() && std::isspace((unsigned char)upper[p])) p++;
  // p may equal the size on a blank line; compare() accepts that position and reports a mismatch.
  if (upper.compare(p, 4, "FILE") != 0) return false;
  size_t q = p + 4;
  if (q < upper.size() && !std::isspace((unsigned char)upper[q]) && upper[q] != '"') return false;
  *after = q;
  return true;
}

// Cuts the next run of non-space characters starting at *pos. *pos and *word change only on
// success, so a caller can go on from the old position after a false.
static bool cue_next_word(const std::string& line, size_t* pos, std::string* word) {
  size_t p = *pos;
  while (p < line.size() && std::isspace((unsigned char)line[p])) p++;
  size_t start = p;
  while (p < line.size() && !std::isspace((unsigned char)line[p])) p++;
  if (p == start) return false;
  *word = line.substr(start, p - start);
  *pos = p;
  return true;
}

namespace {

// The commands of a cue sheet, with the CD-TEXT fields some dumpers write.
constexpr const char* kCueCommands[] = {"FILE", "TRACK", "INDEX", "PREGAP", "POSTGAP", "REM", "CATALOG", "TITLE",
                                        "PERFORMER", "SONGWRITER", "FLAGS", "ISRC", "CDTEXTFILE", "ARRANGER",
                                        "COMPOSER", "MESSAGE", "DISC_ID", "GENRE", "TOC_INFO1", "TOC_INFO2",
                                        "UPC_EAN", "SIZE_INFO"};

std::string cue_first_word(const std::string& up) {
  size_t a = 0;
  while (a < up.size() && (up[a] == ' ' || up[a] == '\t')) a++;
  size_t b = a;
  while (b < up.size() && up[b] != ' ' && up[b] != '\t') b++;
  return up.substr(a, b - a);
}

bool cue_command_known(const std::string& word) {
  for (const char* c : kCueCommands)
    if (word == c) return true;
  return false;
}

// A known command one letter away (left out, added, changed or two swapped), or null.
const char* cue_nearest_command(const std::string& word) {
  for (const char* c : kCueCommands) {
    const std::string k = c;
    const size_t n = word.size(), m = k.size();
    // Lengths that differ by two or more cannot be one edit apart.
    if (n + 1 < m || m + 1 < n) continue;
    // Strips the common start and then the common end; what is left between i and j (word) and
    // between i and l (command) is the difference. INDX against INDEX leaves nothing and "E", so
    // it matches.
    size_t i = 0;
    while (i < n && i < m && word[i] == k[i]) i++;
    // Stopping at i keeps a letter from being counted in both the start and the end, which matters
    // for doubled letters such as FFILE.
    size_t j = n, l = m;
    while (j > i && l > i && word[j - 1] == k[l - 1]) j--, l--;
    // TRAKC against TRACK agrees up to i = 3 and leaves two letters on each side, which match
    // crosswise.
    const bool swap = n == m && j == i + 2 && word[i] == k[i + 1] && word[i + 1] == k[i];
    // The first match in table order wins: TILE is one letter from both FILE and TITLE and yields
    // FILE.
    if (j - i <= 1 && l - i <= 1) return c;
    if (swap) return c;
  }
  return nullptr;
}

// A type word the tracks of a PlayStation disc use; a bare MODE1 or MODE2 (no size) is read as
// the reader's default.
bool cue_track_type_known(const char* word) {
  // Expects an upper-cased word. Audio is matched anywhere in the word, the data types only as a
  // whole, so MODE2/2048 is unknown.
  if (std::strstr(word, "AUDIO")) return true;
  for (const char* t : {"MODE1/2048", "MODE1/2352", "MODE2/2336", "MODE2/2352", "MODE1", "MODE2"})
    if (std::strcmp(word, t) == 0) return true;
  return false;
}

}  // namespace

CueSheet parse_cue_sheet(const std::string& cue_path) {
  CueSheet sheet;
  std::ifstream in(cue_path, std::ios::binary);
  if (!in) return sheet;
  sheet.opened = true;
  std::string base = fs::path(cue_path).parent_path().string();

  // The track being collected, or -1 when none is open. INDEX 01 closes it again, and the PREGAP
  // and INDEX branches act only while it is above 0.
  int open_number = -1;
  bool open_audio = false, open_mode1 = false;
  uint32_t open_size = 0, pending_pregap = 0, index0 = 0;
  bool has_index0 = false;
  // Number of the track just stored; it is what lets a POSTGAP line find its record.
  int last_written = -1;
  // Run for each FILE line: a track that has not reached its INDEX 01 is dropped, and a later
  // POSTGAP no longer reaches the track before the FILE line.
  auto reset_track = [&]() {
    open_number = -1;
    pending_pregap = 0;
    has_index0 = false;
    index0 = 0;
    last_written = -1;
  };
  auto bad_time = [&](int line_no, const char* what, int m, int s, int f) {
    // Only the first problem is kept, here and in bad_line, so the text names the earliest damaged
    // line.
    if (!sheet.error.empty()) return;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "line %d: %s time %d:%d:%d is out of range (minutes 0-99, seconds 0-59, frames 0-74)",
                  line_no, what, m, s, f);
    sheet.error = buf;
  };

  auto bad_line = [&](int line_no, const std::string& what) {
    if (sheet.error.empty()) sheet.error = "line " + std::to_string(line_no) + ": " + what;
  };

  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    line_no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Upper-casing works byte by byte and keeps the length, so the offset found in up is also
    // valid in line.
    std::string up = cue_upper(line);
    size_t after = 0;
    if (cue_is_file_command(up, &after)) {
      reset_track();
      std::string name;
      size_t pos = after;
      size_t q = line.find('"', after);
      if (q != std::string::npos) {
        size_t close = line.find('"', q + 1);
        // An unclosed quote or an empty name makes the FILE line unusable, and no entry is added.
        if (close == std::string::npos || close == q + 1) continue;
        name = line.substr(q + 1, close - q - 1);
        pos = close + 1;
      } else if (!cue_next_word(line, &pos, &name)) {
        continue;
      }
      std::string type;
      bool binary = cue_next_word(line, &pos, &type) && cue_upper(type) == "BINARY";
      CueFile f;
      f.name = name;
      f.path = resolve_cue_file_path(base, name);
      std::error_code ec;
      f.present = fs::exists(f.path, ec) && !fs::is_directory(f.path, ec);
      f.binary = binary;
      sheet.files.push_back(f);
      continue;
    }
    int num = 0, m = 0, s = 0, fr = 0;
    char type_word[32] = {0};
    // The leading blank in the format skips indentation, and %31s leaves room for the terminator
    // in type_word.
    if (std::sscanf(up.c_str(), " TRACK %d %31s", &num, type_word) == 2) {
      if (!cue_track_type_known(type_word))
        bad_line(line_no, std::string("the track type ") + type_word +
                              " is not AUDIO, MODE1/2048, MODE1/2352, MODE2/2336 or MODE2/2352");
      open_audio = std::strstr(type_word, "AUDIO") != nullptr;
      open_mode1 = !open_audio && std::strncmp(type_word, "MODE1", 5) == 0;
      // 0 means the sheet gives no usable size, as with a bare MODE2; disc_open_files then looks
      // at the data itself.
      open_size = 0;
      if (open_audio) {
        open_size = 2352;
      } else if (const char* slash = std::strchr(type_word, '/')) {
        int size = std::atoi(slash + 1);
        if (size == 2048 || size == 2336 || size == 2352) open_size = (uint32_t)size;
      }
      open_number = num;
      pending_pregap = 0;
      has_index0 = false;
      index0 = 0;
      last_written = -1;
    } else if (std::sscanf(up.c_str(), " PREGAP %d:%d:%d", &m, &s, &fr) == 3) {
      if (open_number > 0) {
        if (!cue_time_ok(m, s, fr)) {
          bad_time(line_no, "PREGAP", m, s, fr);
        } else {
          pending_pregap = cue_time_sectors(m, s, fr);
        }
      }
    } else if (std::sscanf(up.c_str(), " POSTGAP %d:%d:%d", &m, &s, &fr) == 3) {
      // Accepted only after the track's INDEX 01 and before the next TRACK or FILE line.
      if (last_written != -1 && !sheet.tracks.empty() && sheet.tracks.back().number == last_written) {
        if (!cue_time_ok(m, s, fr)) {
          bad_time(line_no, "POSTGAP", m, s, fr);
        } else {
          sheet.tracks.back().postgap = cue_time_sectors(m, s, fr);
        }
      }
    } else if (std::sscanf(up.c_str(), " INDEX %d %d:%d:%d", &num, &m, &s, &fr) == 4) {
      // Indexes from 2 up are ignored, as is an INDEX line before any file or track.
      if (open_number > 0 && !sheet.files.empty() && (num == 0 || num == 1)) {
        if (!cue_time_ok(m, s, fr)) {
          bad_time(line_no, "INDEX", m, s, fr);
          continue;
        }
        uint32_t pos = cue_time_sectors(m, s, fr);
        if (num == 0) {
          index0 = pos;
          has_index0 = true;
        } else {
          CueTrack t{};
          t.number = open_number;
          t.audio = open_audio;
          t.mode1 = open_mode1;
          t.file_index = (uint32_t)(sheet.files.size() - 1);
          t.index1 = pos;
          t.index0 = has_index0 ? index0 : 0;
          t.has_index0 = has_index0;
          t.pregap = pending_pregap;
          t.postgap = 0;
          t.sector_size = open_size;
          sheet.tracks.push_back(t);
          last_written = open_number;
          // Closing the track keeps a second INDEX 01 from adding it twice.
          open_number = -1;
        }
      }
    } else {
      // Known commands land here too, either because they carry nothing the reader uses or because
      // their numbers did not parse; they pass without an error.
      const std::string word = cue_first_word(up);
      if (!word.empty() && !cue_command_known(word)) {
        const char* near = cue_nearest_command(word);
        bad_line(line_no, "unknown cue command " + word + (near ? std::string(" (did you mean ") + near + "?)" : ""));
      }
    }
  }
  return sheet;
}
