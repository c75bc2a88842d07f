/*
 * Drives a demo run from a per-frame hook and turns its pictures into something tests can compare.
 * demo_hook_install stores the settings and registers demo_frame_hook, which traces, asks for the
 * screenshot, copies VRAM on the stop frame and ends the run; the caller then reads
 * demo_hook_result. The hook's functions share the file's static state, so installing again
 * discards the previous result. The rest needs no run: it hashes VRAM, converts it to RGB, writes
 * and reads 8-bit RGB PNGs with zlib, and compares a window picture with a golden one.
 */
#include "tests/host/demo_support.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_drive.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "core/hash.h"
#include "core/run_loop.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "host/frame_callback.h"
#include "host/screenshot.h"

namespace {

DemoHookConfig s_config;
DemoHookResult s_result;
bool s_installed = false;
bool s_shot_asked = false;  // a screenshot was asked for on the shot frame
uint32_t s_shot_seq = 0;    // the screenshots written before it

void demo_frame_hook() {
  const uint64_t frame = g_host_frame.frame;
  s_result.frames = frame;
  if (s_config.trace_every && frame % s_config.trace_every == 0) {
    const CpuContext* ctx = current_cpu_context();
    const IrqDeliveryStats& st = g_irq_delivery.stats;
    std::printf("demo_hook: frame %llu pc %08X ra %08X sr %08X istat %03X imask %03X irqs %llu vblank %llu "
                "disabled %llu masked %llu\n",
                (unsigned long long)frame, ctx ? ctx->pc : 0, ctx ? ctx->gpr[31] : 0,
                ctx ? ctx->cop0[kCop0Status] : 0, g_irq.i_stat, g_irq.i_mask, (unsigned long long)st.deliveries,
                (unsigned long long)st.vblank_deliveries, (unsigned long long)st.blocked_disabled,
                (unsigned long long)st.masked);
    // Each address ends at the first character that is not a hex digit, and that one character is
    // skipped: "80010000,80010004" reads two words.
    if (const char* w = std::getenv("DEMO_WATCH")) {  // comma-separated guest addresses
      for (const char* q = w; *q;) {
        char* end = nullptr;
        const uint32_t a = uint32_t(std::strtoul(q, &end, 16));
        std::printf("  [%08X]=%08X", a, ctx->read32(a));
        q = *end ? end + 1 : end;
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  if (s_config.shot_frame && frame == s_config.shot_frame) {
    // The count is taken before the request, so any later change of it means that a screenshot has
    // been written. A refused request leaves s_shot_asked false and the run does not wait for it.
    s_shot_seq = get_screenshot_seq();
    s_shot_asked = request_present_shot(s_config.shot_path.c_str()) != 0;
  }
  // Equality, not >=: the hook may go on for many frames while a screenshot is owed, and the kept
  // VRAM must stay that of the stop frame.
  if (s_config.stop_frame && frame == s_config.stop_frame) {
    renderer_vram_read(0, 0);  // a GPU back end brings its drawing into the CPU-side VRAM first
    const uint16_t* vram = gpu_get_vram();
    s_result.vram.assign(vram, vram + 1024 * 512);
    s_result.vram_sha256 = demo_vram_sha256(vram);
  }
  // A screenshot is taken by a later present (with frame blending, a blended one, which a loaded
  // machine may not show for a while): the run ends once it is written, VRAM kept from the stop
  // frame, 3,000 frames after it at the latest.
  const bool shot_owed = s_shot_asked && get_screenshot_seq() == s_shot_seq;
  // A shot frame after the stop frame is not waited for: nothing has been asked for yet, so the
  // run ends at once. Without a stop frame this hook never ends the run.
  if (s_config.stop_frame && frame >= s_config.stop_frame && (!shot_owed || frame >= s_config.stop_frame + 3000))
    request_exit();  // jumps back to the run loop
}

// PNG stores its integers with the high byte first; shifting gives that on any host, 320 becoming
// 00 00 01 40.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put_be32(out, uint32_t(data.size()));
  // The CRC covers the type and the data but not the length, so its start is noted after the
  // length is written.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc32_buffer(out.data() + start, out.size() - start));
}

// PNG's Paeth predictor: whichever neighbour is nearest to a + b - c. For a=50, b=60, c=55 the
// estimate is 55, so c wins. Ties must go to a, then b, or the decoded bytes drift from the
// encoder's.
int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

}  // namespace

void demo_hook_install(const DemoHookConfig& config) {
  s_config = config;
  s_result = DemoHookResult{};
  s_shot_asked = false;
  // Registered once only; a second registration would run the hook twice a frame.
  if (!s_installed) {
    s_installed = true;
    host_register_frame_hook(demo_frame_hook);
  }
}

// vram and its hash stay empty when the run ended before the stop frame, so callers check for
// that.
const DemoHookResult& demo_hook_result() { return s_result; }

std::string demo_vram_sha256(const uint16_t* vram) {
  uint8_t digest[32];
  sha256_digest(vram, 1024 * 512 * 2, digest);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : digest) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

std::vector<uint8_t> demo_vram_rgb(const uint16_t* vram, int x0, int y0, int w, int h) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Coordinates wrap at the VRAM's edges: column 1030 reads column 6.
      const uint16_t p = vram[((y0 + y) & 511) * 1024 + ((x0 + x) & 1023)];
      // Red is in the low five bits, then green, then blue; bit 15 is dropped. Each 0..31 becomes
      // 0..248, so full white comes out as 248, not 255.
      rgb.push_back(uint8_t((p & 31) << 3));
      rgb.push_back(uint8_t(((p >> 5) & 31) << 3));
      rgb.push_back(uint8_t(((p >> 10) & 31) << 3));
    }
  return rgb;
}

bool demo_png_write(const std::string& path, const std::vector<uint8_t>& rgb, int w, int h) {
  if (w <= 0 || h <= 0 || rgb.size() != size_t(w) * h * 3) return false;
  std::vector<uint8_t> raw;
  for (int y = 0; y < h; ++y) {
    // Every PNG row starts with its filter type; 0 means the bytes are stored as they are.
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + size_t(y) * w * 3, rgb.begin() + size_t(y + 1) * w * 3);
  }
  uLongf zsize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> z(zsize);
  if (compress2(z.data(), &zsize, raw.data(), uLong(raw.size()), 9) != Z_OK) return false;
  z.resize(zsize);
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, uint32_t(w));
  put_be32(ihdr, uint32_t(h));
  // 8 bits a channel, colour type 2 (RGB), then the standard compression and filter methods and no
  // interlacing. demo_png_read accepts just this layout.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose comes first so that the file is closed even after a short write; it also reports errors
  // from flushing the buffer.
  return std::fclose(f) == 0 && ok;
}

bool demo_png_read(const std::string& path, std::vector<uint8_t>* rgb, int* w, int* h) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> file;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
  std::fclose(f);
  // 33 bytes are the 8-byte signature plus a whole IHDR chunk (12 bytes of framing, 13 of data).
  if (file.size() < 33 || std::memcmp(file.data() + 1, "PNG", 3) != 0) return false;
  std::vector<uint8_t> z;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t len = be32(&file[at]);
    if (at + 12 + len > file.size()) return false;
    const uint8_t* type = &file[at + 4];
    const uint8_t* data = &file[at + 8];
    if (!std::memcmp(type, "IHDR", 4)) {
      *w = int(be32(data));
      *h = int(be32(data + 4));
      if (data[8] != 8 || data[9] != 2 || data[12] != 0) return false;
    } else if (!std::memcmp(type, "IDAT", 4)) {
      // The compressed stream may be split over several IDAT chunks; it inflates only when joined
      // in file order.
      z.insert(z.end(), data, data + len);
    } else if (!std::memcmp(type, "IEND", 4)) {
      break;
    }
    at += 12 + len;
  }
  if (*w <= 0 || *h <= 0) return false;
  const size_t stride = size_t(*w) * 3;
  std::vector<uint8_t> raw((stride + 1) * *h);
  uLongf raw_size = uLongf(raw.size());
  if (uncompress(raw.data(), &raw_size, z.data(), uLong(z.size())) != Z_OK || raw_size != raw.size()) return false;
  rgb->assign(stride * *h, 0);
  for (int y = 0; y < *h; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* row = rgb->data() + y * stride;
    const uint8_t* up = y ? row - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // Left, above and above-left bytes, three back because a pixel has three. They come from the
      // rows already decoded, so rows must be done top down; neighbours outside the picture count
      // as 0.
      const int a = i >= 3 ? row[i - 3] : 0, b = up ? up[i] : 0, c = (up && i >= 3) ? up[i - 3] : 0;
      int v = in[i];
      switch (filter) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: v += paeth(a, b, c); break;
        default: return false;
      }
      // Filters work modulo 256: 250 + 10 is stored as 4.
      row[i] = uint8_t(v);
    }
  }
  return true;
}

std::string demo_window_compare(const std::vector<uint8_t>& rgb, int w, int h, const std::string& golden_path,
                                const std::string& out_prefix) {
  std::vector<uint8_t> golden;
  int gw = 0, gh = 0;
  if (!demo_png_read(golden_path, &golden, &gw, &gh) || gw != 320 || gh != 240)
    return "cannot read the 320 x 240 golden picture " + golden_path;
  if (w <= 0 || h <= 0 || rgb.size() < size_t(w) * size_t(h) * 3) return "empty screenshot";
  std::vector<uint8_t> actual;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      // Samples the centre of each golden pixel's area: in a 960-wide window x=0 reads column 1
      // and x=319 column 958, so the index stays below w.
      const int sx = (2 * x + 1) * w / 640, sy = (2 * y + 1) * h / 480;
      const uint8_t* p = &rgb[(size_t(sy) * w + sx) * 3];
      actual.insert(actual.end(), p, p + 3);
    }
  std::vector<uint8_t> diff(actual.size(), 0);
  int differing = 0;
  for (size_t i = 0; i < actual.size(); i += 3) {
    bool off = false;
    for (int c = 0; c < 3; ++c) off |= std::abs(int(actual[i + c]) - int(golden[i + c])) > 48;
    if (off) {
      ++differing;
      diff[i] = 255;
    }
  }
  // Up to 1 % may differ: 768 pixels pass, 769 fail. An empty string means a match, and pictures
  // are written only on failure.
  if (differing <= 320 * 240 / 100) return "";
  demo_png_write(out_prefix + "_actual.png", actual, 320, 240);
  demo_png_write(out_prefix + "_diff.png", diff, 320, 240);
  return std::to_string(differing) + " of 76800 pixels differ from " + golden_path + "; the actual picture is " +
         out_prefix + "_actual.png (differences in red: " + out_prefix + "_diff.png)";
}

void demo_unmount_disc() {
  cdrom_close_image(g_cdrom.disc);
  g_cdrom.disc = nullptr;
}
