// The pieces of run_window: the start-up timing marks, the relaunch path, the remembered window
// size and the netplay launch-record hand-off with its answer file.
#include "launcher/launcher_window.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/atomic_file.h"
#include "config/env_table.h"
#include "host/host_ops.h"
#include "host/launcher_host.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_settings.h"
#include "lobby/lobby_page_ops.h"
#include "modrt/launcher_ops.h"

namespace {

// Empty means no relaunch path is set.
char g_relaunch[512];
// -1 until the first mark reads the environment, then 0 off or 1 on for the rest of the process.
int g_timing = -1;
double g_start_ms = 0, g_last_ms = 0;

bool now_ms(double* ms) {
  timespec ts{};
  // The monotonic clock, so setting the system time cannot distort the intervals.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *ms = ts.tv_sec * 1000.0 + ts.tv_nsec / 1.0e6;
  return true;
}

// Appends one code point as UTF-8.
void put_utf8(std::string& s, unsigned cp) {
  if (cp < 0x80) {
    s += (char)cp;
  } else if (cp < 0x800) {
    s += (char)(0xC0 | (cp >> 6));
    s += (char)(0x80 | (cp & 0x3F));
  } else {
    // Three bytes are the longest form written, enough up to 0xFFFF: 0xFFFD, the replacement
    // character, becomes EF BF BD.
    s += (char)(0xE0 | (cp >> 12));
    s += (char)(0x80 | ((cp >> 6) & 0x3F));
    s += (char)(0x80 | (cp & 0x3F));
  }
}

// The length of a well-formed UTF-8 sequence at p (n bytes left), 0 when it is not one.
int utf8_length(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  // 0xC0 and 0xC1 get 0 because they could only start overlong two-byte forms.
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : (c >= 0xE0 ? 3 : (c >= 0xC2 && c <= 0xDF ? 2 : 0));
  // The three-byte case above also catches 0xF5 and up, which start no valid sequence.
  if (c >= 0xF5) len = 0;
  if (len == 0 || (size_t)len > n) return 0;
  for (int i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
  if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && p[1] < 0x90) return 0;
  // Anything higher would lie beyond U+10FFFF, the last code point.
  if (c == 0xF4 && p[1] >= 0x90) return 0;
  return len;
}

// The answer file is published whole.
void write_answer(const char* record_path, const char* reason) {
  char path[1100];
  const int n = std::snprintf(path, sizeof path, "%s.status", record_path);
  // A cut name would put the answer where nobody looks for it, so none is written.
  if (n < 0 || (size_t)n >= sizeof path) return;
  std::string text;
  // Room for the worst case: an invalid byte grows to three bytes, an escaped quote only to two.
  // The 64 covers the JSON around the reason and the NUL.
  text.resize(64 + (reason ? std::strlen(reason) * 3 : 0));
  launcher_answer_text(reason, text.data(), text.size());
  // Drops the unused tail, or its NUL bytes would be written to the file.
  text.resize(std::strlen(text.c_str()));
  remove_dead_temporaries_of(path);  // an answer a killed process never published
  atomic_write_file(path, text.data(), text.size(), nullptr);
}

// Tells both the user (stderr) and the process waiting on the answer file, and returns the code
// launcher_take_launch_record passes on for every failure.
int fail(const char* record_path, const char* reason) {
  std::fprintf(stderr, "netplay handoff: %s\n", reason);
  write_answer(record_path, reason);
  return 4;
}

}  // namespace

void netplay_settings_from_launch(const NetplayLaunchSettings& l, NetplaySettings* n) {
  std::memset(n, 0, sizeof *n);
  n->enabled = l.active ? 1 : 0;
  n->slot = l.local_slot;
  n->spectator = l.spectator;
  n->relay_slot = l.relay_slot;
  n->host_spectates = l.host_spectates;
  // seats counts only from 2 up; otherwise slot_count stands in if it is at least 2. Seats 0 with
  // slot_count 4 gives 4.
  n->seats = l.seats >= 2 ? l.seats : (l.slot_count >= 2 ? l.slot_count : l.seats);
  n->occupied_mask = l.occupied_mask;
  n->input_player = l.input_player;
  n->delay = l.input_delay;
  n->prediction = l.input_prediction;
  n->rollback = l.rollback;
  n->guest_memcard = l.guest_memcard;
  n->session_id = l.session_id;
  n->force_input_relay = l.force_input_relay;
  n->force_turn = l.force_turn;
  n->host_relay = l.extra_seat;
  n->host_relay_ice = l.host_relay_ice;
  n->transport = l.transport_ice ? 1 : 0;
  // A lobby's seat table: session slot n drives the pad of the seat it was given.
  n->has_port_map = l.from_lobby ? 1 : 0;
  // -1 in all five entries when there is no seat table, matching has_port_map 0.
  for (int i = 0; i < 5; ++i) n->port_map[i] = l.from_lobby ? l.slot_seats[i] : -1;
  std::snprintf(n->bind, sizeof n->bind, "%s", l.bind);
  std::snprintf(n->peer, sizeof n->peer, "%s", l.peer);
  // Set whatever l.from_lobby says; that flag governs only the seat table above.
  n->from_lobby = 1;
  n->match_key_set = l.match_key_set ? 1 : 0;
  std::memcpy(n->match_key, l.match_key, sizeof n->match_key);
  std::snprintf(n->lobby, sizeof n->lobby, "%s", l.lobby[0] ? l.lobby : "the lobby");
}

void boot_timing_mark(const char* label) {
  if (g_timing < 0) {
    const char* v = env_raw(EnvVar::PSX_LAUNCHER_BOOT_TIMING);
    // The second variable is read only when the first is unset or empty, so "0" in the first turns
    // timing off even if the second is set.
    if (!v || !v[0]) v = env_raw(EnvVar::QDV_BOOT_TIMING);
    g_timing = v && v[0] && v[0] != '0' ? 1 : 0;
    // The first mark starts the clock, so its own line shows times near zero. A clock that cannot
    // be read turns timing off for good.
    if (g_timing == 1 && !now_ms(&g_start_ms)) g_timing = 0;
    g_last_ms = g_start_ms;
  }
  if (g_timing != 1) return;
  double t = 0;
  if (!now_ms(&t)) return;
  std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", t - g_last_ms, t - g_start_ms,
               label && label[0] ? label : "?");
  g_last_ms = t;
  std::fflush(stderr);
}

void launcher_set_relaunch_path(const char* path) {
  std::snprintf(g_relaunch, sizeof g_relaunch, "%s", path ? path : "");
}

// Returns 0 and leaves the buffer untouched when no path is set.
int run_window_relaunch_path(char* buffer, size_t capacity) {
  if (!buffer || !capacity || !g_relaunch[0]) return 0;
  std::snprintf(buffer, capacity, "%s", g_relaunch);
  return 1;
}

// Negated: if the host already started SDL, the platform layer does not own it.
void launcher_note_host_sdl(int host_initialised) { platform_set_owns_sdl(!host_initialised); }

bool launcher_window_size_file(const char* settings_path, char* out, size_t size) {
  if (!settings_path) return false;
  const char* a = std::strrchr(settings_path, '/');
  const char* b = std::strrchr(settings_path, '\\');
  const char* sep = a > b ? a : b;
  // Keeps the separator: "/a/settings.toml" gives 3 and so "/a/launcher-window.ini". Without a
  // separator it is 0 and the file name stands alone.
  const size_t dir = sep ? (size_t)(sep - settings_path + 1) : 0;
  // 20 is the file name's 19 characters plus its NUL, which the second memcpy copies too.
  if (dir + 20 > 1024 || dir + 20 > size) return false;
  std::memcpy(out, settings_path, dir);
  std::memcpy(out + dir, "launcher-window.ini", 20);
  return true;
}

int launcher_parse_window_side(const char* text) {
  // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || v < 200 || v > 16384) return 0;
  // Only white space may follow: "1100\n" gives 1100, "1100px" gives 0. As 0 is below the lowest
  // accepted side, it can only mean failure.
  for (; *end; ++end)
    if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return 0;
  return (int)v;
}

// Width and height count only as a pair: a valid width of 1600 with a missing or bad height gives
// 1100 by 880. A file that cannot be opened gives the same default, and a repeated key takes its
// last value.
void launcher_read_window_size(const char* file, int* width, int* height) {
  int w = 0, h = 0;
  if (FILE* f = std::fopen(file, "rb")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "logical_width=", 14) == 0) w = launcher_parse_window_side(line + 14);
      else if (std::strncmp(line, "logical_height=", 15) == 0) h = launcher_parse_window_side(line + 15);
    }
    std::fclose(f);
  }
  *width = w && h ? w : 1100;
  *height = w && h ? h : 880;
}

void launcher_answer_text(const char* reason, char* out, size_t size) {
  std::string s;
  if (!reason) {
    s = "{\"ok\":true}\n";
  } else {
    s = "{\"ok\":false,\"why\":\"";
    const size_t n = std::strlen(reason);
    for (size_t i = 0; i < n;) {
      const unsigned char c = (unsigned char)reason[i];
      if (c >= 0x80) {
        const int len = utf8_length((const unsigned char*)reason + i, n - i);
        if (len) s.append(reason + i, (size_t)len);
        else put_utf8(s, 0xFFFD);
        // An invalid byte is replaced alone and the scan resumes at the next one, so valid text
        // after it survives.
        i += len ? (size_t)len : 1;
        continue;
      }
      // Control characters become spaces, which keeps the JSON valid and the reason on one line.
      if (c < 0x20) s += ' ';
      else {
        if (c == '"' || c == '\\') s += '\\';
        s += (char)c;
      }
      ++i;
    }
    s += "\"}\n";
  }
  std::snprintf(out, size, "%s", s.c_str());
}

int launcher_take_launch_record(const char* record_env, LauncherSettings* settings, LauncherHostConfig* config,
                                const char* content_path, char* out, size_t out_size) {
  char path[1024];
  // Copied first, since a pointer into the environment need not stay valid after unsetenv.
  // Removing the variable keeps a later read, or a child that inherits the environment, from
  // taking the same record again.
  std::snprintf(path, sizeof path, "%s", record_env);
  unsetenv("TAMSEL_NETPLAY_LAUNCH");
  char reason[512] = {};
  HostOps* ops = config ? config->host_ops : nullptr;
  if (!ops || !ops->accept_launch_record || !ops->launch_from_lobby)
    return fail(path, "this build of the game cannot start a match it did not negotiate itself; update the game");
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    return fail(path, (std::string("cannot read the launch record ") + path).c_str());
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // size is still -1 if seeking failed, so that is refused here too. The upper limit is 4 MiB.
  if (size <= 0 || size > 4194304) {
    std::fclose(f);
    return fail(path, ("the launch record " + std::string(path) + " is empty or too large").c_str());
  }
  std::rewind(f);
  char* text = (char*)std::malloc((size_t)size + 1);
  const bool read = text && std::fread(text, 1, (size_t)size, f) == (size_t)size;
  std::fclose(f);
  if (!read) {
    std::free(text);
    return fail(path, (std::string("cannot read the launch record ") + path).c_str());
  }
  text[size] = 0;
  const int refused = ops->accept_launch_record(ops->user, text, reason, sizeof reason);
  std::free(text);
  if (refused) {
    // Ends the text even if the hook filled the whole buffer.
    reason[sizeof reason - 1] = 0;
    return fail(path, reason[0] ? reason : "the game refused the launch record");
  }
  NetplayLaunchSettings launch{};
  NetplaySettings match{};
  // match starts zeroed, so a hook that returns false leaves enabled at 0 and ends in the same
  // failure as an inactive launch.
  if (ops->launch_from_lobby(ops->user, &launch)) netplay_settings_from_launch(launch, &match);
  if (!match.enabled) return fail(path, "the game could not settle the match");
  // As from the launcher's room: the match runs the room's mods (none in a vanilla room) in place
  // of the player's own selection, which comes back when the match ends.
  const auto* mods = config ? static_cast<const ModLauncherOps*>(config->mod_ops) : nullptr;
  if (mods && mods->mod_api_netplay_commit &&
      !mods->mod_api_netplay_commit(mods->user_data, content_path ? content_path : "")) {
    // The reason is fetched and the session reset before fail runs; the reset is needed because
    // the record was already accepted.
    const char* why = mods->mod_api_last_error ? mods->mod_api_last_error(mods->user_data) : nullptr;
    if (ops->reset_session) ops->reset_session(ops->user);
    return fail(path, why && why[0] ? why : "this lobby's mods could not be set up");
  }
  if (ops->reset_session) ops->reset_session(ops->user);
  // Reached only when every step has passed, so a failed hand-off leaves the caller's settings and
  // out text as they were.
  if (settings) settings->netplay = match;
  if (out && out_size) std::snprintf(out, out_size, "%s", content_path ? content_path : "");
  // The session id keys the session: the line names the record and the slot only.
  std::fprintf(stderr, "netplay handoff: %s -> slot %d\n", path, match.slot);
  // Success is published last, after the settings are in place.
  write_answer(path, nullptr);
  return 0;
}
