// The LAN lobby record, its normalising and seat look-ups, the lobby file and the state record.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/atomic_file.h"
#include "config/env_table.h"
#include "host/cmdline.h"
#include "host/data_paths.h"
#include "lobby/lan_internal.h"
#include "net/knet_socket.h"

namespace {

// Serves the threads that have not picked a state of their own. It has static storage, so
// lan_state_free() refuses to delete it.
LanLobbyState g_default;
// Null means g_default. The choice is per thread, so two threads that pick nothing work on the
// same default state, and nothing here locks it.
thread_local LanLobbyState* t_state = nullptr;
void (*g_save_hook)() = nullptr;


}  // namespace

LanLobbyState& lan() { return t_state ? *t_state : g_default; }
LanLobbyState* lan_state_new() { return new LanLobbyState(); }
// Closes the descriptors the state still owns, then clears the calling thread's choice so that
// lan() falls back to g_default. Another thread that picked this state keeps its pointer and must
// switch away before this call.
void lan_state_free(LanLobbyState* s) {
  if (!s || s == &g_default) return;
  if (s->fd >= 0) close(s->fd);
  if (s->browse_fd >= 0) close(s->browse_fd);
  if (s->lock_fd >= 0) close(s->lock_fd);
  if (t_state == s) t_state = nullptr;
  delete s;
}
void lan_use_state(LanLobbyState* s) { t_state = s; }

// ---- the record ----------------------------------------------------------------------------------

void lan_lobby_record_init(LanLobbyRecord* r) {
  if (r) *r = LanLobbyRecord{};
}

// The order matters: the seat count is brought into range first, because the host seat is checked
// against it and then used as an index. A record with seat_count 0 and host_seat 5 ends as 2 and
// 0. The host seat's name wins over host_player_name, which fills the seat when that has no name.
void lan_lobby_normalize(LanLobbyRecord* r) {
  if (!r) return;
  if (r->seat_count < 2) r->seat_count = 2;
  if (r->seat_count > kLanMaxSeats) r->seat_count = kLanMaxSeats;
  if (r->host_seat < 0 || r->host_seat >= r->seat_count) r->host_seat = 0;
  std::string& host = r->seat_names[r->host_seat];
  if (!host.empty()) r->host_player_name = host;
  else if (!r->host_player_name.empty()) host = r->host_player_name;
  // The peer name is derived, so whatever the caller put there is lost. It becomes the lowest
  // named seat that is not the host's: with the host in seat 0, seat 1 free and "Cy" in seat 2, it
  // is "Cy".
  r->peer_name.clear();
  for (int i = 0; i < r->seat_count; ++i) {
    if (i != r->host_seat && !r->seat_names[i].empty()) {
      r->peer_name = r->seat_names[i];
      break;
    }
  }
}

void lan_lobby_copy(LanLobbyRecord* dst, const LanLobbyRecord& src) {
  if (dst && dst != &src) *dst = src;
}

void lan_lobby_destroy(LanLobbyRecord* r) {
  if (r) *r = LanLobbyRecord{};
}

void lan_publish_state(LanLobbyRecord* r) {
  if (!r) return;
  LanLobbyState& s = lan();
  // The record is moved, not copied, which leaves its strings in an unspecified state. The
  // caller's record is therefore set back to defaults and can be used again.
  s.live_record = std::move(*r);
  *r = LanLobbyRecord{};
}

void lan_publish_empty() {
  LanLobbyRecord empty;
  lan_publish_state(&empty);
}

int lan_find_seat_by_id(const LanLobbyRecord& r, const char* id) {
  // An empty ID has to be turned away here, since it would otherwise match the first seat that has
  // no ID.
  if (!id || !*id || r.seat_count < 1) return -1;
  const int n = r.seat_count < kLanMaxSeats ? r.seat_count : kLanMaxSeats;
  for (int i = 0; i < n; ++i)
    if (r.seat_ids[i] == id) return i;
  return -1;
}

// Passes over the host's seat, so a guest who goes by the host's name is not taken for the host.
int lan_find_seat_by_name(const LanLobbyRecord& r, const char* name) {
  if (!name || !*name) return -1;
  const int n = r.seat_count < kLanMaxSeats ? r.seat_count : kLanMaxSeats;
  for (int i = 0; i < n; ++i)
    if (i != r.host_seat && r.seat_names[i] == name) return i;
  return -1;
}

int lan_named_seats(const LanLobbyRecord& r) {
  const int n = r.seat_count < kLanMaxSeats ? r.seat_count : kLanMaxSeats;
  int named = 0;
  for (int i = 0; i < n; ++i) named += r.seat_names[i].empty() ? 0 : 1;
  return named;
}

namespace {

// An excluded seat of -1 matches no index, so every seat in range is then compared.
bool name_used(const LanLobbyRecord& r, const std::string& name, int excluded) {
  const int n = r.seat_count < kLanMaxSeats ? r.seat_count : kLanMaxSeats;
  for (int i = 0; i < n; ++i)
    if (i != excluded && r.seat_names[i] == name) return true;
  return false;
}

}  // namespace

// With "Ann" taken the result is "Ann (2)", then "Ann (3)" and so on up to 64. If all of those are
// in use the plain name comes back, so the search always ends. A null or empty wish counts as
// "Player".
std::string lan_unique_player_name(const LanLobbyRecord& r, const char* wanted, int excluded_seat) {
  const std::string base = wanted && *wanted ? wanted : "Player";
  if (!name_used(r, base, excluded_seat)) return base;
  for (int n = 2; n <= 64; ++n) {
    char candidate[96];
    std::snprintf(candidate, sizeof candidate, "%s (%d)", base.c_str(), n);
    if (!name_used(r, candidate, excluded_seat)) return candidate;
  }
  return base;
}

// A known ID keeps its seat and just gets its name renewed, so joining twice does not use up two
// seats. A new ID takes the lowest unnamed seat. The result is -1 for the host's own ID, a missing
// ID or a full lobby.
int lan_seat_player(LanLobbyRecord* r, const char* id, const char* wanted_name) {
  if (!r || !id || !*id || r->seat_count < 1) return -1;
  const int found = lan_find_seat_by_id(*r, id);
  if (found >= 0) {
    if (found == r->host_seat) return -1;
    // The player's own seat is left out of the comparison; otherwise "Ann" joining again would
    // meet her own name and become "Ann (2)".
    r->seat_names[found] = lan_unique_player_name(*r, wanted_name, found);
    return found;
  }
  const int n = r->seat_count < kLanMaxSeats ? r->seat_count : kLanMaxSeats;
  for (int i = 0; i < n; ++i) {
    // The name alone tells whether a seat is free. An ID left behind on an unnamed seat is
    // overwritten.
    if (i == r->host_seat || !r->seat_names[i].empty()) continue;
    r->seat_ids[i] = id;
    r->seat_names[i] = lan_unique_player_name(*r, wanted_name, -1);
    return i;
  }
  return -1;
}

// ---- the file layout -----------------------------------------------------------------------------

namespace {

// Walks over a buffer it does not own, which must outlive the reader. "a\n\nb" yields "a", an
// empty line and "b"; a newline at the very end does not add another line.
struct LineReader {
  const char* p;
  const char* end;
  // The next whole line (without its "\n"); false at the end of the data.
  bool next(std::string* out) {
    if (p >= end) return false;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
    const char* stop = nl ? nl : end;
    if (out) out->assign(p, (size_t)(stop - p));
    p = nl ? nl + 1 : end;
    return true;
  }
};

}  // namespace

// The lines carry no labels, so their order is the format and must match lan_lobby_write_text().
// If the data ends early, the fields before the seat table keep what the caller's record held. The
// result is true when a host endpoint is present, even if later lines are missing.
bool lan_lobby_read_text(LanLobbyRecord* r, const char* data, size_t size) {
  if (!r) return false;
  LineReader in{data ? data : "", (data ? data : "") + (data ? size : 0)};
  std::string line;
  if (in.next(&line)) r->lobby_name = line;
  if (in.next(&line)) r->system_name = line;
  if (in.next(&line)) r->host_endpoint = line;
  if (in.next(&line)) r->host_player_name = line;
  if (in.next(&line)) r->peer_name = line;
  if (in.next(&line)) r->started = line == "1";
  if (in.next(&line)) {
    const long v = lan_read_number(line.c_str());
    // Keeps the cast within int32_t. Whether the seat exists is settled by the normalising below,
    // once the seat count is known.
    r->host_seat = v < 0 || v > 0x7fffffffL ? 0 : (int32_t)v;
  }
  if (in.next(&line)) r->password = line;
  if (in.next(&line)) {
    const unsigned long v = std::strtoul(line.c_str(), nullptr, 10);
    // Generation 0 is not used: an empty line, a text without digits and "0" all become 1.
    r->start_generation = line.empty() || (uint32_t)v == 0 ? 1u : (uint32_t)v;
  }
  // The seat table is emptied before its lines are read, so a record that is being reused cannot
  // keep players from an earlier load.
  r->seat_count = 2;
  for (int i = 0; i < kLanMaxSeats; ++i) {
    r->seat_names[i].clear();
    r->seat_ids[i].clear();
  }
  if (!in.next(&line)) {
    // The older two-seat form has no seat lines.
    const int host = r->host_seat == 1 ? 1 : 0;
    // Here the two name lines read above are the source of the seat table: with host seat 1, seat
    // 1 gets the host's name and seat 0 the peer's.
    r->seat_names[host] = r->host_player_name;
    r->seat_names[1 - host] = r->peer_name;
  } else {
    const long count = lan_read_number(line.c_str());
    if (count >= 2 && count <= kLanMaxSeats) r->seat_count = (int32_t)count;
    // All names come before all IDs, so the seat count must be settled first. A count of 3 means
    // three name lines followed by three ID lines.
    for (int i = 0; i < r->seat_count; ++i) in.next(&r->seat_names[i]);
    for (int i = 0; i < r->seat_count; ++i) in.next(&r->seat_ids[i]);
  }
  lan_lobby_normalize(r);
  // The caps line is optional and comes last. Clearing first means that data without it yields an
  // empty text instead of an earlier one.
  r->caps_text.clear();
  in.next(&r->caps_text);
  return !r->host_endpoint.empty();
}

std::string lan_lobby_write_text(const LanLobbyRecord& src) {
  // Works on a copy, so the caller's record stays as it was while the text gets a valid seat
  // count, host seat and peer name. A two-seat lobby gives ten fixed entries, two names and two
  // IDs, then the caps text if there is one.
  LanLobbyRecord r = src;
  lan_lobby_normalize(&r);
  std::string out;
  const auto line = [&](const std::string& t) {
    out += t;
    out += '\n';
  };
  line(r.lobby_name);
  line(r.system_name);
  line(r.host_endpoint);
  line(r.host_player_name);
  line(r.peer_name);
  line(r.started ? "1" : "0");
  line(std::to_string(r.host_seat));
  line(r.password);
  line(std::to_string(lan_clamp_generation(r.start_generation)));
  line(std::to_string(r.seat_count));
  for (int i = 0; i < r.seat_count; ++i) line(r.seat_names[i]);
  for (int i = 0; i < r.seat_count; ++i) line(r.seat_ids[i]);
  if (!r.caps_text.empty()) line(r.caps_text);
  return out;
}

// ---- the file ------------------------------------------------------------------------------------

std::string lan_lobby_file_path() {
  const LanLobbyState& s = lan();
  // A path set by lan_set_lobby_file_path() wins; otherwise the file sits in the data directory
  // found from the program's own path.
  if (!s.file_path.empty()) return s.file_path;
  const char* program = g_host_argv && g_host_argv[0] ? g_host_argv[0] : "";
  return (resolve_data_path(program) / "netplay_lan_lobby.txt").string();
}

void lan_set_lobby_file_path(const char* path) {
  LanLobbyState& s = lan();
  s.file_path = path ? path : "";
  // The open lock belongs to the old path, and the next LanFileLock opens the one beside the new
  // path. Call this with no LanFileLock alive on the state, since its destructor still lowers the
  // depth that is reset here.
  if (s.lock_fd >= 0) close(s.lock_fd);
  s.lock_fd = -1;
  s.lock_depth = 0;
}

// The hook is shared by the whole process, not kept per state. lan_lobby_save() runs it between
// writing the temporary copy and the rename.
void lan_set_save_hook(void (*hook)()) { g_save_hook = hook; }

LanFileLock::LanFileLock() {
  LanLobbyState& s = lan();
  // The lock is counted per state, so a method that holds it may call another that takes it too.
  // Without the count, the inner destructor would release the file while the outer method is still
  // between its load and its save.
  if (s.lock_depth > 0) {
    ++s.lock_depth;
    held_ = true;
    return;
  }
  if (s.lock_fd < 0) {
    // The lock sits on a file of its own because a save replaces the lobby file by a rename, and a
    // lock on the replaced file would no longer keep out those who open the new one.
    const std::string path = lan_lobby_file_path() + ".lock";
    s.lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s.lock_fd < 0) return;
  }
  // Another process holds it only for one load, change and save; wait at most a second.
  for (int tries = 0; tries < 200; ++tries) {
    if (flock(s.lock_fd, LOCK_EX | LOCK_NB) == 0) {
      s.lock_depth = 1;
      held_ = true;
      return;
    }
    // Trying again makes sense when someone else holds the lock or a signal broke in. Other errors
    // end the wait at once.
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    knet_sleep_us(5000);
  }
}

LanFileLock::~LanFileLock() {
  if (!held_) return;
  LanLobbyState& s = lan();
  // The outermost holder unlocks. The descriptor stays open for the next lock.
  if (--s.lock_depth == 0 && s.lock_fd >= 0) flock(s.lock_fd, LOCK_UN);
}

// While the state is live the record comes from memory and the file is not touched; otherwise it
// is read from disk. Either way a record without a host endpoint counts as no lobby and returns
// false.
bool lan_lobby_load(LanLobbyRecord* r) {
  if (!r) return false;
  LanLobbyState& s = lan();
  if (s.live) {
    *r = s.live_record;
    lan_lobby_normalize(r);
    return !r->host_endpoint.empty();
  }
  const std::string path = lan_lobby_file_path();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The file is small; anything past 1 MiB is not a lobby file and is not read.
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, (size_t)n);
    if (data.size() > (1u << 20)) break;
  }
  close(fd);
  return lan_lobby_read_text(r, data.data(), data.size());
}

bool lan_load_file_record(LanLobbyRecord* r) {
  LanLobbyState& s = lan();
  const bool live = s.live;
  // Switching live off for a moment sends lan_lobby_load() to the file. The flag is put back
  // whatever the load returns.
  s.live = false;
  const bool ok = lan_lobby_load(r);
  s.live = live;
  return ok;
}

// Writes to the one place lan_lobby_load() reads from: memory while live, the file otherwise. The
// live branch does not reach the save hook and cannot fail.
bool lan_lobby_save(const LanLobbyRecord& src, std::string* error) {
  LanLobbyState& s = lan();
  LanLobbyRecord r = src;
  lan_lobby_normalize(&r);
  if (s.live) {
    s.live_record = r;
    return true;
  }
  const std::string path = lan_lobby_file_path();
  const std::string text = lan_lobby_write_text(r);
  // The file holds the password: the temporary copy is private from its creation, and a crash
  // before the rename leaves the old file whole.
  AtomicWriteOptions owner_only;
  owner_only.mode = 0600;
  owner_only.before_rename = [](const char*) {
    if (g_save_hook) g_save_hook();
  };
  return atomic_write_file(path, text.data(), text.size(), owner_only, error);
}

void lan_remove_lobby_file() {
  LanLobbyState& s = lan();
  // A guest using the same data directory must not delete the host's file, so the flag is checked
  // first and cleared afterwards. A file that is already gone is no error.
  if (!s.is_host) return;
  std::error_code ec;
  std::filesystem::remove(lan_lobby_file_path(), ec);
  s.is_host = false;
}

// ---- accessors -----------------------------------------------------------------------------------

bool lan_is_host() { return lan().is_host; }
bool lan_is_guest() { return lan().is_guest; }
bool lan_live() { return lan().live; }
bool lan_room_stands() { return lan().is_host || (lan().is_guest && lan().live); }
const LanLobbyRecord& lan_live_record() { return lan().live_record; }
const std::string& lan_host_endpoint() { return lan().host_endpoint; }
int lan_own_seat() { return lan().own_seat; }
int lan_swap_state() { return lan().swap_state; }
const LanSwapAsk& lan_swap_ask() { return lan().swap_ask; }
int lan_guest_memcard_active() { return lan().guest_memcard_active; }
uint32_t lan_last_start_generation() { return lan().last_start_generation; }
int lan_host_guest_memcard_rule() { return lan().host_guest_memcard; }
int lan_socket_fd() { return lan().fd; }
// The pointer goes into the state's string and holds until the session BIOS is next set.
const char* lan_session_bios_name() { return lan().session_bios.c_str(); }
uint32_t lan_session_bios_crc() { return lan().session_bios_crc; }
LobbyRules& lobby_rules() { return lan().rules; }

const LanSeatBios& lan_seat_bios(int seat) {
  // A seat out of range gets this shared constant, so the caller has a valid reference without
  // checking the seat number first.
  static const LanSeatBios none{0, 1, 1, 0, 0};
  return seat >= 0 && seat < kLanMaxSeats ? lan().seat_bios[seat] : none;
}
const LanSeatMemcard& lan_seat_memcard(int seat) {
  static const LanSeatMemcard none{0, 0, 0};
  return seat >= 0 && seat < kLanMaxSeats ? lan().seat_memcard[seat] : none;
}

void lan_set_display_name(const char* name) { lan().display_name = name ? name : ""; }
void lan_set_broadcast_address(uint32_t addr_host) { lan().broadcast = addr_host; }
void lan_set_bios_source(void (*source)(const char*, BiosOffer*)) { lan().bios_source = source; }
void lan_set_clock(uint32_t (*now)()) { lan().clock = now; }
void lan_set_host_game_name(const char* name) { lan().game_name = name ? name : ""; }

uint32_t lan_now() {
  const LanLobbyState& s = lan();
  // The time is cut to 32 bits, and a millisecond count of that width wraps after about 49.7 days.
  // Compare two readings by unsigned subtraction, not by which is larger.
  return s.clock ? s.clock() : (uint32_t)knet_now_ms();
}

bool lan_trace() { return env_raw(EnvVar::PSX_NET_LOBBY_TRACE) != nullptr; }

