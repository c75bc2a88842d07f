// DMA controller state blob (253 bytes, little-endian, unpadded) and the diagnostic records:
// the trace ring, the CD-ROM transfer history and the debug snapshot. The diagnostics never
// influence emulation and are not part of the blob.
#include <cstring>
#include <initializer_list>
#include <string>

#include "cdrom/cdrom.h"
#include "clock/blob_io.h"
#include "clock/dma.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "gpu/gpu.h"

namespace {

DmaTraceRecord s_trace[kDmaTraceSize];
uint64_t s_trace_seq = 0;

CdromDmaHistoryRecord s_history[kCdromHistorySize];
CdromDmaHistoryRecord s_history_open;
bool s_history_is_open = false;
uint64_t s_history_seq = 0;

using Writer = BlobWriter;

inline uint32_t min_words(uint32_t a, uint32_t b) { return a < b ? a : b; }
using Reader = BlobReader;

void put_transfer(Writer& w, const DmaTransfer& t) {
  w.u8(t.active);
  w.u8(t.started);
  w.u32(t.length);
  w.u32(t.remaining);
  w.u32(t.accumulated);
  w.u32(t.start_address);
}

void get_transfer(Reader& r, DmaTransfer& t) {
  t.active = r.u8();
  t.started = r.u8();
  t.length = r.u32();
  t.remaining = r.u32();
  t.accumulated = r.u32();
  t.start_address = r.u32();
}

void fill_drive(int32_t* lba, int32_t* sector_size, int32_t* read_pos, uint8_t* mode,
                uint8_t* available) {
  CdromSnapshot s;
  std::memset(&s, 0, sizeof s);
  cdrom_fill_debug_state(&s);
  if (lba) *lba = s.current_lba;
  if (sector_size) *sector_size = s.last_length;
  if (read_pos) *read_pos = s.fifo_pos;
  if (mode) *mode = s.mode;
  if (available) *available = s.fifo_has_unread;
}

}  // namespace

// ---- State blob --------------------------------------------------------------------------------

uint32_t dma_state_size() { return kDmaStateSize; }

void dma_save_state(uint8_t* buffer) {
  if (!buffer) return;
  Writer w{buffer, kDmaStateSize};
  for (const DmaChannel& c : g_dma.ch) {
    w.u32(c.madr);
    w.u32(c.bcr);
    w.u32(c.chcr);
  }
  w.u32(g_dma.dpcr);
  w.u32(g_dma.dicr & 0x7FFFFFFF);
  put_transfer(w, g_dma.mdec_in);
  put_transfer(w, g_dma.mdec_out);
  put_transfer(w, g_dma.cdrom);
  const GpuListWalker& k = g_dma.walker;
  w.u8(k.active);
  w.u8(k.state);
  w.u8(k.read_words);
  w.u8(k.error);
  for (uint32_t v : {k.start, k.current, k.next, k.count, k.index, k.countdown, k.nodes,
                     k.max_nodes, k.words, k.write_seq})
    w.u32(v);
  for (const DmaCompletionTimer& t : g_dma.timer) {
    w.u8(t.active);
    w.u32(t.words);
    w.u32(t.cycles_left);
  }
}

namespace {

// Decodes a blob over `s` and checks it; 0 with the reason when the controller could not have
// written it.
int decode_state(const uint8_t* data, uint32_t length, DmaState& s, std::string* reason) {
  if (!data || length != kDmaStateSize) {
    if (reason) *reason = data ? "the DMA state is not 253 bytes long" : "no DMA state was given";
    return 0;
  }
  Reader r{data};
  for (DmaChannel& c : s.ch) {
    c.madr = r.u32();
    c.bcr = r.u32();
    c.chcr = r.u32();
  }
  s.dpcr = r.u32();
  s.dicr = r.u32() & 0x7FFFFFFF;
  get_transfer(r, s.mdec_in);
  get_transfer(r, s.mdec_out);
  get_transfer(r, s.cdrom);
  GpuListWalker& k = s.walker;
  k.active = r.u8();
  k.state = r.u8();
  k.read_words = r.u8();
  k.error = r.u8();
  for (uint32_t* v : {&k.start, &k.current, &k.next, &k.count, &k.index, &k.countdown, &k.nodes,
                      &k.max_nodes, &k.words, &k.write_seq})
    *v = r.u32();
  for (DmaCompletionTimer& t : s.timer) {
    t.active = r.u8();
    t.words = r.u32();
    t.cycles_left = r.u32();
  }
  // Every count is bounded by what the console's registers can describe before anything is
  // taken over: a node holds at most 255 data words (the header's top byte), a transfer at most
  // the 16-bit block size times the 16-bit block count, and never more words than RAM holds
  // (the moves run inside RAM); the CD-ROM start address is a word address inside RAM.
  const uint32_t max_words = min_words(kDmaMaxTransferWords, g_mem.ram_size / 4);
  const char* why = nullptr;
  if (k.state > 3) why = "the display-list walker's state is not 0-3";
  else if (k.count > 0xFF) why = "the display-list node holds more than 255 words";
  else if (k.index > k.count) why = "the display-list walker is past the end of its node";
  else if (k.next > 0xFFFFFF) why = "the next display-list node lies outside the 24-bit address range";
  // A running walker is where its own steps leave it: at a node start (2) or inside the data
  // words (3) only of a node that has words, and inside the words never at or past their end (the
  // step that finishes the last word moves on to the next header). Taken over, such a walker would
  // step past its node into a state the controller's next blob is refused for.
  else if (k.active && k.state == 0) why = "the display-list walker is running without a state";
  else if (k.active && k.state >= 2 && k.count == 0) why = "the display-list walker is inside a node of no words";
  else if (k.active && k.state == 3 && k.index >= k.count)
    why = "the display-list walker is past the end of its node";
  for (const DmaTransfer* t : {&s.mdec_in, &s.mdec_out, &s.cdrom}) {
    if (why) break;
    if (t->length > max_words) why = "a transfer is longer than the channel can move";
    else if (t->remaining > t->length) why = "a transfer has more words left than it started with";
  }
  if (!why && (s.cdrom.start_address & ~(g_mem.ram_mask & 0x7FFFFC)) != 0)
    why = "the CD-ROM transfer starts outside RAM";
  for (const DmaCompletionTimer& t : s.timer)
    if (!why && t.words > kDmaMaxTransferWords) why = "a completion timer counts more words than a transfer holds";
  if (why) {
    if (reason) *reason = why;
    return 0;
  }
  return 1;
}

}  // namespace

int dma_state_check(const uint8_t* data, uint32_t length, std::string* reason) {
  DmaState s = g_dma;
  return decode_state(data, length, s, reason);
}

// Everything is decoded into a copy and checked before the running state changes, so a refused
// blob leaves the controller as it was.
int dma_load_state(const uint8_t* data, uint32_t length, std::string* reason) {
  DmaState s = g_dma;
  if (!decode_state(data, length, s, reason)) return 0;
  const bool was_walking = g_dma.walker.active;
  std::memcpy(g_dma.ch, s.ch, sizeof s.ch);
  g_dma.dpcr = s.dpcr;
  g_dma.dicr = s.dicr;
  g_dma.mdec_in = s.mdec_in;
  g_dma.mdec_out = s.mdec_out;
  g_dma.cdrom = s.cdrom;
  g_dma.walker = s.walker;
  std::memcpy(g_dma.timer, s.timer, sizeof s.timer);
  if (was_walking) gpu_write_seq_reset_on_dma();
  if (g_dma.walker.active) {
    gpu_write_seq_reset_on_transfer();
    gpu_scan_display_list(g_dma.walker.start);
    gpu_write_seq_set(g_dma.walker.write_seq);
  }
  return 1;
}

// ---- Trace ring ----------------------------------------------------------------------------------

void dma_trace_record(uint32_t kind, int32_t ch, uint32_t words, uint32_t dicr_before,
                      uint32_t i_stat_before) {
  DmaTraceRecord& t = s_trace[s_trace_seq & (kDmaTraceSize - 1)];
  t.seq = s_trace_seq++;
  t.frame = guest_frame_counter();
  t.kind = kind;
  t.ch = ch;
  t.words = words;
  t.reg = t.value = t.mask = 0;
  if (ch >= 0 && ch < 7) {
    t.madr = g_dma.ch[ch].madr;
    t.bcr = g_dma.ch[ch].bcr;
    t.chcr = g_dma.ch[ch].chcr;
  } else {
    t.madr = t.bcr = t.chcr = 0;
  }
  t.dpcr = g_dma.dpcr;
  t.dicr_before = dma_dicr_with_master(dicr_before);
  t.dicr_after = dma_get_dicr();
  t.i_stat_before = i_stat_before;
  t.i_stat_after = g_irq.i_stat;
  t.func = current_function_pc;
  t.pc = guest_store_pc;
}

void dma_trace_record_write(uint32_t value, uint32_t mask, uint32_t dicr_before,
                            uint32_t i_stat_before) {
  dma_trace_record('W', -1, 0, dicr_before, i_stat_before);
  DmaTraceRecord& t = s_trace[(s_trace_seq - 1) & (kDmaTraceSize - 1)];
  t.reg = 0x1F8010F4;
  t.value = value;
  t.mask = mask;
}

uint64_t dma_trace_get(const DmaTraceRecord** ring) {
  if (ring) *ring = s_trace;
  return s_trace_seq;
}

// Clears only the records written since the last clear (the rest are still zero): a machine reset
// then does not make the whole ring resident before the first transfer.
void dma_trace_clear() {
  const uint64_t used = s_trace_seq < kDmaTraceSize ? s_trace_seq : kDmaTraceSize;
  std::memset(s_trace, 0, used * sizeof s_trace[0]);
  s_trace_seq = 0;
}

// ---- CD-ROM history --------------------------------------------------------------------------------

void dma_cdrom_history_open() {
  CdromDmaHistoryRecord& h = s_history_open;
  std::memset(&h, 0, sizeof h);
  h.seq = s_history_seq++;
  h.frame_start = guest_frame_counter();
  h.start_addr = h.final_addr = g_dma.cdrom.start_address;
  h.requested_words = g_dma.cdrom.length;
  h.bcr = g_dma.ch[3].bcr;
  h.chcr = g_dma.ch[3].chcr;
  h.dpcr = g_dma.dpcr;
  h.dicr_start = dma_get_dicr();
  h.i_stat_start = g_irq.i_stat;
  h.func = current_function_pc;
  h.pc = guest_store_pc;
  fill_drive(&h.lba, &h.sector_size, &h.sector_read_pos_start, &h.mode, &h.sector_available_start);
  s_history_is_open = true;
}

void dma_cdrom_history_word(uint32_t word) {
  if (!s_history_is_open) return;
  CdromDmaHistoryRecord& h = s_history_open;
  h.moved_words += 1;
  if (h.first_count < 16) h.first_words[h.first_count++] = word;
  if (h.last_count < 16) {
    h.last_words[h.last_count++] = word;
  } else {
    std::memmove(h.last_words, h.last_words + 1, 15 * sizeof(uint32_t));
    h.last_words[15] = word;
  }
}

void dma_cdrom_history_close(uint32_t final_address, int completed) {
  if (!s_history_is_open) return;
  CdromDmaHistoryRecord& h = s_history_open;
  h.frame_end = guest_frame_counter();
  h.final_addr = final_address & g_mem.ram_mask;
  h.dicr_end = dma_get_dicr();
  h.i_stat_end = g_irq.i_stat;
  fill_drive(nullptr, nullptr, &h.sector_read_pos_end, nullptr, &h.sector_available_end);
  h.completed = completed ? 1 : 0;
  s_history[h.seq & (kCdromHistorySize - 1)] = h;
  s_history_is_open = false;
}

bool dma_cdrom_history_is_open() { return s_history_is_open; }

uint64_t dma_cdrom_history_get(const CdromDmaHistoryRecord** ring) {
  if (ring) *ring = s_history;
  return s_history_seq;
}

void dma_cdrom_history_clear() {
  const uint64_t used = s_history_seq < kCdromHistorySize ? s_history_seq : kCdromHistorySize;
  std::memset(s_history, 0, used * sizeof s_history[0]);
  std::memset(&s_history_open, 0, sizeof s_history_open);
  s_history_is_open = false;
  s_history_seq = 0;
}

// ---- Debug snapshot --------------------------------------------------------------------------------

void dma_get_debug_state(DmaDebugState* out) {
  if (!out) return;
  out->dpcr = g_dma.dpcr;
  out->dicr = dma_get_dicr();
  for (uint32_t n = 0; n < 7; ++n) {
    DmaChannelDebug& d = out->ch[n];
    d.madr = g_dma.ch[n].madr;
    d.bcr = g_dma.ch[n].bcr;
    d.chcr = g_dma.ch[n].chcr;
    const DmaTransfer* t = n == 0 ? &g_dma.mdec_in
                           : n == 1 ? &g_dma.mdec_out
                           : n == 3 ? &g_dma.cdrom
                                    : nullptr;
    if (t && t->active) {
      d.active = 1;
      d.remaining_words = t->remaining;
      d.cycles_accum = t->accumulated;
    } else if (n == 2 && g_dma.walker.active) {
      d.active = 1;
      d.remaining_words = g_dma.walker.count - g_dma.walker.index;
      d.cycles_accum = g_dma.walker.countdown;
    } else {
      d.active = g_dma.timer[n].active;
      d.remaining_words = g_dma.timer[n].words;
      d.cycles_accum = g_dma.timer[n].cycles_left;
    }
  }
}
