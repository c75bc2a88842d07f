// GTE commands and transfers issued by guest code through COP2, run by the interpreter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"

namespace {

TEST(GteGuest, Cop2TransfersAndCommands) {
  CpuContext ctx{};
  GuestRun run{};
  std::string error;
  ASSERT_TRUE(guest_run_exe(&ctx, "gte_cop2.exe", &run, &error)) << error;
  EXPECT_EQ(g_interp.abort.count, 0u) << std::hex << g_interp.abort.pc;
  struct { uint32_t word, value; const char* what; } expect[] = {
      // RTPS of (100, 50, 0) + TR (10, -20, 0x100) with q = 0x80 / 0x100: (55 + 160, 15 + 120).
      {0, 0x008700D7, "SXY2 (MFC2)"},
      {1, 0x008700D7, "SXY2 (SWC2)"},
      {2, 0x100, "SZ3"},
      {3, 0x00800000, "MAC0 depth cue"},
      {4, 0x800, "IR0"},
      {5, 0, "FLAG after RTPS"},
      {6, 100, "NCLIP"},
      {7, 0xFFFF, "AVSZ3 OTZ"},
      {8, 0x80050000, "AVSZ3 FLAG"},
      {9, 0x80002000, "CTC2 FLAG"},
      {10, 0xF80, "IRGB -> IR1"},
      {11, 31, "LZCR of 1"},
      {12, 0x80000FFF, "GPL MAC1"},
      {13, 0xFFFFFFFF, "CFC2 H"},
  };
  for (auto e : expect) EXPECT_EQ(guest_mailbox(e.word), e.value) << e.what;
}

}  // namespace
