// Guest cycle profile, frame latency ring, present image ring and GPU timeline, with their
// commands. All stores exist only once the debug server started; the writers test one pointer.
#include "debug/guest_profile.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/sched.h"
#include "config/env_table.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/json_fields.h"
#include "debug/png_writer.h"
#include "debug/request.h"
#include "debug/server.h"

namespace {

// One sampler hit. The struct carries no sequence number of its own. A sample is identified by its
// absolute position in the count, which the commands recompute from s_gcp_total.
struct GcpSample {
  uint64_t cycle;
  uint32_t frame, block, fn, ra, native, disp, weight;
  uint8_t phase, flags;
};
GcpSample* s_gcp;
// Counts samples written since the start and is not reduced at the ring size. The slot is the
// count masked with kGcpRing - 1, which works only while kGcpRing is a power of two.
uint64_t s_gcp_total;
uint32_t s_gcp_period;

// Stamps of one host frame, with stamp[0] as the input or start time and 1 to 3 set by
// frame_latency_mark. A zero stamp means the stage was not reached. owner holds the absolute frame
// number, so a reader can tell whether the slot still belongs to the frame it looks for.
struct LatencySlot {
  uint64_t stamp[4];
  uint64_t owner;
};
LatencySlot* s_lat;
uint64_t s_lat_total;
char s_backend[16] = "?";
int s_present_mode = 1;

// One thumbnail of 120 rows. pixels points into the ring's shared block, with room for 720 x 120
// pixels, but rows are packed at width rather than at 720. Readers must therefore step by width.
struct PresentSlot {
  uint32_t key, sequence;
  uint16_t width;
  uint8_t valid;
  uint16_t* pixels;
};
// write_index is wrapped by modulo instead of a mask because 600 slots is not a power of two.
// pushes numbers the images and keeps growing when slots are reused.
struct PresentRing {
  PresentSlot slots[kPresentImageSlots];
  uint16_t* block;
  uint32_t write_index, pushes;
  int enable;  // 0 unknown, 1 on, 2 off
  int frozen;
};
PresentRing* s_present;

struct TimelineRecord {
  uint64_t cycle;
  uint32_t frame, arg, value;
  uint8_t kind;
};
TimelineRecord* s_timeline;
uint64_t s_timeline_total;
int s_timeline_paused;

// The monotonic clock keeps differences between stamps valid when the wall clock is changed. For
// example 2 s and 5 ns become 2000000005.
uint64_t ticks_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
constexpr double kTicksPerUs = 1000.0;  // the counter is in nanoseconds

// Installed as the scheduler's sampler callback by guest_cycle_profile_arm_impl. It overwrites the
// oldest sample once the ring is full.
void gcp_sample(uint64_t cycle, uint32_t weight) {
  GcpSample* ring = s_gcp;
  if (!ring) return;
  GcpSample& s = ring[s_gcp_total & (kGcpRing - 1)];
  s.cycle = cycle;
  s.frame = guest_frame_counter();
  s.block = 0;
  s.fn = 0;
  s.ra = current_cpu_ra();
  s.native = 0;
  s.disp = current_function_pc;
  s.weight = weight;
  s.phase = uint8_t(exec_phase);
  s.flags = sched_in_interrupt() ? 1 : 0;
  // Advancing the count last means that total - 1 names a filled sample, which is how the commands
  // find the newest one.
  ++s_gcp_total;
}

// Decides on first use whether the ring runs, then allocates the pixel block. It dereferences the
// ring for present_take_slot too, which does no checks itself, so a push must get true from here
// first.
bool present_enabled() {
  PresentRing* r = s_present;
  if (!r) return false;
  if (r->enable == 0) {
    const char* v = env_raw(EnvVar::PSX_PRESENT_IMAGE_RING);
    // Only a value starting with the character 0 turns the ring off. An unset variable or any
    // other text leaves it on.
    r->enable = (v && v[0] == '0') ? 2 : 1;
  }
  if (r->enable == 1 && !r->block) {
    // The block takes 600 * 720 * 120 * 2 = 103680000 bytes, so it is allocated on the first
    // accepted push or image request and not at server start.
    r->block = static_cast<uint16_t*>(std::calloc(size_t(kPresentImageSlots) * 720 * 120, sizeof(uint16_t)));
    // A failed allocation switches the ring off for good, so later pushes do not retry it. On
    // success slot i starts at pixel i * 86400, for instance slot 3 at 259200.
    if (!r->block) r->enable = 2;
    else
      for (uint32_t i = 0; i < kPresentImageSlots; ++i) r->slots[i].pixels = r->block + size_t(i) * 720 * 120;
  }
  return r->enable == 1;
}

// Claims the next slot and fills in its header; the caller must then write width * 120 pixels.
// Callers validate their input first, because a claimed slot has already lost its old image.
PresentSlot* present_take_slot(uint32_t key, int width) {
  PresentRing* r = s_present;
  PresentSlot& s = r->slots[r->write_index];
  r->write_index = (r->write_index + 1) % kPresentImageSlots;
  s.key = key;
  s.width = uint16_t(width);
  // The increment comes first, so sequence numbers start at 1 and a request for sequence 0 finds
  // nothing in a fresh ring.
  s.sequence = ++r->pushes;
  s.valid = 1;
  return &s;
}

struct LatencyStat {
  double mean = 0, min = 0, max = 0, p50 = 0, p95 = 0;
  int n = 0;
};

// Sorts the caller's list in place and reads the percentiles by truncated index, without
// interpolation. With 10 values p50 is element 5 and p95 is element 9, counted from 0. An empty
// list gives zeros with n = 0.
LatencyStat latency_stat(std::vector<double>& v) {
  LatencyStat s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.n = int(v.size());
  s.mean = sum / s.n;
  s.min = v.front();
  s.max = v.back();
  s.p50 = v[size_t(0.5 * s.n)];
  s.p95 = v[size_t(0.95 * s.n)];
  return s;
}

}  // namespace

// Can be called again, since a store that exists is kept with its contents. A failed calloc leaves
// that pointer null, and the matching writers then return early. Arming comes last because
// guest_cycle_profile_arm_impl does nothing while s_gcp is null.
void guest_profile_start() {
  if (!s_gcp) s_gcp = static_cast<GcpSample*>(std::calloc(kGcpRing, sizeof(GcpSample)));
  if (!s_lat) s_lat = static_cast<LatencySlot*>(std::calloc(kLatencySlots, sizeof(LatencySlot)));
  if (!s_present) s_present = static_cast<PresentRing*>(std::calloc(1, sizeof(PresentRing)));
  if (!s_timeline) s_timeline = static_cast<TimelineRecord*>(std::calloc(kGpuTimelineRing, sizeof(TimelineRecord)));
  guest_cycle_profile_arm();
}

// ---- guest cycle profile ------------------------------------------------------------------------

void guest_cycle_profile_arm_impl() {
  if (!s_gcp) return;
  uint64_t period = 4096;
  if (const char* v = env_raw(EnvVar::PSX_GCP_PERIOD); v && v[0]) {
    uint64_t n = 0;
    // Text that does not parse falls back to 4096. A parsed 0 is kept, and it turns sampling off
    // below by installing a null callback.
    period = parse_u64_auto(v, &n) ? n : 4096;
  }
  s_gcp_period = uint32_t(period);
  g_sched.sampler_period = s_gcp_period;
  g_sched.sampler_callback = s_gcp_period ? gcp_sample : nullptr;
  g_sched.sampler_next = 0;
}

// ---- frame latency ------------------------------------------------------------------------------

void frame_latency_begin() {
  if (!s_lat) return;
  LatencySlot& s = s_lat[s_lat_total & (kLatencySlots - 1)];
  // The slot may still hold the frame from 4096 frames ago. Without this clearing, a stage the new
  // frame skips would show that old time.
  s.stamp[1] = s.stamp[2] = s.stamp[3] = 0;
  s.owner = s_lat_total;
  s.stamp[0] = ticks_now();
  ++s_lat_total;
}

// Stamps the frame opened by the latest frame_latency_begin. Stage 0 is refused here because only
// frame_latency_begin and frame_latency_restamp_input set it.
void frame_latency_mark(int stage) {
  // The test for zero frames matters because total - 1 would wrap and write into slot 4095, which
  // no frame owns yet.
  if (!s_lat || stage < 1 || stage > 3 || s_lat_total == 0) return;
  s_lat[(s_lat_total - 1) & (kLatencySlots - 1)].stamp[stage] = ticks_now();
}

// Moves the start of the current frame to now, so the input_to_swap and input_to_paced spans count
// from here. It also shifts the frame_period values on both sides of this frame.
void frame_latency_restamp_input() {
  if (!s_lat || s_lat_total == 0) return;
  s_lat[(s_lat_total - 1) & (kLatencySlots - 1)].stamp[0] = ticks_now();
}

void set_present_backend_name(const char* name) {
  if (!name) return;
  std::strncpy(s_backend, name, sizeof s_backend - 1);
  // strncpy writes no terminator when the name fills the limit, so the last byte is set by hand.
  // Names are cut to 15 characters.
  s_backend[sizeof s_backend - 1] = 0;
}
void set_present_mode(int mode) { s_present_mode = mode; }

// ---- present image ring -------------------------------------------------------------------------

void present_image_ring_push_rgba(uint32_t key, const uint8_t* rows, int width, int stride, int flip) {
  // s_present is tested before frozen and present_enabled because both dereference it.
  // present_enabled comes last so that a rejected call does not allocate the pixel block.
  if (!rows || width < 1 || width > 720 || !s_present || s_present->frozen || !present_enabled()) return;
  PresentSlot* s = present_take_slot(key, width);
  for (int y = 0; y < 120; ++y) {
    // stride counts bytes here. With flip set the source is read bottom up, so output row 0 comes
    // from source row 119.
    const uint8_t* src = rows + size_t(stride) * size_t(flip ? 119 - y : y);
    uint16_t* dst = s->pixels + size_t(y) * size_t(width);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = src + 4 * x;
      // Drops the low bits of each channel and ignores the fourth byte. For example 255, 128, 8
      // becomes 31, 32, 1, which packs to 0xFC01.
      dst[x] = uint16_t((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3));
    }
  }
}

// Scales a frame to 120 rows by averaging the block of source pixels under each output pixel.
// stride counts pixels here, unlike the byte stride of present_image_ring_push_rgba, and red sits
// in bits 16 to 23.
void present_image_ring_push_scaled(uint32_t key, const uint32_t* pixels, int width, int height, int stride) {
  if (!pixels || width <= 0 || height <= 0 || !s_present || s_present->frozen || !present_enabled()) return;
  // The width keeps the source's aspect ratio, with half the height added for rounding. 640 x 480
  // gives (76800 + 240) / 480 = 160. The 64-bit product avoids overflow, and the clamp below keeps
  // a row within the slot.
  int d = int((int64_t(width) * 120 + height / 2) / height);
  d = d < 1 ? 1 : d > 720 ? 720 : d;
  PresentSlot* s = present_take_slot(key, d);
  for (int y = 0; y < 120; ++y) {
    int y0 = int(int64_t(y) * height / 120), y1 = int(int64_t(y + 1) * height / 120);
    // When the source has fewer than 120 rows a range can be empty, so it is widened to one row.
    // With height 60, output row 0 gives 0 to 0 and becomes 0 to 1, so source rows repeat.
    if (y1 <= y0) y1 = y0 + 1;
    if (y1 > height) y1 = height;
    for (int x = 0; x < d; ++x) {
      int x0 = int(int64_t(x) * width / d), x1 = int(int64_t(x + 1) * width / d);
      if (x1 <= x0) x1 = x0 + 1;
      if (x1 > width) x1 = width;
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx) {
          const uint32_t p = pixels[size_t(yy) * size_t(stride) + size_t(xx)];
          r += (p >> 16) & 0xFF;
          g += (p >> 8) & 0xFF;
          b += p & 0xFF;
          ++n;
        }
      if (!n) n = 1;
      // Channels are averaged at full precision and reduced to 5, 6 and 5 bits afterwards. The
      // shift binds tighter than the or, so the final >> 3 applies to blue alone.
      s->pixels[size_t(y) * size_t(d) + size_t(x)] = uint16_t((r / n / 8) << 11 | (g / n / 4) << 5 | (b / n) >> 3);
    }
  }
}

// While frozen, both push functions return before taking a slot, so the held images and their
// sequence numbers stay put for reading. A call made before the ring exists has no effect.
void present_image_ring_set_frozen(int flag) {
  if (s_present) s_present->frozen = flag ? 1 : 0;
}

// ---- GPU timeline -------------------------------------------------------------------------------

void gpu_timeline_record_impl(uint32_t kind, uint32_t arg, uint32_t value) {
  TimelineRecord* ring = s_timeline;
  // Events that arrive while paused are not counted, so the event numbers show no gap for the
  // pause.
  if (!ring || s_timeline_paused) return;
  TimelineRecord& r = ring[s_timeline_total & (kGpuTimelineRing - 1)];
  r.cycle = g_sched.caught_up;
  r.frame = guest_frame_counter();
  r.arg = arg;
  r.value = value;
  r.kind = uint8_t(kind);
  ++s_timeline_total;
}

void gpu_timeline_set_paused(int flag) { s_timeline_paused = flag ? 1 : 0; }

// ---- commands -----------------------------------------------------------------------------------

void debug_cmd_gcp_ring(int id, const char* line) {
  // Replies in one of three forms: a CSV file when path is given, a weight table when key is
  // given, and otherwise just the header. path wins when both are present.
  int frame_lo = arg_int(line, "frame_lo", 0);
  if (frame_lo < 0) frame_lo = 0;
  const int frame_hi_arg = arg_int(line, "frame_hi", -1);
  // A missing or negative frame_hi means no upper limit.
  const uint64_t hi = frame_hi_arg < 0 ? ~0ull : uint64_t(uint32_t(frame_hi_arg));
  const uint64_t lo = uint64_t(frame_lo);
  char path[512], key[16];
  const bool has_path = arg_str(line, "path", path, sizeof path) && path[0];
  const bool has_key = arg_str(line, "key", key, sizeof key) && key[0];
  int top = arg_int(line, "top", 32);
  top = top < 1 ? 1 : top > 256 ? 256 : top;
  const uint64_t total = s_gcp ? s_gcp_total : 0;
  const uint64_t held = total < kGcpRing ? total : kGcpRing;
  // With total = 600000 the ring holds 524288 samples. The oldest is number 75712 in slot 75712,
  // and the newest is number 599999 in slot 75711.
  const GcpSample* oldest = held ? &s_gcp[(total - held) & (kGcpRing - 1)] : nullptr;
  const GcpSample* newest = held ? &s_gcp[(total - 1) & (kGcpRing - 1)] : nullptr;
  std::string header;
  // The header text is built without its braces so that each reply form can wrap it and append its
  // own fields.
  JsonFields(header).i("id", id).flag("ok", true).u("period", s_gcp ? s_gcp_period : 0).u64("total", total)
      .u("capacity", kGcpRing).u("oldest_frame", oldest ? oldest->frame : 0)
      .u("newest_frame", newest ? newest->frame : 0)
      .u64("oldest_cycle", (unsigned long long)(oldest ? oldest->cycle : 0))
      .u64("newest_cycle", (unsigned long long)(newest ? newest->cycle : 0));
  auto in_range = [&](const GcpSample& s) { return s.frame >= lo && s.frame <= hi; };
  if (has_path) {
    if (!debug_plain_file_name(path)) return reply_error(id, kDebugBadPathError);
    DebugOutFile out;
    if (!debug_out_open(path, &out)) return reply_error(id, "cannot open path");
    std::fprintf(out.f, "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n");
    uint64_t rows = 0, weight = 0;
    for (uint64_t i = total - held; i < total; ++i) {
      const GcpSample& s = s_gcp[i & (kGcpRing - 1)];
      if (!in_range(s)) continue;
      std::fprintf(out.f, "%llu,%llu,%u,%u,%u,%u,%08X,%08X,%08X,%08X,%08X\n", (unsigned long long)i,
                   (unsigned long long)s.cycle, s.frame, s.weight, unsigned(s.phase), unsigned(s.flags), s.block, s.fn,
                   s.ra, s.native, s.disp);
      ++rows;
      weight += s.weight;
    }
    if (!debug_out_commit(&out, true)) return reply_error(id, "cannot open path");
    return reply_json(JsonFields().add("{%s", header.c_str()).u64("rows", rows).u64("weight", weight).raw("}"));
  }
  if (!has_key) return reply_printf("{%s}", header.c_str());
  // used is a separate flag because 0 is a valid value to group by and cannot mark an empty slot.
  struct Entry {
    uint32_t value;
    uint64_t weight;
    bool used;
  };
  try {
    // A fixed-size hash table with open addressing. 16384 is a power of two, so the 0x3FFF mask
    // below wraps both the hash and the probe.
    std::vector<Entry> table(16384, Entry{0, 0, false});
    uint64_t rows = 0, weight = 0, drops = 0;
    for (uint64_t i = total - held; i < total; ++i) {
      const GcpSample& s = s_gcp[i & (kGcpRing - 1)];
      if (!in_range(s)) continue;
      ++rows;
      weight += s.weight;
      // Only the first letter of key counts: b, r, n or d selects block, ra, native or disp, and
      // anything else groups by fn.
      const uint32_t v = key[0] == 'b' ? s.block : key[0] == 'r' ? s.ra : key[0] == 'n' ? s.native
                         : key[0] == 'd' ? s.disp : s.fn;
      // Dividing by 4 removes the low bits, which are equal for aligned addresses. Values such as
      // 0x1000 and 0x1001 start at the same slot but stay separate, because the full value is
      // compared.
      uint32_t slot = uint32_t((v / 4) * 0x9E3779B1u) & 0x3FFF;
      bool placed = false;
      // Entries are not removed, so reaching an unused slot proves the value is new. The limit of
      // 64 probes bounds the work per sample when the table fills up.
      for (int probe = 0; probe < 64; ++probe, slot = (slot + 1) & 0x3FFF) {
        Entry& e = table[slot];
        if (e.used && e.value == v) {
          e.weight += s.weight;
          placed = true;
          break;
        }
        if (!e.used) {
          e = Entry{v, s.weight, true};
          placed = true;
          break;
        }
      }
      // drops adds up weight, not rows. That weight is also in the total, so the shares of the
      // listed entries then sum to less than 1.
      if (!placed) drops += s.weight;
    }
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < 16384; ++i)
      if (table[i].used) order.push_back(i);
    // The sort is stable, so entries of equal weight keep their table order and the same data
    // gives the same list.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return table[a].weight > table[b].weight; });
    DebugText t(4096 + size_t(top) * 80);
    char k[40];
    // The key is request text echoed in the reply, so it has to be escaped to keep the JSON valid.
    json_escape_into(k, sizeof k, key);
    JsonFields(t.s).add("{%s", header.c_str()).str("key", k).u64("rows", rows).u64("weight", weight).u64("drops", drops)
        .list("top");
    for (size_t i = 0; i < order.size() && i < size_t(top); ++i) {
      const Entry& e = table[order[i]];
      JsonFields(t.s).add("%s{", i ? "," : "").hex("addr", e.value, 8).u64("weight", e.weight)
          .fixed("share", weight ? double(e.weight) / double(weight) : 0.0, 4).raw("}");
    }
    t.add("]}");
    reply_append(t.s.c_str());
  } catch (const std::bad_alloc&) {
    // The reply is handed over as the last step of the try block, so a failed allocation before
    // that sends just this error.
    reply_error(id, "oom");
  }
}

void debug_cmd_latency(int id, const char* line) {
  int window = arg_int(line, "window", 240);
  if (window <= 0) window = 240;
  const bool raw = arg_int(line, "raw", 0) != 0;
  int count = arg_int(line, "count", 120);
  if (count <= 0) count = 120;
  const uint64_t total = s_lat ? s_lat_total : 0;
  // Returns a frame's slot only if that frame still owns it. s_lat is dereferenced unchecked
  // because total is 0 without a store, and the loops that call this then do not run.
  auto slot = [&](uint64_t f) -> const LatencySlot* {
    const LatencySlot& s = s_lat[f & (kLatencySlots - 1)];
    return s.owner == f ? &s : nullptr;
  };
  std::vector<double> period, to_swap, swap_block, to_paced;
  const uint64_t wn = std::min<uint64_t>({total, uint64_t(window), kLatencySlots});
  for (uint64_t f = total - wn; f < total; ++f) {
    const LatencySlot* s = slot(f);
    if (!s) continue;
    if (f > 0) {
      const LatencySlot* p = slot(f - 1);
      // The previous frame may already be overwritten. With 5000 frames and a window of 4096, the
      // first frame is 904 and the slot of 903 now belongs to 4999, so slot returns null and no
      // period is recorded.
      if (p && p->stamp[0] && s->stamp[0] && p->stamp[0] <= s->stamp[0])
        period.push_back(double(s->stamp[0] - p->stamp[0]) / kTicksPerUs);
    }
    // Adds a span only if both stages were stamped and are in order. The lists can therefore
    // differ in length, which is why each one reports its own n.
    auto span = [&](std::vector<double>& v, int a, int b) {
      if (s->stamp[a] && s->stamp[b] && s->stamp[b] >= s->stamp[a])
        v.push_back(double(s->stamp[b] - s->stamp[a]) / kTicksPerUs);
    };
    span(to_swap, 0, 2);
    span(swap_block, 2, 3);
    span(to_paced, 0, 1);
  }
  char backend[40];
  json_escape_into(backend, sizeof backend, s_backend);
  DebugText summary(2048);
  JsonFields(summary.s).raw("{").str("backend", backend).i("present_mode", s_present_mode).u64("frames", total)
      .raw(",");
  const char* names[] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
  std::vector<double>* lists[] = {&period, &to_swap, &swap_block, &to_paced};
  for (int i = 0; i < 4; ++i) {
    const LatencyStat st = latency_stat(*lists[i]);
    JsonFields(summary.s).add("%s\"%s\":{", i ? "," : "", names[i]).fixed("mean_us", st.mean, 1)
        .fixed("min_us", st.min, 1).fixed("max_us", st.max, 1).fixed("p50_us", st.p50, 1).fixed("p95_us", st.p95, 1)
        .i("n", st.n).raw("}");
  }
  summary.add("}");
  if (!raw) return reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("summary", summary.s.c_str())
      .raw("}"));
  DebugText frames(16384);
  frames.s.push_back('[');
  const uint64_t cn = std::min<uint64_t>({total, uint64_t(count), kLatencySlots});
  uint64_t base = 0;
  bool first = true;
  for (uint64_t f = total - cn; f < total; ++f) {
    const LatencySlot* s = slot(f);
    if (!s) continue;
    // Ends the list while there is room left for one more entry, keeping the text near 16384
    // bytes. As the loop runs from the oldest frame, the newest ones are left out.
    if (16384 - frames.s.size() < 128) break;
    if (first) base = s->stamp[0];
    // Times are in microseconds from the input stamp of the first listed frame. A stage that was
    // not reached shows as -1. Working in double lets a stamp before the base come out negative
    // instead of wrapping.
    auto rel = [&](uint64_t v) { return v ? (double(v) - double(base)) / kTicksPerUs : -1.0; };
    JsonFields(frames.s).add("%s{", first ? "" : ",").u64("f", f)
        .fixed("input", first ? 0.0 : (double(s->stamp[0]) - double(base)) / kTicksPerUs, 1)
        .fixed("paced", rel(s->stamp[1]), 1).fixed("swap_begin", rel(s->stamp[2]), 1)
        .fixed("swap_end", rel(s->stamp[3]), 1).raw("}");
    first = false;
  }
  frames.s.push_back(']');
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("summary", summary.s.c_str())
      .json("frames", frames.s.c_str()).raw("}"));
}

void debug_cmd_present_image_ring_stats(int id, const char*) {
  uint32_t oldest = 0, newest = 0, oseq = 0, nseq = 0;
  int count = 0;
  if (s_present)
    for (const PresentSlot& s : s_present->slots) {
      if (!s.valid) continue;
      // The count of zero makes the first valid slot seed each minimum and maximum. With no valid
      // slot they all stay 0. Keys and sequences are tracked apart because the key comes from the
      // caller and need not rise.
      if (!count || s.key < oldest) oldest = s.key;
      if (!count || s.key > newest) newest = s.key;
      if (!count || s.sequence < oseq) oseq = s.sequence;
      if (!count || s.sequence > nseq) nseq = s.sequence;
      ++count;
    }
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("oldest", oldest).u("newest", newest)
      .i("count", count).u("oldest_sequence", oseq).u("newest_sequence", nseq)
      .i("frozen", s_present ? s_present->frozen : 0).i("capacity", int(kPresentImageSlots)).i("height", 120).raw("}"));
}

void debug_cmd_present_image_ring_get(int id, const char* line) {
  const int frame = arg_int(line, "frame", -1);
  const int sequence = arg_int(line, "sequence", -1);
  char path[512];
  const bool has_path = arg_str(line, "path", path, sizeof path) != nullptr;
  if ((frame < 0 && sequence < 0) || !has_path) return reply_error(id, "need frame or sequence and path");
  if (!debug_plain_file_name(path)) return reply_error(id, kDebugBadPathError);
  const PresentSlot* hit = nullptr;
  if (s_present && present_enabled())
    for (const PresentSlot& s : s_present->slots) {
      if (!s.valid) continue;
      // A sequence of 0 or more takes precedence over frame. Several images can share a key, and
      // the search by frame returns the first match in slot order, so sequence is the exact way to
      // pick one.
      if (sequence >= 0 ? s.sequence == uint32_t(sequence) : s.key == uint32_t(frame)) {
        hit = &s;
        break;
      }
    }
  if (!hit) return reply_error(id, "image not in presented-image ring");
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(size_t(hit->width) * 120 * 3);
  } catch (const std::bad_alloc&) {
    return reply_error(id, "image not in presented-image ring");
  }
  for (size_t i = 0; i < size_t(hit->width) * 120; ++i) {
    const uint16_t p = hit->pixels[i];
    // Shifts the channels back to 8 bits and leaves the low bits zero, so white comes out as 248,
    // 252, 248.
    rgb[3 * i] = uint8_t((p >> 11) << 3);
    rgb[3 * i + 1] = uint8_t(((p >> 5) & 0x3F) << 2);
    rgb[3 * i + 2] = uint8_t((p & 0x1F) << 3);
  }
  DebugOutFile out;
  if (!debug_out_open(path, &out)) return reply_error(id, "png write failed");
  const bool ok = png_write_rgb(out.f, rgb.data(), hit->width, 120);
  if (!debug_out_commit(&out, ok)) return reply_error(id, "png write failed");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("frame", hit->key).i("sequence", int(hit->sequence))
      .i("width", int(hit->width)).i("height", 120).raw("}"));
}

void debug_cmd_gpu_timeline(int id, const char* line) {
  const uint64_t total = s_timeline ? s_timeline_total : 0;
  // Taking the maximum first keeps the unsigned subtraction from wrapping. A total of 100 starts
  // at 0, and a total of 40000 starts at 7232.
  const uint64_t start = std::max<uint64_t>(total, kGpuTimelineRing) - kGpuTimelineRing;
  const int newest_frame = total ? int(s_timeline[(total - 1) & (kGpuTimelineRing - 1)].frame) : 0;
  const int to = arg_int(line, "to", newest_frame);
  // Without arguments the range is the newest frame and the seven before it. from is raised to 0
  // but to is not, so a negative to ends in the error below.
  int from = arg_int(line, "from", to - 7);
  if (from < 0) from = 0;
  if (to < from) return reply_error(id, "to < from");
  try {
    DebugText t(328960);
    JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total)
        .uints("frames", {uint32_t(total ? s_timeline[start & (kGpuTimelineRing - 1)].frame : 0u),
            uint32_t(total ? uint32_t(newest_frame) : 0u)})
        .list("events");
    static const char* const names[] = {"?", "vblank", "disp_start", "draw_area", "ll_start", "ll_end",
                                        "present", "present_skip", "disp_capture", "fill"};
    int emitted = 0;
    // Scans from the oldest held event and stops at 4096 events or at the text limit, so a wide
    // range loses its newest events first.
    for (uint64_t i = start; i < total && emitted < 4096 && t.s.size() <= 327807; ++i) {
      const TimelineRecord& r = s_timeline[i & (kGpuTimelineRing - 1)];
      if (int(r.frame) < from || int(r.frame) > to) continue;
      // Each event is an array of its number, cycle, frame, kind name, arg and value. Kinds above
      // 9 print as ? because the name table ends there.
      t.add("%s[%llu,%llu,%u,\"%s\",%u,%u]", emitted ? "," : "", (unsigned long long)i, (unsigned long long)r.cycle,
            r.frame, r.kind <= 9 ? names[r.kind] : "?", r.arg, r.value);
      ++emitted;
    }
    JsonFields(t.s).raw("]").json("truncated", emitted == 4096 ? "true" : "false").raw("}");
    reply_append(t.s.c_str());
  } catch (const std::bad_alloc&) {
    reply_error(id, "alloc failed");
  }
}
