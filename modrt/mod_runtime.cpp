// The mod runtime's record and the services content preparation reads through it.
#include "modrt/mod_runtime.h"

#include <cstring>
#include <mutex>

#include "cdrom/disc_image.h"
#include "core/bus.h"
#include "modrt/netplay_plan.h"

using namespace CorvaelV4;

ModRuntimeState& mod_runtime_state() {
  static ModRuntimeState state;
  return state;
}

std::string& get_mod_error_text() {
  static std::string text;
  return text;
}

std::string get_verified_plan_fingerprint() {
  const ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active) return {};
  const ModContentPlan plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
  if (!plan.ok || !require_verified_plan_resources(plan, nullptr)) return {};
  return plan.fingerprint;
}

void clear_option_overrides() { mod_runtime_state().option_overrides.clear(); }

void reset_plan_registrations() {
  mod_runtime_state().plan_registrations.clear();
  // The tables point into the plan being replaced.
  clear_mod_hook_tables();
}

// ---- Named counters ----

namespace {

struct NamedCounter {
  const char* name = nullptr;
  uint64_t total = 0;
};

struct NamedCounters {
  std::mutex lock;
  NamedCounter slots[128];
  uint32_t used = 0;
  uint64_t overflow = 0;
};

NamedCounters& counters() {
  static NamedCounters c;
  return c;
}

NamedCounter* find_counter(NamedCounters& c, const char* name) {
  for (uint32_t i = 0; i < c.used; ++i)
    if (c.slots[i].name == name) return &c.slots[i];
  for (uint32_t i = 0; i < c.used; ++i)
    if (std::strcmp(c.slots[i].name, name) == 0) return &c.slots[i];
  return nullptr;
}

}  // namespace

void account_named_bytes(const char* name, uint32_t count) {
  if (!name || !*name) return;
  NamedCounters& c = counters();
  std::lock_guard<std::mutex> hold(c.lock);
  NamedCounter* n = find_counter(c, name);
  if (!n && c.used < 128) {
    n = &c.slots[c.used++];
    n->name = name;
  }
  if (n)
    n->total += count;
  else
    c.overflow += count;
}

uint64_t named_bytes_total(const char* name) {
  if (!name) return 0;
  NamedCounters& c = counters();
  std::lock_guard<std::mutex> hold(c.lock);
  const NamedCounter* n = find_counter(c, name);
  return n ? n->total : 0;
}

uint64_t named_bytes_overflow() {
  NamedCounters& c = counters();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.overflow;
}

void reset_named_bytes() {
  NamedCounters& c = counters();
  std::lock_guard<std::mutex> hold(c.lock);
  for (NamedCounter& n : c.slots) n = NamedCounter();
  c.used = 0;
  c.overflow = 0;
}

// ---- The disc in use ----

std::filesystem::path current_disc_image_path(const ModRuntimeState& s) {
  if (s.host_disc_path) {
    const std::filesystem::path named = s.host_disc_path();
    if (named.empty()) return {};
    if (!s.derived_disc_path.empty() && named == s.fingerprinted_path) return s.derived_disc_path;
    return named;
  }
  return s.derived_disc_path.empty() ? s.fingerprinted_path : s.derived_disc_path;
}

bool disc_find_file(DiscImage* image, const std::string& path, uint32_t* lba, uint32_t* size, bool* folder) {
  uint8_t pvd[2048];
  if (!disc_image_read_user(image, 16, pvd) || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
  std::string name = path;
  for (char& c : name)
    if (c == '\\') c = '/';
  while (!name.empty() && name.front() == '/') name.erase(name.begin());
  IsoDirEntry entry{};
  if (name.empty() || !iso9660_find_entry(image, name, &entry)) return false;
  if (lba) *lba = entry.extent;
  if (size) *size = entry.length;
  if (folder) *folder = entry.directory;
  return true;
}

namespace {

// Applies the indexed patches and overlays of one sector of `unit` bytes held in `bytes`.
void apply_sector(const ModContentPlan& plan, const ModSectorIndex& patches, const ModSectorIndex& overlays,
                  uint32_t lba, uint64_t unit, uint8_t* bytes) {
  const uint64_t base = uint64_t(lba) * unit, end = base + unit;
  if (const auto it = patches.find(lba); it != patches.end()) {
    for (uint32_t i : it->second) {
      const ModPlanPatch& p = plan.patches[i];
      if (p.address < base || p.address + p.guard.size() > end) continue;
      uint8_t* at = bytes + (p.address - base);
      if (std::memcmp(at, p.guard.data(), p.guard.size()) != 0) continue;  // the guard refuses
      if (!p.replacement.empty())
        std::memcpy(at, p.replacement.data(), p.replacement.size());
      else
        for (const ModOwnedWrite& w : p.owned) std::memcpy(at + w.offset, w.bytes.data(), w.bytes.size());
    }
  }
  if (const auto it = overlays.find(lba); it != overlays.end()) {
    for (uint32_t i : it->second) {
      const ModPlanOverlay& o = plan.overlays[i];
      const uint64_t from = o.offset > base ? o.offset : base;
      const uint64_t to = o.offset + o.payload.size() < end ? o.offset + o.payload.size() : end;
      if (from < to) std::memcpy(bytes + (from - base), o.payload.data() + (from - o.offset), to - from);
    }
  }
}

}  // namespace

bool read_patched_disc_sector(DiscImage* image, uint32_t lba, uint8_t* out2048) {
  const ModRuntimeState& s = mod_runtime_state();
  uint8_t raw[2352];
  if (disc_image_read_raw(image, lba, raw)) {
    size_t user = 0;
    if (raw[15] == 1)
      user = 16;
    else if (raw[15] == 2 && !(raw[18] & 0x20))
      user = 24;
    else
      return false;
    apply_sector(s.active_plan, s.raw_patch_sectors, s.raw_overlay_sectors, lba, 2352, raw);
    std::memcpy(out2048, raw + user, 2048);
  } else if (!disc_image_read_user(image, lba, out2048)) {
    return false;
  }
  apply_sector(s.active_plan, s.user_patch_sectors, s.user_overlay_sectors, lba, 2048, out2048);
  return true;
}

int mod_disc_find_file(const char* path, uint32_t* lba, uint32_t* size) {
  if (lba) *lba = 0;
  if (size) *size = 0;
  if (!path || !*path || !lba || !size) return 0;
  const std::filesystem::path disc = current_disc_image_path(mod_runtime_state());
  if (disc.empty()) return 0;
  try {
    DiscImage image;
    disc_image_init(&image);
    struct Closer {
      DiscImage* img;
      ~Closer() { disc_image_destroy(img); }
    } closer{&image};
    if (!disc_image_open(&image, disc.string())) return 0;
    uint32_t first = 0, length = 0;
    bool folder = false;
    if (!disc_find_file(&image, path, &first, &length, &folder) || folder || length < 1 || length > 737280000)
      return 0;
    *lba = first;
    *size = length;
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string active_plan_digest() {
  const ModRuntimeState& s = mod_runtime_state();
  return s.plan_installed && s.active_plan.ok ? s.active_plan.fingerprint : std::string();
}
