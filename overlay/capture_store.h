#pragma once
// Overlay capture store: snapshots of guest RAM with the interpreter's execution record,
// published as the captures file for the external code generator. Snapshots are taken before a
// load overwrites executed code (preserve), periodically while interpreted execution is heavy
// (autocapture, handed to the compile back end), and at shutdown or on request.
//
// Threads: the DMA hooks, the frame step and synchronous writes run on the main thread; files
// are written by "overlay-capture-write" (one periodic job) and "overlay-preserve-write" (a
// queue). Publication of all writers is serialised by the history lock.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/overlay_slots.h"

// Set-up (overlay worker). A path of 768 bytes or more is refused with a message.
bool set_capture_path(const char* path);
void set_capture_enabled(bool flag);
void set_autocapture_enabled(bool flag);
std::string capture_store_path();

// Load hooks (DMA and host loads); the devices reach them through core/overlay_slots.h.
void preserve_outgoing_capture_impl(uint32_t address, uint32_t size);
void capture_overlay_on_load_impl(uint32_t address, uint32_t size, const uint8_t* bytes);

// Once per guest frame from the frame handler. The _at form takes the frame and the host
// milliseconds explicitly.
void run_capture_writer();
void run_capture_writer_at(uint64_t frame, uint64_t now_ms);

// Shutdown, in this order: discard the job, stop the writers, write the final snapshot.
void discard_capture_job();
void stop_capture_writers();
void write_capture_snapshot_at_shutdown();

// Writes one snapshot as a capture file and publishes it; the digest, or 0 on failure.
uint64_t write_capture_snapshot(uint32_t mask_words, const uint32_t* page_mask, const uint32_t* dispatch,
                                const uint32_t* segments, const uint32_t* executed, const uint8_t* ram,
                                const char* reason, uint64_t sequence);

// The compile back end's two operations as the capture store uses them: whether a run is
// going on, and start (nonzero when a run was started for the digest). Either may be null.
struct CaptureCompileHooks {
  int (*is_running)();
  int (*start)(uint64_t digest);
  // The number of loaded native entries that are live now.
  int (*valid_entries)();
};
void set_capture_compile_hooks(const CaptureCompileHooks& hooks);

// Status read-outs.
struct CaptureJobStatus {
  bool game_entered;
  int job_state;
  bool has_job_snapshot;
  uint32_t job_attempts;
  bool digest_pending;
  uint32_t provider_attempts;
};
struct CaptureLoadEntry {
  uint32_t address;
  uint32_t length;
  uint32_t crc32;
};
uint32_t get_capture_count();
const CaptureLoadEntry* get_capture_entry(uint32_t i);
void get_capture_write_stats(bool* autocapture, uint64_t* triggers, uint64_t* pressure);
uint64_t get_capture_insns_pressure();
void get_capture_backoff(uint32_t* multiplier, uint64_t* futile_skips);
const char* capture_writer_state_name();
uint64_t get_capture_ms_since_sample();
CaptureJobStatus get_capture_job_status();
uint64_t capture_latest_sequence();
// Bytes held by the preserve queue now, and its cap (beyond it a preserve writes synchronously).
size_t capture_preserve_queue_bytes();
constexpr size_t kPreserveQueueCapBytes = size_t(48) << 20;
// Waits until the preserve queue is empty and its writer idle (tests, the debug dump).
void capture_wait_preserve_idle();

// Forgets all capture state (tests): stops the writers, clears the registry, the gate, the
// counters and the switches. The path stays.
void capture_store_reset();
// Monotonic counters the autocapture samples: interpreted RAM function entries (dispatches
// into interpreted RAM code) and interpreted instructions.
uint64_t capture_interp_entries();
uint64_t capture_interp_insns();
