#pragma once
// Instruction fields and the registers each instruction touches, as the interpreter's
// per-instruction step clears them. Shared by the interpreter and the shard generator, which
// works out the same load-delay bookkeeping ahead of time.
#include <cstdint>

namespace interp_x {

// ---- instruction fields ----------------------------------------------------------------------
constexpr uint32_t op_of(uint32_t i) { return i >> 26; }
constexpr uint32_t rs_of(uint32_t i) { return (i >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t i) { return (i >> 16) & 31; }
constexpr uint32_t rd_of(uint32_t i) { return (i >> 11) & 31; }
constexpr uint32_t sa_of(uint32_t i) { return (i >> 6) & 31; }
constexpr uint32_t funct_of(uint32_t i) { return i & 63; }
constexpr uint32_t imm_of(uint32_t i) { return i & 0xFFFF; }
constexpr uint32_t simm_of(uint32_t i) { return (uint32_t)(int32_t)(int16_t)(i & 0xFFFF); }
constexpr uint32_t target_of(uint32_t i) { return i & 0x3FFFFFF; }

// ---- register-use tables of the per-instruction step ------------------------------------------
// Bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31. An instruction that touches the register of an
// outstanding load ends that load's shadow (its countdown is cleared).
enum : uint8_t { S = 1, T = 2, D = 4, RA = 8, ST = S | T, TD = T | D, SD = S | D, STD = S | T | D };

// clang-format off
inline constexpr uint8_t kSpecialUse[64] = {
  //  0    1    2    3    4    5    6    7
     TD,   0,  TD,  TD, STD,   0, STD, STD,   // SLL  -    SRL  SRA  SLLV -    SRLV SRAV
     SD,  SD,   0,   0,   0,   0,   0,   0,   // JR   JALR -    -    SYSC BRK  -    -
      D,   S,   D,   S,   0,   0,   0,   0,   // MFHI MTHI MFLO MTLO
     ST,  ST,  ST,  ST,   0,   0,   0,   0,   // MULT MULTU DIV DIVU
    STD, STD, STD, STD, STD, STD, STD, STD,   // ADD  ADDU SUB  SUBU AND  OR   XOR  NOR
      0,   0, STD, STD,   0,   0,   0,   0,   // -    -    SLT  SLTU
      0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,
};
inline constexpr uint8_t kPrimaryUse[64] = {
  //  0    1    2    3    4    5    6    7
      0,   S,   0,  RA,  ST,  ST,   S,   S,   // SPEC REGIMM J JAL BEQ BNE BLEZ BGTZ
     ST,  ST,  ST,  ST,  ST,  ST,  ST,   T,   // ADDI ADDIU SLTI SLTIU ANDI ORI XORI LUI
      0,   0,   0,   0,   0,   0,   0,   0,   // COP0 COP1 COP2 COP3
      0,   0,   0,   0,   0,   0,   0,   0,
      S,   S,   S,   S,   S,   S,   S,   0,   // LB LH LWL LW LBU LHU LWR
     ST,  ST,  ST,  ST,   0,   0,  ST,   0,   // SB SH SWL SW - - SWR
      0,   0,   0,   0,   0,   0,   0,   0,   // LWC0..LWC3
      0,   0,   0,   0,   0,   0,   0,   0,   // SWC0..SWC3
};
// clang-format on

inline uint32_t register_mask(uint32_t insn) {
  uint32_t op = op_of(insn);
  uint32_t use;
  if (op == 0) {
    use = kSpecialUse[funct_of(insn)];
  } else {
    use = kPrimaryUse[op];
    if (op == 1 && (rt_of(insn) & 0x1E) == 0x10) use |= RA;  // the linking REGIMM encodings
  }
  uint32_t m = 0;
  if (use & S) m |= 1u << rs_of(insn);
  if (use & T) m |= 1u << rt_of(insn);
  if (use & D) m |= 1u << rd_of(insn);
  if (use & RA) m |= 1u << 31;
  return m;
}

}  // namespace interp_x
