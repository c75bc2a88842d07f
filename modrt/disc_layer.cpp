// The disc layer of the mod plan: sector patching behind expected-byte guards, appended sectors,
// the plan's audio track layout and file access on the patched disc.
#include "modrt/disc_layer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cdrom/disc_image.h"
#include "mods/content_plan.h"
#include "modrt/frame_services.h"
#include "modrt/mod_hooks.h"
#include "modrt/mod_runtime.h"

using namespace CorvaelV4;


namespace {

// Applies the mod plan's disc changes one sector at a time: patch_pass checks the bytes a patch
// expects, writes its replacement, then lays overlays on top, and a mismatch turns the disc plan
// off through reject. Drive reads and file reads both go through apply_disc_mod_plan, so a lookup
// by name sees the same patched bytes as the drive. append_disc_sectors and add_track grow the
// disc with data sectors and audio tracks; both need a commit in progress and place each new piece
// straight after the previous one. Everything hangs on the shared runtime record, and changes to
// its flags reach the drive's armed word once mod_disc_layer_rearm has run.
constexpr uint32_t kMaxLba = 450000;  // start + count + 150 of any appended run stays within it

// The four indexes are keyed by LBA, so when all of them are empty no sector can change and the
// slow read path need not be armed.
bool plan_has_disc_entries(const ModRuntimeState& s) {
  return !s.raw_patch_sectors.empty() || !s.user_patch_sectors.empty() || !s.raw_overlay_sectors.empty() ||
         !s.user_overlay_sectors.empty();
}

// Two decimal digits, one per nibble: 59 becomes 0x59. The input must stay below 100. kMaxLba sees
// to that for appended sectors, whose last address plus 150 is at most 449999, which is minute 99.
uint8_t bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// Offset of the 2048 user bytes inside a raw sector: 16 for mode 1, 24 for mode 2 form 1, else 0.
size_t user_offset(const uint8_t* raw, uint32_t length) {
  // The length test comes first so that the mode byte at 15 and the submode byte at 18 are read
  // only from a window long enough to hold them. Callers use the result 0 as "no user data here",
  // which works because neither real offset is 0.
  if (length >= 16 + kModUserSectorBytes && raw[15] == 1) return 16;
  if (length >= 24 + kModUserSectorBytes && raw[15] == 2 && !(raw[18] & 0x20)) return 24;
  return 0;
}

void reject(ModRuntimeState& s, uint32_t lba, size_t offset) {
  std::fprintf(stderr, "corvael: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay disabled)\n",
               s.active_plan.fingerprint.c_str(), lba, offset);
  // The flag has to be set before the rearm, which reads it to work out the armed word. In the
  // other order the drive would keep taking the slow path.
  s.disc_plan_rejected = true;
  mod_disc_layer_rearm();
}

// Copies `n` bytes to window position `at` when they fit inside the window of `length` bytes.
void copy_in(uint8_t* buffer, uint32_t length, uint64_t at, const uint8_t* bytes, size_t n) {
  // The subtraction form cannot wrap: at is known to be within length before length - at is
  // computed, whereas at + n could overflow.
  if (at <= length && n <= length - at) std::memcpy(buffer + at, bytes, n);
}

// One pass (raw or user) over one sector window; false when a guard failed.
bool patch_pass(ModRuntimeState& s, uint32_t lba, bool raw, uint8_t* buffer, uint32_t length) {
  const ModContentPlan& plan = s.active_plan;
  // The window length doubles as the sector size when the disc byte range is computed, so it must
  // be exactly 2352 for a raw pass and 2048 for a user pass. User sector 2, for example, covers
  // bytes 4096 up to 6144.
  const uint64_t start = uint64_t(lba) * length, end = start + length;
  const int32_t target = raw ? kModTargetDiscRaw : kModTargetDiscUser;
  const ModSectorIndex& patches = raw ? s.raw_patch_sectors : s.user_patch_sectors;
  const ModSectorIndex& overlays = raw ? s.raw_overlay_sectors : s.user_overlay_sectors;
  if (const auto it = patches.find(lba); it != patches.end()) {
    for (uint32_t i : it->second) {
      // The index stores positions in plan.patches, so it belongs to one particular plan. An entry
      // past the end is skipped instead of being read.
      if (i >= plan.patches.size()) continue;
      const ModPlanPatch& p = plan.patches[i];
      // A patch is handled in a sector only if its address and its whole guard lie inside it. Once
      // p.address > end has been ruled out, end - p.address cannot go below zero.
      if (p.target != target || p.address < start || p.address > end || p.guard.size() > end - p.address) continue;
      const uint64_t at = p.address - start;
      // The guard is compared with the buffer as it stands, so a patch listed later sees bytes
      // already written by earlier ones in the same sector. The order within the index therefore
      // matters when patches overlap.
      for (size_t k = 0; k < p.guard.size(); ++k) {
        if (buffer[at + k] == p.guard[k]) continue;
        reject(s, lba, static_cast<size_t>(at + k));
        return false;
      }
      // A patch with owned writes applies just those pieces, each at its own offset from the patch
      // address, and its replacement block is not used. Bytes between the pieces keep their
      // current values.
      if (p.owned.empty())
        copy_in(buffer, length, at, p.replacement.data(), p.replacement.size());
      else
        for (const ModOwnedWrite& w : p.owned) copy_in(buffer, length, at + w.offset, w.bytes.data(), w.bytes.size());
    }
  }
  // Overlays carry no guard and run after the patches, so they win wherever both touch the same
  // byte.
  if (const auto it = overlays.find(lba); it != overlays.end()) {
    for (uint32_t i : it->second) {
      if (i >= plan.overlays.size()) continue;
      const ModPlanOverlay& o = plan.overlays[i];
      if (o.target != target) continue;
      // The payload is clipped to this sector, which lets one overlay span several. With offset
      // 4000 and 200 bytes, user sector 1 takes 96 bytes at position 1952, and sector 2 takes the
      // other 104 at position 0, starting from payload byte 96.
      const uint64_t from = o.offset > start ? o.offset : start;
      const uint64_t o_end = o.offset + o.payload.size();
      const uint64_t to = o_end < end ? o_end : end;
      if (from < to) std::memcpy(buffer + (from - start), o.payload.data() + (from - o.offset), to - from);
    }
  }
  return true;
}

bool has_raw_entries(const ModRuntimeState& s, uint32_t lba) {
  return s.raw_patch_sectors.count(lba) != 0 || s.raw_overlay_sectors.count(lba) != 0;
}

// Closes the image at scope exit.
struct OpenDisc {
  // The image is initialised before anything can return early or throw, because the destructor
  // destroys it whether or not opening succeeded. An exception from opening is turned into open ==
  // false, so callers have a single failure to test.
  DiscImage image;
  bool open = false;
  explicit OpenDisc(const std::filesystem::path& path) {
    disc_image_init(&image);
    if (path.empty()) return;
    try {
      open = disc_image_open(&image, path.string());
    } catch (const std::exception&) {
      open = false;
    }
  }
  ~OpenDisc() { disc_image_destroy(&image); }
  OpenDisc(const OpenDisc&) = delete;
  OpenDisc& operator=(const OpenDisc&) = delete;
};

// The disc plug-ins build on: the derived disc when there is one, else the selected one.
std::filesystem::path source_disc_path(const ModRuntimeState& s) {
  return s.derived_disc_path.empty() ? s.fingerprinted_path : s.derived_disc_path;
}

// Each byte is widened to unsigned before the shift. Otherwise a top byte of 0x80 or more would be
// shifted into the sign bit of an int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Changes ASCII letters alone and ignores the locale, so name comparison gives the same result on
// every host.
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

// ---- Sector reads ----

void mod_disc_layer_rearm() {
  install_mod_slots();
  const ModRuntimeState& s = mod_runtime_state();
  // The word is a cached conjunction of runtime flags and is not refreshed by itself. Code that
  // changes one of these inputs must call this function again, or the drive keeps acting on the
  // old answer.
  mod_disc_plan_armed =
      (s.disc_layer_enabled && s.mods_active && s.plan_installed && !s.disc_plan_rejected && plan_has_disc_entries(s))
          ? 1u
          : 0u;
}

void apply_disc_mod_plan(uint32_t lba, bool raw, uint8_t* buffer, uint32_t length) {
  ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active || s.disc_plan_rejected || !buffer || length == 0) return;
  // The user offset is taken before the raw pass runs, so a raw patch that rewrites the mode or
  // submode byte does not move the user pass.
  const size_t user = raw ? user_offset(buffer, length) : 0;
  // When a raw guard fails, the user pass is skipped as well. When both run, user guards are
  // checked against bytes the raw pass may already have changed.
  if (!patch_pass(s, lba, raw, buffer, length)) return;
  // The user bytes of a raw data sector get the user pass too, so that the sector reads the same
  // whether the drive asked for it raw or cooked.
  if (user) patch_pass(s, lba, false, buffer + user, kModUserSectorBytes);
}

void read_disc_with_mod_plan_slow(DiscImage* disc, uint32_t lba, bool raw, uint8_t* buffer, uint32_t length) {
  ModRuntimeState& s = mod_runtime_state();
  if (!s.disc_layer_enabled || !buffer) return;
  // Three cases can be patched in place: a raw read, a window too short for a full user sector,
  // and a sector without raw entries. Any other read needs the raw sector behind it, because raw
  // offsets cannot be applied directly to a cooked buffer.
  if (raw || length < kModUserSectorBytes || !has_raw_entries(s, lba)) {
    apply_disc_mod_plan(lba, raw, buffer, length);
    return;
  }
  // A cooked read of a sector with raw entries: patch the raw sector and hand out its user bytes.
  uint8_t whole[kModRawSectorBytes];
  // Appended sectors are tried first because they lie beyond the image. If neither source yields a
  // data sector, the user entries are still applied to the bytes already in the buffer.
  const bool got = read_appended_disc_sector(lba, true, whole, sizeof whole) || (disc && disc_image_read_raw(disc, lba, whole));
  const size_t user = got ? user_offset(whole, sizeof whole) : 0;
  if (!user) {
    apply_disc_mod_plan(lba, false, buffer, length);
    return;
  }
  apply_disc_mod_plan(lba, true, whole, sizeof whole);
  std::memcpy(buffer, whole + user, kModUserSectorBytes);
}

bool read_planned_disc_sector(DiscImage* disc, uint32_t lba, uint8_t* out2048) {
  if (!disc || !out2048) return false;
  uint8_t whole[kModRawSectorBytes];
  // The raw read is preferred because it lets raw and user entries both take effect. The cooked
  // read is the fallback for when the raw one fails, and it applies user entries alone. A raw
  // sector without 2048 user bytes, such as mode 2 form 2, counts as a failure.
  if (disc_image_read_raw(disc, lba, whole)) {
    const size_t user = user_offset(whole, sizeof whole);
    if (!user) return false;
    apply_disc_mod_plan(lba, true, whole, sizeof whole);
    std::memcpy(out2048, whole + user, kModUserSectorBytes);
  } else {
    if (!disc_image_read_user(disc, lba, out2048)) return false;
    apply_disc_mod_plan(lba, false, out2048, kModUserSectorBytes);
  }
  // The flag covers the whole plan, not this sector alone. After any rejection this returns false
  // even though out2048 was filled, so file lookups and reads built on it fail too.
  return !mod_runtime_state().disc_plan_rejected;
}

// ---- Appended sectors ----

uint32_t get_appended_track_start_impl() {
  const ModRuntimeState& s = mod_runtime_state();
  return s.disc_layer_enabled && !s.appended_runs.empty() ? s.appended_track_start : 0;
}

uint32_t extend_disc_leadout_impl(uint32_t leadout) {
  const ModRuntimeState& s = mod_runtime_state();
  if (s.appended_runs.empty() || s.appended_track_start == 0) return leadout;
  // Runs are stored in ascending order without gaps, so the end of the last one is the end of them
  // all. With a lead-out of 200000 and one run of 300 sectors starting there, the result is
  // 200300.
  const uint32_t end = s.appended_runs.back().start + s.appended_runs.back().count;
  return end > leadout ? end : leadout;
}

bool read_appended_disc_sector_impl(uint32_t lba, bool raw, uint8_t* out, uint32_t size) {
  const ModRuntimeState& s = mod_runtime_state();
  if (!out || size < (raw ? kModRawSectorBytes : kModUserSectorBytes)) return false;
  if (!s.disc_layer_enabled || s.appended_runs.empty() || s.appended_track_start == 0) return false;
  for (const AppendedRun& run : s.appended_runs) {
    // Testing lba < run.start first keeps the unsigned difference from wrapping, and comparing
    // that difference with count avoids adding start and count.
    if (lba < run.start || lba - run.start >= run.count) continue;
    const uint8_t* body = run.sectors + size_t(lba - run.start) * kModMode2BodyBytes;
    if (!raw) {
      // A stored body starts with 8 subheader bytes, so the user data begins at byte 8. The same
      // data sits at 24 in the raw sector, after the 16 header bytes built below.
      std::memcpy(out, body + 8, kModUserSectorBytes);
      return true;
    }
    // Sector headers count from 150 sectors before LBA 0, at 75 sectors a second and 4500 a
    // minute. LBA 200000 gives 200150, which is 44:28:50 and is stored as bytes 0x44, 0x28, 0x50.
    const uint32_t abs = lba + 150;
    std::memset(out, 0xFF, 12);
    out[0] = out[11] = 0;
    out[12] = bcd(abs / 4500);
    out[13] = bcd((abs / 75) % 60);
    out[14] = bcd(abs % 75);
    out[15] = 2;
    std::memcpy(out + 16, body, kModMode2BodyBytes);
    return true;
  }
  return false;
}

int append_disc_sectors(const char* resource, uint64_t offset, uint32_t count, uint32_t* start) {
  if (!start) return 0;
  *start = 0;
  ModRuntimeState& s = mod_runtime_state();
  // From here to the end of the checks nothing in the runtime record is changed, so a refusal
  // leaves earlier runs as they were.
  if (!s.committing || count == 0) return 0;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (!get_plugin_resource(resource, &data, &size)) return 0;
  const uint64_t bytes = uint64_t(count) * kModMode2BodyBytes;
  // Testing offset first makes size - offset valid, so a huge offset cannot wrap round and pass.
  if (offset > size || bytes > size - offset) return 0;
  uint32_t first;
  // The first run starts at the source disc's lead-out, which means opening the image. Later runs
  // continue from the previous run's end and need no image. The track limit leaves room for the
  // one extra data track: 98 existing tracks plus one make 99.
  if (s.appended_runs.empty()) {
    OpenDisc disc(source_disc_path(s));
    if (!disc.open || disc_image_track_count(&disc.image) > int(kModMaxTracks)) return 0;
    first = disc_image_leadout(&disc.image);
    if (first == 0) return 0;
  } else {
    first = s.appended_runs.back().start + s.appended_runs.back().count;
  }
  if (uint64_t(first) + count + 150 > kMaxLba) return 0;
  const uint8_t* bodies = data + offset;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* b = bodies + size_t(i) * kModMode2BodyBytes;
    // A mode 2 body holds its 4-byte subheader twice in a row. Copies that differ show that the
    // resource is not laid out as 2336-byte bodies, and the whole run is refused.
    if (std::memcmp(b, b + 4, 4) != 0) return 0;
  }
  AppendedRun run;
  run.start = first;
  run.count = count;
  run.sectors = bodies;
  // Shared ownership keeps the raw sectors pointer valid for as long as the run exists,
  // independently of the plan's own reference.
  run.keep = plugin_resource_buffer(resource);
  // Set for the first run alone, so later runs extend the same data track instead of opening
  // another.
  if (s.appended_runs.empty()) s.appended_track_start = first;
  s.appended_runs.push_back(std::move(run));
  *start = first;
  return 1;
}

// ---- The track layout ----

uint32_t get_mod_disc_track_count_impl() {
  const ModRuntimeState& s = mod_runtime_state();
  // The added 1 is the data track, which has no entry in mod_tracks.
  return s.disc_layer_enabled && !s.mod_tracks.empty() ? uint32_t(s.mod_tracks.size()) + 1 : 0;
}

uint32_t get_mod_disc_track_start_impl(uint32_t n) {
  const ModRuntimeState& s = mod_runtime_state();
  if (!s.disc_layer_enabled || s.mod_tracks.empty()) return 0;
  if (n == 0) return s.mod_tracks.back().start + s.mod_tracks.back().length;
  if (n == 1) return 0;
  // Plan tracks are numbered from 2, so track 2 is entry 0. The cases 0 and 1 are handled above,
  // which keeps n - 2 from wrapping.
  return n - 2 < s.mod_tracks.size() ? s.mod_tracks[n - 2].start : 0;
}

int32_t read_mod_audio_sector_impl(uint32_t lba, uint8_t* out, uint32_t size, uint32_t* source) {
  const ModRuntimeState& s = mod_runtime_state();
  if (size < kModRawSectorBytes || !out || !source || !s.disc_layer_enabled || s.mod_tracks.empty()) return 0;
  for (const ModTrack& t : s.mod_tracks) {
    if (lba < t.start || lba - t.start >= t.length) continue;
    if (t.data) {
      std::memcpy(out, t.data + size_t(lba - t.start) * kModRawSectorBytes, kModRawSectorBytes);
      return 1;
    }
    *source = lba + t.source - t.start;
    return 2;
  }
  return 0;
}

namespace {

int add_track(uint32_t length, uint32_t source, const uint8_t* data, std::shared_ptr<const std::vector<uint8_t>> keep,
              uint32_t* start) {
  if (start) *start = 0;
  ModRuntimeState& s = mod_runtime_state();
  if (!s.committing || length == 0 || s.mod_tracks.size() >= kModMaxTracks) return 0;
  // The layout starts at sector 150 and each track begins where the previous one ends. The start
  // reported to the plug-in thus depends on the order of the calls.
  const uint32_t first = s.mod_tracks.empty() ? 150 : s.mod_tracks.back().start + s.mod_tracks.back().length;
  if (uint64_t(first) + length + 150 > kMaxLba - 1) return 0;
  s.mod_tracks.push_back({first, length, source, data, std::move(keep)});
  if (start) *start = first;
  return 1;
}

}  // namespace

int add_mod_track(uint32_t length, uint32_t source, const uint8_t* data, uint32_t* start) {
  // No owner is recorded here, so a caller that passes data must keep that memory alive for as
  // long as the track stays in the layout.
  return add_track(length, source, data, nullptr, start);
}

int map_source_track(uint32_t track, uint32_t* start, uint32_t* length) {
  ModRuntimeState& s = mod_runtime_state();
  if (!s.committing) return 0;
  OpenDisc disc(source_disc_path(s));
  if (!disc.open) return 0;
  const int tracks = disc_image_track_count(&disc.image);
  if (track < 1 || track > uint32_t(tracks) || !disc_image_track_audio(&disc.image, int32_t(track))) return 0;
  const uint32_t from = disc_image_track_start(&disc.image, int32_t(track));
  // A track ends where the next one's pregap begins, so the gap is not copied along. The last
  // track has no successor and runs to the lead-out.
  const uint32_t to = track == uint32_t(tracks) ? disc_image_leadout(&disc.image)
                                                : disc_image_track_pregap_start(&disc.image, int32_t(track + 1));
  if (from >= to || !add_mod_track(to - from, from, nullptr, start)) return 0;
  if (length) *length = to - from;
  return 1;
}

int add_mod_tracks(const ModTrackDescriptor* tracks, uint32_t count, uint32_t* starts, uint32_t* lengths) {
  if (!tracks || count < 1 || count > kModMaxTracks || !starts || !lengths) return 0;
  std::memset(starts, 0, count * sizeof *starts);
  std::memset(lengths, 0, count * sizeof *lengths);
  ModRuntimeState& s = mod_runtime_state();
  if (!s.committing || s.mod_tracks.size() + count >= kModMaxTracks + 1) return 0;
  // Remembers the old size so that a failure on any descriptor removes the tracks added by this
  // call. Either the full list is added or none of it.
  const size_t before = s.mod_tracks.size();
  for (uint32_t i = 0; i < count; ++i) {
    const ModTrackDescriptor& d = tracks[i];
    bool ok;
    if (d.resource) {
      const uint8_t* data = nullptr;
      uint64_t size = 0;
      const uint64_t bytes = uint64_t(d.count) * kModRawSectorBytes;
      // The order inside this condition matters: get_plugin_resource fills data and size before
      // they are used, and the range checks run before data + d.offset is formed.
      ok = d.source_track == 0 && get_plugin_resource(d.resource, &data, &size) && d.offset <= size &&
           bytes <= size - d.offset && add_track(d.count, 0, data + d.offset, plugin_resource_buffer(d.resource), &starts[i]);
      if (ok) lengths[i] = d.count;
    } else {
      ok = d.offset == 0 && d.count == 0 && map_source_track(d.source_track, &starts[i], &lengths[i]);
    }
    if (!ok) {
      s.mod_tracks.resize(before);
      std::memset(starts, 0, count * sizeof *starts);
      std::memset(lengths, 0, count * sizeof *lengths);
      return 0;
    }
  }
  return 1;
}

// ---- Files on the patched disc ----

int find_disc_file(DiscImage* disc, const char* path, uint32_t* lba, uint32_t* size, int* is_directory) {
  if (!disc || !path || !lba || !size || !is_directory) return 0;
  uint8_t sector[kModUserSectorBytes];
  // Sector 16 holds the ISO 9660 primary volume descriptor, marked by type 1 and "CD001". Its
  // embedded root directory record at byte 156 supplies the starting extent and length.
  if (!read_planned_disc_sector(disc, 16, sector) || sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0) return 0;
  uint32_t extent = le32(sector + 156 + 2), length = le32(sector + 156 + 10);
  bool directory = true;
  std::vector<std::string> parts;
  std::string part;
  bool version = false;  // past a ';': the version suffix is not compared
  for (const char* c = path;; ++c) {
    if (*c == '/' || *c == '\\' || *c == 0) {
      // Empty components are dropped, so leading, doubled and trailing separators make no
      // difference. "\data\file.bin;1" gives DATA and FILE.BIN, while "/" gives no parts and
      // returns the root directory itself.
      if (!part.empty()) parts.push_back(part);
      part.clear();
      version = false;
      if (*c == 0) break;
    } else if (*c == ';') {
      version = true;
    } else if (!version) {
      part.push_back(upper(*c));
    }
  }
  for (const std::string& want : parts) {
    // A component that still follows a plain file fails here. The upper bound keeps the rounding
    // below from overflowing: 0xFFFFF800 + 2047 is exactly 0xFFFFFFFF.
    if (!directory || length < 1 || length > 0xFFFFF800u) return 0;
    const uint32_t sectors = (length + kModUserSectorBytes - 1) / kModUserSectorBytes;
    bool found = false;
    for (uint32_t n = 0; n < sectors && !found; ++n) {
      if (!read_planned_disc_sector(disc, extent + n, sector)) return 0;
      for (uint32_t at = 0; at < kModUserSectorBytes;) {
        const uint32_t record = sector[at];
        // Directory records do not cross sector boundaries, and a zero length marks the unused
        // tail, so the search goes on in the next sector. The other tests keep the record inside
        // the buffer, and the minimum size also guarantees that at advances.
        if (record == 0 || record <= 33 || at + record > kModUserSectorBytes) break;
        const uint32_t name_length = sector[at + 32];
        if (33 + name_length > record) break;
        const char* name = reinterpret_cast<const char*>(sector + at + 33);
        // The one-byte names 0 and 1 stand for the directory itself and its parent, and they are
        // never matched against a path component.
        const bool self_or_parent = name_length == 1 && (name[0] == 0 || name[0] == 1);
        std::string text;
        for (uint32_t k = 0; k < name_length && name[k] != ';'; ++k) text.push_back(upper(name[k]));
        if (!self_or_parent && text == want) {
          extent = le32(sector + at + 2);
          length = le32(sector + at + 10);
          directory = (sector[at + 25] & 2) != 0;
          found = true;
          break;
        }
        at += record;
      }
    }
    if (!found) return 0;
  }
  *lba = extent;
  *size = length;
  *is_directory = directory ? 1 : 0;
  return 1;
}

std::filesystem::path mod_disc_image_path() {
  ModRuntimeState& s = mod_runtime_state();
  const char* mounted = s.mounted_disc_path ? s.mounted_disc_path() : nullptr;
  if (s.host_disc_path_provider || (mounted && *mounted)) {
    std::string named;
    // The host's provider takes precedence over the mounted path. If the chosen source gives an
    // empty name, the result is empty too, with no fallback to the plan's own disc.
    if (s.host_disc_path_provider) s.host_disc_path_provider(&named, &s);
    else named = mounted;
    if (named.empty()) return {};
    std::error_code ec;
    if (!s.derived_disc_path.empty() && !s.fingerprinted_path.empty() &&
        std::filesystem::equivalent(named, s.fingerprinted_path, ec) && !ec)
      return s.derived_disc_path;
    return named;
  }
  return source_disc_path(s);
}

namespace {

// Looks `path` up on the open image; 1 with a file of 1 to 737,280,000 bytes.
int locate_on(DiscImage* disc, const char* path, uint32_t* lba, uint32_t* size) {
  uint32_t first = 0, length = 0;
  int directory = 0;
  // The caller's outputs are written after every check has passed, so a failed lookup leaves them
  // alone.
  if (!find_disc_file(disc, path, &first, &length, &directory) || directory || length < 1 || length > 737280000u)
    return 0;
  *lba = first;
  *size = length;
  return 1;
}

}  // namespace

int locate_mod_disc_file(const char* path, uint32_t* lba, uint32_t* size) {
  if (lba) *lba = 0;
  if (size) *size = 0;
  if (!path || !*path || !lba || !size) return 0;
  const std::filesystem::path image = mod_disc_image_path();
  if (image.empty()) return 0;
  OpenDisc disc(image);
  return disc.open ? locate_on(&disc.image, path, lba, size) : 0;
}

int read_mod_disc_file(const char* path, uint8_t* buffer, uint64_t capacity, uint64_t* size) {
  if (!size) return 0;
  *size = 0;
  // A null buffer is accepted only with capacity 0, which is the way to ask for the size.
  if (!path || !*path || (!buffer && capacity != 0)) return 0;
  const std::filesystem::path image = mod_disc_image_path();
  if (image.empty()) return 0;
  OpenDisc disc(image);
  uint32_t lba = 0, length = 0;
  if (!disc.open || !locate_on(&disc.image, path, &lba, &length)) return 0;
  if (!buffer) {
    *size = length;
    return 1;
  }
  if (capacity < length) return 0;
  const ModRuntimeState& s = mod_runtime_state();
  uint8_t sector[kModUserSectorBytes];
  for (uint64_t done = 0; done < length; done += kModUserSectorBytes) {
    // done moves in steps of 2048, so the test hits exactly once every 1024 sectors, starting with
    // the first. This lets the host stay responsive during a long read.
    if (done % 0x200000 == 0 && s.progress_pump) s.progress_pump();
    if (!read_planned_disc_sector(&disc.image, lba + uint32_t(done / kModUserSectorBytes), sector)) return 0;
    // The last sector may be partial: a file of 5000 bytes is copied as 2048, 2048 and 904. If a
    // sector fails midway, the buffer holds the earlier part while *size stays 0.
    const uint64_t n = length - done < kModUserSectorBytes ? length - done : kModUserSectorBytes;
    std::memcpy(buffer + done, sector, n);
  }
  if (s.progress_pump) s.progress_pump();
  *size = length;
  return 1;
}
