// State digests of the running machine, part by part.
#include "netplay/rb_digest.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/hash.h"
#include "geometry/gte.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "netplay/netplay_profile.h"
#include "netplay/rb_host.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

namespace {

// Grow-only serialisation buffers (kept until process exit).
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  // Room for n bytes; false (the old buffer kept) when it cannot grow.
  bool reserve(size_t n) {
    if (n <= size) return true;
    void* p = std::realloc(data, n);
    if (!p) return false;
    data = static_cast<uint8_t*>(p);
    size = n;
    return true;
  }
};
Buffer s_cd_buf, s_gpu_buf, s_dev_buf, s_sio_buf, s_siop_buf;
int s_regs_only = -1;
void (*s_sio_describe)(uint32_t out[5]) = sio_state_describe;

uint32_t crc_word(uint32_t crc, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return crc32_update(crc, b, 4);
}

uint32_t crc_words(const uint32_t* v, int n) {
  uint32_t c = 0xFFFFFFFFu;
  for (int i = 0; i < n; ++i) c = crc_word(c, v[i]);
  return ~c;
}

// A device blob serialised into buf; its size, or 0 when the device has none or buf cannot grow.
template <class Save>
uint32_t serialise(Buffer& buf, uint32_t size, Save save) {
  if (size == 0 || !buf.reserve(size)) return 0;
  save(buf.data);
  return size;
}

template <class Save>
uint32_t blob_crc(Buffer& buf, uint32_t size, Save save) {
  const uint32_t n = serialise(buf, size, save);
  return n ? crc32_buffer(buf.data, n) : 0;
}

// Both GTE banks. Data register 31 is read as the console answers it, the leading-bit count of
// register 30 (as the state image stores it): a context whose stored word lags behind would
// otherwise digest differently from the same machine loaded back.
uint32_t gte_bank(uint32_t crc, const CpuContext* c) {
  crc = crc32_update(crc, c->gte_data, 31 * 4);
  crc = crc_word(crc, gte_leading_count(c->gte_data[30]));
  return crc32_update(crc, c->gte_ctrl, sizeof c->gte_ctrl);
}

uint32_t cpu_part(const CpuContext* c) {
  uint32_t crc = crc32_update(0xFFFFFFFFu, c->gpr, sizeof c->gpr);
  crc = crc_word(crc, c->pc);
  crc = crc_word(crc, c->hi);
  crc = crc_word(crc, c->lo);
  crc = crc_word(crc, c->cop0[kCop0Status]);
  crc = crc_word(crc, c->cop0[kCop0Cause]);
  crc = crc_word(crc, c->cop0[kCop0Epc]);
  crc = gte_bank(crc, c);
  return ~crc;
}

uint32_t clk_part() {
  const uint64_t now = sched_now();
  uint8_t cyc[8];
  for (int i = 0; i < 8; ++i) cyc[i] = uint8_t(now >> (8 * i));
  uint32_t crc = crc32_update(0xFFFFFFFFu, cyc, 8);
  crc = crc_word(crc, g_irq.i_stat);
  crc = crc_word(crc, g_irq.i_mask);
  crc = crc_word(crc, vblank_get_accumulator());
  crc = crc32_update(crc, g_icache.tag, sizeof g_icache.tag);
  return ~crc;
}

uint32_t tim_part() {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], pulses[3], rests[3];
  timer_get_state(counts, modes, targets, pulses, rests);
  uint32_t crc = crc32_update(0xFFFFFFFFu, counts, sizeof counts);
  crc = crc32_update(crc, modes, sizeof modes);
  crc = crc32_update(crc, targets, sizeof targets);
  crc = crc32_update(crc, pulses, sizeof pulses);
  crc = crc32_update(crc, rests, sizeof rests);
  return ~crc;
}

uint32_t dirty_part() {
  const uint32_t n = ram_dirty_bitmap_words();
  if (n == 0) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) crc = crc_word(crc, ram_dirty_bitmap_word(i));
  return ~crc;
}

// The SIO blob in s_sio_buf and its layout; false when the layout does not describe the blob.
bool sio_layout(uint32_t* size, uint32_t bounds[5]) {
  *size = serialise(s_sio_buf, sio_state_size(), sio_save_state);
  s_sio_describe(bounds);
  return *size != 0;
}

}  // namespace

bool rb_spu_digest_regs_only() {
  if (s_regs_only < 0) {
    s_regs_only = env_flag(EnvVar::PSX_RB_SPU_DIG_REGS_ONLY) ? 1 : 0;
    if (s_regs_only) {
      std::fprintf(stderr,
                   "corvael: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xE2\x80\x94 skip SPU RAM in spu/aux)\n");
      std::fflush(stderr);
    }
  }
  return s_regs_only == 1;
}

void rb_digest_reset_switch_for_tests() { s_regs_only = -1; }

void rb_digest_set_sio_layout(void (*describe)(uint32_t out[5])) {
  s_sio_describe = describe ? describe : sio_state_describe;
}

namespace {
struct RamMemo {
  bool on = false, valid = false;
  uint64_t cycle = 0;
  uint32_t crc = 0;
} s_ram_memo;

uint32_t ram_part() {
  if (!g_mem.ram || !bus_ram_size()) return 0;
  RamMemo& m = s_ram_memo;
  const uint64_t now = sched_now();
  if (m.on && m.valid && m.cycle == now) return m.crc;
  const uint32_t crc = ~rb_crc32_update(0xFFFFFFFFu, g_mem.ram, bus_ram_size());
  if (m.on) {
    m.valid = true;
    m.cycle = now;
    m.crc = crc;
  }
  return crc;
}

#if defined(__x86_64__)
// CRC-32 by carry-less multiplication: four 128-bit lanes fold the buffer 64 bytes a step, the
// lanes fold into one, and its 16 bytes and the tail finish through the table CRC (a fold keeps
// the remainder, so the result is crc32_update's to the bit). The constants are x^n mod P of the
// reflected polynomial for folds over 512 and 128 bits.
#define CRC_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
CRC_FOLD_TARGET inline __m128i crc_load(const uint8_t* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
CRC_FOLD_TARGET inline __m128i crc_step(__m128i x, __m128i k, __m128i data) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00), hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), data);
}
CRC_FOLD_TARGET uint32_t crc_fold(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i k4 = _mm_set_epi64x(0x1c6e41596ll, 0x154442bd4ll), k1 = _mm_set_epi64x(0xccaa009ell, 0x1751997d0ll);
  __m128i x1 = _mm_xor_si128(crc_load(p), _mm_cvtsi32_si128(int(crc))), x2 = crc_load(p + 16),
          x3 = crc_load(p + 32), x4 = crc_load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = crc_step(x1, k4, crc_load(p));
    x2 = crc_step(x2, k4, crc_load(p + 16));
    x3 = crc_step(x3, k4, crc_load(p + 32));
    x4 = crc_step(x4, k4, crc_load(p + 48));
  }
  x1 = crc_step(crc_step(crc_step(x1, k1, x2), k1, x3), k1, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = crc_step(x1, k1, crc_load(p));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x1);
  return crc32_update(crc32_update(0, last, 16), p, n);
}
#undef CRC_FOLD_TARGET
#endif

}  // namespace

uint32_t rb_crc32_update(uint32_t crc, const void* bytes, size_t length) {
#if defined(__x86_64__)
  static const bool fold = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  if (fold && length >= 64) return crc_fold(crc, static_cast<const uint8_t*>(bytes), length);
#endif
  return crc32_update(crc, bytes, length);
}

void rb_digest_memo_begin() {
  s_ram_memo.on = true;
  s_ram_memo.valid = false;
}
void rb_digest_memo_end() { s_ram_memo = RamMemo{}; }
void rb_digest_memo_forget() { s_ram_memo.valid = false; }

void rb_digest_parts(const CpuContext* ctx, RbDigestParts* out) {
  if (!out) return;
  *out = RbDigestParts{};
  if (!ctx) return;
  // Devices the clock has not caught up yet read behind it; a snapshot catches them up as it saves,
  // so a digest does the same first, and equals the digest of that snapshot loaded back.
  if (!g_sched.in_catch_up && g_sched.caught_up < g_sched.base) sched_catch_up();
  out->cpu = cpu_part(ctx);
  out->clk = clk_part();
  out->tim = tim_part();
  out->ram = ram_part();
  out->dirty = dirty_part();
  uint32_t crc = 0xFFFFFFFFu;
  crc = crc_word(crc, out->cpu);
  crc = crc_word(crc, out->clk);
  crc = crc_word(crc, out->tim);
  crc = crc_word(crc, out->ram);
  crc = crc_word(crc, out->dirty);
  if (netplay_profile_active() && netplay_profile_has_digest_hook()) {
    out->title = netplay_profile_digest_hook_value();
    crc = crc_word(crc, out->title);
  }
  out->core = ~crc;
}

uint32_t rb_digest(const CpuContext* ctx) {
  if (!ctx) return 0;
  RbDigestParts p;
  rb_digest_parts(ctx, &p);
  return p.core;
}

uint32_t rb_digest_cd() { return blob_crc(s_cd_buf, cdrom_state_size(), cdrom_state_save); }

uint32_t rb_digest_with_cd(const CpuContext* ctx) {
  if (!ctx) return 0;
  const uint32_t pair[2] = {rb_digest(ctx), rb_digest_cd()};
  return crc_words(pair, 2);
}

uint32_t rb_digest_av() {
  const uint32_t n = serialise(s_gpu_buf, gpu_state_size(), gpu_state_write);
  // The trailing 12 bytes are the GPU's own bookkeeping, not machine state peers must share.
  if (n >= 12) std::memset(s_gpu_buf.data + n - 12, 0, 12);
  uint32_t crc = rb_crc32_update(0xFFFFFFFFu, s_gpu_buf.data, n);
  if (const uint16_t* vram = get_vram_shadow()) crc = rb_crc32_update(crc, vram, 1024u * 512u * 2u);
  return ~crc;
}

uint32_t rb_digest_spu() {
  const uint32_t regs = blob_crc(s_dev_buf, spu_state_size(), spu_save_state);
  uint32_t crc = crc_word(0xFFFFFFFFu, regs);
  const uint8_t* ram = spu_get_ram();
  if (!rb_spu_digest_regs_only() && ram && spu_ram_size()) crc = rb_crc32_update(crc, ram, spu_ram_size());
  return ~crc;
}

uint32_t rb_digest_mdec() { return blob_crc(s_dev_buf, mdec_state_size(), mdec_save_state); }

uint32_t rb_digest_aux() {
  const uint32_t pair[2] = {rb_digest_spu(), rb_digest_mdec()};
  return crc_words(pair, 2);
}

uint32_t rb_digest_spad() { return g_mem.scratchpad ? crc32_buffer(g_mem.scratchpad, 1024) : 0; }

uint32_t rb_digest_dma() { return blob_crc(s_dev_buf, dma_state_size(), dma_save_state); }

uint32_t rb_digest_sio() {
  uint32_t size = 0, b[5] = {};
  if (!sio_layout(&size, b)) return 0;
  // The trailing section is the port's timing bookkeeping, which peers need not share.
  if (b[4] == size && b[3] <= size) return crc32_buffer(s_sio_buf.data, b[3]);
  return crc32_buffer(s_sio_buf.data, size);
}

void rb_digest_sio_parts(SioDigestParts* out) {
  if (!out) return;
  *out = SioDigestParts{};
  uint32_t size = 0, b[5] = {};
  if (!sio_layout(&size, b) || b[4] != size) return;
  for (int i = 0; i < 4; ++i)
    if (b[i] > b[i + 1]) return;
  if (!s_siop_buf.reserve(size)) return;
  std::memcpy(s_siop_buf.data, s_sio_buf.data, size);
  uint32_t start = 0;
  for (int i = 0; i < 5; ++i) {
    out->section[i] = crc32_buffer(s_siop_buf.data + start, b[i] - start);
    start = b[i];
  }
}

uint32_t rb_digest_ext() {
  const uint32_t v[5] = {rb_digest_aux(), rb_digest_cd(), rb_digest_spad(), rb_digest_dma(), rb_digest_sio()};
  return crc_words(v, 5);
}

void rb_cpu_split_log(const CpuContext* ctx, const char* label) {
  if (!ctx) return;
  const char* l = label ? label : "?";
  const uint32_t hilo[2] = {ctx->hi, ctx->lo};
  const uint32_t cop0[3] = {ctx->cop0[kCop0Status], ctx->cop0[kCop0Cause], ctx->cop0[kCop0Epc]};
  const uint32_t gte = ~gte_bank(0xFFFFFFFFu, ctx);
  std::fprintf(stderr, "corvael: rb cpu-split %s raw_pc=%08x sticky=%08x gpr=%08x hi_lo=%08x cop0=%08x gte=%08x\n", l,
               ctx->pc, rb_sticky_pc(), crc32_buffer(ctx->gpr, sizeof ctx->gpr), crc_words(hilo, 2),
               crc_words(cop0, 3), gte);
  if (!std::strcmp(l, "fin") || !std::strcmp(l, "abort") || !std::strcmp(l, "post")) {
    std::fprintf(stderr, "corvael: rb gpr-dump %s", l);
    for (int i = 0; i < 32; ++i) std::fprintf(stderr, " r%02d=%08x", i, ctx->gpr[i]);
    std::fprintf(stderr, "\n");
    sched_print_irq_context(l);
  }
  std::fflush(stderr);
}
