#pragma once
// Small guest routines of our own that talk to the GTE through COP2, assembled into RAM and run
// by the range interpreter: one loads registers and issues commands, one copies the whole
// register file out to RAM so that a test sees what the guest would see.
#include <cstdint>
#include <vector>

#include "../core/guest_runner.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"

namespace gte_routine {

constexpr uint32_t T0 = 8, T1 = 9, RA = 31;
constexpr uint32_t kRtps = 0x4A180001, kNclip = 0x4B400006;

constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t cop2(uint32_t fmt, uint32_t rt, uint32_t rd) { return 0x48000000 | fmt << 21 | rt << 16 | rd << 11; }

struct Reg {
  bool control;
  uint32_t n, value;
};

// Writes each register (MTC2 / CTC2) in order, then issues the commands, then returns.
inline std::vector<uint32_t> load_and_run(const std::vector<Reg>& regs, const std::vector<uint32_t>& commands) {
  std::vector<uint32_t> code;
  for (const Reg& r : regs) {
    code.push_back(i_type(0xF, 0, T1, r.value >> 16));      // lui
    code.push_back(i_type(0xD, T1, T1, r.value & 0xFFFF));  // ori
    code.push_back(cop2(r.control ? 6 : 4, T1, r.n));
    code.push_back(0);
  }
  for (uint32_t c : commands) {
    code.push_back(c);
    code.push_back(0);
  }
  code.push_back(RA << 21 | 8);  // jr ra
  code.push_back(0);
  return code;
}

// Stores data registers 0-31 then control registers 0-31 (MFC2 / CFC2) at `out`.
inline std::vector<uint32_t> read_all(uint32_t out) {
  std::vector<uint32_t> code{i_type(0xF, 0, T0, out >> 16), i_type(0xD, T0, T0, out & 0xFFFF)};
  for (uint32_t i = 0; i < 64; ++i) {
    code.push_back(cop2(i < 32 ? 0 : 2, T1, i & 31));
    code.push_back(0);  // the transfer's delay slot
    code.push_back(i_type(0x2B, T0, T1, i * 4));  // sw
  }
  code.push_back(RA << 21 | 8);
  code.push_back(0);
  return code;
}

// Pokes the routine at `at` and runs it to its return with the GTE enabled (SR.CU2); true when it
// got there.
inline bool run(CpuContext* ctx, uint32_t at, const std::vector<uint32_t>& code) {
  ctx->cop0[kCop0Status] |= kSrCu2;
  guest_poke_words(at, code.data(), uint32_t(code.size()));
  const uint32_t end = at + uint32_t(code.size()) * 4;
  ctx->gpr[RA] = end;
  return interpret_range(ctx, at, end, 100000) == 1;
}

// Identity rotation, TR (0, 0, 1000), screen centre (160, 120), H 200, V0 = (x, y, 0): RTPS puts
// the vertex at (160 + x / 5, 120 + y / 5) with SZ3 1000.
inline std::vector<Reg> camera_and_vertex(int16_t x, int16_t y) {
  return {{true, 0, 0x1000}, {true, 1, 0},          {true, 2, 0x1000},         {true, 3, 0},
          {true, 4, 0x1000}, {true, 5, 0},          {true, 6, 0},              {true, 7, 1000},
          {true, 24, 160u << 16}, {true, 25, 120u << 16}, {true, 26, 200},
          {false, 0, uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16}, {false, 1, 0}};
}

}  // namespace gte_routine
