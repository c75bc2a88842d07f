#pragma once
// State digests: one CRC-32 per piece of the machine (its parts) and the combinations peers
// exchange (`core`, `av`, `ext`) to prove they hold the same state without sending it. Every value
// is a CRC-32 (reflected 0xEDB88320, start 0xFFFFFFFF, inverted at the end); a part fed into a
// further CRC is fed as its 4 little-endian bytes. Serialisation reuses grow-only buffers, so
// steady digesting does not allocate. Every operation answers 0 on any failure (a missing device
// state, a failed allocation): a zero part simply differs from the peer's.
//
// Emulation thread only.
#include <cstddef>
#include <cstdint>

struct CpuContext;

struct RbDigestParts {
  uint32_t cpu;    // registers, PC, HI/LO, SR/CAUSE/EPC, both GTE banks
  uint32_t clk;    // cycle clock, I_STAT, I_MASK, VBlank accumulator, instruction-cache tags
  uint32_t tim;    // the three timers
  uint32_t ram;    // main RAM at its current size; 0 when none is mapped
  uint32_t dirty;  // the RAM dirty-page bitmap; 0 when it has no words
  uint32_t title;  // the title profile's digest hook; 0 without one
  uint32_t core;   // over cpu, clk, tim, ram, dirty (and title when the hook exists)
};

// The `sioP` group: CRCs of the five sections of the serialised controller-port state.
struct SioDigestParts {
  uint32_t section[5];
};

// Clears `out`, then fills it when ctx is present.
void rb_digest_parts(const CpuContext* ctx, RbDigestParts* out);
// Between begin and end the RAM part is computed once per guest cycle count: the digests a frame
// takes of one state (its tick digest, its audit, its post) share it. A state load inside the scope
// forgets it (`rb_digest_memo_forget`); outside the scope every digest reads RAM.
void rb_digest_memo_begin();
// crc32_update's CRC (the same value) by carry-less multiplication where the processor has it:
// the digests' large buffers (RAM, VRAM, sound RAM).
uint32_t rb_crc32_update(uint32_t crc, const void* bytes, size_t length);
void rb_digest_memo_end();
void rb_digest_memo_forget();
uint32_t rb_digest(const CpuContext* ctx);          // `core`
uint32_t rb_digest_with_cd(const CpuContext* ctx);  // CRC over (core, cd)
uint32_t rb_digest_cd();                            // the CD-ROM drive's blob
uint32_t rb_digest_av();                            // GPU state (last 12 bytes zeroed) and VRAM
uint32_t rb_digest_spu();                           // SPU blob, then sound RAM unless regs-only
uint32_t rb_digest_mdec();
uint32_t rb_digest_aux();  // CRC over (spu, mdec)
uint32_t rb_digest_spad();
uint32_t rb_digest_dma();
uint32_t rb_digest_sio();  // all but the trailing section when the layout matches, else the blob
void rb_digest_sio_parts(SioDigestParts* out);
uint32_t rb_digest_ext();  // CRC over (aux, cd, spad, dma, sio)
// "corvael: rb cpu-split ..." (and for "fin", "abort", "post" the register dump and the newest
// interrupt entry).
void rb_cpu_split_log(const CpuContext* ctx, const char* label);

// The switch PSX_RB_SPU_DIG_REGS_ONLY as read on the first `spu` digest (tests reset the cache).
bool rb_spu_digest_regs_only();
void rb_digest_reset_switch_for_tests();
// The controller-port layout the `sio` digests read (null: the port's own); tests give blobs
// another layout through it.
void rb_digest_set_sio_layout(void (*describe)(uint32_t out[5]));
