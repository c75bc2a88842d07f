// Disc image selection, the identification checks and their notices, and the launcher's report.
#include "setup/disc_setup.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "config/game_config.h"
#include "host/bios_setup.h"
#include "host/cmdline.h"
#include "host/data_paths.h"
#include "host/host_window.h"
#include "lobby/lobby_client.h"

namespace fs = std::filesystem;

namespace {

// Until disc_setup_configure runs, this holds the defaults: no serial, no CRC and no netplay, so a
// check made then has no serial, CRC or TOC rule to apply.
DiscSetupConfig s_config;
// The key is the extension alone, with its dot, so two listed .cue files share one entry whatever
// their names are.
std::map<std::string, std::string> s_serial_by_ext;  // ".CUE" -> serial
std::map<std::string, std::string> s_fp_by_ext;      // ".CUE" -> lower-case TOC fingerprint
// These three change together in check_launcher_disc, so they describe the same image. A call
// refused for a missing path or report leaves them as they were.
std::string s_last_checked;
std::string s_last_fp;
bool s_last_verified = false;

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, and a plain char above 0x7F may be negative
  // (any non-ASCII byte of a UTF-8 path), hence the cast.
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// "/games/Demo.cue" gives ".CUE"; a name without an extension gives the empty key.
std::string extension_key(const std::string& path) { return upper(fs::path(path).extension().string()); }

// The link itself is tested and not its target, so a dangling link counts as present. It then goes
// on to verify_disc_image and gets a dialog there.
bool exists_any(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::exists(st);
}

// N comes from the array, so the bound cannot drift from the field's size. Longer text is cut: a
// 16-byte field keeps 15 characters and the NUL.
template <size_t N>
void copy_field(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

}  // namespace

void disc_setup_configure(const GameConfig* game) {
  // Clearing comes before the null test, so nothing of an earlier game survives a second call. The
  // results of the last launcher check are not reset here.
  s_config = DiscSetupConfig{};
  s_serial_by_ext.clear();
  s_fp_by_ext.clear();
  if (!game) return;
  s_config.game_serial = game->id;
  s_config.has_disc_crc = game->has_disc_crc;
  s_config.disc_crc = game->disc_crc;
  // Outside this range check_launcher_disc ignores the requirements below and records no
  // fingerprint.
  s_config.netplay_capable = game->players >= 2 && game->players <= 4;
  NetplayDiscRequirement& r = s_config.requirements;
  r.require_cue = game->require_cue;
  r.required_tracks = game->required_tracks;
  r.has_required_leadout = game->has_required_leadout_lba;
  r.required_leadout_lba = (uint32_t)game->required_leadout_lba;
  // Game-wide and per-image fingerprints are both lower-cased on entry, so
  // netplay_disc_requirements returns one letter case from either source.
  r.required_disc_fp = lower(game->required_disc_fp);
  // A later disc with the same extension replaces an earlier one.
  for (size_t i = 0; i < game->discs.size(); ++i) {
    const std::string key = extension_key(game->discs[i].string());
    // The serial list pairs with the discs by index and may be shorter. An empty entry is skipped
    // and erases nothing: a.cue with serial X followed by b.cue without one leaves ".CUE" at X.
    if (i < game->disc_serials.size() && !game->disc_serials[i].empty()) s_serial_by_ext[key] = game->disc_serials[i];
    if (i < game->required_disc_fps.size() && !game->required_disc_fps[i].empty())
      s_fp_by_ext[key] = lower(game->required_disc_fps[i]);
  }
}

std::string expected_disc_serial(const std::string& image_path, const std::string& default_serial) {
  // The default counts only while the table is empty. With just ".CUE" listed, a .chd image gets
  // an empty string, and its ID is then not checked at all.
  if (s_serial_by_ext.empty()) return default_serial;
  const auto it = s_serial_by_ext.find(extension_key(image_path));
  return it == s_serial_by_ext.end() ? std::string() : it->second;
}

NetplayDiscRequirement netplay_disc_requirements(const std::string& image_path) {
  NetplayDiscRequirement r = s_config.requirements;
  // Unlike the serials, an extension that is not listed keeps the game-wide fingerprint. The other
  // requirements are the same for every image.
  if (!s_fp_by_ext.empty()) {
    const auto it = s_fp_by_ext.find(extension_key(image_path));
    if (it != s_fp_by_ext.end()) r.required_disc_fp = it->second;
  }
  return r;
}

DiscHeaderCheck check_disc_header(const std::string& image_path, const std::string& default_serial) {
  const std::string expected = expected_disc_serial(image_path, default_serial);
  const DiscProbe p = probe_disc_image(image_path, expected, 0, false, false, nullptr);
  // The fields are filled by position, so this list must follow the order in DiscHeaderCheck.
  // Without an expected serial the ID passes.
  DiscHeaderCheck r{p.opened, p.iso_header, expected.empty() || p.serial_matches, p.error, p.truncated};
  // The probe's own message wins; this text is made only for a readable disc with the wrong ID and
  // no message yet.
  if (r.opened && r.has_iso_header && !r.id_ok && r.message.empty())
    r.message = "The disc header is readable, but it does not contain the expected game ID " + upper(expected) +
                " in the early disc metadata.";
  return r;
}

bool verify_disc_image(const std::string& image_path, const std::string& default_serial) {
  const DiscHeaderCheck r = check_disc_header(image_path, default_serial);
  if (!r.opened) {
    const std::string text = r.message + "\n\nSelected path:\n" + image_path;
    show_error_dialog("Disc Image Not Found", text.c_str());
    return false;
  }
  // Nothing would read from such an image; started anyway, the boot ROM would run its demo in
  // its place as if the disc were fine.
  if (!r.has_iso_header || r.truncated) {
    // The parentheses give both cases the advice and the path. Without them "+" would bind to the
    // second branch alone, and a truncated image would show just the probe's message.
    const std::string text = (r.truncated ? r.message
                                          : "This file is not a PlayStation disc image. " + r.message) +
                             "\n\nChoose the .cue of a complete dump (or its .bin, .iso or .chd).\n\nSelected path:\n" +
                             image_path;
    show_error_dialog("Disc Image Unusable", text.c_str());
    return false;
  }
  // The ID is judged last, once the image is known to be readable, and a mismatch does not return:
  // control falls through to true.
  if (!r.id_ok) {
    // The same output and message-box rule as the error dialog, with the warning title.
    const std::string text = r.message +
                             "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it "
                             "anyway.\n\nSelected path:\n" +
                             image_path;
    show_error_dialog("Disc Image Warning", text.c_str());
  }
  return true;
}

// Sources are tried in order: the option, the configured path, then disc.cfg. The option is final,
// so if its image is refused the result is empty and no other source is tried. A refused
// configured path falls through to disc.cfg.
std::string select_disc_image(const std::string& configured_path, const char* disc_option,
                              const std::string& default_serial, const char* program_path) {
  const char* program = program_path ? program_path : "";
  if (disc_option && disc_option[0]) {
    const std::string path = resolved_disc_path_string(disc_option);
    return verify_disc_image(path, default_serial) ? path : std::string();
  }
  if (!configured_path.empty()) {
    std::string path = configured_path;
    // The path is made absolute before the disc path is resolved; if that yields nothing, the
    // relative path is kept and tried as it stands.
    if (fs::path(path).is_relative()) {
      const fs::path abs = resolve_absolute_path(path.c_str(), program);
      if (!abs.empty()) path = abs.string();
    }
    path = resolved_disc_path_string(path);
    // A missing file is reported on stderr here, while one that exists but fails has had its
    // dialog from verify_disc_image. Both go on to the remembered disc.
    if (!exists_any(path))
      std::fprintf(stderr, "corvael: the disc named in game.toml or settings.toml does not exist: %s\n", path.c_str());
    else if (verify_disc_image(path, default_serial))
      return path;
  }
  const fs::path line = read_setup_cfg(program, "disc.cfg");
  if (!line.empty()) {
    const std::string path = join_and_resolve_path(resolve_data_path(program), line.string());
    // A remembered disc that has since gone is passed over without a notice, and the hint below
    // follows.
    if (!path.empty() && exists_any(path) && verify_disc_image(path, default_serial)) return path;
  }
  const std::string title =
      "Select " + app_display_name + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
  print_setup_prompt_hint(title, "--disc",
                          "./<game-exe> --game game.toml --bios /path/to/SCPH1001.BIN --disc /path/to/game.cue\n"
                          "  (or set the path in game.toml). See the game's README, \"Building From Source\".\n");
  return {};
}

// Why a disc fails the launcher's check, in one line.
static std::string disc_failure_reason(const DiscProbe& p, const std::string& expected) {
  // Each test relies on the ones before it having passed. The last line is reached by elimination:
  // the image is readable and complete, and names an ID that is not the expected one.
  if (!p.opened) return p.error.empty() ? "The image cannot be opened." : p.error;
  if (!p.iso_header) return "The image holds no PlayStation file system (ISO9660).";
  if (p.truncated) return "The image ends before the file system it describes.";
  std::string up = expected;
  for (char& c : up) c = (char)std::toupper((unsigned char)c);
  if (p.serial.empty()) return "The disc names no game ID; game.toml expects " + up + ".";
  return "The disc's game ID is " + p.serial + "; game.toml expects " + up + ".";
}

int check_launcher_disc(const char* image_path, DiscCheckReport* report) {
  if (!image_path || !image_path[0] || !report) return 0;
  // Stored before the probe, so an image that fails is still the last one checked.
  s_last_checked = image_path;
  *report = DiscCheckReport{};
  const std::string expected = expected_disc_serial(image_path, s_config.game_serial);
  const NetplayDiscRequirement req = netplay_disc_requirements(image_path);
  const bool netplay = s_config.netplay_capable;
  const bool crc = s_config.has_disc_crc;
  const DiscProbe p = probe_disc_image(image_path, expected, s_config.disc_crc, crc, crc, netplay ? &req : nullptr);
  // When the disc names no serial the field shows the expected one, so a filled serial does not
  // prove that the disc matched.
  copy_field(report->serial, p.serial.empty() ? expected : p.serial);
  copy_field(report->region, p.region);
  report->iso_header = p.iso_header ? 1 : 0;
  if (netplay) {
    // A negative count is clamped before the conversion, which would turn -1 into 4294967295.
    report->track_count = (uint32_t)(p.tracks > 0 ? p.tracks : 0);
    report->toc_ok = p.netplay_ok ? 1 : 0;
    copy_field(report->toc_fingerprint, p.toc_fingerprint);
    copy_field(report->toc_detail, p.netplay_message);
    s_last_fp = p.toc_fingerprint;
    // Passing the rules is not enough: without a fingerprint the disc does not count as verified.
    // The lobby client is handed the fingerprint even when it is empty.
    s_last_verified = p.netplay_ok && !p.toc_fingerprint.empty();
    lobby_set_disc_fp(p.toc_fingerprint.c_str());
  } else {
    // There are no TOC rules to break, so this is 1 even for an image that did not open; the
    // verdict carries that failure.
    report->toc_ok = 1;
    s_last_fp.clear();
    s_last_verified = false;
  }
  // The worst finding is tested first. A readable disc with the right serial but a wrong CRC and a
  // broken TOC rule gets 2 (warnings), not 3. The serial counts only when one is expected.
  if (!p.opened || !p.iso_header || p.truncated || (!expected.empty() && !p.serial_matches)) {
    report->verdict = kDiscFailed;
    // The launcher shows why beside the verdict; a game without netplay rules has no TOC text to
    // take the place.
    if (!report->toc_detail[0]) copy_field(report->toc_detail, disc_failure_reason(p, expected));
  } else if (crc && p.crc_computed && !p.crc_matches) {
    // Reached only when a CRC was computed and differs; one that was not computed raises no
    // warning here.
    report->verdict = kDiscWarnings;
  } else if (!netplay) {
    report->verdict = kDiscVerified;
  } else {
    // A broken TOC rule lowers the verdict to a warning and never to a failure.
    report->verdict = report->toc_ok ? kDiscVerified : kDiscWarnings;
  }
  return 1;
}

// This and the fingerprint below are references to the stored strings, so the next check changes
// what a caller sees through them. Copy the text to keep it.
const std::string& launcher_checked_disc() { return s_last_checked; }
const std::string& launcher_disc_toc_fingerprint() { return s_last_fp; }
bool launcher_disc_toc_verified() { return s_last_verified; }
