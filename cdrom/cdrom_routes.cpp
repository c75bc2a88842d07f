// The disc roster of a multi-disc game with the disc swap through the lid, and the warm CD routes:
// known seek sequences of a game's loading phases that, once recognised from the guest's Setloc
// commands, read their sectors at a configured number per video frame, still one by one behind
// the guest's interrupt handshake.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom_drive.h"
#include "core/savestate_slots.h"

// Keeps a list of disc images mounted by 1-based number, and follows the guest's Setloc targets
// through known sequences. The matcher goes from idle to armed on a route's arm_lba, to active
// when the next target is that route's first entry, and then expects the entries in order. While a
// route is active, the sector timer takes its period from here, except for XA or filtered reads. A
// wrong target or a disc change puts the matcher back to idle.
CdromRoster g_cdrom_roster;
CdromWarmRoutes g_cdrom_routes;

namespace {

constexpr int32_t kMaxRate = 4096;

// Forgets only the progress of the matching; the routes, the enable flag and the counters stay.
void reset_run_state() {
  CdromWarmRoutes& w = g_cdrom_routes;
  w.armed = 0;
  w.armed_lba = -1;
  w.active = 0;
  w.active_route = -1;
  w.next_entry = 0;
  w.last_lba = -1;
}

bool route_index_valid(int32_t i) { return i >= 0 && i < g_cdrom_routes.route_count; }

}  // namespace

// ---- Roster -----------------------------------------------------------------------------------

void cdrom_set_disc_roster(const char* const* paths, int32_t n, int32_t initial) {
  CdromRoster& r = g_cdrom_roster;
  r.count = 0;
  r.mounted = 0;
  // Null and overlong paths are skipped and later ones move up: from A, null, B, the disc numbered
  // 2 is B. initial is compared with this shortened list, and a number beyond it leaves mounted at
  // 0.
  for (int32_t i = 0; paths && i < n && i < kCdRosterSize; ++i) {
    const char* p = paths[i];
    if (!p) continue;
    const size_t len = std::strlen(p);
    if (len >= kCdRosterPathMax) continue;
    std::memcpy(r.paths[r.count], p, len + 1);
    ++r.count;
  }
  if (initial > 0 && r.count >= initial) r.mounted = initial;
}

int32_t cdrom_get_roster_count() { return g_cdrom_roster.count; }
int32_t cdrom_get_mounted_disc() { return g_cdrom_roster.mounted; }
const char* cdrom_get_roster_path(int32_t n) {
  if (n < 1 || n > g_cdrom_roster.count) return nullptr;
  return g_cdrom_roster.paths[n - 1];
}

bool cdrom_insert_disc(int32_t n) {
  CdromRoster& r = g_cdrom_roster;
  if (n < 1 || n > r.count || r.paths[n - 1][0] == '\0') return false;
  CdromDrive& d = g_cdrom;
  // The player opens the lid, swaps the disc and lets the lid close by itself.
  cdrom_eject();
  // The old image is closed before the new one is opened, so a failed open leaves the drive empty
  // with mounted at 0.
  cdrom_close_image(d.disc);
  d.disc = cdrom_open_image(r.paths[n - 1]);
  if (!d.disc) {
    r.mounted = 0;
    return false;
  }
  // The request bit, ring and FIFO are cleared together, or the guest could still read sectors of
  // the previous disc.
  d.request = uint8_t(d.request & 0x7F);
  for (CdSectorSlot& s : d.ring) {
    s.length = 0;
    s.delivered = 0;
  }
  std::memset(d.fifo.data, 0, sizeof d.fifo.data);
  d.fifo.size = 0;
  d.fifo.pos = 0;
  d.read_slot = d.write_slot = 0;
  r.mounted = n;
  cdrom_forget_header();
  d.last_length = 0;
  d.setloc_lba = -1;
  reset_run_state();
  savestate_set_disc_suffix(r.count >= 2 ? n : 0);
  cdrom_trace_event('M', n, 1);
  return true;
}

// An empty drive gives 0 here, where cdrom_track_count would give 1 or the plan's count.
int32_t cdrom_mounted_track_count() {
  return g_cdrom.disc ? cdrom_track_count(g_cdrom.disc) : 0;
}
int32_t cdrom_mounted_leadout() { return g_cdrom.disc ? cdrom_leadout(g_cdrom.disc) : 0; }

// ---- Warm routes ------------------------------------------------------------------------------

void cdrom_add_warm_route(int32_t arm_lba, const int32_t* lbas, int32_t count,
                          int32_t sectors_per_frame) {
  CdromWarmRoutes& w = g_cdrom_routes;
  // A route that does not fit is ignored without any report to the caller.
  if (count <= 0 || count > kCdRouteEntries || !lbas || arm_lba < 0 ||
      w.route_count >= kCdRoutes)
    return;
  WarmCdRoute& r = w.routes[w.route_count++];
  r = WarmCdRoute{};
  r.arm_lba = arm_lba;
  std::memcpy(r.lbas, lbas, sizeof(int32_t) * size_t(count));
  r.count = count;
  // Clamped to 1 through kMaxRate, so the period can divide by it: 0 becomes 1 and 5000 becomes
  // 4096.
  r.rate = sectors_per_frame < 1 ? 1
           : (sectors_per_frame > kMaxRate ? kMaxRate : sectors_per_frame);
  w.configured = 1;
  w.enabled = 1;
  reset_run_state();
}

void cdrom_enable_warm_routes(int flag) {
  g_cdrom_routes.enabled = flag != 0;
  if (!flag) reset_run_state();
}

void cdrom_warm_routes_clear() {
  g_cdrom_routes = CdromWarmRoutes{};
  reset_run_state();
}

void cdrom_warm_route_setloc(int32_t lba) {
  CdromWarmRoutes& w = g_cdrom_routes;
  if (!w.configured || !w.enabled) return;
  // Arming is checked first, even during an active route, so an arm_lba starts the matching over
  // wherever it stood.
  for (int32_t i = 0; i < w.route_count; ++i) {
    if (w.routes[i].arm_lba == lba) {
      reset_run_state();
      w.armed = 1;
      w.armed_lba = lba;
      w.last_lba = lba;
      return;
    }
  }
  if (!w.active) {
    if (!w.armed) return;
    // Routes may share an arm_lba, and the first entry then decides. If two arm at 1000 and begin
    // with 1200 and 1500, targets 1000 and 1500 pick the second. next_entry starts at 1 because
    // entry 0 has just matched.
    for (int32_t i = 0; i < w.route_count; ++i) {
      const WarmCdRoute& r = w.routes[i];
      if (r.arm_lba == w.armed_lba && r.lbas[0] == lba) {
        w.matches += 1;
        w.armed = 0;
        w.armed_lba = -1;
        w.active = 1;
        w.active_route = i;
        w.next_entry = 1;
        w.last_lba = lba;
        return;
      }
    }
    w.mismatches += 1;
    w.armed = 0;
    w.armed_lba = -1;
    return;
  }
  if (lba == w.last_lba) return;  // a repeated Setloc
  if (route_index_valid(w.active_route)) {
    const WarmCdRoute& r = w.routes[w.active_route];
    // After the last entry next_entry equals count and the route stays active. The next different
    // target then ends it and is counted as a mismatch, even though the route was completed.
    if (w.next_entry < r.count && lba == r.lbas[w.next_entry]) {
      w.next_entry += 1;
      w.last_lba = lba;
      return;
    }
  }
  w.mismatches += 1;
  reset_run_state();
}

bool cdrom_warm_route_fast() {
  const CdromWarmRoutes& w = g_cdrom_routes;
  return w.active && w.enabled && !g_cdrom.xa_active && !(g_cdrom.mode & (kModeXa | kModeFilter));
}

// Spreads the route's sectors evenly over a video frame: rate 4 gives a quarter of kCdFrameCycles,
// but never less than kCdMinPeriod.
uint32_t cdrom_warm_route_period() {
  const CdromWarmRoutes& w = g_cdrom_routes;
  if (!route_index_valid(w.active_route)) return kCdFrameCycles / 32;
  const uint32_t p = kCdFrameCycles / uint32_t(w.routes[w.active_route].rate);
  return p < kCdMinPeriod ? kCdMinPeriod : p;
}

int32_t cdrom_warm_route_rate() {
  const CdromWarmRoutes& w = g_cdrom_routes;
  return route_index_valid(w.active_route) ? w.routes[w.active_route].rate : g_cdrom.instant_rate;
}

void cdrom_warm_route_json(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  const CdromWarmRoutes& w = g_cdrom_routes;
  // With no route active, the first configured one supplies arm_lba, entries and rate, while
  // active_route shows -1. The text is a list of members without braces, for the caller to
  // enclose, and is cut off if the buffer is too small.
  const bool active = w.active && route_index_valid(w.active_route);
  const WarmCdRoute* r = active ? &w.routes[w.active_route]
                                : (w.route_count > 0 ? &w.routes[0] : nullptr);
  std::snprintf(buffer, size_t(size),
                "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,"
                "\"active_route\":%d,\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,"
                "\"rate\":%d,\"matches\":%" PRIu64 ",\"mismatches\":%" PRIu64
                ",\"sectors\":%" PRIu64 ",\"consumer_waits\":%" PRIu64
                ",\"consumer_wait_cycles\":%" PRIu64,
                w.configured, w.enabled, w.armed, w.active, w.route_count,
                active ? w.active_route : -1, r ? r->arm_lba : -1, r ? r->count : 0, w.next_entry,
                r ? r->rate : 0, w.matches, w.mismatches, w.sectors, w.consumer_waits,
                w.consumer_wait_cycles);
}
