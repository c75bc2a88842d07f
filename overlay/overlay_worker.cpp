// Overlay worker set-up and the capture shutdown.
#include "overlay/overlay_worker.h"

#include <sys/stat.h>

#include <cerrno>

#include "debug/host_timing.h"
#include "overlay/capture_file.h"
#include "overlay/capture_store.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_freeze.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"

void read_overlay_options(const char* cache_root, const char* game, uint32_t fingerprint) {
  // The location goes in first because scan_shard_cache takes no arguments of its own.
  set_shard_cache_location(cache_root, game, fingerprint);
  scan_shard_cache();
  preload_resident_shards();
  read_native_exec_switches();
  native_exec_activate(true);
}

namespace {
bool s_rescan_owed;  // a rescan asked for while loads were held
}

void rescan_overlay_cache() {
  if (overlay_loads_held()) {
    // Several requests made during one hold collapse into this flag, so they cost a single rescan
    // later.
    s_rescan_owed = true;
    return;
  }
  // Cleared on a direct call too, so a rescan that gets through also settles an owed one.
  s_rescan_owed = false;
  const uint64_t span_start = host_clock_us();
  scan_shard_cache();
  preload_resident_shards();
  bump_load_stamp();
  host_span_record(4, span_start, uint32_t(shard_cache().rows.size()));
}

void run_owed_overlay_rescan() {
  if (s_rescan_owed && !overlay_loads_held()) rescan_overlay_cache();
}

bool overlay_worker_setup(const OverlayWorkerSetup& setup) {
  bool ok = set_capture_path(setup.captures_path.c_str());
  if (ok) {
    set_capture_enabled(setup.capture);
    const char* archive = nullptr;
    // mkdir creates one level only and an existing name counts as success. On any other failure
    // archive stays null, yet history is still switched on.
    if (setup.history && !setup.archive_dir.empty() &&
        (mkdir(setup.archive_dir.c_str(), 0755) == 0 || errno == EEXIST))
      archive = setup.archive_dir.c_str();
    enable_capture_history(setup.history, archive, setup.game_id.c_str());
    set_autocapture_enabled(setup.autocapture);
  }
  // Runs even when the captures path was refused; the result speaks for capture alone.
  if (setup.cache) read_overlay_options(setup.cache_root.c_str(), setup.game_id.c_str(), setup.fingerprint);
  return ok;
}

void overlay_capture_shutdown() {
  // The final snapshot comes last, after the job is dropped and the writers are told to stop.
  discard_capture_job();
  stop_capture_writers();
  write_capture_snapshot_at_shutdown();
}
