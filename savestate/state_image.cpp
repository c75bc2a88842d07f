// The machine state image (see state_image.h).
#include "savestate/state_image.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/atomic_file.h"
#include "core/bios_module.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/write_queue.h"
#include "framegen/fg_transform_history.h"
#include "geometry/gte.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/vram_dirty.h"
#include "savestate/slots.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

namespace {

// The two profile constants: every image carries the first, 8 MiB runs also the second.
constexpr uint32_t kProfileBuild = 0xC0B5A11Eu;
constexpr uint32_t kProfileRam8 = 0x8B2E4F17u;
constexpr uint32_t kVramBytes = 1024 * 512 * 2;
constexpr uint32_t kVramRowBytes = 2048;
// The words are copied straight from the start of CpuContext, so the order of its first 524 bytes
// is part of the image format; moving a field there changes what older images mean.
constexpr uint32_t kCpuWords = 131;
constexpr uint32_t kCpuBytes = kCpuWords * 4;
constexpr uint32_t kTimerBytes = 48;
constexpr uint32_t kTimingBytes = 48;
constexpr uint32_t kIcacheBytes = 4096;
// The 16 register words take 64 bytes and the 21 timing words 84, in the order in which
// memctl_state_of reads them: 148 bytes in all.
constexpr uint32_t kMemControlBytes = 64 + 4 * (9 + 1 + 1 + 9 + 1);
constexpr uint32_t kCdRingMaxFrames = 352800;

// ---- VRAM mirror ------------------------------------------------------------------------------
uint16_t* s_mirror;
// True while the mirror equals VRAM except for the rows marked dirty since it was last brought up
// to date. Only then may a save copy just the dirty rows.
bool s_mirror_valid;
uint32_t s_last_rows = 512;
int s_last_incremental;

// ---- deferred save ----------------------------------------------------------------------------
char s_deferred_path[512];
uint32_t s_deferred_bios, s_deferred_entry;

// The low byte goes first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}
// Reads byte by byte, so p needs no alignment; payloads follow each other in the image without
// padding. Each byte is widened before its shift, which keeps a top byte of 80h or more out of the
// sign bit of an int.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

// The timing half of the memory-control section (after the 16 register words).
MemctlTimingState memctl_state_of(const uint8_t* p) {
  // Reads 84 bytes without a length check, in the order in which savestate_write lays them out;
  // both must change together. section_ok gets here only after the section's length has been found
  // right.
  MemctlTimingState s{};
  for (uint32_t k = 0; k < 9; ++k, p += 4) s.reg[k] = get32(p);
  s.written = get32(p);
  s.pending = get32(p + 4);
  p += 8;
  for (uint32_t k = 0; k < 9; ++k, p += 4) s.now_reg[k] = get32(p);
  s.now_written = get32(p);
  return s;
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// Leading bits equal to the sign bit of v (32 for 0 and -1).
uint32_t leading_sign_bits(uint32_t v) {
  // A negative value is inverted, so that its leading ones can be counted as zeros: 0x0000FFFF
  // gives 16, 0xFFFFFF00 gives 24. Zero has to be answered before the builtin, whose result for 0
  // is undefined.
  if (v & 0x80000000u) v = ~v;
  if (v == 0) return 32;
  return uint32_t(__builtin_clz(v));
}

bool mirror_alloc() {
  // Allocated on first use and kept for later saves and loads. After a failure the pointer is
  // still null, so the next call tries again.
  if (!s_mirror) s_mirror = static_cast<uint16_t*>(std::calloc(1, kVramBytes));
  return s_mirror != nullptr;
}

// Compressed images, and runs without dirty tracking, read all of VRAM into a temporary buffer and
// leave the mirror and the dirty bits alone. Raw images with tracking bring the mirror up to date
// from the shadow, or from the renderer when there is no shadow, and write the mirror.
int write_vram_section(SaveStateSink* sink) {
  if (!sink->raw || !vram_dirty_is_enabled()) {
    uint16_t* buf = static_cast<uint16_t*>(std::malloc(kVramBytes));
    if (!buf) return 0;
    renderer_transfer_out(0, 0, 1024, 512, buf);
    const int ok = savestate_write_section(sink, kSecVram, buf, kVramBytes);
    std::free(buf);
    s_last_rows = 512;
    s_last_incremental = 0;
    return ok;
  }
  if (!mirror_alloc()) return 0;
  const uint16_t* shadow = get_vram_shadow();
  if (!shadow) {
    renderer_transfer_out(0, 0, 1024, 512, s_mirror);
    s_mirror_valid = true;
    s_last_rows = 512;
    s_last_incremental = 0;
  } else {
    const int dirty = vram_dirty_count();
    // An invalid mirror may be wrong in rows that no dirty bit reports, and with all 512 rows
    // dirty nothing is left to skip, so both cases copy the whole shadow.
    if (!s_mirror_valid || dirty >= 512) {
      std::memcpy(s_mirror, shadow, kVramBytes);
      s_mirror_valid = true;
      s_last_incremental = 0;
    } else {
      const uint64_t* bits = vram_dirty_bits();
      // One bit for each row, 64 rows to a word: row 130 is bit 2 of word 2. Its pixels start 130
      // * 1024 pixels into both buffers.
      for (uint32_t line = 0; line < 512; ++line)
        if ((bits[line / 64] >> (line % 64)) & 1)
          std::memcpy(s_mirror + line * 1024, shadow + line * 1024, kVramRowBytes);
      s_last_incremental = 1;
    }
    s_last_rows = uint32_t(dirty);
    // With verification on, the mirror is compared with a fresh read from the renderer. On a
    // difference the fresh pixels win, so the section written below holds them. When the check
    // buffer cannot be allocated the comparison is skipped and the save goes on.
    if (vram_dirty_verify_enabled()) {
      uint16_t* check = static_cast<uint16_t*>(std::malloc(kVramBytes));
      if (check) {
        renderer_transfer_out(0, 0, 1024, 512, check);
        if (std::memcmp(check, s_mirror, kVramBytes) != 0) {
          std::fprintf(stderr, "corvael: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d \xE2\x80\x94 forcing full mirror\n",
                       s_last_rows, s_last_incremental);
          std::fflush(stderr);
          std::memcpy(s_mirror, check, kVramBytes);
          s_last_rows = 512;
          s_last_incremental = 0;
        }
        std::free(check);
      }
    }
  }
  // The bits may be cleared only now that the mirror has taken their rows; from here on they
  // collect the changes for the next raw save. The temporary-buffer path above returns without
  // clearing them, because it did not update the mirror.
  vram_dirty_clear();
  return savestate_write_section(sink, kSecVram, s_mirror, kVramBytes);
}

// ---- owner blobs that are not plain functions of no arguments --------------------------------
uint32_t gpu_size() { return gpu_state_size(); }
void gpu_save(uint8_t* b) { gpu_state_write(b); }
uint32_t extra_size() { return extra_memory_state_size(); }
void extra_save(uint8_t* b) { extra_memory_state_save(b); }

// ---- loading ----------------------------------------------------------------------------------

struct Section {
  uint32_t id;
  // Points into the caller's image or at the inflated copy, so the image has to stay in memory as
  // long as the plan is used.
  const uint8_t* data;
  uint64_t length;
  uint8_t* owned;  // inflated copy, or null when data points into the image
};

// What pass one hands to pass two. count covers only the sections begun so far, so a plan that
// failed half-way can be freed like a finished one.
struct LoadPlan {
  Section* sections;
  uint32_t count;
  uint32_t version;
  double inflate_ms;
};

void plan_free(LoadPlan* plan) {
  // A plan that failed before its table was allocated has nothing to free. The pointer is cleared
  // at the end, so a second call does nothing.
  if (!plan->sections) return;
  for (uint32_t i = 0; i < plan->count; ++i) std::free(plan->sections[i].owned);
  std::free(plan->sections);
  plan->sections = nullptr;
  plan->count = 0;
}

// The length a section of this id must have when only one length is right (0: no single one).
uint64_t fixed_length(uint32_t id) {
  // RAM and several devices are asked for their size in this run, so an image made with another
  // size is refused. Both timing sections are 48 bytes long and share one case. An id that is not
  // listed gives 0, which section_ok takes as no fixed length.
  switch (id) {
    case kSecCpu: return kCpuBytes;
    case kSecRam: return bus_ram_size();
    case kSecScratch: return kScratchSize;
    case kSecTimers:
    case kSecCpuTiming: return kTimerBytes;
    case kSecClock: return 8;
    case kSecGpu: return gpu_state_size();
    case kSecVram: return kVramBytes;
    case kSecSpuRam: return spu_ram_size();
    case kSecDma: return dma_state_size();
    case kSecIcache: return kIcacheBytes;
    case kSecGameEntry: return 4;
    case kSecClockRatio: return 12;
    case kSecCacheControl: return 4;
    case kSecMemControl: return kMemControlBytes;
    case kSecBusShare: return 4;
    case kSecWriteQueue: return 8;
    case kSecBusData: return 4;
    default: return 0;
  }
}

// Whether a section's payload is acceptable for this run (before anything is applied). Owners
// with a checker are asked here, so that the apply pass finds nothing to refuse.
bool section_ok(uint32_t id, const uint8_t* p, uint64_t n, bool seen_entry) {
  const uint64_t fixed = fixed_length(id);
  // Several cases below read p at fixed offsets without a check of their own, so a wrong length
  // has to be refused first.
  if (fixed && n != fixed) return false;
  switch (id) {
    case kSecIrq: return n == 8 || n == 12;
    case kSecSpu: return spu_state_size_valid(uint32_t(n));
    case kSecCdrom: return cdrom_state_validate(p, uint32_t(n));
    case kSecSio: return sio_state_size_ok(p, uint32_t(n)) != 0;
    case kSecRamPages: return n % 4 == 0 && n / 4 <= ram_dirty_bitmap_words();
    case kSecMdec: return mdec_state_validate(p, uint32_t(n)) != 0;
    case kSecExtraMem: return extra_memory_state_check(p, size_t(n)) != 0;
    case kSecGameEntry: return !seen_entry && p[0] <= 1 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    case kSecMemControl: return memctl_timing_state_ok(memctl_state_of(p + 64));
    case kSecBusShare: return (get32(p) & ~1u) == 0;
    // The first word is an offset into RAM, the second the age of the queued write in cycles. The
    // age has the same limit that savestate_write uses to decide whether a word is still queued.
    case kSecWriteQueue: return get32(p) < kRamBacking && get32(p + 4) < kRamWriteCycles;
    case kSecCdRing: {
      if (n < 4 || n % 4 != 0) return false;
      const uint32_t frames = get32(p);
      // The stated count must account for the whole payload: 3 frames need exactly 4 + 12 = 16
      // bytes.
      return frames <= kCdRingMaxFrames && n == 4 + 4ull * frames;
    }
    default: return true;
  }
}

void say(char* reason, size_t capacity, const char* text) { savestate_reason_append(reason, capacity, text); }

// Pass one: frames every record, inflates compressed payloads and checks every section. Nothing
// of the machine changes. On failure the reason says why.
int plan_image(const uint8_t* image, size_t size, LoadPlan* plan, char* reason, size_t capacity) {
  char text[96];
  SaveStateHeader h;
  std::memcpy(&h, image, sizeof h);
  plan->version = h.version;
  if (h.section_count < 1 || h.section_count > kStateMaxSections) {
    std::snprintf(text, sizeof text, "section_count=%u(want 1..%u)", h.section_count, kStateMaxSections);
    return say(reason, capacity, text), 0;
  }
  if (size - kStateHeaderSize < kStateRecordSize) return say(reason, capacity, "no_sections"), 0;
  plan->sections = static_cast<Section*>(std::calloc(h.section_count, sizeof(Section)));
  if (!plan->sections) return say(reason, capacity, "out_of_memory"), 0;
  uint32_t seen = 0;  // ids 0..31
  uint64_t inflated_total = 0;
  size_t at = kStateHeaderSize;
  for (uint32_t i = 0; i < h.section_count; ++i) {
    // The subtraction cannot wrap: at moves past a record or a payload only after that has been
    // found to fit in the rest of the image.
    if (size - at < kStateRecordSize) {
      std::snprintf(text, sizeof text, "truncated_at_section=%u", i);
      return say(reason, capacity, text), 0;
    }
    const uint32_t id = get32(image + at);
    const uint32_t flag = get32(image + at + 4);
    const uint64_t length = get64(image + at + 8);
    at += kStateRecordSize;
    if (length > kStateMaxImage || length > size - at) {
      std::snprintf(text, sizeof text, "section=%u length=%llu(beyond image)", id, (unsigned long long)length);
      return say(reason, capacity, text), 0;
    }
    // The bit mask has room for ids 0 to 31, so duplicates are detected only among those.
    if (id < 32 && (seen >> id) & 1) {
      std::snprintf(text, sizeof text, "section=%u(duplicate)", id);
      return say(reason, capacity, text), 0;
    }
    Section& s = plan->sections[i];
    plan->count = i + 1;  // freed with the plan from here on, also when this section fails
    s.id = id;
    if (flag == 1) {
      if (length < 4) {
        std::snprintf(text, sizeof text, "section=%u(compressed length %llu)", id, (unsigned long long)length);
        return say(reason, capacity, text), 0;
      }
      // A compressed payload starts with its inflated length in 4 bytes, followed by the zlib
      // stream. That length sizes the buffer, hence the limits on it before the allocation.
      const uint32_t want = get32(image + at);
      const uint64_t fixed = id < 32 ? fixed_length(id) : 0;
      // The stated length is checked before anything is inflated.
      if (want == 0 || want > kStateMaxImage || (fixed && want != fixed) ||
          inflated_total + want > kStateMaxImage) {
        std::snprintf(text, sizeof text, "section=%u(stated length %u)", id, want);
        return say(reason, capacity, text), 0;
      }
      // The total over all compressed sections is held to kStateMaxImage as well, not just each
      // section by itself.
      inflated_total += want;
      s.owned = static_cast<uint8_t*>(std::malloc(want));
      if (!s.owned) return say(reason, capacity, "out_of_memory"), 0;
      const double t0 = now_ms();
      uLongf out_len = want;
      const int z = uncompress(s.owned, &out_len, image + at + 4, uLong(length - 4));
      plan->inflate_ms += now_ms() - t0;
      // uncompress also returns Z_OK for a stream that ends early and reports the smaller size in
      // out_len. Without the second test the rest of the buffer would be taken as state though it
      // was never written.
      if (z != Z_OK || out_len != want) {
        std::snprintf(text, sizeof text, "section=%u(inflate failed)", id);
        return say(reason, capacity, text), 0;
      }
      s.data = s.owned;
      s.length = want;
    } else if (flag == 0) {
      s.data = image + at;
      s.length = length;
    } else {
      std::snprintf(text, sizeof text, "section=%u(flag %u)", id, flag);
      return say(reason, capacity, text), 0;
    }
    at += size_t(length);
    // section_ok knows only the length of the clock section, so its range is tested here, where
    // the message can also show the value.
    if (id == kSecClock && s.length == 8 && get64(s.data) > kSchedMaxStateCycle) {
      std::snprintf(text, sizeof text, "section=6(clock %llu beyond 2^56 cycles)",
                    (unsigned long long)get64(s.data));
      return say(reason, capacity, text), 0;
    }
    std::string dma_why;
    // Only a blob of the full size is shown to the DMA checker, whose own words go into the
    // reason. Any other length falls through to section_ok, which refuses it.
    if (id == kSecDma && s.length == kDmaStateSize && !dma_state_check(s.data, kDmaStateSize, &dma_why)) {
      std::snprintf(text, sizeof text, "section=12(%s)", dma_why.c_str());
      return say(reason, capacity, text), 0;
    }
    // Ids from 32 up are neither checked nor refused, and apply_plan passes over them in its
    // default case.
    if (id < 32) {
      if (!section_ok(id, s.data, s.length, (seen >> kSecGameEntry) & 1)) {
        std::snprintf(text, sizeof text, "section=%u(payload of %llu bytes refused)", id,
                      (unsigned long long)s.length);
        return say(reason, capacity, text), 0;
      }
      seen |= 1u << id;
    }
  }
  // Sections 1 to 15 are required in every image; the lowest missing one is reported. Of the later
  // ones only the two tested below can be required, depending on this run's extra memory and on
  // the image's version.
  for (uint32_t id = 1; id <= 15; ++id)
    if (!((seen >> id) & 1)) {
      std::snprintf(text, sizeof text, "section=%u(missing)", id);
      return say(reason, capacity, text), 0;
    }
  if (extra_memory_state_size() != 0 && !((seen >> kSecExtraMem) & 1))
    return say(reason, capacity, "section=17(missing)"), 0;
  if (h.version >= 9 && !((seen >> kSecGameEntry) & 1)) return say(reason, capacity, "section=18(missing)"), 0;
  return 1;
}

// Milliseconds spent in pass two, summed by kind of section for the timing line that apply_image
// prints.
struct ApplyTimes {
  double ram, vram, spuram, other;
};

// Pass two. 0 when a device refuses its blob (sections before it stay applied).
int apply_plan(const LoadPlan& plan, CpuContext* ctx, ApplyTimes* t, uint32_t* failed_id) {
  // The cache's tags and its control word go in together once every section is in.
  uint32_t tags[1024];
  bool have_tags = false;
  // These defaults stand for sections the image does not have. The machine then gets a fixed value
  // and does not keep what it held before the load.
  uint32_t cache_control = kBiosCacheControl;
  const uint8_t* mem_control = nullptr;
  uint32_t bus_share = 0, bus_data = 0;
  // An image has a write-queue section only when a word was waiting at the save. Emptying the
  // queue first keeps a word of the interrupted run from surviving the load.
  write_queue_clear();
  for (uint32_t i = 0; i < plan.count; ++i) {
    const Section& s = plan.sections[i];
    const uint8_t* p = s.data;
    const uint32_t n = uint32_t(s.length);
    const double t0 = now_ms();
    bool ok = true;
    switch (s.id) {
      case kSecCpu: {
        uint32_t* words = reinterpret_cast<uint32_t*>(ctx);
        // Overwrites only the first 131 words of the context, the GTE registers among them;
        // gte_state_loaded is called once they are all in.
        for (uint32_t k = 0; k < kCpuWords; ++k) words[k] = get32(p + 4 * k);
        gte_state_loaded(ctx);
        break;
      }
      case kSecRam: std::memcpy(bus_ram_base(), p, n); break;
      case kSecScratch: std::memcpy(bus_scratchpad_base(), p, n); break;
      case kSecIrq:
        g_irq.i_stat = get32(p);
        g_irq.i_mask = get32(p + 4);
        // The 8-byte form of this section has no accumulator, which then starts at 0.
        vblank_set_accumulator(n == 12 ? get32(p + 8) : 0);
        break;
      case kSecTimers: {
        uint16_t counts[3], targets[3];
        uint32_t modes[3], pulses[3], rem[3];
        for (int k = 0; k < 3; ++k) {
          // The fields are packed without padding: counts at byte 0, modes at 6, targets at 18,
          // pulses at 24 and rem at 36. The modes are therefore not aligned to 4 bytes, which
          // get32 does not mind.
          counts[k] = uint16_t(p[2 * k] | p[2 * k + 1] << 8);
          modes[k] = get32(p + 6 + 4 * k);
          targets[k] = uint16_t(p[18 + 2 * k] | p[19 + 2 * k] << 8);
          pulses[k] = get32(p + 24 + 4 * k);
          rem[k] = get32(p + 36 + 4 * k);
        }
        timer_set_state(counts, modes, targets, pulses, rem);
        break;
      }
      case kSecClock:
        // The CPU timing and write-queue cases below count from this base, so the clock section
        // must stand before theirs in the image, as savestate_write puts it. No fraction is
        // stored, so it restarts at 0.
        g_sched.base = get64(p);
        g_cycle_scale.fraction = 0;
        break;
      case kSecGpu: ok = gpu_state_restore(p, n) == 1; break;
      case kSecVram: {
        // The payload may sit at any offset of the image; the renderer takes aligned pixels.
        const bool aligned = (reinterpret_cast<uintptr_t>(p) & 1) == 0;
        uint16_t* px = aligned ? nullptr : static_cast<uint16_t*>(std::malloc(kVramBytes));
        if (!aligned && !px) {
          ok = false;
          break;
        }
        if (px) std::memcpy(px, p, kVramBytes);
        const uint16_t* src = px ? px : reinterpret_cast<const uint16_t*>(p);
        renderer_load_vram(0, 0, 1024, 512, src);
        // The mirror takes the same pixels, so the next raw save can start from a valid mirror
        // with no dirty rows. The bits are cleared after the renderer's load, not before it. In a
        // run without tracking the mirror still shows the old picture and is marked invalid.
        if (vram_dirty_is_enabled() && mirror_alloc()) {
          std::memcpy(s_mirror, src, kVramBytes);
          s_mirror_valid = true;
          vram_dirty_clear();
        } else {
          s_mirror_valid = false;
        }
        std::free(px);
        break;
      }
      case kSecSpu: ok = spu_load_state(p, n); break;
      case kSecSpuRam: std::memcpy(spu_get_ram(), p, n); break;
      case kSecCdrom: ok = cdrom_state_load(p, n); break;
      case kSecDma: ok = dma_load_state(p, n) == 1; break;
      case kSecSio: ok = sio_load_state(p, n) == 1; break;
      case kSecRamPages: {
        uint32_t words[kPageBitmapWords] = {};
        for (uint32_t k = 0; k < n / 4; ++k) words[k] = get32(p + 4 * k);
        ram_dirty_bitmap_restore(words, n / 4);
        break;
      }
      case kSecMdec: ok = mdec_load_state(p, n) == 1; break;
      case kSecIcache:
        for (uint32_t k = 0; k < 1024; ++k) tags[k] = get32(p + 4 * k);
        have_tags = true;
        break;
      case kSecCacheControl: cache_control = get32(p); break;
      // Only the pointer is kept, and it is read after the loop, so the plan must not be freed
      // before this function returns.
      case kSecMemControl: mem_control = p; break;
      case kSecBusShare: bus_share = get32(p); break;
      case kSecBusData: bus_data = get32(p); break;
      // The image holds the age of the write, not its time: with the base at 5000 and an age of 3,
      // the word counts as stored at cycle 4997.
      case kSecWriteQueue: g_write_queue = WriteQueue{get32(p), g_sched.base - get32(p + 4)}; break;
      case kSecExtraMem: ok = extra_memory_state_load(p, n) == 1; break;
      case kSecGameEntry: set_game_entered(p[0]); break;
      case kSecClockRatio: {
        const SchedRatioState r{get32(p), get32(p + 4), get32(p + 8)};
        sched_set_ratio_state(&r);
        break;
      }
      case kSecCpuTiming:
        // The image holds the cycles that were left, 0 for a result already due: with the base at
        // 1000 and 20 stored, the GTE is ready at cycle 1020.
        ctx->gte_ready_cycle = g_sched.base + get32(p);
        ctx->muldiv_ready_cycle = g_sched.base + get32(p + 4);
        std::memcpy(ctx->ld_countdown, p + 8, kLoadSlots);
        ctx->ld_index = p[41];
        ctx->ld_prev = p[42];
        ctx->ld_pending = p[43];
        ctx->ld_latency = get32(p + 44);
        sched_cost_state_loaded = 1;
        break;
      case kSecCdRing: ok = spu_cd_ring_load(p, n); break;
      default: break;
    }
    const double dt = now_ms() - t0;
    if (s.id == kSecRam) t->ram += dt;
    else if (s.id == kSecVram) t->vram += dt;
    else if (s.id == kSecSpuRam) t->spuram += dt;
    else t->other += dt;
    // Stops at the first refusal, so the cache, memory-control and bus settings after the loop are
    // not applied. The machine is then a mixture of two states, which the caller has to undo.
    if (!ok) {
      *failed_id = s.id;
      return 0;
    }
  }
  g_mem.cache_control = cache_control;
  icache_load_state(cache_control, have_tags ? tags : nullptr);
  if (mem_control) {
    for (uint32_t k = 0; k < 16; ++k) g_mem.mem_control[k] = get32(mem_control + 4 * k);
    memctl_timing_set(memctl_state_of(mem_control + 64));  // checked in pass one
  } else {
    memctl_timing_settle();
  }
  sched_set_bus_shared(int(bus_share & 1));
  bus_set_open_data(bus_data);
  return 1;
}

// Header checks, then pass one. Prints the refusal (naming source when given).
int check_and_plan(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry, LoadPlan* plan,
                   char* reason, size_t capacity) {
  // The header check has to come first: it makes sure that the image holds a whole header, which
  // plan_image copies and subtracts without testing.
  if (!savestate_validate(image, size, bios, entry, reason, capacity)) return 0;
  return plan_image(image, size, plan, reason, capacity);
}

// Whether the refusal says the image is one of ours written by another build: its magic is
// right, and its format version or code ids are not this build's.
bool made_by_another_build(const char* reason) {
  static const char* const kKeys[] = {"version=", "codegen_hash=", "abi_tag=", "codegen_ver="};
  bool other = false;
  // Walks the comma-separated list that savestate_reason_append builds and compares each item at
  // its start only. A wrong magic settles the answer as false whatever else is listed.
  for (const char* item = reason; item; item = std::strchr(item, ',') ? std::strchr(item, ',') + 1 : nullptr) {
    if (std::strncmp(item, "magic=", 6) == 0) return false;
    for (const char* key : kKeys) other = other || std::strncmp(item, key, std::strlen(key)) == 0;
  }
  return other;
}

void print_reject(const char* reason, const char* source) {
  const char* r = reason && reason[0] ? reason : "unknown";
  if (source) std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 %s (%s)\n", r, source);
  else std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 %s\n", r);
  // The line above is for developers; a player reads this one.
  if (made_by_another_build(r))
    std::fprintf(stderr, "corvael: this save state was made by another version of corvael and cannot be loaded by "
                         "this one\n");
}

int apply_image(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry, CpuContext* ctx,
                const uint8_t* rescue, size_t rescue_size, const char* source,
                SaveStateRescueFn rescue_fn = nullptr, void* rescue_ctx = nullptr) {
  if (!ctx) return 0;
  const double start = now_ms();
  char reason[256] = "";
  LoadPlan plan{};
  // Whatever can be found wrong by looking at the image is found here, while the machine is still
  // untouched. The plan is freed on failure too, since it may already own inflated buffers.
  if (!check_and_plan(image, size, bios, entry, &plan, reason, sizeof reason)) {
    plan_free(&plan);
    print_reject(reason, source);
    return 0;
  }
  // Should a device still refuse its blob, the machine goes back to this image.
  uint8_t* own_rescue = nullptr;
  // A raw image of the machine as it is now, made only when the caller supplies neither a rescue
  // image nor a function to fetch one. It is made after the checks, so a refused image costs no
  // capture. If the capture fails, the load goes on without a way back.
  if (!rescue && !rescue_fn) {
    size_t n = 0;
    if (savestate_save_raw_blob(ctx, bios, entry, &own_rescue, &n)) {
      rescue = own_rescue;
      rescue_size = n;
    }
  }
  ApplyTimes t{};
  uint32_t failed = 0;
  const int ok = apply_plan(plan, ctx, &t, &failed);
  plan_free(&plan);
  if (!ok) {
    std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 section=%u refused by its device%s%s%s\n", failed,
                 source ? " (" : "", source ? source : "", source ? ")" : "");
    if (!rescue && rescue_fn) rescue = rescue_fn(rescue_ctx, &rescue_size);  // the image is done with
    // The rescue goes through the same two passes as any image. Putting the machine back does not
    // count as a load, so the result stays 0 and the transform history is not reset.
    if (rescue) {
      LoadPlan back{};
      ApplyTimes bt{};
      uint32_t bf = 0;
      char r2[256] = "";
      if (plan_image(rescue, rescue_size, &back, r2, sizeof r2) && apply_plan(back, ctx, &bt, &bf))
        bus_after_state_load();
      else
        std::fprintf(stderr, "savestate: machine state could not be put back after a refused section\n");
      plan_free(&back);
    }
    std::free(own_rescue);
    return 0;
  }
  std::free(own_rescue);
  bus_after_state_load();
  transform_history_reset();  // transforms recorded before the load belong to another timeline
  std::fprintf(stderr,
               "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
               "apply_other=%.1f total=%.1f ms (file=%zu)\n",
               plan.inflate_ms, t.ram, t.vram, t.spuram, t.other, now_ms() - start, size);
  return 1;
}

int save_heap(CpuContext* ctx, uint32_t bios, uint32_t entry, uint8_t** out, size_t* out_size, int raw,
              size_t initial) {
  if (!out || !out_size) return 0;
  *out = nullptr;
  *out_size = 0;
  // The buffer may move as the sink grows, so the pointer given to the caller is taken from the
  // sink after the last write. On failure the caller keeps the null and the 0 set above.
  SaveStateSink sink{nullptr, static_cast<uint8_t*>(std::malloc(initial)), 0, initial, raw, nullptr, nullptr};
  if (!sink.data) return 0;
  if (!savestate_write(&sink, ctx, bios, entry)) {
    std::free(sink.data);
    return 0;
  }
  *out = sink.data;
  *out_size = sink.size;
  return 1;
}

}  // namespace

// ---- sinks and sections -----------------------------------------------------------------------

int savestate_sink_append(SaveStateSink* sink, const void* bytes, size_t length) {
  if (!sink) return 0;
  if (length == 0) return 1;
  // A callback takes precedence over a file, and a file over the growing buffer.
  if (sink->put) {
    if (!sink->put(sink->put_ctx, bytes, length)) return 0;
    sink->size += length;
    return 1;
  }
  if (sink->file) return std::fwrite(bytes, 1, length, sink->file) == length;
  if (length > sink->capacity - sink->size) {
    size_t cap = sink->capacity ? sink->capacity : size_t(256) << 10;
    // Doubles until the new bytes fit: with 1.5 MiB used of 2 MiB, appending 3 MiB goes past 4
    // MiB, which leaves only 2.5, to 8 MiB. The limit inside the loop stops the doubling before
    // size_t can overflow.
    while (cap - sink->size < length) {
      if (cap > (size_t(1) << 61)) return 0;
      cap *= 2;
    }
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(sink->data, cap));
    // A failed realloc leaves the old block valid and sink->data still points to it, so whoever
    // owns the sink can free it as usual.
    if (!grown) return 0;
    sink->data = grown;
    sink->capacity = cap;
  }
  std::memcpy(sink->data + sink->size, bytes, length);
  sink->size += length;
  return 1;
}

namespace {
int append_record(SaveStateSink* sink, uint32_t id, uint32_t flag, uint64_t length) {
  // Id at byte 0, flag at 4 and the 64-bit payload length at 8, as plan_image reads them.
  uint8_t rec[kStateRecordSize];
  put32(rec, id & 0xFF);
  put32(rec + 4, flag);
  put64(rec + 8, length);
  return savestate_sink_append(sink, rec, sizeof rec);
}
}  // namespace

int savestate_write_section(SaveStateSink* sink, uint32_t id, const void* data, uint64_t length) {
  // Raw sinks and short payloads are stored as they are, and so is a payload of 4 GiB or more,
  // whose length would not fit the 32-bit field before the stream. When the buffer or the
  // compression fails, the code drops to the stored form too, which the loader accepts just as
  // well.
  if (!sink->raw && length >= kStateCompressMin && length < (1ull << 32)) {
    const uLong bound = compressBound(uLong(length));
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(size_t(bound) + 4));
    if (buf) {
      uLongf out_len = bound;
      put32(buf, uint32_t(length));
      if (compress2(buf + 4, &out_len, static_cast<const Bytef*>(data), uLong(length), 1) == Z_OK) {
        // The record's length includes the 4 length bytes: a stream of 100 bytes gives 104. Once
        // this record is begun, a failure has to end the save, since falling through would put a
        // second record behind a partial one.
        const int ok = append_record(sink, id, 1, uint64_t(out_len) + 4) &&
                       savestate_sink_append(sink, buf, size_t(out_len) + 4);
        std::free(buf);
        return ok;
      }
      std::free(buf);
    }
  }
  return append_record(sink, id, 0, length) && savestate_sink_append(sink, data, size_t(length));
}

int savestate_write_blob_section(SaveStateSink* sink, uint32_t id, uint32_t (*size_fn)(),
                                 void (*save_fn)(uint8_t*)) {
  const uint32_t n = size_fn();
  // At least one byte is requested, because calloc may return null for size 0 and that would look
  // like a lack of memory. Zeroed memory gives bytes the owner does not write a fixed value.
  uint8_t* buf = static_cast<uint8_t*>(std::calloc(n ? n : 1, 1));
  if (!buf) return 0;
  save_fn(buf);
  const int ok = savestate_write_section(sink, id, buf, n);
  std::free(buf);
  return ok;
}

uint32_t savestate_profile_tag() {
  uint32_t tag = extra_memory_layout_tag() ^ kProfileBuild;
  // XOR lets the RAM size be undone separately: flipping kProfileRam8 in a tag gives the tag of
  // the same profile with the other size, which savestate_validate uses to word its refusal.
  if (bus_ram_is_8mb()) tag ^= kProfileRam8;
  return tag;
}

// ---- writing ----------------------------------------------------------------------------------

int savestate_write(SaveStateSink* sink, CpuContext* ctx, uint32_t bios, uint32_t entry) {
  if (!sink || !ctx) return 0;
  // Both calls come before the first section, so that whatever they bring up to date is in all the
  // sections that follow.
  sched_flush_io_cycles();
  spu_mix_to_now();
  const bool extra = extra_memory_state_size() != 0;
  const bool ratio = sched_get_clock_ratio() != 1;
  // (the clock the sections below are written at: the batch folded)
  const WriteQueue wq = g_write_queue;
  const uint64_t clock = sched_now();
  // A word counts as queued only while it is younger than kRamWriteCycles. The comparison stored
  // <= clock guards the unsigned subtraction after it, which would wrap for a later time.
  const bool queued = wq.off != kNoQueuedWord && wq.stored <= clock && clock - wq.stored < kRamWriteCycles;
  // The section count is written before the sections, so it has to be known here. 23 sections are
  // always written, and extra, ratio and queued add one each, up to 26; the same three flags must
  // guard the writes below. A new section needs this number raised, or plan_image stops before the
  // last record.
  const SaveStateHeader h{kStateMagic,          kStateVersion,        bios,
                          entry,                kBiosModuleCodegenHash, kStateAbiTag,
                          kStateCodegenVersion, 23u + (extra ? 1u : 0u) + (ratio ? 1u : 0u) + (queued ? 1u : 0u),
                          savestate_profile_tag()};
  uint32_t hw[9];
  std::memcpy(hw, &h, sizeof hw);
  uint8_t head[kStateHeaderSize];
  for (int i = 0; i < 9; ++i) put32(head + 4 * i, hw[i]);
  if (!savestate_sink_append(sink, head, sizeof head)) return 0;

  // 1: the first 131 words of the context; GTE data register 31 as the leading-bit count of 30.
  uint8_t cpu[kCpuBytes];
  const uint32_t* words = reinterpret_cast<const uint32_t*>(ctx);
  for (uint32_t k = 0; k < kCpuWords; ++k) put32(cpu + 4 * k, words[k]);
  // This is word 98 of the section, byte 392, which replaces the word copied from the context; the
  // context itself is not changed.
  put32(cpu + 4 * (35 + 32 + 31), leading_sign_bits(ctx->gte_data[30]));
  if (!savestate_write_section(sink, kSecCpu, cpu, sizeof cpu)) return 0;
  if (!savestate_write_section(sink, kSecRam, bus_ram_base(), bus_ram_size())) return 0;
  if (!savestate_write_section(sink, kSecScratch, bus_scratchpad_base(), kScratchSize)) return 0;
  if (extra && !savestate_write_blob_section(sink, kSecExtraMem, extra_size, extra_save)) return 0;

  uint8_t irq[12];
  put32(irq, g_irq.i_stat);
  put32(irq + 4, g_irq.i_mask);
  put32(irq + 8, vblank_get_accumulator());
  if (!savestate_write_section(sink, kSecIrq, irq, sizeof irq)) return 0;

  uint16_t counts[3], targets[3];
  uint32_t modes[3], pulses[3], rem[3];
  timer_get_state(counts, modes, targets, pulses, rem);
  uint8_t tm[kTimerBytes];
  for (int k = 0; k < 3; ++k) {
    tm[2 * k] = uint8_t(counts[k]);
    tm[2 * k + 1] = uint8_t(counts[k] >> 8);
    put32(tm + 6 + 4 * k, modes[k]);
    tm[18 + 2 * k] = uint8_t(targets[k]);
    tm[19 + 2 * k] = uint8_t(targets[k] >> 8);
    put32(tm + 24 + 4 * k, pulses[k]);
    put32(tm + 36 + 4 * k, rem[k]);
  }
  if (!savestate_write_section(sink, kSecTimers, tm, sizeof tm)) return 0;

  // After the fold g_sched.base is the clock that the image carries. The ready times further down
  // are written relative to it, and the loader adds them to the same base.
  sched_fold();
  const uint64_t now = g_sched.base;
  uint8_t clk[8];
  put64(clk, now);
  if (!savestate_write_section(sink, kSecClock, clk, sizeof clk)) return 0;

  if (!savestate_write_blob_section(sink, kSecGpu, gpu_size, gpu_save)) return 0;
  if (!write_vram_section(sink)) return 0;
  if (!savestate_write_blob_section(sink, kSecSpu, spu_state_size, spu_save_state)) return 0;
  if (!savestate_write_section(sink, kSecSpuRam, spu_get_ram(), spu_ram_size())) return 0;
  if (!savestate_write_blob_section(sink, kSecCdrom, cdrom_state_size, cdrom_state_save)) return 0;
  if (!savestate_write_blob_section(sink, kSecDma, dma_state_size, dma_save_state)) return 0;
  if (!savestate_write_blob_section(sink, kSecSio, sio_state_size, sio_save_state)) return 0;
  if (!savestate_write_blob_section(sink, kSecMdec, mdec_state_size, mdec_save_state)) return 0;

  // The tags the cache holds, also those kept aside while FFFE0130h has it off.
  uint32_t tags[1024];
  icache_get_state(tags);
  uint8_t ic[kIcacheBytes];
  for (uint32_t k = 0; k < 1024; ++k) put32(ic + 4 * k, tags[k]);
  if (!savestate_write_section(sink, kSecIcache, ic, sizeof ic)) return 0;

  uint8_t pages[4 * kPageBitmapWords];
  const uint32_t page_words = ram_dirty_bitmap_words();
  for (uint32_t k = 0; k < page_words; ++k) put32(pages + 4 * k, ram_dirty_bitmap_word(k));
  if (!savestate_write_section(sink, kSecRamPages, pages, 4ull * page_words)) return 0;

  // The three spare bytes must be 0 and the first at most 1, as section_ok refuses anything else.
  uint8_t entered[4] = {uint8_t(guest_game_entered ? 1 : 0), 0, 0, 0};
  if (!savestate_write_section(sink, kSecGameEntry, entered, sizeof entered)) return 0;
  if (!savestate_write_blob_section(sink, kSecCdRing, spu_cd_ring_state_size, spu_cd_ring_save)) return 0;

  uint8_t timing[kTimingBytes];
  // A ready time that has passed is written as 0; without the comparison the unsigned subtraction
  // would wrap to a huge wait.
  put32(timing, ctx->gte_ready_cycle > now ? uint32_t(ctx->gte_ready_cycle - now) : 0);
  put32(timing + 4, ctx->muldiv_ready_cycle > now ? uint32_t(ctx->muldiv_ready_cycle - now) : 0);
  // The load slots start at byte 8 and must end before byte 41, where the three single bytes
  // begin; the latency fills bytes 44 to 47.
  std::memcpy(timing + 8, ctx->ld_countdown, kLoadSlots);
  timing[41] = ctx->ld_index;
  timing[42] = ctx->ld_prev;
  timing[43] = ctx->ld_pending;
  put32(timing + 44, ctx->ld_latency);
  if (!savestate_write_section(sink, kSecCpuTiming, timing, sizeof timing)) return 0;

  if (ratio) {
    SchedRatioState r{};
    sched_get_ratio_state(&r);
    uint8_t rs[12];
    put32(rs, r.fraction);
    put32(rs + 4, r.gate_open);
    put32(rs + 8, r.conditions_match);
    if (!savestate_write_section(sink, kSecClockRatio, rs, sizeof rs)) return 0;
  }
  uint8_t cc[4];
  put32(cc, g_mem.cache_control);
  if (!savestate_write_section(sink, kSecCacheControl, cc, sizeof cc)) return 0;

  uint8_t mc[kMemControlBytes];
  for (uint32_t k = 0; k < 16; ++k) put32(mc + 4 * k, g_mem.mem_control[k]);
  MemctlTimingState ts{};
  memctl_timing_get(&ts);
  uint8_t* q = mc + 64;
  for (uint32_t k = 0; k < 9; ++k, q += 4) put32(q, ts.reg[k]);
  put32(q, ts.written);
  put32(q + 4, ts.pending);
  q += 8;
  for (uint32_t k = 0; k < 9; ++k, q += 4) put32(q, ts.now_reg[k]);
  put32(q, ts.now_written);
  if (!savestate_write_section(sink, kSecMemControl, mc, sizeof mc)) return 0;

  uint8_t bs[4];
  put32(bs, uint32_t(sched_bus_shared()));
  if (!savestate_write_section(sink, kSecBusShare, bs, sizeof bs)) return 0;
  uint8_t bd[4];
  put32(bd, bus_open_data());
  if (!savestate_write_section(sink, kSecBusData, bd, sizeof bd)) return 0;

  // This comes after the clock section because the loader subtracts the age from the restored
  // base.
  if (queued) {
    uint8_t q[8];
    put32(q, wq.off);
    put32(q + 4, uint32_t(clock - wq.stored));
    if (!savestate_write_section(sink, kSecWriteQueue, q, sizeof q)) return 0;
  }
  return 1;
}

int savestate_save_file(CpuContext* ctx, uint32_t bios, uint32_t entry, const char* path) {
  if (!ctx || !path || !path[0]) return 0;
  uint8_t* image = nullptr;
  size_t size = 0;
  if (!savestate_save_blob(ctx, bios, entry, &image, &size)) return 0;
  std::string error;
  // The image is complete in memory before the path is touched, so a failed capture leaves an
  // existing file as it was.
  const bool ok = atomic_write_file(path, image, size, &error);
  std::free(image);
  if (!ok) std::fprintf(stderr, "savestate: %s\n", error.c_str());
  return ok ? 1 : 0;
}

int savestate_save_blob(CpuContext* ctx, uint32_t bios, uint32_t entry, uint8_t** out, size_t* out_size) {
  // The last argument is only the starting size of the buffer, 2 MiB here and 12 MiB for raw
  // images; the sink grows when that is too little.
  return save_heap(ctx, bios, entry, out, out_size, 0, size_t(2) << 20);
}

int savestate_save_raw_blob(CpuContext* ctx, uint32_t bios, uint32_t entry, uint8_t** out, size_t* out_size) {
  return save_heap(ctx, bios, entry, out, out_size, 1, size_t(12) << 20);
}

int savestate_save_raw_to(CpuContext* ctx, uint32_t bios, uint32_t entry,
                          int (*put)(void* put_ctx, const void* bytes, size_t length), void* put_ctx,
                          size_t* out_size) {
  if (out_size) *out_size = 0;
  if (!put) return 0;
  SaveStateSink sink{nullptr, nullptr, 0, 0, 1, put, put_ctx};
  // The pieces reach put in image order as they are made. A failure can come after some of them
  // were delivered, so on 0 the receiver has to discard what it has.
  if (!savestate_write(&sink, ctx, bios, entry)) return 0;
  if (out_size) *out_size = sink.size;
  return 1;
}

// ---- validation -------------------------------------------------------------------------------

void savestate_reason_append(char* reason, size_t capacity, const char* text) {
  if (!reason || capacity == 0 || !text) return;
  const size_t used = std::strlen(reason);
  const size_t need = (used ? 1 : 0) + std::strlen(text);
  // An item that does not fit is dropped whole, so the list never ends in half an item. With 10
  // characters present and 5 to add, the comma and the final zero make it 17 bytes.
  if (used + need + 1 > capacity) return;
  if (used) reason[used] = ',';
  std::memcpy(reason + used + (used ? 1 : 0), text, std::strlen(text) + 1);
}

int savestate_validate(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry, char* reason,
                       size_t capacity) {
  if (reason && capacity) reason[0] = 0;
  char text[96];
  if (!image || size < kStateHeaderSize) return say(reason, capacity, "missing_or_truncated"), 0;
  if (size > kStateMaxImage) return say(reason, capacity, "too_large"), 0;
  SaveStateHeader h;
  std::memcpy(&h, image, sizeof h);
  bool ok = true;
  if (h.magic != kStateMagic) {
    std::snprintf(text, sizeof text, "magic=%08X(want %08X)", h.magic, kStateMagic);
    say(reason, capacity, text);
    ok = false;
  }
  const uint32_t want_tag = savestate_profile_tag();
  // A different profile ends the check at once, so version, BIOS and entry are not listed with it.
  // A wrong magic does not end it and may stand in the list before this item.
  if (h.profile_tag != want_tag) {
    if (h.profile_tag == (want_tag ^ kProfileRam8)) {
      const uint32_t have = bus_ram_size() >> 20;
      // The tags differ by the RAM constant alone, so the image has the size this run does not
      // have: a 2 MiB run reports main_ram=8MiB(want 2MiB).
      std::snprintf(text, sizeof text, "main_ram=%uMiB(want %uMiB)", have == 8 ? 2u : 8u, have);
      say(reason, capacity, text);
    } else {
      say(reason, capacity, "enhancement_memory_layout_or_execution_profile");
    }
    return 0;
  }
  // Each mismatch: the image's value first, this run's second.
  auto check = [&](bool bad, const char* format, auto... values) {
    if (!bad) return;
    std::snprintf(text, sizeof text, format, values...);
    say(reason, capacity, text);
    ok = false;
  };
  check(h.version < kStateVersionMin || h.version > kStateVersion, "version=%u(want %u..%u)", h.version,
        kStateVersionMin, kStateVersion);
  check(h.bios != bios, "bios=%08X(want %08X)", h.bios, bios);
  check(h.entry != entry, "entry=%08X(want %08X)", h.entry, entry);
  check(h.codegen_hash != kBiosModuleCodegenHash, "codegen_hash=%08X(want %08X)", h.codegen_hash,
        kBiosModuleCodegenHash);
  check(h.abi_tag != kStateAbiTag, "abi_tag=%d(want %d)", int(h.abi_tag), int(kStateAbiTag));
  check(h.codegen_version != kStateCodegenVersion, "codegen_ver=%u(want %u)", h.codegen_version,
        kStateCodegenVersion);
  return ok ? 1 : 0;
}

int savestate_check_image(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry, char* reason,
                          size_t capacity) {
  LoadPlan plan{};
  // The same checks as for a load, inflating included, but nothing is applied. A load of the image
  // can still fail if a device refuses its blob in pass two.
  const int ok = check_and_plan(image, size, bios, entry, &plan, reason, capacity);
  plan_free(&plan);
  return ok;
}

int savestate_image_section(const uint8_t* image, size_t size, uint32_t id, uint8_t** out, size_t* out_size) {
  if (!out || !out_size) return 0;
  *out = nullptr;
  *out_size = 0;
  // Only the magic is compared here, not the version, BIOS or entry, so images of other games can
  // be read too. plan_image still holds every section to the sizes of this run.
  if (!image || size < kStateHeaderSize || get32(image) != kStateMagic) return 0;
  LoadPlan plan{};
  int found = 0;
  if (plan_image(image, size, &plan, nullptr, 0)) {
    for (uint32_t i = 0; i < plan.count && !found; ++i) {
      const Section& sec = plan.sections[i];
      // An empty section is passed over, so it is reported the same way as an absent one.
      if (sec.id != id || !sec.length) continue;
      *out = static_cast<uint8_t*>(std::malloc(size_t(sec.length)));
      if (!*out) break;
      // The section's data belongs to the plan or to the image, so the caller gets a malloc'd copy
      // of its own to free.
      std::memcpy(*out, sec.data, size_t(sec.length));
      *out_size = size_t(sec.length);
      found = 1;
    }
  }
  plan_free(&plan);
  return found;
}

// ---- loading ----------------------------------------------------------------------------------

int savestate_apply(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry, CpuContext* ctx) {
  return apply_image(image, size, bios, entry, ctx, nullptr, 0, nullptr);
}

int savestate_apply_with_rescue(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry,
                                CpuContext* ctx, const uint8_t* rescue, size_t rescue_size) {
  return apply_image(image, size, bios, entry, ctx, rescue, rescue_size, nullptr);
}

int savestate_apply_with_rescue_fn(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry,
                                   CpuContext* ctx, SaveStateRescueFn rescue, void* rescue_ctx) {
  return apply_image(image, size, bios, entry, ctx, nullptr, 0, nullptr, rescue, rescue_ctx);
}

int savestate_read_file(const char* path, size_t max_size, uint8_t** out, size_t* out_size, const char** why) {
  *out = nullptr;
  *out_size = 0;
  *why = "missing";
  // The reason is preset to "missing" and keeps that text on success, so it means something only
  // when the result is 0.
  if (!path) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  struct stat st;
  // On POSIX systems fopen can open a directory for reading, so everything but a regular file is
  // turned away before its size is used.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    *why = "read_error";
    return 0;
  }
  if (st.st_size <= 0 || uint64_t(st.st_size) > max_size) {
    std::fclose(f);
    *why = st.st_size <= 0 ? "empty" : "too_large";
    return 0;
  }
  const size_t n = size_t(st.st_size);
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(n));
  if (!buf || std::fread(buf, 1, n, f) != n) {
    std::free(buf);
    std::fclose(f);
    *why = "read_error";
    return 0;
  }
  std::fclose(f);
  *out = buf;
  *out_size = n;
  return 1;
}

int boot_state(const char* path, uint32_t bios, uint32_t entry, CpuContext* ctx) {
  return savestate_boot_file_with_rescue(path, bios, entry, ctx, nullptr, 0);
}

int savestate_boot_file_with_rescue(const char* path, uint32_t bios, uint32_t entry, CpuContext* ctx,
                                    const uint8_t* rescue, size_t rescue_size) {
  const char* shown = path ? path : "(null)";
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 missing %s\n", shown);
    return 0;
  }
  struct stat st;
  // A failed fstat gives -1, which the size test below rejects as too small.
  const long size = fstat(fileno(f), &st) == 0 ? long(st.st_size) : -1;
  if (size < long(kStateHeaderSize) || uint64_t(size) > kStateMaxImage) {
    std::fclose(f);
    std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 bad size %ld for %s\n", size, shown);
    return 0;
  }
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(size_t(size)));
  const bool read = buf && std::fread(buf, 1, size_t(size), f) == size_t(size);
  std::fclose(f);
  if (!read) {
    std::free(buf);
    std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 short read of %s\n", shown);
    return 0;
  }
  const int ok = apply_image(buf, size_t(size), bios, entry, ctx, rescue, rescue_size, shown);
  std::free(buf);
  return ok;
}

// ---- deferred save and the VRAM mirror --------------------------------------------------------

void savestate_defer_save(const char* path, uint32_t bios, uint32_t entry) {
  savestate_install_slots();
  // There is room for one deferred save: a later call replaces an earlier one. An empty path is
  // the mark for nothing waiting, so a null or empty path cancels the save.
  std::snprintf(s_deferred_path, sizeof s_deferred_path, "%s", path ? path : "");
  s_deferred_bios = bios;
  s_deferred_entry = entry;
}

void savestate_run_deferred_save_impl(CpuContext* ctx) {
  if (!s_deferred_path[0]) return;
  savestate_save_file(ctx, s_deferred_bios, s_deferred_entry, s_deferred_path);
  // Cleared whether or not the file could be written, so a deferred save is tried once and not
  // repeated at the next call.
  s_deferred_path[0] = 0;
}

void savestate_reset_vram_mirror() {
  // The mirror's memory is kept. The next raw save with tracking finds it invalid and copies all
  // of VRAM, whatever the dirty bits say.
  s_mirror_valid = false;
  s_last_rows = 512;
  s_last_incremental = 0;
}
uint32_t savestate_last_vram_rows() { return s_last_rows; }
int savestate_last_vram_incremental() { return s_last_incremental; }
