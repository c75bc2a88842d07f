// BIOS image load, the interpreting built-in back end booting a ROM of our own, the TTY and the
// code-validity rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "core/bios_backend.h"
#include "core/bios_hle.h"
#include "core/bios_image.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "core/run_loop.h"
#include "spu_sio/pad.h"
#include "support/test_support.h"

using corvael_test::TempDir;

namespace {

std::string padded_rom(const TempDir& dir, const std::string& bin, size_t size) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(corvael_test::read_file(bin, bytes)) << bin;
  bytes.resize(size, 0);
  const std::string path = dir.file("rom.bin");
  corvael_test::write_file(path, bytes.data(), bytes.size());
  return path;
}

// A program entered through start_probe (entry_probe.S) starts with the registers the console's
// boot gives it through Exec(header, 1, 0): a0 = 1, a1 = 0, and nothing of the boot code's left
// in s0-s7.
void expect_exec_registers(const char* how) {
  EXPECT_EQ(guest_mailbox(70), 1u) << how << ": a0 at entry";
  EXPECT_EQ(guest_mailbox(71), 0u) << how << ": a1 at entry";
  for (uint32_t s = 0; s < 8; ++s) {
    EXPECT_EQ(guest_mailbox(72 + s), 0u) << how << ": s" << s << " at entry";
  }
}

// Runs the boot ROM image <name>.rom of tests/guest (the boot ROM with a program of ours as its
// built-in one) on the machine the caller has set up; answers the TTY and the fatal messages.
// No program of ours makes a call the ROM does not serve.
std::string run_boot_rom(CpuContext& ctx, const char* name) {
  bios_load_image((corvael_test::build_dir() + "/tests/guest/" + name + ".rom").c_str());
  EXPECT_EQ(bios_backend_select(bios_backend_builtin()), 1);
  bios_hle_reset();
  bios_hle_install(0, 0);
  bios_tty_reset();
  ctx.pc = 0xBFC00000;
  testing::internal::CaptureStderr();
  guest_run_loop(&ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_interp.abort.count, 0u);
  EXPECT_EQ(err.find("boot ROM: unserved call"), std::string::npos) << err;
  return err;
}

}  // namespace

TEST(BiosImageDeathTest, ShortFileStops) {
  TempDir dir;
  std::vector<uint8_t> bytes(524287, 0);
  const std::string path = dir.file("short.bin");
  corvael_test::write_file(path, bytes.data(), bytes.size());
  const std::string expect = "FATAL: BIOS file " + path + " is 524287 bytes \\(expected 524288\\)";
  EXPECT_EXIT(bios_load_image(path.c_str()), testing::ExitedWithCode(1), expect);
  EXPECT_EXIT(bios_load_image(dir.file("missing.bin").c_str()), testing::ExitedWithCode(1),
              "FATAL: cannot open BIOS file: ");
}

TEST(BiosImage, LongFileLoadsItsFirstHalfAndTheDescriptorDescribesIt) {
  TempDir dir;
  std::vector<uint8_t> bytes(1u << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(i * 7 + (i >> 19));
  const std::string path = dir.file("big.bin");
  corvael_test::write_file(path, bytes.data(), bytes.size());
  CpuContext ctx;
  guest_machine_reset(&ctx);
  bus_ram_base()[0x1234] = 0x55;
  bios_load_image(path.c_str());
  EXPECT_EQ(std::memcmp(bus_rom_base(), bytes.data(), kBiosImageSize), 0);
  EXPECT_EQ(bus_ram_base()[0x1234], 0);  // RAM zeroed
  uint32_t sum = 0;
  for (size_t i = 0; i < kBiosImageSize; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + i, 4);
    sum += w;
  }
  EXPECT_EQ(bios_image_checksum(), sum);
  const psx_bios_image& d = g_bios_current.descriptor;
  EXPECT_STREQ(d.image_id, "OPENBIOS");
  EXPECT_EQ(d.crc32, bios_image_crc32());
  EXPECT_EQ(d.image_wordsum, sum);
  EXPECT_EQ(std::strlen(d.sha256), 64u);
  EXPECT_EQ(d.kbless_ram_hi - d.kbless_ram_lo, 0u);
  EXPECT_TRUE(bios_descriptor_is_bundled());
  // No translated game code: everything in RAM above 64 KiB is interpreted.
  EXPECT_EQ(must_interpret(0x80010000), 1);
  EXPECT_EQ(must_interpret(0x801FFFFC), 1);
  EXPECT_EQ(must_interpret(0x80001000), 0);  // clean kernel page
  EXPECT_EQ(kernel_bless_check(0x500), 0);   // no bless window
}

TEST(BiosImage, TestRomBootsThroughTheInterpreter) {
  TempDir dir;
  const std::string rom =
      padded_rom(dir, corvael_test::build_dir() + "/tests/guest/bios_boot_rom.bin", 524288);
  CpuContext ctx;
  guest_machine_reset(&ctx);
  bios_load_image(rom.c_str());
  ASSERT_EQ(bios_backend_select(bios_backend_builtin()), 1);
  bios_hle_reset();
  bios_hle_install(0, 0);
  bios_tty_reset();
  const uint64_t steps0 = g_interp.step_count;
  ctx.pc = 0xBFC00000;
  testing::internal::CaptureStderr();
  guest_run_loop(&ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(guest_mailbox(0), 42u);      // ROM routine called from the RAM program
  EXPECT_EQ(guest_mailbox(1), 0x4B52u);  // kernel routine called from ROM
  EXPECT_EQ(guest_mailbox(2), 0xD0Eu);   // the program ran to its end
  EXPECT_NE(err.find("tty: hi\n"), std::string::npos) << err;
  char tail[16];
  uint64_t total = 0;
  ASSERT_EQ(bios_tty_tail(tail, sizeof tail, &total), 3u);
  EXPECT_EQ(std::string(tail, 3), "hi\n");
  EXPECT_GT(g_interp.step_count - steps0, 100u);  // the copy loops ran in the interpreter
  // Every B0h call was traced; the three putchar calls differ in a0, so three records.
  EXPECT_EQ(bios_call_trace_count(), 3u);
  EXPECT_STREQ(bios_hle_mode_name(), "LLE (recompiled BIOS)");
}

TEST(BiosTty, LinesAndTail) {
  bios_tty_reset();
  testing::internal::CaptureStderr();
  for (char c : std::string("ab\r\ncd")) bios_tty_putc(c);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tty: ab\n");
  char buf[10];
  uint64_t total = 0;
  EXPECT_EQ(bios_tty_tail(buf, sizeof buf, &total), 6u);
  EXPECT_EQ(total, 6u);
  EXPECT_EQ(bios_tty_tail(buf, 3, nullptr), 3u);
  EXPECT_EQ(std::string(buf, 3), "\ncd");
  // A full line is printed before the next character starts a new one.
  bios_tty_reset();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 257; ++i) bios_tty_putc('x');
  bios_tty_putc('\n');
  const std::string two = testing::internal::GetCapturedStderr();
  EXPECT_EQ(two, "tty: " + std::string(256, 'x') + "\ntty: x\n");
}

// The boot ROM (assets/bios) with a program of ours as its built-in one: the calls a program
// written against the BIOS makes are served as kernelbios.md describes them, and printf formats
// its escapes and prefixes (A(3Fh)).
TEST(BiosImage, BootRomServesTheCallsOfBiosPrograms) {
  CpuContext ctx;
  guest_machine_reset(&ctx);
  const std::string err = run_boot_rom(ctx, "bios_calls_rom");
  EXPECT_EQ(guest_mailbox(9), 0xC0DE0000u) << err;
  EXPECT_EQ(guest_mailbox(0), 0u) << "getchar without TTY input";
  EXPECT_EQ(guest_mailbox(1), 0u) << "FlushCache restores BCC";
  EXPECT_EQ(guest_mailbox(2), 0u) << "FlushCache restores SR";
  EXPECT_EQ(guest_mailbox(3), 1u) << "ChangeClearRCnt answers the power-on flag";
  EXPECT_EQ(guest_mailbox(4), 0u) << "ChangeClearRCnt answers the flag set before";
  EXPECT_EQ(guest_mailbox(5), 3u) << "VBlank event seen by TestEvent";
  EXPECT_EQ(guest_mailbox(6), 1u) << "CloseEvent";
  const char* lines[] = {
      "tty: [left      |     right|cl]\n",
      "tty: [0xff|0XFF|010|beef|1234]\n",
      "tty: [   42|42   |-0042|+7| 7|-7]\n",
      "tty: [   1|2  |005|z]\n",
      "tty: [22136|4294967295|]\n",
      "tty: [%f|%]\n",
      "tty: [0|0|0x1f|000|5 |a   |+7 ]\n",  // no 0x before 0; prefixes after the width too
  };
  for (const char* l : lines) EXPECT_NE(err.find(l), std::string::npos) << l << "\n" << err;
  EXPECT_EQ(guest_mailbox(7), 16u) << "%n: the characters before it";
  EXPECT_EQ(guest_mailbox(8), 18u) << "%hn";
}

// A program that starts the way homebrew SDK programs do, booted by the boot ROM from a disc of
// its own (a disc the ROM cannot start gets its reason on the screen instead of any program): the
// kernel serves the custom exception exit (B(19h)), so the program's interrupt handler takes the
// VBlank (its VSync callback) and the drive's answers to Init and GetStat; the program's own
// A(40h) handler in the A0h table receives each unresolved exception with its cause.
TEST(BiosImage, BootRomRunsAProgramStartedAsHomebrewSdkProgramsStart) {
  CpuContext ctx;
  guest_machine_reset(&ctx);
  cdrom_init((corvael_test::build_dir() + "/disc/sdk-start.cue").c_str());
  const std::string err = run_boot_rom(ctx, "sdk_start_rom");
  cdrom_init("/nonexistent/none.cue");
  ASSERT_EQ(guest_mailbox(11), 0xD0E0u) << err;
  EXPECT_EQ(err.find("unresolved exception"), std::string::npos) << err;
  EXPECT_GE(guest_mailbox(0), 10u) << "VSync callbacks";
  EXPECT_EQ(guest_mailbox(1), 3u) << "CD-ROM interrupts";
  EXPECT_EQ(guest_mailbox(2), 0x0302u) << "Init: INT3";
  EXPECT_EQ(guest_mailbox(3), 0x0202u) << "Init: INT2";
  EXPECT_EQ(guest_mailbox(4), 0x0302u) << "GetStat";
  expect_exec_registers("booted from the disc");
  const struct {
    uint32_t cause, epc;
    const char* what;
  } faults[] = {
      {9 << 2, 0, "BREAK: breakpoint"},
      {11 << 2, 0, "SWC0: coprocessor unusable, CE 0"},
      {6 << 2, 0xBF801070u, "fetch from I_STAT: instruction bus error"},
  };
  for (uint32_t i = 0; i < std::size(faults); ++i) {
    EXPECT_EQ(guest_mailbox(5 + 2 * i), faults[i].cause) << faults[i].what;
    if (faults[i].epc) {
      EXPECT_EQ(guest_mailbox(6 + 2 * i), faults[i].epc) << faults[i].what;
    }
  }
}

// The kernel services a homebrew SDK's libraries call (sdk_services.c, started by the boot ROM):
// the state the program starts in (SR, the arguments Exec passes, no kernel values left in
// s0-s7), its start-up calls, the pad buffers filled at each VBlank, root-counter interrupts at
// the rate set with the counters named by their event classes, events, and exceptions caught by
// the program's A(40h) and exit hook that return where the hook moved the saved EPC in the TCB
// at 0x108, and threads changed through those TCBs, with either thread scheduler
// (PSX_HLE_SCHEDULER).
class BootRomSdk : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("PSX_HLE_SCHEDULER", GetParam(), 1);
    bios_threads_reset();
  }
  void TearDown() override {
    unsetenv("PSX_HLE_SCHEDULER");
    bios_threads_reset();
  }
};

INSTANTIATE_TEST_SUITE_P(Schedulers, BootRomSdk, testing::Values("1", "0"));

TEST_P(BootRomSdk, ServesTheKernelCallsOfSdkLibraries) {
  CpuContext ctx;
  guest_machine_reset(&ctx);
  pad_reset_ports(2);
  pad_set_buttons(0, 0xFFFF & ~0x4000);  // pad 1: Cross held; pad 2: nothing pressed
  pad_set_buttons(1, 0xFFFF);
  const std::string err = run_boot_rom(ctx, "sdk_services_rom");
  pad_reset_ports(2);
  ASSERT_EQ(guest_mailbox(1), 0xD0E0u) << err;
  EXPECT_EQ(err.find("unresolved exception"), std::string::npos) << err;
  EXPECT_NE(err.find("tty: sdk: started, heap at"), std::string::npos) << err;

  EXPECT_EQ(guest_mailbox(0), 0x40000400u) << "COP2 usable, interrupts off at the start";
  EXPECT_EQ(guest_mailbox(2), 0u) << "_96_remove";
  EXPECT_EQ(guest_mailbox(3), 1u) << "ioctl on the TTY";
  EXPECT_EQ(guest_mailbox(4), 0x1Fu) << "heap";

  const struct {
    uint32_t word, value;
    const char* what;
  } pads[] = {
      {10, 0x00, "pad 1 status"}, {11, 0x41, "pad 1 ID"}, {12, 0xBFFF, "pad 1: Cross held"},
      {14, 0x00, "pad 2 status"}, {15, 0x41, "pad 2 ID"}, {16, 0xFFFF, "pad 2: nothing held"},
  };
  for (const auto& p : pads) EXPECT_EQ(guest_mailbox(p.word), p.value) << p.what;

  expect_exec_registers("the built-in program");

  // Counter 2 named F2000002h, as an SDK names it: 4,233,600 Hz / 7,560 counts = 560 Hz; 60
  // VBlanks are a little over a second.
  EXPECT_GE(guest_mailbox(20), 550u) << "counter 2 callbacks a second";
  EXPECT_LE(guest_mailbox(20), 570u) << "counter 2 callbacks a second";
  EXPECT_EQ(guest_mailbox(21), 0u) << "registers kept through the interrupts";
  // init_timer's modes: 48h reset at target and repeat, 49h synchronised (flags bit 4), 100h
  // the second clock source (flags bit 0 clear), 10h the target interrupt (flags bit 12).
  EXPECT_EQ(guest_mailbox(22), 0x158u);
  EXPECT_EQ(guest_mailbox(23), 0x058u);
  EXPECT_EQ(guest_mailbox(24), 0x149u);
  EXPECT_EQ(guest_mailbox(25), 0x148u);
  EXPECT_EQ(guest_mailbox(26), 0x00010000u) << "get_timer(3), init_timer(3), enable_timer_irq(2, 3)";
  EXPECT_EQ(guest_mailbox(27), 0x158u) << "init_timer(F2000002h) sets counter 2's mode";
  EXPECT_EQ(guest_mailbox(28), 0x101u) << "restart_timer, get_timer by class; F2000004h refused";
  EXPECT_EQ(guest_mailbox(29), 0x10000u) << "F2000003h: VBlank's enable bit off, then on";

  EXPECT_EQ(guest_mailbox(30), 1u) << "SYSCALL(4) delivers the bad-syscall event once";
  EXPECT_EQ(guest_mailbox(31), 1u) << "marked, then taken";
  EXPECT_EQ(guest_mailbox(32), 7u) << "DeliverEvent, UnDeliverEvent, CloseEvent";

  EXPECT_EQ(guest_mailbox(40), 0x600Du) << "A(40h) catch returns past the load, registers kept";
  EXPECT_EQ(guest_mailbox(41), 4u << 2) << "address error on load";
  EXPECT_EQ(guest_mailbox(42) & 0xFFFF0000u, 0x80010000u) << "EPC in the program";
  EXPECT_EQ(guest_mailbox(43), 0x600Du) << "exit hook catch returns past the store";
  EXPECT_EQ(guest_mailbox(44), 5u << 2) << "address error on store";
  EXPECT_EQ(guest_mailbox(45), 1u) << "the program's A(40h) ran before the hook";
  EXPECT_EQ(guest_mailbox(46), 0x4000u) << "TCB in use";
  EXPECT_EQ(guest_mailbox(47), 8u) << "EPC: the store, after fault_store's lui and ori";
  EXPECT_EQ(guest_mailbox(50), 0x10u) << "EnterCriticalSection answers 1, then 0";
  EXPECT_EQ(guest_mailbox(51), 0x401u) << "ExitCriticalSection";

  EXPECT_EQ(guest_mailbox(60), 0xFF000001u) << "OpenTh: the first free TCB";
  EXPECT_EQ(guest_mailbox(61), 1u) << "ChangeTh answers 1 in the thread changed back to";
  EXPECT_EQ(guest_mailbox(62), 1u) << "the thread ran once";
  EXPECT_EQ(guest_mailbox(63), 2u) << "and resumed after its own ChangeTh";
  EXPECT_EQ(guest_mailbox(64), 0x31u) << "the thread ended in its third run, TCB 0 current again";
  EXPECT_EQ(guest_mailbox(65), 1u) << "CloseTh";
  EXPECT_EQ(guest_mailbox(66), 1u) << "OpenTh takes the closed block again";
}

// Devices a program adds (sdk_devices.c, started by the boot ROM), over the device and file
// control blocks at 0x150 and 0x140: a block device added with AddDrv is opened by open (a file
// 0-15 whose FCB names the device's block), written and read through its control block's
// functions, closed, opened with a port number and removed with DelDrv, after which its name is
// unknown and a file left open on it takes only close. Then a serial terminal takes the standard
// streams over as an SDK's AddSIO does (DelDrv("tty"), AddDrv, std_in and std_out closed and
// opened again): printf goes out on its line, and a terminal loop's getchar waits on it for 30 s
// of guest time, so the loop reports no code. With the console's dummy terminal left as std_in,
// getchar answers 0 at once and the loop reports it without end; the program's interrupt hook
// runs once per VBlank either way.
TEST(BiosImage, BootRomServesTheDevicesAProgramAdds) {
  CpuContext ctx;
  guest_machine_reset(&ctx);
  const std::string err = run_boot_rom(ctx, "sdk_devices_rom");
  ASSERT_EQ(guest_mailbox(0), 0xD0E0u) << err;
  const struct {
    uint32_t word, value;
    const char* what;
  } block[] = {
      {1, 1, "AddDrv"},
      {2, 1, "the device's init ran once"},
      {3, 2, "open: the first free file after std_in and std_out"},
      {4, 0x103, "the device's open got the mode and the path after the device name"},
      {5, 0xF, "the FCB: access mode, the DCB in the table, its number, the device's flags"},
      {6, 5, "write through the device's write"},
      {7, 5, "read through the device's read"},
      {8, 1, "the bytes read back"},
      {9, 0, "isatty: no terminal"},
      {10, 2, "close answers the file"},
      {11, 1, "the device's close ran"},
      {12, 0xFFFFFFFFu, "read of a closed file"},
      {13, 0x09, "_get_errno: invalid or unused file handle"},
      {14, 0x10, "the port number after the device's name"},
      {15, 1, "DelDrv"},
      {16, 1, "the device's remove ran"},
      {17, 0xFFFFFFFFu, "open after DelDrv"},
      {18, 0x13, "_get_errno: unknown device name"},
      {19, 0, "DelDrv of a name no device has"},
      {31, 0xFFFFFFFFu, "read of a file whose device was removed"},
      {32, 3, "its close answers the file and calls no device"},
      {20, 1, "DelDrv of the console"},
      {21, 1, "AddDrv of the terminal"},
      {22, 0x100, "std_in and std_out closed"},
      {23, 0, "std_in opened again on the terminal"},
      {24, 1, "std_out opened again on the terminal"},
      {25, 1, "isatty: a real terminal (DCB flags bit 1)"},
      {26, 0, "the terminal loop reported no code"},
  };
  for (const auto& b : block) EXPECT_EQ(guest_mailbox(b.word), b.value) << b.what;
  EXPECT_GE(guest_mailbox(27), 1800u) << "30 s of VBlanks";
  EXPECT_LE(guest_mailbox(28), guest_mailbox(27) + 2) << "no interrupt re-entered the hook";
  EXPECT_GE(guest_mailbox(29), 1u) << "getchar read through the terminal";
  const std::string banner = "terminal ready\r\n";
  ASSERT_EQ(guest_mailbox(30), banner.size()) << "bytes sent on the terminal's line";
  std::string sent;
  for (uint32_t i = 0; i < banner.size(); ++i) {
    sent += char(guest_mailbox(100 + i / 4) >> (i % 4 * 8));
  }
  EXPECT_EQ(sent, banner) << "printf's line through std_out, LF as CR LF";
  EXPECT_NE(err.find("tty: terminal ready\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Unhandled code"), std::string::npos) << err.substr(0, 2000);
}
