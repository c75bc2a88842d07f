// Runs the real program (host_main, the same start-up main uses) with the demo hook: the tests
// start it as a child process, in a window under Xvfb or with SDL's disk audio driver.
//   DEMO_STOP_FRAME=N   end the run after frame N (prints the VRAM hash)
//   DEMO_SHOT=PATH, DEMO_SHOT_FRAME=N   screenshot of the window's picture on frame N
//   DEMO_TRACE=N        print the guest pc, SR and interrupt figures every N frames
//   DEMO_WATCH=A,B,...  with DEMO_TRACE: also the guest words at these hex addresses
//   DEMO_VRAM_PNG=PATH  the whole VRAM at the stop frame as a PNG
//   DEMO_VRAM_RAW=PATH  the whole VRAM at the stop frame as 1024 x 512 raw 16-bit words
//   DEMO_STOP_NATIVE=N  end the run N frames after the first native call of overlay code
//   DEMO_COMPILE_WAIT=S while the capture writer or the background compile works, the guest
//                       waits at the frame's end (S seconds in all at most, then the run ends):
//                       the frame at which compiled code arrives does not depend on how fast
//                       the machine compiles. Prints "demo_probe: compile wait ms=W runs=R
//                       fails=F timed_out=T" at the end
//   DEMO_VRAM_DIFF=1    at the stop frame, after the read-back, print the OpenGL back end's
//                       comparison of its CPU and GPU copies ("demo_probe: vram_diff ok=R count=N")
//   DEMO_VPAD_PRESS_FRAME=N  an SDL virtual gamepad appears on frame 1 and its South button is
//                       held from frame N for 10 frames (pressed in frame N's hooks, after the
//                       frame's first pad sample); frames N to N+2 print "demo_probe: vpad frame F"
//   DEMO_HD_PACK=PATH   open that texture pack on frame 1 (DEMO_HD_REPLACE=1 replacements on,
//                       DEMO_HD_DUMP=1 dumping on); with DEMO_HD_FLUSH_FRAME=N the queued dumps
//                       are written on frame N and the session's report is printed
//   DEMO_BUSY_MS=N      hold the emulation thread busy N ms a frame until dynamic resolution
//                       stepped down; with DEMO_STOP_ON_DYNRES_UP=1 the run ends at the first
//                       step back up after the load ended (prints "demo_probe: dynres ...")
//   DEMO_TEMPORAL=1     print what OpenGL temporal blending took by the stop frame: "demo_probe:
//                       temporal presents=N captures=N wide=M size=WxH late=L" (M: 1 when its
//                       newest frame came from a native-wide surface; the capture's size; L: the
//                       frames that came after their presents were due, each shown once at once)
//   DEMO_TABLES_SO=PATH  dispatch tables and functions of a whole-program translation, built as a
//                       library: installed before the start, with the text they were translated
//                       from (DEMO_TEXT_EXE=PATH, the PS-X EXE) as the text guard's reference
// Prints "demo_probe: clock=CYCLES idle skips=N" and "demo_probe: status=S frames=N shots=N ok=N
// vram=HASH" at the end.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>

#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "gpu/renderer.h"
#include "host/dynres.h"
#include "host/frame_callback.h"
#include "host/screenshot.h"
#include "hdtex/session.h"
#include "host/startup.h"
#include "core/run_loop.h"
#include "core/bios_backend.h"
#include "core/bios_image.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/hash.h"
#include "debug/debug_internal.h"
#include "debug/server.h"
#include "overlay/capture_store.h"
#include "overlay/compile_backend.h"
#include "overlay/native_exec.h"
#include "overlay/shard_loader.h"
#include "render_gl/gl_temporal.h"
#include "tests/host/demo_support.h"

// OpenGL temporal blending's capture history and counters (absent without the back end).
extern GlInterpCapture g_gl_interp __attribute__((weak));
extern GlTemporalState g_gl_temporal __attribute__((weak));

// The OpenGL back end's comparison of its CPU and GPU copies of VRAM (absent without the back end).
int vram_diff(int* count, int box[4], int positions[16], uint32_t values[8]) __attribute__((weak));

namespace {
uint64_t env_u64(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : 0;
}
uint64_t s_vpad_press;
uint64_t s_native_more = 0;  // DEMO_STOP_NATIVE: frames to run on once native code ran
uint64_t s_native_stop = 0;

void native_hook() {
  if (s_native_stop == 0 && native_exec_stats_snapshot().calls_total > 0) s_native_stop = g_host_frame.frame + s_native_more;
  if (s_native_stop != 0 && g_host_frame.frame >= s_native_stop) request_exit();
}
uint64_t s_compile_wait_limit_ms = 0;  // DEMO_COMPILE_WAIT, in milliseconds
uint64_t s_compile_waited_ms = 0;
bool s_compile_wait_timed_out = false;

// The capture writer's thread and the compile child are the work the guest waits for; a finished
// compile (state 2) is taken up by the frame step, so it does not count as running.
bool overlay_work_running() {
  if (get_capture_job_status().job_state == 1) return true;
  return autocompile_running() && autocompile_status().state == 1;
}

void compile_wait_hook() {
  if (s_compile_wait_timed_out || !overlay_work_running()) return;
  const auto start = std::chrono::steady_clock::now();
  uint64_t waited = 0;
  while (overlay_work_running()) {
    waited = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (s_compile_waited_ms + waited >= s_compile_wait_limit_ms) {
      s_compile_wait_timed_out = true;
      std::printf("demo_probe: the capture writer or the background compile was still at work after %llu s\n",
                  (unsigned long long)(s_compile_wait_limit_ms / 1000));
      std::fflush(stdout);
      request_exit();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s_compile_waited_ms += waited;
}
uint64_t s_hd_flush;
uint64_t s_diff_frame;

void diff_hook() {
  if (g_host_frame.frame != s_diff_frame) return;
  renderer_vram_read(0, 0);  // the GPU's drawing into the CPU copy first
  int count = -1;
  const int ok = vram_diff ? vram_diff(&count, nullptr, nullptr, nullptr) : 0;
  std::printf("demo_probe: vram_diff ok=%d count=%d\n", ok, count);
  std::fflush(stdout);
}

uint64_t s_temporal_frame;

// On the stop frame (before the demo hook ends the run): blending runs on the thread that
// presents, the one this hook runs on without the render thread.
void temporal_hook() {
  if (g_host_frame.frame != s_temporal_frame) return;
  if (!&g_gl_interp || !&g_gl_temporal) return;
  std::printf("demo_probe: temporal presents=%llu captures=%llu wide=%d size=%dx%d late=%llu\n",
              (unsigned long long)g_gl_temporal.temporal_presents, (unsigned long long)g_gl_interp.captures,
              g_gl_interp.mode, g_gl_interp.w, g_gl_interp.h, (unsigned long long)g_gl_temporal.late_frames);
  std::fflush(stdout);
}

void hd_hook() {
  const uint64_t frame = g_host_frame.frame;
  if (frame == 1) {
    char message[512] = "";
    if (!hd_open_pack(std::getenv("DEMO_HD_PACK"), (int)env_u64("DEMO_HD_REPLACE"), (int)env_u64("DEMO_HD_DUMP"),
                      message, sizeof message))
      std::printf("demo_probe: texture pack refused: %s\n", message);
  }
  if (frame == s_hd_flush) {
    char message[512] = "";
    const int flushed = hd_flush_session_dumps(message, sizeof message);
    HdDiagReport r;
    hd_diag(&r);
    const TexturePackSession* s = hd_current_session();
    std::printf("demo_probe: hd writes=%zu sources=%zu flush=%d dumped=%llu draws=%llu matched=%llu ready=%llu "
                "applied=%llu '%s'\n",
                s ? s->yaml_pack->write_records.size() : 0, s ? s->yaml_pack->pending.size() : 0, flushed,
                (unsigned long long)r.dumped_textures, (unsigned long long)r.draw_queries,
                (unsigned long long)r.matched_draws, (unsigned long long)r.ready_draws,
                (unsigned long long)r.applied_draws, r.diagnostic);
    std::fflush(stdout);
  }
}

uint64_t s_busy_ms;
bool s_stop_on_up;
uint64_t s_downs_seen, s_ups_before;  // ups counted when the load ended
bool s_load_ended;

void busy_hook() {
  const DynResGovernor& g = g_dynres.load;
  if (!s_load_ended && g.downs > 0) {
    s_load_ended = true;
    s_downs_seen = g.downs;
    s_ups_before = g.ups;
    std::printf("demo_probe: dynres load ended at frame %llu\n", (unsigned long long)g_host_frame.frame);
    std::fflush(stdout);
  }
  if (!s_load_ended) {
    const uint64_t until = SDL_GetTicksNS() + s_busy_ms * 1000000ull;
    while (SDL_GetTicksNS() < until) {
    }
  } else if (s_stop_on_up && g.ups > s_ups_before) {
    request_exit();
  }
}

void vpad_hook() {
  static SDL_Joystick* joystick;
  const uint64_t frame = g_host_frame.frame;
  if (frame == 1) {
    SDL_VirtualJoystickDesc d;
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.naxes = SDL_GAMEPAD_AXIS_COUNT;
    d.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    d.name = "Demo Virtual Pad";
    joystick = SDL_OpenJoystick(SDL_AttachVirtualJoystick(&d));
  }
  if (!joystick) return;
  if (frame >= s_vpad_press && frame <= s_vpad_press + 2) {
    std::printf("demo_probe: vpad frame %llu\n", (unsigned long long)frame);
    std::fflush(stdout);
  }
  if (frame == s_vpad_press) SDL_SetJoystickVirtualButton(joystick, SDL_GAMEPAD_BUTTON_SOUTH, true);
  if (frame == s_vpad_press + 10) SDL_SetJoystickVirtualButton(joystick, SDL_GAMEPAD_BUTTON_SOUTH, false);
}
// Installs the tables of DEMO_TABLES_SO and arms the text guard with DEMO_TEXT_EXE's text.
bool install_translated_tables() {
  const char* so = std::getenv("DEMO_TABLES_SO");
  if (!so || !*so) return true;
  void* h = dlopen(so, RTLD_NOW | RTLD_LOCAL);
  const auto* tables = h ? static_cast<const DispatchTables*>(dlsym(h, "generated_dispatch_tables")) : nullptr;
  if (!tables) {
    std::printf("demo_probe: cannot load the tables of %s: %s\n", so, dlerror());
    return false;
  }
  static std::vector<uint8_t> exe;
  const char* exe_path = std::getenv("DEMO_TEXT_EXE");
  if (exe_path) {
    std::ifstream f(exe_path, std::ios::binary);
    exe.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (exe.size() <= 2048) {
    std::printf("demo_probe: DEMO_TEXT_EXE must name the translated PS-X EXE\n");
    return false;
  }
  uint32_t load = 0;
  std::memcpy(&load, exe.data() + 0x18, 4);
  text_image_set(load & 0x1FFFFFFF, exe.data() + 2048, uint32_t(exe.size() - 2048));
  dispatch_tables_install(tables);
  std::printf("demo_probe: translated tables game=%u bios=%u\n", tables->game_count, tables->bios_count);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (!install_translated_tables()) return 2;
  DemoHookConfig config;
  config.stop_frame = env_u64("DEMO_STOP_FRAME");
  // Ahead of the demo hook, which leaves the run at the stop frame.
  if (env_u64("DEMO_VRAM_DIFF") && config.stop_frame) {
    s_diff_frame = config.stop_frame;
    host_register_frame_hook(diff_hook);
  }
  if (env_u64("DEMO_TEMPORAL") && config.stop_frame) {
    s_temporal_frame = config.stop_frame;
    host_register_frame_hook(temporal_hook);
  }
  config.shot_frame = env_u64("DEMO_SHOT_FRAME");
  if (const char* shot = std::getenv("DEMO_SHOT")) config.shot_path = shot;
  if (config.shot_path.empty()) config.shot_frame = 0;
  config.trace_every = env_u64("DEMO_TRACE");
  demo_hook_install(config);
  s_native_more = env_u64("DEMO_STOP_NATIVE");
  if (s_native_more) host_register_frame_hook(native_hook);
  s_compile_wait_limit_ms = env_u64("DEMO_COMPILE_WAIT") * 1000;
  if (s_compile_wait_limit_ms) host_register_frame_hook(compile_wait_hook);
  s_busy_ms = env_u64("DEMO_BUSY_MS");
  s_stop_on_up = env_u64("DEMO_STOP_ON_DYNRES_UP") != 0;
  if (s_busy_ms) host_register_frame_hook(busy_hook);
  s_vpad_press = env_u64("DEMO_VPAD_PRESS_FRAME");
  if (s_vpad_press) host_register_frame_hook(vpad_hook);
  s_hd_flush = env_u64("DEMO_HD_FLUSH_FRAME");
  if (std::getenv("DEMO_HD_PACK")) host_register_frame_hook(hd_hook);
  // The debug server's event ring, recording as when the server runs (read at the end).
  const bool event_ring = env_u64("DEMO_EVENT_RING") != 0;
  if (event_ring) debug_rings_start();
  const int status = host_main(argc, argv);
  const DemoHookResult& r = demo_hook_result();
  if (const char* png = std::getenv("DEMO_VRAM_PNG"); png && !r.vram.empty())
    demo_png_write(png, demo_vram_rgb(r.vram.data(), 0, 0, 1024, 512), 1024, 512);
  if (const char* raw = std::getenv("DEMO_VRAM_RAW"); raw && !r.vram.empty())
    if (FILE* f = std::fopen(raw, "wb")) {
      std::fwrite(r.vram.data(), 2, r.vram.size(), f);
      std::fclose(f);
    }
  const NativeExecStats native = native_exec_stats_snapshot();
  std::printf("demo_probe: native calls=%llu live=%d\n", (unsigned long long)native.calls_total,
              overlay_valid_entry_count());
  std::printf("demo_probe: interpreted dispatches=%llu\n", (unsigned long long)g_dispatch_stats.dirty_dispatches);
  if (event_ring) {
    debug_dispatch_line(R"({"cmd":"event_ring_tail","n":4000})");
    const std::string tail = debug_last_reply();
    size_t records = 0, native_records = 0;
    for (size_t at = tail.find("\"seq\":"); at != std::string::npos; at = tail.find("\"seq\":", at + 1)) ++records;
    for (size_t at = tail.find("\"mode\":\"NATIVE_OVERLAY\""); at != std::string::npos;
         at = tail.find("\"mode\":\"NATIVE_OVERLAY\"", at + 1))
      ++native_records;
    std::printf("demo_probe: event ring tail=%zu native=%zu\n", records, native_records);
  }
  KernelBlessStats bless{};
  kernel_bless_stats(&bless);
  std::printf("demo_probe: bios table calls=%llu kernel bound=%d clean=%llu mismatch=%llu\n",
              (unsigned long long)bios_table_hits, bios_builtin_kernel_bound(), (unsigned long long)bless.clean,
              (unsigned long long)bless.mismatch);
  std::printf("demo_probe: shadow calls=%llu skipped=%llu divergences=%llu\n", (unsigned long long)native.shadow_calls,
              (unsigned long long)native.shadow_skipped, (unsigned long long)native.divergences);
  if (s_compile_wait_limit_ms) {
    const AutocompileStatus ac = autocompile_status();
    std::printf("demo_probe: compile wait ms=%llu runs=%u fails=%u timed_out=%d\n",
                (unsigned long long)s_compile_waited_ms, ac.runs, ac.fails, s_compile_wait_timed_out ? 1 : 0);
  }
  if (s_busy_ms)
    std::printf("demo_probe: dynres downs=%llu ups=%llu\n", (unsigned long long)g_dynres.load.downs,
                (unsigned long long)g_dynres.load.ups);
  std::printf("demo_probe: clock=%llu idle skips=%llu\n", (unsigned long long)sched_now(),
              (unsigned long long)g_idle_skip_stats.skips);
  if (g_mem.ram) std::printf("demo_probe: ram crc=%08X\n", crc32_buffer(g_mem.ram, bus_ram_size()));
  std::printf("demo_probe: status=%d frames=%llu shots=%u ok=%d vram=%s\n", status, (unsigned long long)r.frames,
              get_screenshot_seq(), last_present_shot_ok(), r.vram_sha256.c_str());
  std::fflush(stdout);
  return status;
}
