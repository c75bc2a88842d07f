// Device commands: host pause and save-state requests, the drive's frame-paced read rate, the
// timers, the interrupt lines and the DMA controller's registers, sound RAM and memory-card images,
// and the netplay match status. They read device state; only "host_pause", "savestate" and
// "cdrom_instant_rate" change anything. No static overlay dispatcher is linked into this program.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "host/hotkeys.h"
#include "netplay/netplay_status.h"
#include "netplay/netplay_entry.h"
#include "netplay/netplay_match.h"
#include "savestate/slots.h"
#include "spu_sio/memcard.h"
#include "spu_sio/spu.h"

namespace {

// Answers debug-client requests about devices: a handler reads the arguments it needs from the
// request line, queries or changes emulator state through the owning module, and replies with JSON
// carrying the request id. Replies normally go out before the handler returns. A save outside a
// match is the exception: its handler registers finish_save through reply_later and leaves the
// slot, save generation and start time in s_save_wait, and the answer follows once the save has
// run or the wait is given up.
constexpr int kLastSlot = 11;

// Writes two characters per byte, high nibble first, so 0xA7 gives "A7" or "a7" depending on the
// 16-character digit table passed in. The two dump commands use different cases, which is why the
// table is a parameter.
void append_hex(std::string& out, const uint8_t* bytes, size_t count, const char* digits) {
  for (size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
}

// The save a held savestate answer waits for.
struct SaveWait {
  int slot;
  uint32_t generation;  // savestate_generation when it was asked
  uint64_t asked_ms;
};
// There is one record, shared by the savestate handler and finish_save, so it describes only the
// latest save whose answer was put off.
SaveWait s_save_wait;

// Uses the steady clock, so a change of the system's wall time can't stretch or cut short the wait
// measured from asked_ms.
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
constexpr uint64_t kSaveAnswerWaitMs = 5000;  // longer than the save's own wait for a safe point

// Returns 0 without replying while the save may still happen, and 1 once it has sent the one reply
// for this id. Any new path must keep that pairing, or the client gets no answer or two.
int finish_save(int id) {
  const SaveWait& w = s_save_wait;
  // Both halves matter: a changed generation shows that a save attempt ended since the request,
  // and no pending request shows that nothing is still queued. Only then does savestate_last_ok
  // describe this attempt.
  const bool ran = savestate_generation() != w.generation && !savestate_request_pending();
  if (!ran) {
    // Paused (nothing runs until a later request resumes), or slower than the save's own limit:
    // the answer says the save still waits.
    if (get_pause_depth() == 0 && now_ms() - w.asked_ms < kSaveAnswerWaitMs) return 0;
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("op", "save").i("slot", w.slot)
        .flag("saved", false).flag("pending", true).raw("}"));
    return 1;
  }
  if (savestate_last_ok())
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("op", "save").i("slot", w.slot)
        .flag("saved", true).hex("pc", savestate_last_saved_pc(), 8).raw("}"));
  else
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", false).str("op", "save").i("slot", w.slot)
        .str("error", "save failed (no safe resume PC or the slot could not be written)").raw("}"));
  return 1;
}

}  // namespace

void debug_cmd_host_pause(int id, const char* line) {
  // A missing "on" becomes -1, which matches neither branch, so the command then changes nothing
  // and simply reports the current depth. Pauses are counted: each "on":1 adds a reason and each
  // "on":0 removes one.
  const int32_t on = arg_int(line, "on", -1);
  bool ok = true;
  if (on == 1) {
    ok = push_pause_reason("debug") != 0;
  } else if (on == 0) {
    pop_pause_reason();
  }
  reply_json(JsonFields().raw("{").i("id", id).json("ok", ok ? "true" : "false").i("depth", get_pause_depth())
      .raw("}"));
}

void debug_cmd_savestate(int id, const char* line) {
  // The default of -1 lets one test catch both a missing slot and a negative one. Slots 0 to 11
  // pass.
  const int32_t slot = arg_int(line, "slot", -1);
  if (slot < 0) return reply_error(id, "missing slot");
  if (slot > kLastSlot) {
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", false)
        .field("error", "\"slot %d out of range (0..%d)\"", int(slot), kLastSlot).raw("}"));
    return;
  }
  char op[16];
  if (!arg_str(line, "op", op, sizeof op)) return reply_error(id, "missing op");
  const bool save = std::strcmp(op, "save") == 0;
  if (!save && std::strcmp(op, "load") != 0) return reply_error(id, "op must be save|load");
  int accepted;
  // In a match the request goes through the netplay functions instead of the local ones, and a
  // guest is turned away before anything is queued.
  if (netplay_active()) {
    if (!netplay_is_host()) return reply_error(id, "savestate refused (netplay guest; host-only)");
    // Through the match's own agreement, as the save-state keys go: every machine saves or loads.
    accepted = save ? netplay_save_slot(slot) : netplay_load_slot(slot);
  } else {
    accepted = save ? request_save_slot(slot) : request_load_slot(slot);
  }
  if (!accepted)
    return reply_error(id,
                       "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
  // A save outside a match waits for its safe point, and the answer says how it went.
  if (save && !netplay_active() && get_pause_depth() == 0 && reply_later(finish_save)) {
    // The generation is stored as the baseline that finish_save compares with, and the time starts
    // its 5000 ms limit. Returning here leaves the reply to finish_save; falling through would
    // answer the same id a second time.
    s_save_wait = SaveWait{int(slot), savestate_generation(), now_ms()};
    return;
  }
  // Reached by loads, by saves in a match, by saves made while paused, and when reply_later
  // declines. Here "ok" means the request was accepted, not that the save or load has finished.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("op", save ? "save" : "load").i("slot", int(slot))
      .raw("}"));
}

void debug_cmd_cdrom_instant_rate(int id, const char* line) {
  // A missing, zero or negative n leaves the rate alone, so the command doubles as a query. The
  // reply reads the rate back from the drive rather than echoing n.
  const int32_t n = arg_int(line, "n", 0);
  if (n > 0) cdrom_set_instant_rate(n);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true)
      .i("instant_max_per_frame", int(cdrom_get_instant_rate())).raw("}"));
}

void debug_cmd_dma_state(int id, const char*) {
  // The channels stepped by the controller itself keep their progress in a transfer record.
  const DmaTransfer* stepped[7] = {&g_dma.mdec_in, &g_dma.mdec_out, nullptr, &g_dma.cdrom, nullptr, nullptr, nullptr};
  DebugText t(4096, 3904);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).hex("dpcr", dma_get_dpcr(), 8).hex("dicr", dma_get_dicr(), 8)
      .list("channels");
  for (int c = 0; c < 7 && !t.full(); ++c) {
    const DmaChannel& ch = g_dma.ch[c];
    const DmaTransfer* x = stepped[c];
    // Bit 24 of CHCR is the channel's start/busy bit, used only where no transfer record says
    // whether the channel is running.
    const bool active = x ? x->active != 0 : (ch.chcr & (1u << 24)) != 0;
    JsonFields(t.s).add("%s{", c ? "," : "").i("ch", c).hex("madr", ch.madr, 8).hex("bcr", ch.bcr, 8)
        .hex("chcr", ch.chcr, 8).i("active", active ? 1 : 0).u("remaining_words", x ? x->remaining : 0u)
        .u("cycles_accum", x ? x->accumulated : 0u).raw("}");
  }
  GpuWalkStats w{};
  dma_get_walk_stats(&w);
  JsonFields(t.s).raw("]").object("gpu_ot").u64("starts", w.starts).u64("starts_dropped", w.starts_dropped)
      .u64("completes", w.completes).u64("cancels", w.cancels).u("nodes_last", w.nodes_last).u("nodes_max", w.nodes_max)
      .u("words_last", w.words_last).u("words_max", w.words_max).u64("cycles_last", w.cycles_last)
      .u64("cycles_max", w.cycles_max).i("active", int(w.active)).raw("},");
  JsonFields(t.s).object("gpu_ot_chcr").u64("reads_total", w.reads_total).u64("reads_in_walk", w.reads_in_walk)
      .u("cancel_ring_count", w.cancel_ring_count).hex("initiator_pc", w.initiator_pc, 8).raw("}")
      .list("gpu_ot_cancels");
  // The cancel ring holds 8 records and the count keeps growing, so the start has to be worked
  // out. With 11 cancels, kept is 8 and first is 3, and slots 3 to 7 then 0 to 2 come out oldest
  // first. With 5 cancels, first stays 0.
  const uint32_t kept = w.cancel_ring_count < 8 ? w.cancel_ring_count : 8;
  const uint32_t first = w.cancel_ring_count > 8 ? w.cancel_ring_count % 8 : 0;
  for (uint32_t i = 0; i < kept && !t.full(); ++i) {
    const DmaCancelRecord& r = w.cancel_ring[(first + i) % 8];
    JsonFields(t.s).add("%s{", i ? "," : "").hex("pc", r.pc, 8).hex("chcr", r.chcr, 8).u("nodes", r.nodes)
        .u("words", r.words).u("cycles", r.cycles).u("polls", r.polls).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_spu_ram(int id, const char* line) {
  const uint32_t size = spu_ram_size();
  // A negative address turns into a very large unsigned one, which fails the range test below and
  // yields zero bytes.
  const uint32_t addr = uint32_t(arg_int(line, "addr", 0));
  int32_t len = arg_int(line, "len", 16);
  if (len < 1) len = 1;
  if (len > 4096) len = 4096;
  // Compares len with the room left instead of adding it to addr, so the sum can't wrap. With 16
  // bytes asked for 8 bytes before the end, count is 8. An address past the end still answers ok,
  // with len 0 and empty hex.
  const uint32_t count = addr < size ? (uint32_t(len) < size - addr ? uint32_t(len) : size - addr) : 0;
  std::string text;
  try {
    text.reserve(size_t(count) * 2 + 96);
  } catch (const std::bad_alloc&) {
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", false).str("err", "alloc").str("error", "alloc").raw("}"));
    return;
  }
  char head[96];
  std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", id, addr, count);
  text = head;
  if (count) append_hex(text, spu_get_ram() + addr, count, "0123456789ABCDEF");
  text += "\"}";
  reply_append(text.c_str());
}

void debug_cmd_card_buffer_dump(int id, const char* line) {
  const int32_t slot = arg_int(line, "slot", 0);
  const int32_t offset = arg_int(line, "offset", 0);
  const int32_t len = arg_int(line, "len", 256);
  if (slot != 0 && slot != 1) return reply_error(id, "bad slot");
  // An offset equal to the card size passes this test, but leaves zero bytes to read and so ends
  // in the "slot empty or read failed" error below.
  if (offset < 0 || uint32_t(offset) > kCardSize) return reply_error(id, "bad offset");
  if (len <= 0) return reply_error(id, "bad len");
  const MemoryCardSlot& card = g_card_slots[slot];
  uint32_t count = uint32_t(len);
  // Trims the request to the end of the card image. Unlike the sound RAM dump there is no
  // 4096-byte cap, so a large len can return the whole card in one reply.
  if (count > kCardSize - uint32_t(offset)) count = kCardSize - uint32_t(offset);
  if (!card.present || count == 0) return reply_error(id, "slot empty or read failed");
  std::string text;
  try {
    text.reserve(size_t(count) * 2 + 256);
  } catch (const std::bad_alloc&) {
    return reply_error(id, "alloc failed");
  }
  char head[128];
  std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%u,\"hex\":\"", id,
                int(slot), int(offset), count);
  text = head;
  append_hex(text, card.image + offset, count, "0123456789abcdef");
  text += "\"}";
  reply_append(text.c_str());
}

void debug_cmd_netplay_status(int id, const char*) {
  // Without a match every field is its idle value, the architecture reads "off" and the stall word
  // "inactive".
  const int active = netplay_active() ? 1 : 0;
  char label[24] = "off", stall[64] = "";
  int seats = 0, players = 0, lead = 0;
  uint32_t tick = 0;
  if (active) netplay_status_get(label, sizeof label, &seats, &players);
  netplay_status_text(stall, sizeof stall, &tick, &lead);
  // Every seat's input is known through the lower of the remote tip and the local tip (the tick
  // plus the input delay).
  int64_t resolved = 0;
  if (active) {
    const int64_t local_tip = int64_t(tick) + netplay_input_delay(), remote_tip = int64_t(tick) + lead;
    // Takes the lower tip when the remote lead is nonzero or only one seat exists; otherwise the
    // tick itself. At tick 100 with delay 2, a lead of 5 gives 102, a lead of -3 gives 97, and a
    // lead of 0 with two seats gives 100.
    resolved = lead != 0 || netplay_seat_count() <= 1 ? std::min(local_tip, remote_tip) : int64_t(tick);
    if (resolved < 0) resolved = 0;
  }
  uint32_t desync_tick = 0, local_hash = 0, remote_hash = 0;
  const int desync = netplay_sim_mismatch(&desync_tick, &local_hash, &remote_hash) ? 1 : 0;
  // Without a mismatch the tick and both hashes are forced to zero, so whatever the query left in
  // them doesn't reach the client.
  if (!desync) desync_tick = local_hash = remote_hash = 0;
  char label_text[64], stall_text[160];
  json_escape_into(label_text, sizeof label_text, label);
  json_escape_into(stall_text, sizeof stall_text, stall);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("active", active)
      .i("host", active && netplay_is_host() ? 1 : 0).i("rollback", netplay_rollback_active() ? 1 : 0)
      .str("architecture", label_text).i("max_players", active ? seats : 0).i("players", active ? players : 0)
      .u("tick", tick).i64("resolved_through", resolved).str("stall", stall_text).i("remote_lead", lead)
      .i("desync", desync).u("desync_tick", desync_tick).hex("local_hash", local_hash, 8)
      .hex("remote_hash", remote_hash, 8).raw("}"));
}

void debug_cmd_timers_state(int id, const char*) {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], remainders[3];
  timer_get_state(counts, modes, targets, toggles, remainders);
  DebugText t(1024);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).list("timers");
  // All three timers come from the one timer_get_state call above, so their values belong to the
  // same reading. The mode is cut to 16 bits to fit its four hex digits.
  for (int i = 0; i < 3; ++i)
    JsonFields(t.s).add("%s{", i ? "," : "").i("ch", i).u("counter", unsigned(counts[i]))
        .hex("mode", modes[i] & 0xFFFFu, 4).u("target", unsigned(targets[i])).u("irq_line", toggles[i])
        .u("frac", remainders[i]).raw("}");
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_irq_state(int id, const char*) {
  const CpuContext* ctx = current_cpu_context();
  // COP0 register 12 is the status register; without a CPU context it reads as 0, and so do the
  // three bits taken from it: 0 (IEc), 10 (IM2, the hardware interrupt line) and 22 (BEV).
  const uint32_t sr = ctx ? ctx->cop0[12] : 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("i_stat", g_irq.i_stat, 8)
      .hex("i_mask", g_irq.i_mask, 8).hex("pending", g_irq.i_stat & g_irq.i_mask, 8).hex("cop0_sr", sr, 8)
      .u("IEc", sr & 1u).u("IM2", (sr >> 10) & 1u).u("BEV", (sr >> 22) & 1u).hex("dpcr", dma_get_dpcr(), 8)
      .hex("dicr", dma_get_dicr(), 8).raw("}"));
}

void debug_cmd_overlay_static_entries(int id, const char*) {
  reply_error(id, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
}
