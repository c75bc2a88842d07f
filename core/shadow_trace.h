#pragma once
// The device access trace of the shadow comparison: while recording, every I/O read and write of
// the bus is appended to a trace; while replaying, I/O reads are answered from the trace and I/O
// writes are checked against it, and no device sees either. The bus tests one mode byte.
#include <cstdint>

// 0 off, 1 recording, 2 replaying.
extern uint8_t g_shadow_trace_mode;

constexpr uint32_t kShadowTraceCap = 65536;

// Called on a replay's first mismatch or overrun (null: nothing is called).
extern void (*g_shadow_replay_failed)();

// Starts recording; false while a recording or replay is active.
bool shadow_trace_record_begin();
// Ends recording: the number of operations and whether a guest interrupt was delivered; true
// when the trace did not overflow.
bool shadow_trace_record_end(uint32_t* count, bool* interrupted);
// Starts replay of the last recording; false while another recording or replay is active or
// when that recording overflowed.
bool shadow_trace_replay_begin();
// Ends replay; true when nothing mismatched or overran and every operation was consumed. The
// kind of the first mismatch: 1 a read that does not match, 2 an operation that does not match,
// 3 a write of another value (0 none).
struct ShadowReplayResult {
  uint32_t position;
  int32_t kind;
  uint32_t pc, address, expected, actual;
  bool overrun;
};
bool shadow_trace_replay_end(ShadowReplayResult* out);

// Ends a recording or replay without a result (an escape out of a comparison).
void shadow_trace_abandon();

// The bus's side (called only while the mode byte is not 0).
void shadow_trace_record(bool write, uint32_t width, uint32_t phys, uint32_t value);
uint32_t shadow_trace_replay_read(uint32_t width, uint32_t phys);
void shadow_trace_replay_write(uint32_t width, uint32_t phys, uint32_t value);
