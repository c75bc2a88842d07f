// SPU reverb: a network of delay lines, combs and all-pass filters kept in a ring-shaped work
// area at the top of sound RAM (from mBASE x 8 up to the end), run once every second output
// sample. Every work-area access makes the IRQ check on its 8-byte unit.
#include "spu_sio/spu_internal.h"

namespace {

// Register indices of the reverb configuration block (0x1F801DC0-0x1F801DFE).
enum : uint32_t {
  dAPF1 = kRegReverbFirst, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
  mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME, mLDIFF, mRDIFF, mLCOMB3,
  mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF, mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN,
};

struct Work {
  uint32_t base;
  uint32_t size;
  uint16_t ctrl;
  bool write;
};

inline int32_t vol(uint32_t r) { return int16_t(g_spu.regs[r]); }
inline uint32_t reg(uint32_t r) { return g_spu.regs[r]; }
inline int32_t mul(int32_t a, int32_t b) { return int32_t((int64_t(a) * b) >> 15); }

uint32_t work_address(const Work& w, uint32_t units, int32_t offset) {
  int64_t x = int64_t(units) * 8 + g_spu.reverb_cur + offset - w.base;
  x %= int64_t(w.size);
  if (x < 0) x += w.size;
  return (w.base + uint32_t(x)) & 0x7FFFE;
}

int32_t rd(const Work& w, uint32_t units, int32_t offset = 0) {
  const uint32_t a = work_address(w, units, offset);
  spu_irq_touch(w.ctrl, a, 2);
  return spu_ram_read16(a);
}

// With work-area writes disabled (SPUCNT bit 7 clear) the write is skipped altogether.
void wr(const Work& w, uint32_t units, int32_t value) {
  if (!w.write) return;
  const uint32_t a = work_address(w, units, 0);
  spu_irq_touch(w.ctrl, a, 2);
  spu_ram_write16(a, spu_clamp16(value));
}

}  // namespace

void spu_reverb_step(int32_t in_l, int32_t in_r, uint16_t ctrl) {
  Work w;
  w.base = reg(kRegReverbBase) * 8;
  w.size = kSpuRamSize - w.base;
  w.ctrl = ctrl;
  w.write = ctrl & kCtrlReverbWrite;

  const int32_t lin = mul(vol(vLIN), in_l);
  const int32_t rin = mul(vol(vRIN), in_r);
  const int32_t iir = vol(vIIR), wall = vol(vWALL);

  // Same-side reflections.
  int32_t t = rd(w, reg(mLSAME), -2);
  wr(w, reg(mLSAME), t + mul(iir, lin + mul(wall, rd(w, reg(dLSAME))) - t));
  t = rd(w, reg(mRSAME), -2);
  wr(w, reg(mRSAME), t + mul(iir, rin + mul(wall, rd(w, reg(dRSAME))) - t));

  // Different-side reflections.
  t = rd(w, reg(mLDIFF), -2);
  wr(w, reg(mLDIFF), t + mul(iir, lin + mul(wall, rd(w, reg(dRDIFF))) - t));
  t = rd(w, reg(mRDIFF), -2);
  wr(w, reg(mRDIFF), t + mul(iir, rin + mul(wall, rd(w, reg(dLDIFF))) - t));

  // Combs.
  int32_t cl = mul(vol(vCOMB1), rd(w, reg(mLCOMB1)));
  cl += mul(vol(vCOMB2), rd(w, reg(mLCOMB2)));
  cl += mul(vol(vCOMB3), rd(w, reg(mLCOMB3)));
  cl += mul(vol(vCOMB4), rd(w, reg(mLCOMB4)));
  int32_t cr = mul(vol(vCOMB1), rd(w, reg(mRCOMB1)));
  cr += mul(vol(vCOMB2), rd(w, reg(mRCOMB2)));
  cr += mul(vol(vCOMB3), rd(w, reg(mRCOMB3)));
  cr += mul(vol(vCOMB4), rd(w, reg(mRCOMB4)));

  // All-pass filters: the delayed tap is read again after the write (it may be the same cell).
  const int32_t apf1 = vol(vAPF1), apf2 = vol(vAPF2);
  const int32_t d1 = -int32_t(reg(dAPF1)) * 8, d2 = -int32_t(reg(dAPF2)) * 8;
  const int32_t f1l = cl - mul(apf1, rd(w, reg(mLAPF1), d1));
  wr(w, reg(mLAPF1), f1l);
  const int32_t pl = mul(apf1, spu_clamp16(f1l)) + rd(w, reg(mLAPF1), d1);
  const int32_t f1r = cr - mul(apf1, rd(w, reg(mRAPF1), d1));
  wr(w, reg(mRAPF1), f1r);
  const int32_t pr = rd(w, reg(mRAPF1), d1) + mul(apf1, spu_clamp16(f1r));

  const int32_t f2l = pl - mul(apf2, rd(w, reg(mLAPF2), d2));
  wr(w, reg(mLAPF2), f2l);
  const int32_t ql = mul(apf2, spu_clamp16(f2l)) + rd(w, reg(mLAPF2), d2);
  const int32_t f2r = pr - mul(apf2, rd(w, reg(mRAPF2), d2));
  wr(w, reg(mRAPF2), f2r);
  const int32_t qr = rd(w, reg(mRAPF2), d2) + mul(apf2, spu_clamp16(f2r));

  g_spu.reverb_out_l = mul(vol(kRegReverbOutL), spu_clamp16(ql));
  g_spu.reverb_out_r = mul(vol(kRegReverbOutR), spu_clamp16(qr));

  const uint32_t next = (g_spu.reverb_cur + 2) & 0x7FFFE;
  g_spu.reverb_cur = next < w.base ? w.base : next;
}
