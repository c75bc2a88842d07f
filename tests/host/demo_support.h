// Shared pieces of the demo tests and the demo probe: a per-frame hook that stops a session of
// the real program after a number of frames (recording the VRAM hash then) and can ask for a
// screenshot of the window, and compressed RGB PNG files for golden images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DemoHookConfig {
  uint64_t stop_frame = 0;  // 0 = run on
  uint64_t shot_frame = 0;  // 0 = no screenshot
  std::string shot_path;
  uint64_t trace_every = 0;  // print the guest pc every N frames (debugging)
};
struct DemoHookResult {
  uint64_t frames = 0;      // frames seen by the hook
  std::string vram_sha256;  // VRAM at the stop frame
  std::vector<uint16_t> vram;
};

// Registers the hook once (host_register_frame_hook) and sets what it does for the next run.
void demo_hook_install(const DemoHookConfig& config);
const DemoHookResult& demo_hook_result();
// Takes out the disc an earlier run of the program left mounted (the drive reset keeps it when
// the next run gives none), as a fresh process would start.
void demo_unmount_disc();

// SHA-256 (hex) of the whole 1024 x 512 VRAM.
std::string demo_vram_sha256(const uint16_t* vram);
// 15-bit VRAM words as 8-bit RGB, row by row.
std::vector<uint8_t> demo_vram_rgb(const uint16_t* vram, int x, int y, int w, int h);

// RGB PNG with a real deflate stream (small golden files). False on an I/O or zlib error.
bool demo_png_write(const std::string& path, const std::vector<uint8_t>& rgb, int w, int h);
// Reads an 8-bit RGB PNG without interlace (any of the five row filters).
bool demo_png_read(const std::string& path, std::vector<uint8_t>* rgb, int* w, int* h);

// Compares a window screenshot (w x h RGB) with the 320 x 240 golden picture of the demo window:
// point samples at the display's pixel centres; a pixel differs when a channel is off by more than
// 48, and up to 1% may differ (scaling filters move edges by a pixel). Empty on success; otherwise
// the failure text, with the actual picture and a difference image written as
// `out_prefix`_actual.png and `out_prefix`_diff.png.
std::string demo_window_compare(const std::vector<uint8_t>& rgb, int w, int h, const std::string& golden_path,
                                const std::string& out_prefix);
