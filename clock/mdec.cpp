// MDEC decoder: the register interface, the command and parameter queue, the output buffer, the
// status word, reset, the activity clock, the DMA hooks, the state blob and the debug records.
// The decoding itself is in mdec_decode.cpp.
#include "clock/blob_io.h"
#include "clock/mdec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "clock/sched.h"

MdecDecoder g_mdec;

namespace {

constexpr uint32_t kDataPort = 0x1F801820;
constexpr uint32_t kControlPort = 0x1F801824;
constexpr uint64_t kNeverUsed = uint64_t(-1000);
// The largest parameter count a command can ask for: a decode of 0xFFFF words.
constexpr uint32_t kMaxExpectedHalfwords = 2 * 0xFFFF;
constexpr uint32_t kMaxBlobInput = 0x400000;
constexpr uint32_t kMaxBlobOutput = 0x800000;

uint64_t s_last_use_cycle = kNeverUsed;
uint32_t s_decode_count = 0;
MdecTraceRecord s_trace[kMdecTraceSize];
uint64_t s_trace_seq = 0;

inline bool output_pending() { return g_mdec.output_pos < g_mdec.output_size; }

// Grows the input queue to hold n halfwords (0 becomes 256, then doubling). False on failure.
bool ensure_input(uint32_t n) {
  if (g_mdec.input && g_mdec.input_capacity >= n) return true;
  uint64_t cap = g_mdec.input_capacity ? g_mdec.input_capacity : 256;
  while (cap < n) cap *= 2;
  if (cap > 0xFFFFFFFFu) return false;
  void* p = std::realloc(g_mdec.input, size_t(cap) * sizeof(uint16_t));
  if (!p) return false;
  g_mdec.input = static_cast<uint16_t*>(p);
  // New room starts zeroed: a table command always reads its full parameter span.
  std::memset(g_mdec.input + g_mdec.input_capacity, 0,
              size_t(cap - g_mdec.input_capacity) * sizeof(uint16_t));
  g_mdec.input_capacity = uint32_t(cap);
  return true;
}

void drop_command() {
  g_mdec.expected_halfwords = 0;
  g_mdec.input_count = 0;
  g_mdec.busy = 0;
  g_mdec.input_full = 0;
}

inline bool decoding() { return g_mdec.busy && g_mdec.command >> 29 == 1; }

// Words waiting in the input FIFO: what the decoder has not taken of the decode command's input.
inline uint32_t fifo_words() { return (mdec_decode_unread() + 1) >> 1; }

// After parameters arrived or output was read: a decode goes on as far as the output lets it
// and ends with its last unit; a table command runs with its last parameter.
void advance_command() {
  MdecDecoder& m = g_mdec;
  if (m.command >> 29 == 1) {
    if (mdec_decode_advance(true)) drop_command();  // else it has set the full state
  } else if (m.input_count >= m.expected_halfwords) {
    mdec_run_command();
  }
}

// The output has been read to its end: a decode waiting for room goes on.
inline void output_drained() {
  g_mdec.output_pos = g_mdec.output_size = 0;
  if (decoding()) advance_command();
}

inline uint32_t load_word(const uint32_t* src) {
  uint32_t w;
  std::memcpy(&w, src, 4);
  return w;
}

void append_word(uint32_t w) {
  MdecDecoder& m = g_mdec;
  m.input[m.input_count++] = uint16_t(w);
  if (m.input_count < m.expected_halfwords) m.input[m.input_count++] = uint16_t(w >> 16);
}

uint32_t status_word() {
  const MdecDecoder& m = g_mdec;
  const bool pending = output_pending();
  const bool collecting = m.busy && m.input_count < m.expected_halfwords;
  // Bits 0-15: parameter words still expected minus 1, FFFFh once a command has all of them;
  // MDEC(0) and (4)-(7) show their own bits 0-15 instead, and a reset leaves 0 (80040000h).
  const uint32_t op = m.command >> 29;
  uint32_t st = collecting ? ((((m.expected_halfwords - m.input_count + 1) >> 1) - 1) & 0xFFFF)
                           : (op == 0 || op >= 4) ? (m.command & 0xFFFF) : 0xFFFF;
  // While colour output waits, bits 16-18 name the 8x8 luminance block (Y1-Y4) being sent.
  uint32_t block = m.current_block & 7;
  if (pending && m.output_depth >= 2) {
    const uint32_t unit = m.output_depth == 2 ? 768 : 512;
    block = (m.output_pos % unit) * 4 / unit;
  }
  st |= block << 16;
  st |= uint32_t(m.output_bit15 & 1) << 23;
  st |= uint32_t(m.output_signed & 1) << 24;
  st |= uint32_t(m.output_depth & 3) << 25;
  if (pending && m.enable_dma_out) st |= 1u << 27;
  if (m.enable_dma_in && mdec_can_accept_input()) st |= 1u << 28;
  if (m.busy || (pending && m.output_size - m.output_pos > 128)) st |= 1u << 29;
  // Bit 30: the input FIFO is full, or the command has its last parameter (a decode whose
  // macroblocks wait to be read while parameters still come in takes more).
  if ((pending && !collecting) || (m.busy && !collecting) || (collecting && m.input_full))
    st |= 1u << 30;
  if (!pending) st |= 1u << 31;
  return st;
}

void control_write(uint32_t v) {
  MdecDecoder& m = g_mdec;
  if (v & 0x80000000u) {
    // Reset: everything but the buffers' storage and the three tables. Undrained output is lost.
    MdecDecoder keep = m;
    std::memset(&m, 0, sizeof m);
    m.input = keep.input;
    m.input_capacity = keep.input_capacity;
    m.output = keep.output;
    m.output_capacity = keep.output_capacity;
    std::memcpy(m.luma_quant, keep.luma_quant, 64);
    std::memcpy(m.chroma_quant, keep.chroma_quant, 64);
    std::memcpy(m.scale_table, keep.scale_table, sizeof m.scale_table);
    m.current_block = 4;
    mdec_decode_scan_reset();
  }
  m.enable_dma_out = (v >> 29) & 1;
  m.enable_dma_in = (v >> 30) & 1;
}

// ---- Blob helpers ----
using Writer = BlobWriter;
inline uint32_t rd32(const uint8_t* p) { return blob_rd32(p); }
inline uint64_t rd64(const uint8_t* p) { return blob_rd64(p); }

// The data port sends a colour macroblock as it leaves the decoder: its four 8x8 blocks Y1, Y2,
// Y3, Y4 one after the other, each row by row. DMA1 re-orders them into the 16x16 picture on the
// way to RAM, which is the order the output buffer keeps; a program reading the port itself gets
// the block order and must re-order (monochrome blocks need none).
uint32_t read_port_word() {
  MdecDecoder& m = g_mdec;
  if (m.output_depth < 2 || !output_pending()) return mdec_read_output_word();
  const uint32_t unit = m.output_depth == 2 ? 768 : 512;
  const uint32_t block_bytes = unit / 4, row_bytes = block_bytes / 8;
  const uint32_t at = m.output_pos % unit, b = at / block_bytes;
  const uint32_t r = at % block_bytes / row_bytes, col = at % row_bytes;
  const uint32_t src = m.output_pos - at + ((b >> 1) * 8 + r) * 2 * row_bytes + (b & 1) * row_bytes + col;
  uint32_t w;
  std::memcpy(&w, m.output + src, 4);  // colour output is whole macroblocks: a whole word
  m.dma_out_words += 1;
  m.output_pos += 4;
  if (m.output_pos >= m.output_size) output_drained();
  return w;
}

uint64_t state_total() {
  return uint64_t(kMdecStateFixed) + 2ull * g_mdec.input_count + g_mdec.output_size;
}

}  // namespace

void mdec_note_decode_command() { ++s_decode_count; }
void mdec_note_colour_decode() { s_last_use_cycle = g_sched.base; }

// Grows the output buffer to hold n bytes (0 becomes 4,096, then doubling). False on failure.
bool mdec_ensure_output(uint32_t n) {
  if (g_mdec.output && g_mdec.output_capacity >= n) return true;
  uint64_t cap = g_mdec.output_capacity ? g_mdec.output_capacity : 4096;
  while (cap < n) cap *= 2;
  if (cap > 0xFFFFFFFFu) return false;
  void* p = std::realloc(g_mdec.output, size_t(cap));
  if (!p) return false;
  g_mdec.output = static_cast<uint8_t*>(p);
  g_mdec.output_capacity = uint32_t(cap);
  return true;
}

void mdec_init() {
  MdecDecoder& m = g_mdec;
  uint16_t* input = m.input;
  uint8_t* output = m.output;
  const uint32_t in_cap = m.input_capacity, out_cap = m.output_capacity;
  std::memset(&m, 0, sizeof m);
  // Buffers made by an earlier init (tests power the machine on repeatedly) are reused.
  m.input = input;
  m.input_capacity = in_cap;
  m.output = output;
  m.output_capacity = out_cap;
  mdec_clear_trace();
  s_last_use_cycle = kNeverUsed;
  std::memset(m.luma_quant, 1, 64);
  std::memset(m.chroma_quant, 1, 64);
  for (uint32_t i = 0; i < 64; ++i) m.scale_table[i] = int16_t(-1024 + 256 * int(i % 9));
  m.current_block = 4;  // with the rest clear: status 80040000h, as after a reset
  mdec_decode_scan_reset();
  char why[200];
  if (!mdec_self_test(why, sizeof why)) {
    std::fprintf(stderr, "corvael: MDEC self-test failed: %s\n", why);
    std::fflush(stderr);
    std::abort();
  }
}

void mdec_write_register(uint32_t address, uint32_t value) {
  if (address == kDataPort) mdec_queue_word(value);
  else if (address == kControlPort) control_write(value);
}

uint32_t mdec_read_register(uint32_t address) {
  if (address == kDataPort) return read_port_word();
  if (address == kControlPort) return g_mdec.last_status = status_word();
  return 0;
}

void mdec_queue_word(uint32_t w) {
  MdecDecoder& m = g_mdec;
  if (m.busy && m.input_count < m.expected_halfwords) {
    // A word written while the FIFO is full is still kept (the reference does not say the
    // console drops it); the full bit stays set.
    append_word(w);
    advance_command();
    return;
  }
  // A command word behind a decode still working through its units: those go out first.
  if (decoding()) mdec_decode_advance(false);
  m.command = w;
  m.input_full = 0;
  m.output_bit15 = (w >> 25) & 1;
  m.output_signed = (w >> 26) & 1;
  m.output_depth = (w >> 27) & 3;
  m.current_block = 4;
  m.busy = 1;
  m.input_count = 0;
  switch (w >> 29) {
    case 1:
      m.expected_halfwords = 2 * (w & 0xFFFF);
      if (m.expected_halfwords == 0) drop_command();
      else mdec_decode_begin();
      break;
    case 2: m.expected_halfwords = (w & 1) ? 64 : 32; break;
    case 3: m.expected_halfwords = 64; break;
    default: drop_command(); break;
  }
  if (!ensure_input(m.expected_halfwords ? m.expected_halfwords : 1)) drop_command();
}

void mdec_run_command() {
  MdecDecoder& m = g_mdec;
  switch (m.command >> 29) {
    case 2: {
      for (uint32_t i = 0; i < 64; ++i) m.luma_quant[i] = uint8_t(m.input[i >> 1] >> (8 * (i & 1)));
      if (m.command & 1) {
        for (uint32_t i = 0; i < 64; ++i)
          m.chroma_quant[i] = uint8_t(m.input[(64 + i) >> 1] >> (8 * (i & 1)));
      } else {
        std::memcpy(m.chroma_quant, m.luma_quant, 64);
      }
      break;
    }
    case 3:
      for (uint32_t i = 0; i < 64; ++i)
        m.scale_table[8 * (i % 8) + i / 8] = int16_t(int16_t(m.input[i]) >> 3);
      break;
    case 1: mdec_decode_advance(false); break;
    default: break;
  }
  m.expected_halfwords = 0;
  m.input_count = 0;
  m.busy = 0;
  m.input_full = 0;
}

uint32_t mdec_write_block(const uint32_t* src, uint32_t n) {
  MdecDecoder& m = g_mdec;
  uint32_t i = 0;
  while (i < n) {
    if (!m.busy) {
      if (output_pending()) break;  // a new command waits until the last one's output is read
      mdec_queue_word(load_word(src + i));
      i += 1;
      continue;
    }
    if (m.input_count >= m.expected_halfwords || m.input_full) break;
    uint32_t k = (m.expected_halfwords - m.input_count + 1) >> 1;
    if (m.command >> 29 == 1) {
      const uint32_t held = fifo_words();
      if (held >= kMdecInputFifoWords) break;
      if (k > kMdecInputFifoWords - held) k = kMdecInputFifoWords - held;
    }
    if (k > n - i) k = n - i;
    for (uint32_t j = 0; j < k; ++j) append_word(load_word(src + i + j));
    i += k;
    advance_command();
  }
  return i;
}

uint32_t mdec_read_output_word() {
  MdecDecoder& m = g_mdec;
  m.dma_out_words += 1;
  uint32_t w = 0;
  const uint32_t left = m.output_size - m.output_pos;  // 0 when nothing is pending
  if (left >= 4) {
    std::memcpy(&w, m.output + m.output_pos, 4);  // decoded units are whole words
    m.output_pos += 4;
    if (left > 4) return w;
  } else if (left > 0) {
    for (uint32_t i = 0; i < left; ++i) w |= uint32_t(m.output[m.output_pos + i]) << (8 * i);
    m.output_pos += left;
  } else {
    m.dma_read_underflows += 1;
  }
  output_drained();
  return w;
}

uint32_t mdec_read_output_block(uint32_t* out, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && output_pending(); ++i) out[i] = mdec_read_output_word();
  return i;
}


void mdec_dma_in_started(uint32_t) {}
void mdec_dma_out_started(uint32_t) {}
void mdec_dma_in_finished(uint32_t, uint32_t words) { g_mdec.dma_in_words += words; }
void mdec_dma_out_finished(uint32_t, uint32_t) {}

uint32_t mdec_get_decode_count() { return s_decode_count; }

bool mdec_recently_active(uint32_t n) {
  const uint64_t base = g_sched.base;
  return base >= s_last_use_cycle &&
         base - s_last_use_cycle <= uint64_t(n) * 338688 + 169344;
}

int64_t mdec_cycles_since_use() {
  if (s_last_use_cycle == kNeverUsed || s_last_use_cycle > g_sched.base) return -1;
  return int64_t(g_sched.base - s_last_use_cycle);
}

// ---- State blob ------------------------------------------------------------------------------------

uint32_t mdec_state_size() {
  const uint64_t t = state_total();
  return t > 0xFFFFFFFFu ? 0 : uint32_t(t);
}

void mdec_save_state(uint8_t* buffer) {
  const uint64_t total = state_total();
  if (!buffer || total > 0xFFFFFFFFu) return;
  const MdecDecoder& m = g_mdec;
  Writer w{buffer, total};
  w.put(2, 4);
  for (uint32_t v : {m.command, m.expected_halfwords, m.last_status, m.decode_macroblocks,
                     m.decode_blocks, m.decode_stop_reason, m.decode_input_pos, m.decode_input_end,
                     m.dma_in_words, m.dma_out_words, m.dma_read_underflows, m.output_pos})
    w.put(v, 4);
  w.put(0, 8);
  for (uint8_t v : {m.output_bit15, m.output_signed, m.output_depth, m.current_block, m.busy,
                    m.input_full, m.enable_dma_in, m.enable_dma_out})
    w.put(v, 1);
  w.bytes(m.luma_quant, 64);
  w.bytes(m.chroma_quant, 64);
  for (int16_t v : m.scale_table) w.put(uint16_t(v), 2);
  w.put(m.input_count, 4);
  w.put(m.output_size, 4);
  const uint64_t base = g_sched.base;
  const uint64_t since = (s_last_use_cycle == kNeverUsed || base < s_last_use_cycle)
                             ? ~0ull
                             : base - s_last_use_cycle;
  w.put(since, 8);
  for (uint32_t i = 0; i < m.input_count; ++i) w.put(m.input[i], 2);
  w.bytes(m.output, m.output_size);
}

// Accepts only blobs whose counts fit the buffers they describe: the queued halfwords and the
// output bytes must be present, the read position inside the output, and a command collecting
// parameters must not have more queued than it expects, nor expect more than any command can.
int mdec_state_validate(const uint8_t* d, uint32_t length) {
  if (!d || length < kMdecStateFixed) return 0;
  const uint32_t version = rd32(d);
  if (version != 1 && version != 2) return 0;
  const uint32_t expected = rd32(d + 8);
  const uint32_t output_pos = rd32(d + 48);
  const uint8_t depth = d[62];
  const uint8_t busy = d[64];
  const uint32_t input_count = rd32(d + 324);
  const uint32_t output_size = rd32(d + 328);
  if (input_count > kMaxBlobInput || output_size > kMaxBlobOutput) return 0;
  if (output_size < output_pos) return 0;
  if (uint64_t(length) - kMdecStateFixed < 2ull * input_count + output_size) return 0;
  if (expected > kMaxExpectedHalfwords || depth > 3) return 0;
  if (busy && input_count > expected) return 0;
  return 1;
}

int mdec_load_state(const uint8_t* d, uint32_t length) {
  if (!mdec_state_validate(d, length)) return 0;
  const uint32_t version = rd32(d);
  const uint32_t input_count = rd32(d + 324);
  const uint32_t output_size = rd32(d + 328);
  const uint32_t expected = rd32(d + 8);
  const uint64_t since = rd64(d + 332);
  // Allocate before anything is applied, so a failure leaves the decoder as it was.
  uint32_t need_in = input_count > expected ? input_count : expected;
  if (need_in == 0) need_in = 1;
  if (!ensure_input(need_in) || !mdec_ensure_output(output_size ? output_size : 1)) return 0;

  MdecDecoder& m = g_mdec;
  mdec_decode_scan_reset();
  uint32_t* fields[] = {&m.command,           &m.expected_halfwords, &m.last_status,
                        &m.decode_macroblocks, &m.decode_blocks,      &m.decode_stop_reason,
                        &m.decode_input_pos,  &m.decode_input_end,   &m.dma_in_words,
                        &m.dma_out_words,     &m.dma_read_underflows, &m.output_pos};
  for (uint32_t i = 0; i < 12; ++i) *fields[i] = rd32(d + 4 + 4 * i);
  uint8_t* flags[] = {&m.output_bit15, &m.output_signed, &m.output_depth, &m.current_block,
                      &m.busy,         &m.input_full,    &m.enable_dma_in, &m.enable_dma_out};
  for (uint32_t i = 0; i < 8; ++i) *flags[i] = d[60 + i];
  std::memcpy(m.luma_quant, d + 68, 64);
  std::memcpy(m.chroma_quant, d + 132, 64);
  for (uint32_t i = 0; i < 64; ++i) m.scale_table[i] = int16_t(d[196 + 2 * i] | d[197 + 2 * i] << 8);
  m.input_count = input_count;
  m.output_size = output_size;
  const uint8_t* p = d + kMdecStateFixed;
  for (uint32_t i = 0; i < input_count; ++i) m.input[i] = uint16_t(p[2 * i] | p[2 * i + 1] << 8);
  if (output_size) std::memcpy(m.output, p + 2ull * input_count, output_size);
  const uint64_t base = g_sched.base;
  if (since == ~0ull || (version == 1 && since == 1000) || since > base)
    s_last_use_cycle = kNeverUsed;
  else
    s_last_use_cycle = base - since;
  return 1;
}

// ---- Diagnostics -----------------------------------------------------------------------------------

void mdec_fill_debug_state(MdecDebugState* out) {
  if (!out) return;
  const MdecDecoder& m = g_mdec;
  *out = {m.command,         m.expected_halfwords, m.input_count,       m.output_size,
          m.output_pos,      m.output_depth,       m.output_signed,     m.output_bit15,
          m.busy,            m.input_full,         m.enable_dma_in,     m.enable_dma_out,
          m.last_status,     m.decode_macroblocks, m.decode_blocks,     m.decode_stop_reason,
          m.decode_input_pos, m.decode_input_end,  m.dma_in_words,      m.dma_out_words,
          m.dma_read_underflows};
}

uint64_t mdec_get_trace() { return s_trace_seq; }

uint32_t mdec_read_trace(uint64_t from, uint64_t to, MdecTraceRecord* out, uint32_t max) {
  if (!out || max == 0) return 0;
  const uint64_t total = s_trace_seq;
  uint64_t lo = total >= kMdecTraceSize ? total - kMdecTraceSize : 0;
  if (from > lo) lo = from;
  const uint64_t hi = to < total ? to : total;
  uint32_t copied = 0;
  for (uint64_t s = lo; s < hi && copied < max; ++s)
    out[copied++] = s_trace[s & (kMdecTraceSize - 1)];
  return copied;
}

void mdec_clear_trace() {
  std::memset(s_trace, 0, sizeof s_trace);
  s_trace_seq = 0;
}
