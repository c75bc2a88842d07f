/*
 * Settles where the program keeps its data, and turns user choices (resolution, disc, controller,
 * network address, match settings) into the values other layers take. Path lookups start from
 * resolve_program_dir; writable_folders then picks the data and settings folders and caches the
 * answer under a lock, and the functions that name written files go through it. The resolution
 * functions convert between a target in lines and an integer scale in both directions, with 240
 * standing in for an unknown base height. The rest are small converters and callbacks. A failed
 * lookup is reported through the return value, such as an empty path or -1.
 */
#include "host/data_paths.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cdrom/cdrom.h"
#include "cdrom/disc_probe.h"
#include "config/env_table.h"
#include "config/runtime_options.h"
#include "config/user_settings.h"
#include "core/bus.h"
#include "host/keybinds.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_profile.h"
#include "netplay/netplay_entry.h"

namespace fs = std::filesystem;

BindingFilePaths g_binding_file_paths;
int g_host_internal_scale = 1;
int g_host_reference_lines = 240;

namespace {

// Existence by the error-code form: any error counts as "does not exist".
bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// An error gives an empty path instead of an exception, so callers test empty() before using the
// result.
fs::path absolute_quiet(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::absolute(p, ec);
  return ec ? fs::path() : r;
}

// Rounds up for a >= 0 and b > 0: 1080 over 240 is (1080 + 239) / 240 = 5, so the scaled picture
// is never smaller than the target. The sum is made in long long, out of reach of int overflow.
int ceil_div(long long a, long long b) { return (int)((a + b - 1) / b); }

}  // namespace

// Never returns an empty path, which writable_folders relies on: an empty program_dir there means
// "nothing cached yet". A bare program name such as "corvael" has no folder part and ends as ".".
fs::path resolve_program_dir(const char* program_path) {
  fs::path result;
  const char* appimage = env_raw(EnvVar::APPIMAGE);
  if (appimage && appimage[0]) {
    // The folder holding the AppImage file, not the read-only mount the program runs from.
    result = absolute_quiet(fs::path(appimage)).parent_path();
  }
  if (result.empty() && program_path && program_path[0]) {
    fs::path parent = fs::path(program_path).parent_path();
    // "./corvael": the folder itself, not "<folder>/."
    if (!parent.empty()) result = absolute_quiet(parent).lexically_normal();
    // Normalizing "/opt/x/." leaves "/opt/x/", whose last component is empty; parent_path drops
    // that trailing slash. The root has no file name either and is kept as it is.
    if (!result.empty() && !result.has_filename() && result != result.root_path()) result = result.parent_path();
  }
  if (result.empty()) result = ".";
  return result;
}

namespace {

// $NAME/corvael, else $HOME/<fallback>/corvael; empty without either.
fs::path xdg_folder(EnvVar var, const char* fallback) {
  const char* v = env_raw(var);
  // A relative value is passed over in favour of HOME; otherwise the folder would depend on the
  // current directory.
  if (v && v[0] == '/') return fs::path(v) / "corvael";
  const char* home = env_raw(EnvVar::HOME);
  if (home && home[0]) return fs::path(home) / fallback / "corvael";
  return {};
}

// Creating a file in a folder takes both write and search permission, hence the two bits.
bool writable_dir(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }
// A folder that exists but refuses writes (permissions, a read-only mount). A folder that is not
// there at all is no reason to move: nothing would be found elsewhere either.
bool refuses_writes(const fs::path& dir) {
  if (writable_dir(dir)) return false;
  // errno still belongs to the access call inside writable_dir, so nothing that could change it
  // may come between the two.
  return errno == EACCES || errno == EROFS || errno == EPERM;
}

// program_dir and own double as the cache key: the stored answer holds while both are unchanged.
struct WritableFolders {
  fs::path program_dir, data, config;
  bool fallback = false;
  std::string own;  // CORVAEL_DATA_DIR as it was read
};

// The overlay worker asks too, beside the main thread: one lock over the cached answer.
std::mutex s_folders_mutex;

// Tries CORVAEL_DATA_DIR, then the program folder, then the XDG pair. The answer is returned by
// value, so a caller holds a copy after the lock is released. While the key stays the same the
// disk is not looked at again, so a folder that changes its permissions later goes unnoticed.
WritableFolders writable_folders(const char* program_path) {
  static WritableFolders cached;
  static bool announced = false;
  const fs::path program_dir = resolve_program_dir(program_path);
  std::lock_guard<std::mutex> lock(s_folders_mutex);
  const char* own = env_raw(EnvVar::CORVAEL_DATA_DIR);
  const std::string own_text = own ? own : "";
  if (!cached.program_dir.empty() && cached.program_dir == program_dir && cached.own == own_text) return cached;
  // Every early return below hands out this entry, so it starts as a complete answer with the
  // program folder in all three places. A failed attempt is cached in the same way and not
  // repeated.
  cached = WritableFolders{program_dir, program_dir, program_dir, false, own_text};
  std::error_code ec;
  std::string refusal;
  // CORVAEL_DATA_DIR (an absolute path) keeps every file the program writes in one folder of the
  // caller's, whatever lies beside the program: a second profile, or a test run of the build.
  if (own && own[0]) {
    const fs::path dir = fs::path(own).lexically_normal();
    if (dir.is_absolute()) fs::create_directories(dir, ec);
    if (dir.is_absolute() && !ec && writable_dir(dir)) {
      cached.data = cached.config = dir;
      return cached;
    }
    // The text is only prepared here, because the folder used instead is not known until the steps
    // below have run.
    refusal = std::string("corvael: CORVAEL_DATA_DIR=") + own + " ignored: " +
              (!dir.is_absolute() ? "not an absolute path" : ec ? ec.message() : "the folder is not writable");
    ec.clear();
  }
  // The refused folder's line names the one used instead.
  const auto tell_refusal = [&](const fs::path& used) {
    if (!announced && !refusal.empty()) std::fprintf(stderr, "%s; files are kept in %s\n", refusal.c_str(), used.c_str());
  };
  if (!refuses_writes(program_dir)) {
    tell_refusal(program_dir);
    // Set only when a line was really printed: a plain success must leave the flag clear, so that
    // a later move to other folders can still be announced.
    announced = announced || !refusal.empty();
    return cached;
  }
  const fs::path data = xdg_folder(EnvVar::XDG_DATA_HOME, ".local/share");
  const fs::path config = xdg_folder(EnvVar::XDG_CONFIG_HOME, ".config");
  // Both folders are needed. With XDG_DATA_HOME set but neither XDG_CONFIG_HOME nor HOME, the move
  // is given up before anything is created.
  bool made = !data.empty() && !config.empty();
  // Follows the steps so that the failure message names the folder that ec belongs to; empty means
  // there was no candidate at all.
  fs::path tried = made ? data : fs::path();
  if (made) fs::create_directories(data, ec);
  if (made && !ec) {
    tried = config;
    fs::create_directories(config, ec);
  }
  // create_directories also succeeds for a folder that already exists, whatever its permissions,
  // so writing is tested separately and an error code is supplied for the message.
  if (made && !ec && !writable_dir(data)) {
    tried = data;
    ec = std::make_error_code(std::errc::permission_denied);
  } else if (made && !ec && !writable_dir(config)) {
    tried = config;
    ec = std::make_error_code(std::errc::permission_denied);
  }
  made = made && !ec;
  if (!made) {
    // Nowhere better: the program folder stays, and each write that fails names its path.
    tell_refusal(program_dir);
    if (!announced) {
      if (tried.empty())
        std::fprintf(stderr,
                     "corvael: the program folder %s is not writable and no data folder could be made: neither "
                     "XDG_DATA_HOME/XDG_CONFIG_HOME nor HOME is set; set CORVAEL_DATA_DIR to a writable folder\n",
                     program_dir.c_str());
      else
        std::fprintf(stderr,
                     "corvael: the program folder %s is not writable and no data folder could be made: %s: %s; set "
                     "CORVAEL_DATA_DIR to a writable folder\n",
                     program_dir.c_str(), tried.c_str(), ec.message().c_str());
    }
    announced = true;
    return cached;
  }
  // Data and settings move together, after both folders have passed; a half-made pair leaves the
  // program folder in use for both.
  cached.data = data;
  cached.config = config;
  cached.fallback = true;
  tell_refusal(data);
  if (!announced)
    std::printf("corvael: the program folder %s is not writable; data is kept in %s and settings in %s\n",
                program_dir.c_str(), data.c_str(), config.c_str());
  announced = true;
  return cached;
}

}  // namespace

fs::path resolve_data_path(const char* program_path) { return writable_folders(program_path).data; }

fs::path resolve_settings_path(const char* program_path) {
  return writable_folders(program_path).config / "settings.toml";
}

fs::path program_file_path(const char* program_path, const std::string& name) {
  return resolve_data_path(program_path) / name;
}

// Relative text is joined to the writable data folder, so it follows CORVAEL_DATA_DIR and the move
// to the XDG folders.
fs::path build_path_string(const char* program_path, const std::string& text) {
  if (text.empty()) return {};
  fs::path p(text);
  if (!p.is_absolute()) p = resolve_data_path(program_path) / p;
  return fs::absolute(p);
}

fs::path resolve_relative_path(const fs::path& start_dir, const fs::path& relative) {
  fs::path dir = absolute_quiet(start_dir);
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::current_path(ec);
  }
  std::error_code ec;
  // A start that names a file, or nothing that exists, begins the search in its parent folder.
  if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
  while (!dir.empty()) {
    std::error_code sec;
    fs::file_status st = fs::status(dir / relative, sec);
    // A lookup that ends without a known status does not count as a find; the search goes on one
    // level up.
    if (fs::status_known(st) && st.type() != fs::file_type::not_found) return dir;
    fs::path parent = dir.parent_path();
    // The parent of "/" is "/" itself, so without this test the loop would not end at the root.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return {};
}

// The current directory wins over the program folder, and that over its ancestors. An absolute
// path that does not exist ends the search at once. The folders searched are the program's own,
// not the data folder.
fs::path resolve_absolute_path(const char* text, const char* program_path) {
  if (!text || !text[0]) return {};
  fs::path p(text);
  if (exists_quiet(p)) return absolute_quiet(p);
  if (p.is_absolute()) return {};
  const fs::path dir = resolve_program_dir(program_path);
  if (exists_quiet(dir / p)) return absolute_quiet(dir / p);
  const fs::path found = resolve_relative_path(dir, p);
  if (found.empty()) return {};
  return absolute_quiet(found / p);
}

std::string join_and_resolve_path(const fs::path& base, const std::string& name) {
  if (name.empty()) return {};
  fs::path p(name);
  if (!p.is_absolute()) p = base / p;
  p = absolute_quiet(p);
  if (p.empty()) return {};
  return resolve_disc_image_path(p.string()).image_path;
}

void set_binding_file_paths(const char* program_path) {
  const fs::path dir = resolve_data_path(program_path ? program_path : "");
  g_binding_file_paths.keybinds = (dir / "keybinds.ini").string();
  g_binding_file_paths.config_ini = (dir / "config.ini").string();
}

void load_program_keybinds(const char* program_path) {
  // A trailing separator makes the location a folder whatever its name looks like.
  const std::string folder = resolve_data_path(program_path ? program_path : "").string() + "/";
  load_keybinds(folder.c_str());
}

// ---- resolution ------------------------------------------------------------------------------

static const int kStandardHeights[] = {720, 1080, 1440, 2160, 2880, 4320};

// out_value is written only on success, so a caller's earlier value survives a rejected text; it
// may be null when only the check is wanted.
int parse_resolution_target(const char* text, int* out_value) {
  if (!text || !text[0]) return 0;
  int32_t lines = 0;
  if (!parse_resolution_text(text, lines)) return 0;
  if (out_value) *out_value = lines;
  return 1;
}

const char* resolution_target_label(int target) {
  for (const ResolutionPreset& p : resolution_presets)
    if (p.lines == target) return p.label;
  return nullptr;
}

// ss is in thousandths and counts only above 1000, up to 4000. Target 1080 on base 240 gives scale
// 5; with ss 1500 the need is 1620 lines and the scale 7. Target -1 takes the display height
// instead, and a result of 1 means no enlargement.
int scale_for_resolution_target(int target, int base_height, int display_height, int max_scale, int ss) {
  const int base = base_height > 0 ? base_height : 240;
  long long need = target == -1 ? display_height : target;
  if (ss > 1000) {
    const long long m = ss < 4000 ? ss : 4000;
    if (target == -1) {
      if (display_height <= 0) return 1;
      need = (m * display_height + 999) / 1000;
    } else {
      if (target < 2) return 1;
      if ((long long)target * m <= 34560000LL) {
        need = ((long long)target * m + 999) / 1000;
      } else {
        if (base_height <= 0) return std::max(1, std::min(max_scale, 144));
        need = 34560;
      }
    }
  } else if (target != -1 && target < 2) {
    return 1;
  }
  if (base >= need) return 1;
  const int s = ceil_div(need, base);
  // The lower bound is applied last, so a max_scale of 0 or less still gives 1.
  return std::max(1, std::min(s, max_scale));
}

// Works backwards from a scale to the first standard height that needs it. On base 240, scale 5
// gives 1080; scale 4 matches no standard height and gives 4 * 240 = 960. On base 480 both 1080
// and 1440 need scale 3, and the lower one wins.
int nominal_target_for_scale(int base_height, int scale) {
  const int a = base_height > 0 ? base_height : 240;
  if (scale < 2) return 1;
  for (int t : kStandardHeights) {
    if (t > a && ceil_div(t, a) == scale) return t;
  }
  const long long lines = (long long)scale * a;
  return lines > kResolutionMaxLines ? kResolutionMaxLines : (int)lines;
}

int nominal_resolution_target() { return nominal_target_for_scale(g_host_reference_lines, g_host_internal_scale); }

// A valid new choice comes first; any other value of chosen, such as 0, falls back to the previous
// target, and a previous target of 0 to the previous scale. Previous scale 5 on base 240 becomes
// target 1080 and the result {1080, 5, 4}.
ResolutionSetting resolve_resolution_setting(int previous_target, int previous_scale, int chosen, int base_height,
                                             int display_height, int max_scale) {
  const int base = base_height > 0 ? base_height : 240;
  int target = 0;
  long long need = 0;
  if (chosen == 1) return {1, 1, 1};
  if (chosen == -1) {
    target = -1;
    need = display_height;
  } else if (chosen >= 2 && chosen <= kResolutionMaxLines) {
    target = need = chosen;
  } else if (previous_target == -1) {
    target = -1;
    need = display_height;
  } else if (previous_target != 0 && previous_target < 2) {
    return {previous_target, 1, 1};
  } else if (previous_target >= 2) {
    target = previous_target;
    need = previous_target;
  } else {
    if (previous_scale < 2) return {1, 1, 1};
    target = nominal_target_for_scale(base_height, previous_scale);
    // With 240 standing in for an unknown base, scales from 36 up all give 8640 lines, so the
    // target no longer tells them apart and max_scale is taken.
    if (target == kResolutionMaxLines && base_height <= 0) {
      return {target, max_scale, std::min(max_scale, 4)};
    }
    need = target;
  }
  int scale = 1;
  if (base < need) scale = std::min(ceil_div(need, base), max_scale);
  if (scale < 1) scale = 1;
  // The menu scale follows the picture scale but stops at 4.
  return {target, scale, std::min(scale, 4)};
}

// ---- disc and content ----------------------------------------------------------------------

std::string resolved_disc_path_string(const std::string& path) {
  if (path.empty()) return path;
  const DiscPathResolution r = resolve_disc_image_path(path);
  // When no image is found the given path is returned, so a non-empty input never becomes empty.
  return r.image_path.empty() ? path : r.image_path;
}

// Letter case is ignored and only the prefix counts. Three characters are enough for "LSP"; substr
// simply stops at the end of a shorter text. An unlisted prefix gives an empty label.
std::string region_label_from_serial(const std::string& serial) {
  if (serial.size() <= 2) return {};
  std::string up = serial;
  for (char& c : up) c = (char)std::toupper((unsigned char)c);
  const std::string four = up.substr(0, 4), three = up.substr(0, 3);
  if (four == "SCUS" || four == "SLUS" || three == "LSP") return "(USA)";
  if (four == "SCES" || four == "SLES") return "(Europe)";
  if (four == "SCPS" || four == "SLPS" || four == "SLPM") return "(Japan)";
  return {};
}

std::string choose_disc_to_mount(const std::string& stock_path) {
  const std::string cache = mod_runtime_private_disc_path();
  if (cache.empty()) return stock_path;
  std::printf("corvael: stock disc remains %s; mounting private mod cache %s\n", stock_path.c_str(), cache.c_str());
  return cache;
}

int32_t mounted_disc_index_callback() { return cdrom_get_mounted_disc(); }
const char* mounted_disc_path_callback() { return cdrom_get_roster_path(cdrom_get_mounted_disc()); }

// Folder, extension and letter case are ignored, so "games/Disc1.cue" finds "/x/DISC1.BIN". With
// equal stems the lowest index wins; -1 means no match.
int find_roster_index_by_stem(const std::vector<std::string>& roster, const std::string& path) {
  if (path.empty()) return -1;
  auto upper_stem = [](const std::string& p) {
    std::string s = fs::path(p).stem().string();
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
  };
  const std::string want = upper_stem(path);
  for (size_t i = 0; i < roster.size(); ++i) {
    if (upper_stem(roster[i]) == want) return (int)i;
  }
  return -1;
}

// The length is passed in, so the text needs no terminating zero. Blanks around it and letter case
// are ignored: " Keyboard " gives 1. Any other non-blank text counts as a pad and gives 2.
int parse_controller_source(const char* text, size_t length) {
  if (!text) return 0;
  size_t b = 0, e = length;
  while (b < e && std::isspace((unsigned char)text[b])) ++b;
  while (e > b && std::isspace((unsigned char)text[e - 1])) --e;
  std::string s(text + b, e - b);
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  if (s.empty() || s == "none") return 0;
  if (s == "keyboard") return 1;
  return 2;
}

// ---- network ----------------------------------------------------------------------------------

int parse_ipv4_endpoint(const char* text, sockaddr_in* out) {
  if (!text || !out) return -1;
  const char* colon = std::strrchr(text, ':');
  if (!colon) return -1;
  const size_t host_len = (size_t)(colon - text);
  const char* port_text = colon + 1;
  // 127 bytes is the longest host that fits the 128-byte buffer below with its terminating zero.
  if (host_len > 127 || !port_text[0]) return -1;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good port.
  errno = 0;
  const unsigned long port = std::strtoul(port_text, &end, 10);
  if (end == port_text || *end || errno == ERANGE || port > 65535) return -1;
  // Text errors return before this point and leave *out untouched; a failed name lookup returns -1
  // with family and port already filled in.
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons((uint16_t)port);
  char host[128];
  std::memcpy(host, text, host_len);
  host[host_len] = 0;
  if (!host[0] || !std::strcmp(host, "0.0.0.0")) return 0;
  in_addr literal{};
  // A numeric address is settled here without a name lookup, which can block on the network.
  if (inet_pton(AF_INET, host, &literal) == 1) {
    out->sin_addr = literal;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return -1;
  int rc = -1;
  for (addrinfo* it = list; it; it = it->ai_next) {
    if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
      // The first IPv4 entry is taken, and copied because the list is freed below.
      out->sin_addr = reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr;
      rc = 0;
      break;
    }
  }
  freeaddrinfo(list);
  return rc;
}

// ---- callbacks ------------------------------------------------------------------------------------

int pause_veto_netplay(const char*) { return netplay_active() ? 1 : 0; }

// A condition whose bytes would run past the end of RAM wraps to RAM's start, byte by byte, like
// the bus's own mirror of main RAM.
unsigned read_guest_ram_bytes(uint32_t address, uint32_t width) {
  const uint8_t* ram = bus_ram_base();
  const uint32_t size = bus_ram_size();
  if (!ram || size == 0 || width == 0) return 0;
  // Keeps the largest shift at 24 bits, within a 32-bit value.
  if (width > 4) width = 4;
  unsigned value = 0;
  // Bytes are joined with the lowest address in the lowest bits. The mask needs a RAM size that is
  // a power of two: with 0x200000 bytes, address 0x80010000 reads offset 0x10000, and width 2 at
  // 0x1FFFFF takes the last byte and then byte 0.
  for (uint32_t i = 0; i < width; ++i) value |= (unsigned)ram[(address + i) & (size - 1)] << (8 * i);
  return value;
}

// record must point to a ForwardJob that is still alive at the time of the call; a null record or
// an empty fn drops the message.
void forward_job_callback(void* record, const char* message, float fraction) {
  ForwardJob* job = static_cast<ForwardJob*>(record);
  if (job && job->fn) job->fn(job->user, message, fraction);
}

void build_lobby_rules(LobbyMatchCaps* rules, const UserSettings* settings) {
  if (!rules) return;
  // The defaults go in first because some fields below are set only under a condition and
  // otherwise keep them.
  lobby_caps_defaults(rules);
  rules->present = 1;
  // What every player's console runs with: the host's picture shape and FMV choice (turbo loads
  // are a retired key, never offered).
  if (settings && settings->aspect_set) {
    // Only 16:9 and 21:9 are passed on; any other ratio leaves the default picture shape.
    if (settings->aspect_num == 16 && settings->aspect_den == 9) rules->aspect_num = 16, rules->aspect_den = 9;
    else if (settings->aspect_num == 21 && settings->aspect_den == 9) rules->aspect_num = 21, rules->aspect_den = 9;
  }
  rules->turbo_loads = 0;
  rules->auto_skip_fmv = settings && settings->auto_skip_fmv ? 1 : 0;
  // The timing the host chose (and PLAY settled) and the way the match travels reach every player
  // through these: a room the host relays builds the waiting room's ICE links, which the match
  // takes over when they are up at PLAY.
  const LobbyRules& r = lobby_rules();
  // Out-of-range timing is pulled to the nearest limit: a delay of 1 becomes 2, and 30 becomes 20.
  rules->input_delay = std::clamp(r.input_delay, 2, 20);
  rules->input_prediction = std::clamp(r.input_prediction, 2, 16);
  rules->rollback = r.rollback && netplay_profile_allows_rollback() ? 1 : 0;
  rules->force_input_relay = r.force_input_relay ? 1 : 0;
  rules->relay_host = r.host_relay ? 1 : 0;
  rules->force_turn = r.force_turn ? 1 : 0;
  // Given settings decide alone, even when they say off; the lobby's own value counts only when
  // settings is null.
  rules->multitap_analog = settings ? (settings->multitap_analog ? 1 : 0) : (r.multitap_analog ? 1 : 0);
  rules->guest_memcard = r.guest_memcard ? 1 : 0;
  rules->guest_memcard_active = 0;
}

void json_append_quoted(std::string& out, const char* text) {
  out.push_back('"');
  for (const char* p = text ? text : ""; *p; ++p) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for values below 0x20
    // and turned into spaces.
    const unsigned char c = (unsigned char)*p;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back((char)c);
    } else {
      out.push_back(c < 0x20 ? ' ' : (char)c);
    }
  }
  out.push_back('"');
}
