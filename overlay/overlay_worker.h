#pragma once
// The overlay worker's set-up of capture and the shard cache, and the capture shutdown.
#include <cstdint>
#include <string>

struct OverlayWorkerSetup {
  std::string captures_path;   // empty: "overlay_captures.json"
  bool capture = true;
  bool history = false;
  std::string archive_dir;     // history archive copies; created here, none when that fails
  std::string game_id;
  bool autocapture = false;    // once a compile command is configured
  bool cache = false;          // scan the shard cache
  std::string cache_root;
  uint32_t fingerprint = 0;    // configuration fingerprint of game.toml
};

// Sets up the capture store (false when the captures path is refused: capture stays off) and,
// with cache, scans the shard cache and preloads the resident shards.
bool overlay_worker_setup(const OverlayWorkerSetup& setup);
// The cache scan at start-up and on request: scan, then resident preload.
void read_overlay_options(const char* cache_root, const char* game, uint32_t fingerprint);
// Does nothing while loads are held (overlay_freeze.h); the rescan is then owed and
// run_owed_overlay_rescan, called every frame, runs it once they are let go.
void rescan_overlay_cache();
void run_owed_overlay_rescan();
// Shutdown of the capture store: the job, the writers, the final snapshot.
void overlay_capture_shutdown();
