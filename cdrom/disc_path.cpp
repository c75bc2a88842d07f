// Disc image path resolution: what to mount for the file the user chose, and why.
// Reads only the file system (status queries, one-level listings, cue sheets); never throws.
#include <algorithm>
#include <filesystem>

#include "cdrom/disc_image.h"
#include "cdrom/disc_probe.h"

namespace fs = std::filesystem;

// Turns the user's chosen path into the image to mount and the file holding its first data track.
// A cue sheet is parsed and, when unusable, replaced by a lone data file; a data file is looked up
// in the cue sheets of its folder, so that its sibling tracks come along. The order of this list
// is a preference: find_data_file_beside takes the first extension that exists, so game.bin wins
// over game.iso.
static const char* const kDataExtensions[] = {".bin", ".img", ".iso", ".car"};

static bool disc_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

static bool disc_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// One-level listing in name order: a deterministic choice where several entries qualify.
static std::vector<fs::path> disc_list_folder(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list; an error on a later step ends the loop and
  // keeps the entries read so far.
  fs::directory_iterator it(folder, ec), end;
  while (!ec && it != end) {
    out.push_back(it->path());
    it.increment(ec);
  }
  std::sort(out.begin(), out.end());
  return out;
}

static std::string disc_quoted_name(const std::string& path) {
  return "\"" + fs::path(path).filename().string() + "\"";
}

bool cue_sheet_usable(const CueSheet& sheet) {
  if (!sheet.opened || sheet.files.empty() || !sheet.error.empty()) return false;
  // All or nothing: one missing or non-BINARY file makes the whole sheet unusable, even if its
  // data track is intact.
  for (const CueFile& f : sheet.files) {
    if (!f.binary || !f.present) return false;
  }
  return true;
}

bool cue_sheet_has_non_binary_file(const CueSheet& sheet) {
  for (const CueFile& f : sheet.files) {
    if (!f.binary) return true;
  }
  return false;
}

unsigned cue_sheet_first_data_file(const CueSheet& sheet) {
  for (const CueTrack& t : sheet.tracks) {
    if (!t.audio && t.file_index < sheet.files.size()) return t.file_index;
  }
  // Also the answer when there is no data track or no file at all, so callers compare the index
  // with files.size() before using it.
  return 0;
}

std::string absolute_path_or_given(const std::string& path) {
  fs::path p(path);
  if (p.has_root_directory()) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // An empty path must stay empty rather than become the working directory:
  // resolve_disc_image_path tests for it.
  if (ec || path.empty()) return path;
  return abs.string();
}

bool paths_equivalent(const std::string& a, const std::string& b) {
  std::error_code ea, eb, eq;
  if (fs::exists(a, ea) && fs::exists(b, eb)) {
    // Compares file identity, so a symbolic or hard link matches its target although the names
    // differ.
    if (fs::equivalent(a, b, eq) && !eq) return true;
  }
  // For files that are absent or not proven identical the spelling decides, after folding "." and
  // "..": a/./x.bin equals a/x.bin.
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

std::string find_data_file_beside(const std::string& path) {
  fs::path p(path);
  for (const char* ext : kDataExtensions) {
    fs::path candidate = p;
    candidate.replace_extension(ext);
    if (disc_exists(candidate) && !disc_is_dir(candidate)) return candidate.string();
  }
  // The second pass accepts what path_has_extension accepts instead of the exact spellings above.
  // The stem must still match exactly, and the folder's name order now decides, not the extension
  // order.
  fs::path parent = p.parent_path();
  if (!parent.empty() && disc_is_dir(parent)) {
    const std::string stem = p.stem().string();
    for (const fs::path& entry : disc_list_folder(parent)) {
      if (entry.stem().string() != stem) continue;
      for (const char* ext : kDataExtensions) {
        if (path_has_extension(entry.string(), ext)) return entry.string();
      }
    }
  }
  return std::string();
}

static bool cue_names_file(const CueSheet& sheet, const std::string& file) {
  for (const CueFile& f : sheet.files) {
    if (paths_equivalent(f.path, file)) return true;
  }
  return false;
}

static void disc_resolve_cue(DiscPathResolution& r) {
  CueSheet sheet = parse_cue_sheet(r.selected_path);
  const unsigned first_data = cue_sheet_first_data_file(sheet);
  if (cue_sheet_usable(sheet)) {
    r.full_cue = true;
    // image_path keeps the cue sheet itself, as set by the caller; only data_path moves to the
    // track file.
    if (first_data < sheet.files.size()) r.data_path = sheet.files[first_data].path;
    return;
  }
  std::string found;
  // Candidates for an unusable sheet, best first: the first data track's file, any present BINARY
  // file, then a file sharing the sheet's stem. A sheet with a present BINARY track 1 and a WAVE
  // track 2 ends here with track 1's file.
  if (first_data < sheet.files.size() && sheet.files[first_data].binary &&
      sheet.files[first_data].present) {
    found = sheet.files[first_data].path;
  }
  if (found.empty()) {
    for (const CueFile& f : sheet.files) {
      if (f.binary && f.present) {
        found = f.path;
        break;
      }
    }
  }
  if (found.empty()) found = find_data_file_beside(r.selected_path);
  const std::string sheet_name = disc_quoted_name(r.selected_path);
  if (!found.empty()) {
    r.image_path = absolute_path_or_given(found);
    r.data_path = r.image_path;
    r.cue_fallback = true;
    r.note = "The cue sheet " + sheet_name +
             " does not resolve to a usable BINARY payload; falling back to " +
             disc_quoted_name(r.image_path) +
             ". CD audio tracks described by the cue will not be available.";
    if (!sheet.error.empty()) r.note += " The cue sheet is damaged (" + sheet.error + ").";
    return;
  }
  // Nothing can be mounted: both paths still name the cue sheet, and probe_file recognises this
  // case by the .cue data_path together with a non-empty note. The first reason that applies is
  // reported.
  if (!sheet.opened) {
    r.note = "The cue sheet " + sheet_name + " could not be read.";
  } else if (!sheet.error.empty()) {
    r.note = "The cue sheet " + sheet_name + " is damaged (" + sheet.error + ").";
  } else if (cue_sheet_has_non_binary_file(sheet)) {
    r.note = "The cue sheet " + sheet_name +
             " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
             "geometry and cannot be mounted.";
  } else if (sheet.files.empty()) {
    r.note = "The cue sheet " + sheet_name + " names no FILE.";
  } else {
    r.note = "The cue sheet " + sheet_name + " references files that are not next to it: ";
    bool first = true;
    for (const CueFile& f : sheet.files) {
      if (f.present) continue;
      if (!first) r.note += ", ";
      r.note += "\"" + f.name + "\"";
      first = false;
    }
    r.note += ".";
  }
}

static void disc_resolve_data_file(DiscPathResolution& r) {
  fs::path same_stem = fs::path(r.selected_path);
  same_stem.replace_extension(".cue");
  std::string taken;
  CueSheet sheet;
  if (disc_exists(same_stem)) {
    sheet = parse_cue_sheet(same_stem.string());
    // The sheet must also name the chosen file; sharing its stem is not enough.
    if (cue_sheet_usable(sheet) && cue_names_file(sheet, r.selected_path)) taken = same_stem.string();
  }
  fs::path parent = fs::path(r.selected_path).parent_path();
  if (taken.empty() && !parent.empty() && disc_is_dir(parent)) {
    // Finds sheets with another stem: for "game (Track 2).bin" the sheet is usually "game.cue".
    // The loop stops at the match because sheet must still hold the taken one when the data track
    // is looked up below.
    for (const fs::path& entry : disc_list_folder(parent)) {
      if (!path_has_extension(entry.string(), ".cue")) continue;
      if (paths_equivalent(entry.string(), same_stem.string())) continue;
      sheet = parse_cue_sheet(entry.string());
      if (cue_sheet_usable(sheet) && cue_names_file(sheet, r.selected_path)) {
        taken = entry.string();
        break;
      }
    }
  }
  if (taken.empty()) return;
  r.image_path = absolute_path_or_given(taken);
  const unsigned first_data = cue_sheet_first_data_file(sheet);
  // May differ from the chosen file: picking the second track's file gives the first data track's
  // file here.
  r.data_path = first_data < sheet.files.size() ? sheet.files[first_data].path : r.selected_path;
  r.full_cue = true;
  r.cue_beside_data = true;
  if (sheet.tracks.size() >= 2) {
    r.note = "Mounting " + disc_quoted_name(r.image_path) + " instead of " +
             disc_quoted_name(r.selected_path) + " so the disc's " +
             std::to_string(sheet.tracks.size()) + " tracks (including CD audio) are available.";
  }
}

DiscPathResolution resolve_disc_image_path(const std::string& chosen) {
  DiscPathResolution r;
  r.selected_path = absolute_path_or_given(chosen);
  // These defaults are the result for an empty path, a .chd, an extension outside the list, and a
  // data file without a matching sheet.
  r.image_path = r.data_path = r.selected_path;
  if (r.selected_path.empty() || path_has_extension(r.selected_path, ".chd")) return r;
  if (path_has_extension(r.selected_path, ".cue")) {
    disc_resolve_cue(r);
    return r;
  }
  for (const char* ext : kDataExtensions) {
    if (path_has_extension(r.selected_path, ext)) {
      disc_resolve_data_file(r);
      break;
    }
  }
  return r;
}
