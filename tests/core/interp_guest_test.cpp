// Guest programs run through the real dispatcher, interpreter, bus and clock with empty dispatch
// tables; their mailboxes are compared with the same C computed on the host or with the
// architectural results of the R3000A.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/guest_runner.h"
#include "core/interp.h"

typedef uint32_t u32;
typedef int32_t s32;
typedef uint16_t u16;
typedef int16_t s16;
typedef uint8_t u8;
typedef int8_t s8;
#include "guest/interp_cases.h"

namespace {

class InterpGuest : public ::testing::Test {
 protected:
  void run(const char* exe) {
    std::string error;
    ASSERT_TRUE(guest_run_exe(&ctx, exe, &run_info, &error)) << error;
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_interp.abort.count, 0u) << "aborted at 0x" << std::hex << g_interp.abort.pc << ": "
                                        << (g_interp.abort.message ? g_interp.abort.message : "");
  }
  CpuContext ctx{};
  GuestRun run_info;
};

TEST_F(InterpGuest, CProgramMatchesHostComputation) {
  run("interp_alu.exe");
  static volatile u32 expected[IC_WORDS];
  interp_cases_run(expected);
  u32 n = 0;
  while (n < IC_WORDS && (expected[n] & 0xFFFF0000u) != 0xC0DE0000u) ++n;
  ASSERT_LT(n, (u32)IC_WORDS);
  for (u32 i = 0; i <= n; ++i) EXPECT_EQ(guest_mailbox(i), expected[i]) << "mailbox word " << i;
  EXPECT_GT(run_info.steps, 1000u);
  EXPECT_GT(run_info.cycles, run_info.steps);  // loads cost more than one cycle
}

TEST_F(InterpGuest, EdgeCasesOfTheInstructionSet) {
  run("interp_edge.exe");
  struct Case {
    u32 word;
    u32 value;
    const char* what;
  };
  const Case cases[] = {
      {0, 0x80000000u, "ADD 0x7FFFFFFF + 1 without trap"},
      {1, 0x80000000u, "ADDI 0x7FFFFFFF + 1 without trap"},
      {2, 7u, "DIV 7 / 0: HI = dividend"},
      {3, 0xFFFFFFFFu, "DIV 7 / 0: LO = -1"},
      {4, (u32)-7, "DIV -7 / 0: HI = dividend"},
      {5, 1u, "DIV -7 / 0: LO = 1"},
      {6, 0u, "DIV 0x80000000 / -1: HI"},
      {7, 0x80000000u, "DIV 0x80000000 / -1: LO"},
      {8, 5u, "DIVU 5 / 0: HI = dividend"},
      {9, 0xFFFFFFFFu, "DIVU 5 / 0: LO"},
      {10, 0x11u, "taken BEQ runs its delay slot"},
      {11, 0x111u, "untaken BNE runs slot and fall-through"},
      {12, 8u, "BLTZAL links when not taken"},
      {13, (8u << 8) | 3u, "JAL links pc + 8 and runs its slot first"},
      {14, 0x12345678u, "MTC0/MFC0 EPC"},
      {15, 4u << 2, "JR misaligned: CAUSE code 4, BD clear"},
      {16, 0u, "JR misaligned: EPC = target"},
      {17, 0u, "JR misaligned: BadVaddr = target"},
      {18, 1u, "JR misaligned: the jump completes with its delay slot"},
      {19, 5u << 2, "SW misaligned: CAUSE code 5"},
      {20, 0u, "SW misaligned: EPC = SW address"},
      {21, 0x801F0302u, "SW misaligned: BadVaddr"},
      {22, 0x2222u, "game RAM load visible at once"},
      {23, 0x1111u, "kernel load: next instruction sees the old value"},
      {24, 0x3333u, "kernel load: the one after sees the new value"},
      {26, 0x7777u, "kernel load: an LI in its delay slot keeps its value"},
      {27, 12u, "kernel load: an ADDU in its delay slot keeps its result"},
      {28, 8u, "kernel load into r31: a JAL in its delay slot keeps the link"},
      {29, 0xFFFFFF80u, "kernel LBU then LI -128 in its slot: the store gets -128"},
      {30, 8u, "JALR misaligned: links pc + 8"},
      {31, 0u, "JALR misaligned: EPC = target"},
      {32, 1u, "JALR misaligned: delay slot ran"},
      {33, 0xC0000000u | (4u << 2), "load error in a taken branch's slot: CAUSE BD, BT, code 4"},
      {34, 0u, "load error in a slot: EPC = the branch"},
      {35, 0x221u, "load error in a slot: BadVaddr"},
      {36, 0u, "load error in a slot: TAR = the branch target"},
      {37, 0x5A5Au, "the handler's return re-runs the branch and its slot"},
      {38, 0u, "the branch goes to its target after the return"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guest_mailbox(c.word), c.value) << c.what;
  }
  // LWR at 0x212 gives the low half 0x1122 (bytes 0x22, 0x11); LWL at 0x215 then merges the bytes
  // 0x88 0x77 (at 0x214, 0x215) into the high half of the loaded value, not of the old register.
  EXPECT_EQ(guest_mailbox(25), 0x77881122u) << "LWL after kernel LWR merges the loaded value";
  EXPECT_EQ(ctx.gpr[2], 0x0ED6u);
}

// Every REGIMM rt: bit 0 picks BGEZ over BLTZ, bits 4-1 == 1000b link (taken or not); none stops.
TEST_F(InterpGuest, RegimmDecodesEveryRtByItsBits) {
  run("interp_regimm.exe");
  for (u32 rt = 0; rt < 32; ++rt) {
    for (u32 k = 0; k < 2; ++k) {
      const s32 operand = (s32)k - 1;
      const bool taken = (rt & 1) ? operand >= 0 : operand < 0;
      const bool links = (rt & 0x1E) == 0x10;
      const u32 want = (taken ? 0u : 1u) | (links ? 2u : 0u);
      EXPECT_EQ(guest_mailbox(2 * rt + k), want) << "rt " << rt << " operand " << operand;
    }
  }
  EXPECT_EQ(guest_mailbox(64), 1u) << "BLTZAL r31 compares r31 from before the link";
  EXPECT_EQ(ctx.gpr[2], 0x0ED6u);
}

// Instruction exceptions as the console raises them (cpuspecifications.md: "Illegal Opcodes",
// cop0r13 ExcCode/CE, the COP0 register and command notes, SR's CU bits, the BREAK note). The COP0
// loads and stores are "not supported by the CPU": Coprocessor Unusable, but for SWC0 with CU0
// set, which the console lets pass without an exception (its coprocessor test's last row).
TEST_F(InterpGuest, InstructionExceptionsReachTheGuestHandler) {
  run("cpu_exceptions.exe");
  constexpr u32 kRi = 0x0Au << 2, kCpu = 0x0Bu << 2, kBp = 0x09u << 2;
  const struct {
    u32 cause;
    const char* what;
  } cases[] = {
      {kRi, "SPECIAL 01h"},  {kRi, "SPECIAL 3Fh"},        {kRi, "primary 14h"},
      {kRi, "primary 3Fh"},  {kCpu, "LWC0"},              {kCpu, "SWC0"},
      {kCpu | 1u << 28, "COP1 (CU1 clear)"},              {kCpu | 1u << 28, "LWC1"},
      {kCpu | 3u << 28, "COP3"},                          {kCpu | 3u << 28, "SWC3"},
      {kCpu, "BC0F"},        {kRi, "COP0 rs 01h"},        {kRi, "MFC0 cop0r0"},
      {kRi, "CFC0"},         {kRi, "COP2 rs 01h"},        {kRi, "TLBR"},
      {kBp, "BREAK"},        {0, "COP1 with CU1 set: no exception"},
      {kCpu | 2u << 28, "RTPS (CU2 clear)"},              {kCpu | 2u << 28, "MFC2 (CU2 clear)"},
      {kCpu | 2u << 28, "LWC2 (CU2 clear)"},              {kCpu | 2u << 28, "SWC2 (CU2 clear)"},
      {0, "SWC0 (CU0 set): no exception"},                {kCpu, "LWC0 (CU0 set)"},
      {0, "COP2 function 00h: nothing happens"},
  };
  for (u32 k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    EXPECT_EQ(guest_mailbox(2 * k), cases[k].cause) << cases[k].what;
    if (cases[k].cause) {
      EXPECT_EQ(guest_mailbox(2 * k + 1), 0u) << cases[k].what << ": EPC is the word";
    }
  }
  EXPECT_EQ(ctx.gpr[2], 0x0ED6u);
}

// A faulting load in the delay slot of a load to the same register: the pending value arrives,
// the faulting load writes nothing (cpuspecifications.md, Load instructions and Load Delay).
TEST_F(InterpGuest, FaultingLoadInTheSlotKeepsThePendingValue) {
  run("cpu_load_fault.exe");
  EXPECT_EQ(guest_mailbox(0), 0x1111u) << "the handler sees the first load's value";
  EXPECT_EQ(guest_mailbox(1), 0x1111u) << "LW: the register after the return";
  EXPECT_EQ(guest_mailbox(2), 4u) << "AdEL";
  EXPECT_EQ(guest_mailbox(3), 0x2222u) << "LH";
  EXPECT_EQ(guest_mailbox(4), 0x2222u) << "LHU";
  EXPECT_EQ(guest_mailbox(5), 0x7777u) << "a plain write in the slot still wins";
  EXPECT_EQ(ctx.gpr[2], 0x0ED6u);
}

// Narrow stores to I/O latch what the bus delivers (the timers as the other on-die registers),
// narrow loads read the lane (the timers, JOY_CTRL, GPUSTAT; the 8-bit CD-ROM's halfword is two
// byte reads), JOY_MODE keeps 0x13F and DICR bit 6 reads 0 (the console's figures), serial port 1
// keeps its registers, I_MASK and I_STAT read 0 in bits 11-15 and the bus's last data in 16-31, and
// the empty expansion regions read open bus (partialwordwrites.md "On-die MMIO behavior" and "SBUS behavior", interrupts.md,
// soundprocessingunitspu.md "SPU Bus-Width", iomap.md expansion regions 2 and 3).
TEST_F(InterpGuest, NarrowIoAccessesAsTheBusDeliversThem) {
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "io_widths.exe", &run_info, &error)) << error;
  ASSERT_EQ(g_interp.abort.count, 0u);
  const struct {
    u32 value;
    const char* what;
  } cases[] = {
      {0xAABBCCDDu, "DPCR sb +0"},  {0xBBCCDD00u, "DPCR sb +1"},  {0xCCDD0000u, "DPCR sb +2"},
      {0xDD000000u, "DPCR sb +3"},  {0xAABBCCDDu, "DPCR sh +0"},  {0xCCDD0000u, "DPCR sh +2"},
      {0x000000AAu, "DPCR swl +0"}, {0xAABBCCDDu, "DPCR swr +0"}, {0x0000AABBu, "DPCR swl +1"},
      {0xBBCCDD00u, "DPCR swr +1"}, {0x00AABBCCu, "DPCR swl +2"}, {0xCCDD0000u, "DPCR swr +2"},
      {0xAABBCCDDu, "DPCR swl +3"}, {0xDD000000u, "DPCR swr +3"},
      {0x33u, "DPCR lbu +1"},       {0x1122u, "DPCR lhu +2"},     {0x345678u, "MADR sb +0 of 0x12345678"},
      {0xCD0000u, "MADR sh +2 of 0xABCD"},                        {0x678u, "I_MASK sb +0 of 0x12345678"},
      {0x155u, "I_MASK sh +0 of 0xFFFF0155"},
      {0xFFFF07FFu, "I_MASK lw through KSEG1 after 0xFFFFFFFF"},  {0xFFFF07FFu, "I_MASK lw through KSEG0"},
      {0xFFFF07FFu, "I_MASK lw through KUSEG"},                   {0xFFFFu, "I_MASK lhu +2"},
      {0x00000000u, "I_STAT lw bits 11-31 after a store of 0"},                      {0x5678u, "SPU sb even: the low halfword"},
      {0x5678u, "SPU sb odd: dropped"},                           {0x56u, "SPU lbu odd: the high lane"},
      {0x56782222u, "SPU lw: both halfwords"},                           {0xFFFFFFFFu, "expansion 2 word"},
      {0xFFFFu, "expansion 2 half"},                              {0xFFu, "expansion 2 byte"},
      {0xFFFFFFFFu, "expansion 3 word"},                          {0xFFu, "expansion 3 byte"},
      {0x5678u, "T0_TARGET sb +0 of 0x12345678"},                 {0x7800u, "T0_TARGET sb +1"},
      {0x5678u, "T0_TARGET sh +0"},                               {0x56u, "T0_TARGET lbu +1"},
      {0x13Fu, "JOY_MODE after 0xFFFF"},                          {0x1002u, "JOY_CTRL sb +0 of 0x1002"},
      {0x10u, "JOY_CTRL lbu +1"},                                 {0x000Du, "JOY_MODE untouched"},
      {0x004Eu, "SIO1_MODE kept"},                                {0x00DCu, "SIO1_BAUD kept"},
      {0x38u, "DICR after 0x78"},                                 {1u, "CD-ROM lhu: the status byte"},
      {1u, "GPUSTAT lhu +0"},                                     {1u, "GPUSTAT lhu +2"},
  };
  const u32 n = sizeof cases / sizeof cases[0];
  for (u32 k = 0; k < n; ++k) EXPECT_EQ(guest_mailbox(k), cases[k].value) << cases[k].what;
  EXPECT_EQ(guest_mailbox(n), 0xC0DE0000u | n);
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
}

// The console's figures for what a port of another width and the bus itself give: the drive's
// 8-bit status port repeats its byte at 16 and 32 bits (the drive's bus does not step the
// address), wider stores reach it a byte at a time (the last byte is the index); serial port 1
// keeps 8 mode bits and its control's reset bit clears it, and its internal register reads
// C0C0h then (read with the control as an unaligned word); the upper half of T0_TARGET reads
// the instruction word fetched after the load (from a step, a decoded loop and a delay slot),
// that of I_MASK and all of expansion 3 what the bus last carried, and a store to expansion 3
// leaves what its last halfword transaction drove (iomap.md, memorycontrol.md, serialinterfacessio.md,
// unpredictablethings.md).
TEST_F(InterpGuest, WidePortsAndOpenBusAsTheConsoleReadsThem) {
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "io_open_bus.exe", &run_info, &error)) << error;
  ASSERT_EQ(g_interp.abort.count, 0u);
  const struct {
    u32 value;
    const char* what;
  } cases[] = {
      {0x18u, "CD status lbu"},
      {0x1818u, "CD status lhu"},
      {0x18181818u, "CD status lw"},
      {2u, "CD index after sh 0x0201"},
      {0u, "CD index after sw 0x00000102"},
      {0x78u, "SIO1_MODE keeps 8 bits of 0x5678"},
      {0x22u, "SIO1_CTRL kept"},
      {0u, "SIO1_MODE after the control's reset"},
      {0u, "SIO1_CTRL after the reset"},
      {0u, "SIO1_BAUD after the reset"},
      {0x3C045678u, "T0_TARGET lw after sw 0x12345678, LUI $a0 after it"},
      {0xFF785678u, "expansion 3 lw then"},
      {0x3C040000u, "I_MASK lw after sw 0x3C040000"},
      {0xFF341234u, "expansion 3 lw after sw 0x12345678 there"},
      {0xFF78u, "expansion 3 lhu after sb 0x12345678 there"},
      {0x7F78u, "expansion 3 lhu after sh 0x12345678 there"},
      {0xC0C00000u, "SIO1_CTRL lwr/lwl after sb 0x12345678"},
      {0xC0C00000u, "SIO1_CTRL lwr/lwl after sh 0x12345678"},
      {0x3C045678u, "T0_TARGET lw in a loop, LUI $a0 after it: OR of 64"},
      {0x3C055678u, "T0_TARGET lw in a loop, LUI $a1 after it: AND of 64"},
      {0x3C065678u, "T0_TARGET lw in a taken branch's slot, LUI $a2 at the target"},
  };
  for (u32 k = 0; k < std::size(cases); ++k) EXPECT_EQ(guest_mailbox(k), cases[k].value) << cases[k].what;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
}

// Code fetched from I/O (the console's answers; memorymap.md gives bus errors for the I/O gaps):
// the SPU and DMA registers' words run, the interrupt-control and MDEC registers raise an
// instruction bus error (code 6) with EPC the fetch address.
TEST_F(InterpGuest, CodeFetchedFromIoRegisters) {
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "io_fetch.exe", &run_info, &error)) << error;
  ASSERT_EQ(g_interp.abort.count, 0u);
  EXPECT_EQ(guest_mailbox(0), 0x4321u) << "SPU registers run";
  EXPECT_EQ(guest_mailbox(1), 0x1234u) << "DMA registers run";
  EXPECT_EQ(guest_mailbox(2), 6u) << "I_MASK: IBE";
  EXPECT_EQ(guest_mailbox(3), 0xBF801074u);
  EXPECT_EQ(guest_mailbox(4), 6u) << "MDEC: IBE";
  EXPECT_EQ(guest_mailbox(5), 0xBF801824u);
  EXPECT_EQ(ctx.gpr[2], 0x0ED6u);
}

}  // namespace
