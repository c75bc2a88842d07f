// Save-state slots and requests (see slots.h).
#include "savestate/slots.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/sched.h"
#include "config/atomic_file.h"
#include "core/bios_threads.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/run_loop.h"
#include "geometry/display_geometry.h"
#include "gpu/display_profile.h"
#include "modrt/mod_neighbours.h"
#include "netplay/netplay_profile.h"
#include "netplay/netplay_entry.h"
#include "savestate/savestate_services.h"
#include "savestate/state_image.h"

namespace {

// The name buffer leaves only 88 bytes beyond a full-length directory for the file name itself.
// When token, disc and mods suffix need more than that, format_slot_name refuses the name instead
// of cutting it.
constexpr size_t kPathMax = 512;
constexpr size_t kNameMax = 600;
constexpr const char* kMarkerName = ".pst_bios_isolated";

// Everything that decides where slot files live and whether they may be used. Each setter below
// owns some of the fields, and those that change the names or the permission also drop waiting
// requests.
struct Config {
  int configured;
  char root[kPathMax];
  char bios_folder[32];
  uint32_t builtin_bios_id;
  char dir[kPathMax];
  uint32_t bios_id, entry;
  // Starts at 1 so that a run which never gives a content key can use slots; only a malformed key
  // turns it off.
  int content_ok = 1;
  // Either empty or "_mods_" with 64 hex digits: 6 + 64 and the terminator take 71 of the 80
  // bytes.
  char mods_suffix[80];
  int mode_disabled;
  char game[32];  // the game's identity token in the names; empty: names without one
};
Config s_cfg;

// The text of the game's executable and its RAM offset: a slot file named before the names carried
// the game's token is this game's when its RAM holds this text.
struct GameText {
  std::vector<uint8_t> bytes;
  uint32_t ram_offset = 0;
};
GameText s_game_text;

// What was found about a slot's file named without the token (it changes only with the file).
struct LegacyVerdict {
  char path[kNameMax];
  time_t mtime;
  off_t size;
  int ours;
};
// One entry per slot, keyed by the path. Asking about the same slot with another disc suffix
// replaces the entry, so the file is read again the next time. A zeroed entry matches nothing,
// because a formatted name is never empty.
LegacyVerdict s_legacy[kSaveSlots];

// A request is only recorded here; savestate_run_requests_impl carries it out later, when it is
// called with the CPU context. In the slot fields -1 means none, since 0 is a real slot. The core
// holds pointers to the pending fields, so this object is reset in place and never replaced.
struct Requests {
  int pending_save = -1;
  int pending_load = -1;
  // The slot whose save is already waiting for a resume address. It tells run_save whether the
  // start time and frame below are valid for this wait or must be taken now.
  int defer_slot = -1;
  double defer_start_ms;
  uint32_t defer_start_frame;
  int synced;  // the pending save came from a netplay barrier: it waits in guest frames
  int last_slot = -1;
  int pending;
  const char* last_op = "save";
  int last_ok;
  uint32_t generation;
  uint32_t trace_generation;
  // An owned malloc copy of an image to load instead of a slot file. While it is set, run_load
  // uses it and ignores the slot number.
  uint8_t* blob;
  size_t blob_size;
  // These stay set until the matching savestate_take function reads and clears them, so a caller
  // that polls late still learns the result.
  int save_failed, load_failed, load_ok;
  uint32_t last_saved_pc;
};
Requests s_req;

// The monotonic clock keeps a change of the system time from shortening or stretching the wait of
// a deferred save.
double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

bool valid_slot(int slot) { return slot >= 0 && slot < kSaveSlots; }

// Copies src, cut to capacity - 1 characters.
void copy_text(char* dst, size_t capacity, const char* src) {
  // With no capacity there is no room even for the terminator. Otherwise dst always ends up
  // terminated, and a null src gives an empty string.
  if (!capacity) return;
  size_t n = src ? std::strlen(src) : 0;
  if (n >= capacity) n = capacity - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Stops at one character so that the root directory "/" survives; "saves//" becomes "saves".
void strip_trailing_separators(char* s) {
  size_t n = std::strlen(s);
  while (n > 1 && (s[n - 1] == '/' || s[n - 1] == '\\')) s[--n] = 0;
}

// Creates the parents from the left by ending the string at each separator in turn: "/a/b" makes
// "/a", then "/a/b". Results of mkdir are ignored because it also fails for a directory that
// exists; the stat at the end decides. Paths that do not fit the buffer are refused.
int mkdirs(const char* path) {
  if (!path || !path[0]) return 0;
  char buf[kPathMax];
  if (std::strlen(path) >= sizeof buf) return 0;
  copy_text(buf, sizeof buf, path);
  strip_trailing_separators(buf);
  // Starts at the second character, so a leading separator is not cut into an empty path.
  for (char* p = buf + 1; *p; ++p) {
    if (*p != '/' && *p != '\\') continue;
    const char c = *p;
    *p = 0;
    mkdir(buf, 0755);
    *p = c;
  }
  mkdir(buf, 0755);
  struct stat st;
  return stat(buf, &st) == 0 && S_ISDIR(st.st_mode);
}

// "%s%sstate_%08X_%s%s%s_slot%02d.%s" (directory, "/", entry, the game's token, disc suffix, mods
// suffix, slot, extension) in a 600-byte buffer: the entry alone does not tell games apart, so the
// token does. `named` false gives the name without the token that older files have. 0 when it does
// not fit or the slot cannot be used.
int format_slot_name(int slot, const char* ext, bool named, const char* disc, char* out, size_t capacity) {
  // The output is emptied before any check, so a refused name leaves an empty string and not an
  // old path.
  if (capacity) out[0] = 0;
  if (!s_cfg.configured || !s_cfg.content_ok || !valid_slot(slot)) return 0;
  char game[sizeof s_cfg.game + 1] = "";
  // With entry 0x80010000, token ABC, no disc or mods suffix and slot 3, the name is
  // "state_80010000_ABC_slot03.pst". The buffer has one byte more than the token field for the
  // underscore.
  if (named && s_cfg.game[0]) std::snprintf(game, sizeof game, "_%s", s_cfg.game);
  char name[kNameMax];
  const int n = std::snprintf(name, sizeof name, "%s%sstate_%08X%s%s%s_slot%02d.%s", s_cfg.dir,
                              s_cfg.dir[0] ? "/" : "", s_cfg.entry, game, disc, s_cfg.mods_suffix, slot, ext);
  // A cut name would lose its slot number or extension, and several slots could then share one
  // file, so a name that does not fit fails as a whole.
  if (n < 0 || size_t(n) >= sizeof name || size_t(n) >= capacity) return 0;
  std::memcpy(out, name, size_t(n) + 1);
  return 1;
}

// Zero or less means no disc suffix and gives an empty string. The result points into the caller's
// buffer and lives only as long as that does.
const char* disc_suffix(char (&buffer)[24]) {
  buffer[0] = 0;
  if (savestate_get_disc_suffix() > 0) std::snprintf(buffer, sizeof buffer, "_disc%d", savestate_get_disc_suffix());
  return buffer;
}

// The name a save writes.
int slot_name(int slot, const char* ext, char* out, size_t capacity) {
  char disc[24];
  return format_slot_name(slot, ext, true, disc_suffix(disc), out, capacity);
}

// An empty file counts as absent, so it neither occupies a slot nor hides an older file of the
// same slot.
bool regular_file(const char* path, struct stat* st) {
  return stat(path, st) == 0 && S_ISREG(st->st_mode) && st->st_size > 0;
}

// Whether an image's main RAM holds the game's executable text, told apart from every other
// program: its non-zero words are found in place save for at most one in 256 (the variables of
// its data the game has changed as it ran). Two revisions of one game, or a patched copy, share
// most of their words: a looser match would take the other program's state for this one's.
bool image_holds_game_text(const uint8_t* image, size_t size) {
  const std::vector<uint8_t>& text = s_game_text.bytes;
  // Too short a text proves nothing. This is also how a game without any registered text ends up
  // owning no file that lacks the token.
  if (text.size() < 256) return false;
  uint8_t* ram = nullptr;
  size_t ram_size = 0;
  if (!savestate_image_section(image, size, kSecRam, &ram, &ram_size)) return false;
  size_t words = 0, same = 0;
  const size_t at = s_game_text.ram_offset;
  // Stops at the end of the text or of the RAM, whichever comes first; words beyond the RAM are
  // not counted as differences.
  for (size_t i = 0; i + 4 <= text.size() && at + i + 4 <= ram_size; i += 4) {
    uint32_t want, have;
    std::memcpy(&want, text.data() + i, 4);
    // Zero words would match any cleared memory, so they are left out of both counts.
    if (!want) continue;
    std::memcpy(&have, ram + at + i, 4);
    ++words;
    if (have == want) ++same;
  }
  std::free(ram);
  // With 1024 counted words, 4 differences pass (4 * 256 = 1024) and 5 fail (1280). Below 256
  // words not a single difference is allowed, and below 64 the answer is no whatever matches.
  return words >= 64 && (words - same) * 256 <= words;
}

// Whether the slot's "pst" file named without the token (with this disc suffix) is this game's;
// the answer is kept for as long as the file stays as it is.
bool legacy_is_ours(int slot, const char* suffix, char* path, size_t capacity) {
  // Without a token the ordinary name already is the one without it, so there is no second file to
  // judge. On success path holds the name that was checked.
  if (!s_cfg.game[0] || !format_slot_name(slot, "pst", false, suffix, path, capacity)) return false;
  struct stat st;
  if (!regular_file(path, &st)) return false;
  LegacyVerdict& v = s_legacy[slot];
  // Reading and comparing a whole image is costly, and the menus ask often through slot_read_name,
  // so an unchanged path, time and size reuse the stored answer.
  if (std::strcmp(v.path, path) == 0 && v.mtime == st.st_mtime && v.size == st.st_size) return v.ours != 0;
  uint8_t* image = nullptr;
  size_t size = 0;
  const char* why = nullptr;
  // A file that cannot be read is recorded as not this game's as well, and is not tried again
  // while the entry still matches it.
  const bool ours = savestate_read_file(path, kStateMaxImage, &image, &size, &why) && image_holds_game_text(image, size);
  std::free(image);
  copy_text(v.path, sizeof v.path, path);
  v.mtime = st.st_mtime;
  v.size = st.st_size;
  v.ours = ours ? 1 : 0;
  return ours;
}

// The name a load or the menus read: the slot's own file, or, while there is none, the file of
// the same slot named without the token when it is this game's (older files are left where they
// are; the next save of the slot writes the named file beside them).
int slot_read_name(int slot, const char* ext, char* out, size_t capacity) {
  // The result says that a name could be formed, not that the file exists; callers find that out
  // when they open or stat it.
  if (!slot_name(slot, ext, out, capacity)) return 0;
  char pst[kNameMax];
  struct stat st;
  // The state file decides for all extensions. Once the slot has its own "pst", its thumbnail and
  // residency names are also the ones with the token, even if those files are missing, so parts of
  // two different saves are never mixed.
  if (!s_cfg.game[0] || !slot_name(slot, "pst", pst, sizeof pst) || regular_file(pst, &st)) return 1;
  char disc[24];
  disc_suffix(disc);
  char legacy[kNameMax];
  if (legacy_is_ours(slot, disc, pst, sizeof pst) && format_slot_name(slot, ext, false, disc, legacy, sizeof legacy) &&
      std::strlen(legacy) < capacity)
    std::memcpy(out, legacy, std::strlen(legacy) + 1);
  return 1;
}

// Called when the content key, the game mode or the game's token changes. A request made under the
// old settings would otherwise run against other file names. Dropped requests are flagged as
// failed so that whoever polls for a result gets one.
void drop_pending() {
  if (s_req.pending_save >= 0 || s_req.defer_slot >= 0) s_req.save_failed = 1;
  if (s_req.pending_load >= 0) s_req.load_failed = 1;
  s_req.pending_save = s_req.pending_load = s_req.defer_slot = -1;
  s_req.last_saved_pc = 0;
  s_req.pending = 0;
  std::free(s_req.blob);
  s_req.blob = nullptr;
  s_req.blob_size = 0;
}

// Accepts "state_", 1 to 8 hex digits, "_slot", two digits and ".pst", with nothing between.
// "state_80010000_disc2_slot01.pst" is refused because "_disc2" stands where "_slot" must be.
bool is_legacy_name(const char* name) {
  if (std::strncmp(name, "state_", 6) != 0) return false;
  const char* p = name + 6;
  int hex = 0;
  while (std::isxdigit(static_cast<unsigned char>(p[hex]))) ++hex;
  if (hex < 1 || hex > 8) return false;
  p += hex;
  if (std::strncmp(p, "_slot", 5) != 0) return false;
  p += 5;
  if (!std::isdigit(static_cast<unsigned char>(p[0])) || !std::isdigit(static_cast<unsigned char>(p[1])))
    return false;
  return std::strcmp(p + 2, ".pst") == 0;
}

// Slot files made before images were kept per BIOS kind move into their BIOS folder, once.
void migrate_legacy(const char* root, uint32_t builtin_id) {
  char marker[kNameMax];
  std::snprintf(marker, sizeof marker, "%s/%s", root, kMarkerName);
  // The marker file is what makes this a one-time step. Without it every start would scan the root
  // again.
  if (access(marker, F_OK) == 0) return;
  mkdirs(root);
  int moved = 0, skipped = 0;
  if (DIR* d = opendir(root)) {
    while (dirent* e = readdir(d)) {
      if (!is_legacy_name(e->d_name)) continue;
      char from[kNameMax];
      std::snprintf(from, sizeof from, "%s/%s", root, e->d_name);
      struct stat st;
      if (stat(from, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The default folder, also used when the header is short or unreadable or names another
      // BIOS.
      const char* folder = "scph1001";
      if (FILE* f = std::fopen(from, "rb")) {
        uint8_t h[12];
        if (std::fread(h, 1, 12, f) == 12) {
          uint32_t w[3];
          std::memcpy(w, h, 12);
          // The first three header words are the magic, the version and the BIOS id. A file goes
          // to the built-in BIOS folder only when all three fit; an id of 0 means no built-in BIOS
          // is known and matches nothing.
          if (w[0] == kStateMagic && w[1] >= kStateVersionMin && w[1] <= kStateVersion && builtin_id != 0 &&
              w[2] == builtin_id)
            folder = "openbios";
        }
        std::fclose(f);
      }
      char dir[kNameMax], to[kNameMax + 300];
      std::snprintf(dir, sizeof dir, "%s/%s", root, folder);
      mkdirs(dir);
      std::snprintf(to, sizeof to, "%s/%s", dir, e->d_name);
      // rename would replace an existing file, so a taken destination is checked first. The
      // skipped file stays in the root.
      if (access(to, F_OK) == 0 || std::rename(from, to) != 0) ++skipped;
      else ++moved;
    }
    closedir(d);
  }
  // Written even when files were skipped, so those are not tried again at the next start.
  if (FILE* f = std::fopen(marker, "wb")) {
    std::fprintf(f, "corvael-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
    std::fclose(f);
  }
  if (moved || skipped) {
    std::printf("corvael: savestate BIOS isolate \xE2\x80\x94 migrated %d legacy .pst (skipped %d) under %s\n", moved,
                skipped, root);
    std::fflush(stdout);
  }
}

// This game's slot files without a disc suffix, from before it had several discs: those named
// with its token, and those named without one whose RAM holds its text (other games' files that
// share the directory and the entry are not counted).
void count_predating(const char* dir) {
  int n = 0;
  for (int slot = 0; slot < kSaveSlots; ++slot) {
    char path[kNameMax];
    struct stat st;
    // Each slot counts at most once, the name with the token first. The empty suffix is passed on
    // purpose in place of the current disc's. Without a token, any file with the plain name
    // counts.
    if (s_cfg.game[0] && format_slot_name(slot, "pst", true, "", path, sizeof path) && regular_file(path, &st)) ++n;
    else if (s_cfg.game[0] ? legacy_is_ours(slot, "", path, sizeof path)
                           : format_slot_name(slot, "pst", false, "", path, sizeof path) && regular_file(path, &st))
      ++n;
  }
  if (n) {
    std::printf("corvael: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says "
                "which disc they were taken on, so rename with the disc token to use one.\n",
                n, dir);
    std::fflush(stdout);
  }
}

// The files of this entry named without a game token (with this disc's suffix, and without one)
// that are not this game's: they stay where they are, unlisted, and the start names them.
void name_refused_legacy(const char* dir) {
  // Without a token the plain names are the ones this run uses itself, so there is nothing to
  // refuse.
  if (!s_cfg.game[0]) return;
  char disc[24];
  disc_suffix(disc);
  for (const char* suffix : {static_cast<const char*>(disc), ""}) {
    for (int slot = 0; slot < kSaveSlots; ++slot) {
      char path[kNameMax];
      struct stat st;
      if (!format_slot_name(slot, "pst", false, suffix, path, sizeof path) || !regular_file(path, &st) ||
          legacy_is_ours(slot, suffix, path, sizeof path))
        continue;
      const char* name = std::strrchr(path, '/');
      std::printf("corvael: savestate %s in %s is not listed: its memory does not hold this game's program (another "
                  "game's or another revision's), so it is left where it is\n",
                  name ? name + 1 : path, dir);
    }
    // With no disc suffix both passes would build the same names, and each file would be reported
    // twice.
    if (!disc[0]) break;
  }
  std::fflush(stdout);
}

// Why save states cannot be used now (shown to the player), or null.
const char* availability_refusal() {
  // The first reason that applies is the one shown, so the order of these checks sets their
  // priority.
  if (!s_cfg.content_ok) return "Save states require a verified content plan";
  if (s_cfg.mode_disabled) return "Save states are unavailable in this game mode";
  if (!netplay_profile_allows_saves()) return "Save states are unavailable in this netplay mode";
  return nullptr;
}

// The gating rows shared by the plain and synced requests. 0 when refused (after its message).
int gate(bool check_netplay, bool is_load, int slot) {
  // Plain requests are refused for host and guest alike while netplay runs, since a save or load
  // on one side alone would not be matched on the other. The synced requests pass false here and
  // still face every check below.
  if (check_netplay && netplay_active()) {
    std::fprintf(stderr, netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)\n"
                                           : "savestate: netplay guest cannot save/load (host-only)\n");
    return 0;
  }
  if (const char* refusal = availability_refusal()) {
    std::fprintf(stderr, "savestate: %s\n", refusal);
    show_savestate_toast(0, slot, refusal);
    return 0;
  }
  if (!s_cfg.configured) {
    std::fprintf(stderr, "savestate: not configured\n");
    show_savestate_toast(0, slot, "Save states are not available yet");
    return 0;
  }
  // An invalid slot is refused without a message.
  if (!valid_slot(slot)) return 0;
  // Only loading needs this scheduler; saving goes through without it.
  if (is_load && !hle_scheduler_enabled()) {
    std::fprintf(stderr,
                 "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n");
    show_savestate_toast(0, slot, "Cannot load: this run uses the legacy thread scheduler");
    return 0;
  }
  return 1;
}

// A new save takes the place of one still waiting. Clearing defer_slot makes the wait start over,
// so the new request gets the full time limit and not what was left of the old one.
int queue_save(int slot, bool synced) {
  savestate_install_slots();
  s_req.synced = synced ? 1 : 0;
  s_req.pending_save = slot;
  s_req.last_slot = slot;
  s_req.last_op = "save";
  s_req.pending = 1;
  s_req.save_failed = 0;
  s_req.last_saved_pc = 0;
  s_req.defer_slot = -1;
  return 1;
}

int queue_load(int slot) {
  savestate_install_slots();
  s_req.pending_load = slot;
  s_req.last_slot = slot;
  s_req.last_op = "load";
  s_req.pending = 1;
  s_req.load_failed = 0;
  s_req.load_ok = 0;
  return 1;
}

// The generation rises for failures as well as successes, so a poller can tell that an operation
// ended and then read last_ok.
void record_save_failure() {
  ++s_req.generation;
  s_req.last_saved_pc = 0;
  s_req.save_failed = 1;
  s_req.pending = 0;
  s_req.last_ok = 0;
}

// Takes over the rescue image and frees it, null included. The failing paths of run_load end here
// once they have put back what they must.
void finish_load_failure(int slot, uint8_t* rescue) {
  std::free(rescue);
  ++s_req.generation;
  s_req.load_failed = 1;
  s_req.pending = 0;
  s_req.last_ok = 0;
  host_slot_result_toast(1, slot, 0);
}

// Masking the top bit refuses both 0 and 0x80000000. Instructions are four bytes long, so an
// address with either low bit set cannot be one. run_load applies the same conditions to the
// address it is about to resume at.
bool usable_candidate(uint32_t pc) {
  return (pc & 0x7FFFFFFF) != 0 && (pc & 3) == 0 && pc != 0xBFC00180u && pc != 0x80000080u &&
         resume_pc_dispatchable(pc);
}

void write_hdres(int slot) {
  char path[kNameMax];
  if (!slot_name(slot, "hdres", path, sizeof path)) return;
  uint8_t* chunk = nullptr;
  size_t size = 0;
  if (hd_save_chunk(&chunk, &size) && chunk && size) {
    std::string error;
    if (!atomic_write_file(path, chunk, size, &error)) std::fprintf(stderr, "savestate: %s\n", error.c_str());
  } else {
    // With nothing to store, the slot's earlier residency file must go; otherwise the next load
    // would pair it with a state it does not belong to.
    std::remove(path);
  }
  std::free(chunk);
}

// Returns false while the save waits for a safe resume address.
bool run_save(CpuContext* ctx, uint32_t hint) {
  const int slot = s_req.pending_save;
  const uint32_t chosen = savestate_pick_resume_pc(ctx, hint);
  const int safe = chosen ? sched_is_safe_resume_pc(chosen) : 0;
  // Without a hint the chosen address counts only if it is where the CPU stands now. The mask
  // ignores the top three bits, so 0x80012340 and 0x00012340 are the same place. With a hint, any
  // chosen address that the scheduler calls safe will do.
  const bool go = chosen && safe && (hint != 0 || ((chosen ^ ctx->pc) & 0x1FFFFFFF) == 0);
  if (!go) {
    char fields[200];
    std::snprintf(fields, sizeof fields,
                  "hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X sticky=0x%08X ra=0x%08X safe=%d site=%d", hint,
                  ctx->pc, sched_get_hint_pc(), sched_get_block_pc(), rb_sticky_pc(), ctx->gpr[31], safe,
                  int(sched_get_switch_state()));
    // Only the first refusal starts the clocks. Later calls compare against them and return false
    // until the limit passes. Messages number slots from 1, the code from 0.
    if (s_req.defer_slot != slot) {
      s_req.defer_slot = slot;
      s_req.defer_start_ms = now_ms();
      s_req.defer_start_frame = guest_frame_counter();
      std::fprintf(stderr, "savestate: deferring slot %d until a safe resume PC (%s)\n", slot + 1, fields);
      return false;
    }
    // Peers of a synced save must give up at the same guest moment, so those count frames.
    if (s_req.synced ? guest_frame_counter() - s_req.defer_start_frame < kSaveDeferLimitFrames
                     : now_ms() - s_req.defer_start_ms < kSaveDeferLimitMs)
      return false;
    // Giving up clears the request and returns true, so a load queued behind this save can go
    // ahead.
    s_req.pending_save = -1;
    s_req.defer_slot = -1;
    record_save_failure();
    std::fprintf(stderr, "savestate: SAVE FAILED slot %d \xE2\x80\x94 no safe resume PC (%s)\n", slot + 1, fields);
    host_slot_result_toast(0, slot, 0);
    return true;
  }
  s_req.pending_save = -1;
  s_req.defer_slot = -1;
  if (hint == 0) std::fprintf(stderr, "savestate: slot %d resume_pc was 0 \xE2\x80\x94 using fallback pc=0x%08X\n", slot + 1, chosen);
  char path[kNameMax];
  if (!slot_name(slot, "pst", path, sizeof path)) {
    record_save_failure();
    host_slot_result_toast(0, slot, 0);
    return true;
  }
  mkdirs(s_cfg.dir);
  // The chosen address goes into a copy, because the running CPU must carry on from its own pc
  // after the save.
  CpuContext copy = *ctx;
  copy.pc = chosen;
  const int ok = savestate_save_file(&copy, s_cfg.bios_id, s_cfg.entry, path);
  if (ok) {
    s_req.last_saved_pc = chosen;
    s_req.save_failed = 0;
    // Thumbnail and residency are extras written once the state itself is on disk; if either
    // fails, the save still counts as done.
    savestate_write_thumbnail(slot);
    write_hdres(slot);
    ++s_req.generation;
    s_req.pending = 0;
    s_req.last_ok = 1;
  } else {
    record_save_failure();
  }
  std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot + 1, chosen, path);
  host_slot_result_toast(0, slot, ok);
  return true;
}

void run_load(CpuContext* ctx) {
  ++s_req.trace_generation;
  const bool from_blob = s_req.blob && s_req.blob_size;
  const int slot = s_req.pending_load;
  // Cleared before anything can fail, so a request is tried once and a bad file is not loaded
  // again at every safe point.
  s_req.pending_load = -1;
  const double start = now_ms();
  uint8_t* rescue = nullptr;
  size_t rescue_size = 0;
  // A snapshot of the running machine, to return to if the load goes wrong. If it cannot be made
  // the load still goes on, with null in its place.
  if (!savestate_save_raw_blob(ctx, s_cfg.bios_id, s_cfg.entry, &rescue, &rescue_size)) rescue = nullptr;
  int ok = 0;
  char path[kNameMax] = "";
  if (!from_blob) {
    if (!slot_read_name(slot, "pst", path, sizeof path)) {
      std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot + 1);
      return finish_load_failure(slot, rescue);
    }
    ok = savestate_boot_file_with_rescue(path, s_cfg.bios_id, s_cfg.entry, ctx, rescue, rescue_size);
    if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot + 1, path);
  } else {
    // Kept for the failure message, since the field is zeroed first. The blob is used up whether
    // or not it could be applied.
    const size_t size = s_req.blob_size;
    ok = savestate_apply_with_rescue(s_req.blob, size, s_cfg.bios_id, s_cfg.entry, ctx, rescue, rescue_size);
    std::free(s_req.blob);
    s_req.blob = nullptr;
    s_req.blob_size = 0;
    if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", size, s_cfg.entry);
  }
  if (!ok) return finish_load_failure(slot, rescue);
  const uint32_t pc = ctx->pc;
  // An image can apply without error and still hold a pc that cannot be resumed, which counts as a
  // failed load.
  if (pc == 0 || (pc & 3) || !resume_pc_dispatchable(pc) || pc == 0x80000000u || pc == 0x80000080u ||
      pc == 0xBFC00180u) {
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d \xE2\x80\x94 resume pc=0x%08X (null/undispatchable)%s\n", slot + 1, pc,
                 from_blob ? " [blob]" : "");
    // By now the loaded state has replaced the old one, so the snapshot has to be applied here by
    // hand before it is freed.
    if (rescue) savestate_apply(rescue, rescue_size, s_cfg.bios_id, s_cfg.entry, ctx);
    return finish_load_failure(slot, rescue);
  }
  std::free(rescue);
  const double restored = now_ms();
  sched_reset_frame_clock(ctx);
  sched_reset();
  cdrom_post_load_clamp();
  ++s_req.generation;
  s_req.load_ok = 1;
  s_req.pending = 0;
  s_req.last_ok = 1;
  after_savestate_load();
  if (!from_blob) {
    char hd[kNameMax];
    uint8_t* chunk = nullptr;
    size_t size = 0;
    const char* why = nullptr;
    // The residency chunk is optional: a missing file is passed over and a rejected one only
    // logged, and the load stays successful. A blob has no slot file to take it from.
    if (slot_read_name(slot, "hdres", hd, sizeof hd) && savestate_read_file(hd, kStateMaxImage, &chunk, &size, &why)) {
      if (!hd_load_chunk(chunk, size))
        std::fprintf(stderr,
                     "savestate: slot %d HD texture residency not restored (different pack or VRAM); replacements "
                     "resume on new uploads\n",
                     slot + 1);
      std::free(chunk);
    }
  }
  const double end = now_ms();
  std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
               slot + 1, pc, restored - start, end - restored, end - start, from_blob ? " [blob]" : "");
  host_slot_result_toast(1, slot, 1);
  // The last step: the buffers are freed and the result is recorded and shown before it, so
  // nothing in this function depends on it returning.
  restore_resume_fault(pc);
}

}  // namespace

// Read-only views for other code. A request has to go through the functions below, which also keep
// the status fields in step.
const int& g_savestate_pending_save = s_req.pending_save;
const int& g_savestate_pending_load = s_req.pending_load;

// Stores the same addresses each time, so calling it again from configuration and from each
// request is harmless.
void savestate_install_slots() {
  SavestateSlots& s = g_savestate_slots;
  s.pending_save = &g_savestate_pending_save;
  s.pending_load = &g_savestate_pending_load;
  s.rewind_settings_read = &g_rewind_settings_read;
  s.rewind_enabled = &g_rewind_enabled;
  s.rewind_allocated = &g_rewind_allocated;
  s.run_requests = savestate_run_requests_impl;
  s.rewind_step = rewind_safe_point_step_impl;
  s.run_deferred_save = savestate_run_deferred_save_impl;
}

// Returns the first usable address in order of preference, or 0. During a thread switch the
// scheduler's own resume address comes ahead of the hint, and the return address register is the
// last resort. It does not test whether the address is safe to save at; run_save does that.
uint32_t savestate_pick_resume_pc(const CpuContext* ctx, uint32_t hint) {
  uint32_t candidates[7];
  int n = 0;
  if (sched_get_switch_state()) candidates[n++] = sched_get_resume_pc();
  candidates[n++] = hint;
  candidates[n++] = ctx->pc;
  candidates[n++] = sched_get_hint_pc();
  candidates[n++] = sched_get_block_pc();
  candidates[n++] = rb_sticky_pc();
  candidates[n++] = ctx->gpr[31];
  for (int i = 0; i < n; ++i)
    if (usable_candidate(candidates[i])) return candidates[i];
  return 0;
}

// ---- configuration ------------------------------------------------------------------------------

void savestate_configure(const char* root, uint32_t bios_id, uint32_t entry, const char* bios_folder,
                         uint32_t builtin_bios_id) {
  savestate_install_slots();
  s_cfg.bios_id = bios_id;
  s_cfg.entry = entry;
  s_cfg.configured = 1;
  // No root still counts as configured: the names then have no directory part and are relative to
  // the working directory.
  if (!root || !root[0]) {
    s_cfg.dir[0] = 0;
    return;
  }
  if (bios_folder && bios_folder[0]) {
    copy_text(s_cfg.root, sizeof s_cfg.root, root);
    strip_trailing_separators(s_cfg.root);
    copy_text(s_cfg.bios_folder, sizeof s_cfg.bios_folder, bios_folder);
    s_cfg.builtin_bios_id = builtin_bios_id;
    // Runs before the reports below, so that files it moves into the BIOS folder are already there
    // when those look.
    migrate_legacy(s_cfg.root, builtin_bios_id);
    char dir[kNameMax];
    const int n = std::snprintf(dir, sizeof dir, "%s/%s", s_cfg.root, s_cfg.bios_folder);
    // A combined path that does not fit falls back to the root, since a cut one would name some
    // other directory.
    copy_text(s_cfg.dir, sizeof s_cfg.dir, n > 0 && size_t(n) < kPathMax ? dir : s_cfg.root);
    mkdirs(s_cfg.dir);
    remove_dead_temporaries(s_cfg.dir);  // states and thumbnails a killed process never finished
    // Both reports read the disc suffix and the game's token as they are now, so these have to be
    // set before configuring for the reports to be right.
    if (savestate_get_disc_suffix() > 0) count_predating(s_cfg.dir);
    name_refused_legacy(s_cfg.dir);
    return;
  }
  copy_text(s_cfg.dir, sizeof s_cfg.dir, root);
  strip_trailing_separators(s_cfg.dir);
  mkdirs(s_cfg.dir);
  remove_dead_temporaries(s_cfg.dir);
  name_refused_legacy(s_cfg.dir);
}

const char* savestate_get_dir() { return s_cfg.dir; }
const char* savestate_get_root() { return s_cfg.root; }
const char* savestate_get_bios_folder() { return s_cfg.bios_folder; }
uint32_t savestate_get_builtin_bios_id() { return s_cfg.builtin_bios_id; }
void savestate_get_ids(uint32_t* bios_id, uint32_t* entry) {
  if (bios_id) *bios_id = s_cfg.bios_id;
  if (entry) *entry = s_cfg.entry;
}


// No key means no mods and is accepted. A key must be exactly 64 lower-case hex digits; an
// upper-case "A" is enough to refuse it, and slots then stay unusable until an accepted key is
// set.
int savestate_set_content_key(const char* key) {
  int ok = 1;
  char suffix[sizeof s_cfg.mods_suffix] = "";
  if (key && key[0]) {
    bool hex = std::strlen(key) == 64;
    for (size_t i = 0; hex && i < 64; ++i)
      hex = (key[i] >= '0' && key[i] <= '9') || (key[i] >= 'a' && key[i] <= 'f');
    if (hex) std::snprintf(suffix, sizeof suffix, "_mods_%s", key);
    else ok = 0;
  }
  // Compared before storing, so giving the same key again leaves waiting requests alone.
  if (ok != s_cfg.content_ok || std::strcmp(suffix, s_cfg.mods_suffix) != 0) drop_pending();
  s_cfg.content_ok = ok;
  copy_text(s_cfg.mods_suffix, sizeof s_cfg.mods_suffix, suffix);
  return ok;
}

// Waiting requests are dropped on every call, even when the flag keeps its value.
void savestate_set_mode_disabled(int flag) {
  s_cfg.mode_disabled = flag ? 1 : 0;
  drop_pending();
}
int savestate_is_mode_disabled() { return s_cfg.mode_disabled; }

void savestate_slots_reset() {
  // Freed first, because the assignment below would overwrite the only pointer to it.
  std::free(s_req.blob);
  s_cfg = Config{};
  savestate_set_disc_suffix(0);
  s_req = Requests{};
  s_game_text = GameText{};
  std::memset(s_legacy, 0, sizeof s_legacy);
}

// Keeps only letters and digits, at most 31, so the token cannot bring a separator into a file
// name: "AB-12.3" becomes "AB123".
void savestate_set_game_identity(const char* token, uint32_t text_ram_offset, const uint8_t* text, size_t size) {
  char clean[sizeof s_cfg.game] = "";
  size_t n = 0;
  for (const char* p = token ? token : ""; *p && n + 1 < sizeof clean; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) clean[n++] = *p;
  clean[n] = 0;
  if (std::strcmp(clean, s_cfg.game) != 0) drop_pending();
  std::memcpy(s_cfg.game, clean, n + 1);
  s_game_text.ram_offset = text_ram_offset;
  // A null text or zero size gives an empty range, after which no file without the token is
  // accepted as this game's.
  s_game_text.bytes.assign(text, text && size ? text + size : text);
  // The stored verdicts were made against the previous text and would be wrong for the new one.
  std::memset(s_legacy, 0, sizeof s_legacy);
}

const char* savestate_get_game_identity() { return s_cfg.game; }

// ---- slots --------------------------------------------------------------------------------------

int savestate_slot_path(int slot, char* buffer, size_t capacity) {
  if (!buffer || !capacity) return 0;
  return slot_read_name(slot, "pst", buffer, capacity);
}

// Fails for a missing or empty file, which is why savestate_slot_exists can rely on it. The out
// pointer may be null.
int savestate_slot_time(int slot, time_t* out) {
  char path[kNameMax];
  if (!slot_read_name(slot, "pst", path, sizeof path)) return 0;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  if (out) *out = st.st_mtime;
  return 1;
}

int savestate_slot_exists(int slot) { return savestate_slot_time(slot, nullptr); }

int savestate_write_thumbnail(int slot) {
  char path[kNameMax];
  if (!slot_name(slot, "thumb", path, sizeof path)) return 0;
  DisplayGeometry g{};
  get_display_geometry(&g);
  // A geometry with no width or height falls back to 320 by 240 so that there is an area to
  // sample.
  const int w = g.width ? int(g.width) : 320, h = g.height ? int(g.height) : 240;
  const DisplayOrigin origin{int(g.display_x), int(g.display_y), int(g.depth24)};
  static uint32_t image[3 + kThumbWidth * kThumbHeight];
  image[0] = kThumbMagic;
  image[1] = kThumbWidth;
  image[2] = kThumbHeight;
  // Each thumbnail pixel takes one display pixel. The index c * w / kThumbWidth runs from 0 and
  // stays below w, so no read falls outside the picture. A disabled display is not read at all and
  // gives 0xFF000000 throughout.
  for (int r = 0; r < kThumbHeight; ++r)
    for (int c = 0; c < kThumbWidth; ++c)
      image[3 + r * kThumbWidth + c] =
          g.disabled ? 0xFF000000u : (read_display_pixel(&origin, c * w / kThumbWidth, r * h / kThumbHeight) | 0xFF000000u);
  std::string error;
  if (atomic_write_file(path, image, sizeof image, &error)) return 1;
  std::fprintf(stderr, "savestate: %s\n", error.c_str());
  return 0;
}

int savestate_read_thumbnail(int slot, uint32_t* pixels, int width, int height) {
  if (!pixels || width != kThumbWidth || height != kThumbHeight) return 0;
  char path[kNameMax];
  if (!slot_read_name(slot, "thumb", path, sizeof path)) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  uint32_t head[3];
  // The header is checked before any pixel is read, so a foreign file leaves the caller's buffer
  // untouched. A file that ends early may have filled part of it, so the pixels count only when 1
  // is returned.
  const bool ok = std::fread(head, 4, 3, f) == 3 && head[0] == kThumbMagic && head[1] == uint32_t(kThumbWidth) &&
                  head[2] == uint32_t(kThumbHeight) &&
                  std::fread(pixels, 4, size_t(kThumbWidth * kThumbHeight), f) == size_t(kThumbWidth * kThumbHeight);
  std::fclose(f);
  return ok ? 1 : 0;
}

int savestate_read_slot(int slot, uint8_t** out, size_t* out_size) {
  if (!out || !out_size) return 0;
  *out = nullptr;
  *out_size = 0;
  char path[kNameMax];
  if (!slot_read_name(slot, "pst", path, sizeof path)) return 0;
  const char* why = nullptr;
  // On success the caller owns the image and must free it.
  return savestate_read_file(path, kStateMaxImage, out, out_size, &why);
}

int savestate_slot_status(int slot, char* reason, size_t capacity) {
  if (reason && capacity) reason[0] = 0;
  char path[kNameMax];
  if (!slot_read_name(slot, "pst", path, sizeof path)) {
    savestate_reason_append(reason, capacity, "not_configured");
    return 0;
  }
  uint8_t* image = nullptr;
  size_t size = 0;
  const char* why = nullptr;
  if (!savestate_read_file(path, kStateMaxImage + 1, &image, &size, &why)) {
    // Every read failure other than "too_large" is reported as missing.
    savestate_reason_append(reason, capacity, std::strcmp(why, "too_large") == 0 ? "too_large" : "missing");
    return 0;
  }
  const int ok = savestate_check_image(image, size, s_cfg.bios_id, s_cfg.entry, reason, capacity);
  std::free(image);
  return ok;
}

// Stores a ready image under the slot's own name without checking its contents. No thumbnail or
// residency is written, and the request status does not change.
int write_slot(int slot, const uint8_t* image, size_t size) {
  if (!image || size == 0) return 0;
  char path[kNameMax];
  if (!slot_name(slot, "pst", path, sizeof path)) {
    std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
                 s_cfg.dir, s_cfg.configured);
    return 0;
  }
  mkdirs(s_cfg.dir);
  std::string error;
  if (atomic_write_file(path, image, size, &error)) return 1;
  std::fprintf(stderr, "savestate: write_slot('%s') failed: %s\n", path, error.c_str());
  return 0;
}

// ---- requests -----------------------------------------------------------------------------------

int request_save_slot(int slot) { return gate(true, false, slot) ? queue_save(slot, false) : 0; }
int request_load_slot(int slot) { return gate(true, true, slot) ? queue_load(slot) : 0; }
int request_save_slot_synced(int slot) { return gate(false, false, slot) ? queue_save(slot, true) : 0; }
int request_load_slot_synced(int slot) {
  if (!gate(false, true, slot)) return 0;
  // run_load prefers a blob to a slot file, so one left waiting would be loaded in place of the
  // slot that was asked for.
  std::free(s_req.blob);
  s_req.blob = nullptr;
  s_req.blob_size = 0;
  return queue_load(slot);
}

int load_blob(const uint8_t* image, size_t size) {
  if (const char* refusal = availability_refusal()) {
    std::fprintf(stderr, "savestate: %s\n", refusal);
    show_savestate_toast(0, 0, refusal);
    return 0;
  }
  if (!s_cfg.configured) {
    std::fprintf(stderr, "savestate: load_blob \xE2\x80\x94 not configured\n");
    return 0;
  }
  if (!image || size == 0 || size > kStateMaxImage) return 0;
  if (!hle_scheduler_enabled()) {
    std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
    return 0;
  }
  // The copy is made before the old blob is released, so if memory runs out an earlier request is
  // still intact. The caller keeps its own buffer.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
  if (!copy) {
    std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
    return 0;
  }
  std::memcpy(copy, image, size);
  std::free(s_req.blob);
  s_req.blob = copy;
  s_req.blob_size = size;
  s_req.load_failed = 0;
  s_req.load_ok = 0;
  // Only marks that a load is waiting; with a blob set, slot 0's file is not read.
  s_req.pending_load = 0;
  savestate_install_slots();
  // The load waits like any other: the status shows it as pending.
  s_req.pending = 1;
  return 1;
}

// A deferred save still counts as pending, since pending_save keeps its slot for the whole wait.
int savestate_request_pending() { return s_req.pending_save >= 0 || s_req.pending_load >= 0; }

namespace {
// While no gate is set, loads are not held back.
bool (*s_load_gate)() = nullptr;
}  // namespace

void savestate_set_load_gate(bool (*may_load)()) { s_load_gate = may_load; }

void savestate_run_requests_impl(CpuContext* ctx, uint32_t hint) {
  if (!ctx || (s_req.pending_save < 0 && s_req.pending_load < 0)) return;
  ModHookContext hooks{};
  save_mod_hook_context(&hooks);
  // Inside a mod hook nothing runs; the requests stay queued for a later call.
  if (hooks.depth) return;
  // The save goes first, because a load would replace the very state it is meant to capture. While
  // the save is deferred, the load waits with it.
  if (s_req.pending_save >= 0 && !run_save(ctx, hint)) return;
  // If the gate says no, the load stays pending and is tried again at the next call.
  if (s_req.pending_load >= 0 && (!s_load_gate || s_load_gate())) run_load(ctx);
}

// Writes only the members, without the enclosing braces, so the caller can place them in a larger
// object. Returns 0 when the text was cut to fit.
int savestate_status_json(char* buffer, size_t capacity) {
  if (!buffer || !capacity) return 0;
  const int n = std::snprintf(buffer, capacity,
                              "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                              s_req.generation, s_req.pending, s_req.last_ok, s_req.last_op, s_req.last_slot);
  return n > 0 && size_t(n) < capacity;
}

// Reading clears the flag, so each result is reported once, to the first caller that asks.
int savestate_take_save_failed() {
  const int v = s_req.save_failed;
  s_req.save_failed = 0;
  return v;
}
int savestate_take_load_failed() {
  const int v = s_req.load_failed;
  s_req.load_failed = 0;
  return v;
}
int savestate_take_load_ok() {
  const int v = s_req.load_ok;
  s_req.load_ok = 0;
  return v;
}
uint32_t savestate_last_saved_pc() { return s_req.last_saved_pc; }
// Goes up by one for every save or load that ends, whether it worked or not; requests dropped by
// drop_pending do not change it.
uint32_t savestate_generation() { return s_req.generation; }
int savestate_last_ok() { return s_req.last_ok; }
