#pragma once
// Geometry coprocessor (COP2): register file, transfers and command entry.
//
// The 32 data and 32 control registers live inside the CpuContext, in the first 64 words of its
// reserved block: data register n at block word n, control register n at block word 32 + n. Every
// word is kept in a canonical form (sign/zero extensions, derived registers up to date) after each
// transfer and command; code that stores raw words into the context (save-state load) calls
// gte_state_loaded() afterwards.
#include <cstddef>
#include <cstdint>

struct CpuContext;

// Working copy of the register file for one command, built from the context words and written
// back after the command. Field names follow the register names of the GTE documentation.
struct GteVector {
  int16_t x, y, z;
};

struct GteWork {
  GteVector v[3];                  // V0, V1, V2
  uint32_t sxy[4];                 // SXY0, SXY1, SXY2, SXYP
  uint16_t sz[4];                  // SZ0..SZ3
  uint32_t rgbc;                   // R, G, B, code bytes
  uint32_t rgb[3];                 // colour FIFO RGB0..RGB2
  uint32_t res1;
  int16_t rt[9];                   // rotation matrix, row order
  int32_t trx, try_, trz;          // translation
  int16_t l[9];                    // light matrix
  int32_t rbk, gbk, bbk;           // background colour
  int16_t lc[9];                   // light colour matrix
  int32_t rfc, gfc, bfc;           // far colour
  int32_t ofx, ofy;                // 16.16 screen offsets
  uint16_t h;                      // projection plane distance
  int16_t dqa;
  int32_t dqb;
  int16_t zsf3, zsf4;
  int16_t ir[4];                   // IR0..IR3
  int32_t mac[4];                  // MAC0..MAC3
  uint16_t otz;
  uint32_t lzcs, lzcr;
  uint32_t flag;
};

// ---- command entry -------------------------------------------------------------------------
// COP2 command (instruction bit 25 set): `word` is the instruction's low 25 bits. Runs the command
// and charges its busy time.
void gte_command(CpuContext* ctx, uint32_t word);
// Runs one command; `charge` false skips the busy-time charge (callers that account time
// themselves). IMPORTANT: a function field without a command is a fatal stop (never returns).
void gte_execute(CpuContext* ctx, uint32_t word, bool charge);

// ---- register transfers --------------------------------------------------------------------
uint32_t gte_read_data(CpuContext* ctx, uint32_t n);            // MFC2 / SWC2; 0 for n > 31
uint32_t gte_read_control(CpuContext* ctx, uint32_t n);         // CFC2; 0 for n > 31
void gte_write_data(CpuContext* ctx, uint32_t n, uint32_t value);     // MTC2 / LWC2; n > 31 ignored
void gte_write_control(CpuContext* ctx, uint32_t n, uint32_t value);  // CTC2; n > 31 ignored

// Restores the canonical form of all 64 register words.
void gte_canonicalize(CpuContext* ctx);
// After a save state stored raw register words: canonicalise, then start a new screen-vertex frame.
void gte_state_loaded(CpuContext* ctx);

// After an SWC2 stored data register n to `address`: hands screen-XY stores (n = 12..15) to the
// precision tracker unless tracking is suspended.
void gte_note_sxy_store(uint32_t address, uint32_t n);

// Native overlay calls bracket themselves with these. Suspend returns 1 when it suspended, 0 when
// tracking was already suspended.
int gte_suspend_tracking();
void gte_resume_tracking();

// ---- hooks and process-wide state ----------------------------------------------------------
// Called for RTPS/RTPT before the registers are read; a non-zero result means the hook replaced
// RT and TR (control words 0-7) for this one command, which are restored afterwards.
using GteTransformHook = int (*)(CpuContext* ctx, uint32_t word);
extern GteTransformHook gte_transform_hook;
extern bool tracking_suspended;
extern uint32_t gte_call_site;

// ---- helpers shared with tests and the precision code --------------------------------------
// Reciprocal table of the division (257 entries), built on first use.
const uint8_t* gte_unr_table();
// IRGB/ORGB colour conversion of IR1..IR3 (each taken as signed 16-bit).
uint32_t gte_color_conversion(int32_t ir1, int32_t ir2, int32_t ir3);
// Leading count of LZCS: 32 for 0 and 0xFFFFFFFF, else the run of bits equal to bit 31.
uint32_t gte_leading_count(uint32_t lzcs);

// ---- diagnostics (the GTE keeps no command history) -----------------------------------------
uint64_t gte_exec_count();
uint64_t gte_ring_total();
uint64_t gte_latch_total();
uint64_t gte_intpl_total();
int gte_ring_view(char* buf, size_t size, int count);
int gte_latch_view(char* buf, size_t size, int count);
int gte_intpl_view(char* buf, size_t size, int count);
int gte_frame_stats_view(char* buf, size_t size, int count);
