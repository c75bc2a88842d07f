// Helpers of the drive tests: a powered-on machine with the drive test disc mounted, port
// accesses that first bring the devices up to the current cycle (as the bus does), and clock
// advances through the scheduler's catch-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cdrom/cdrom_drive.h"
#include "cdrom/disc_image.h"
#include "clock/dma.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "spu_sio/spu.h"

namespace drive_test {

inline std::string fixture(const char* name) { return std::string(CDROM_DRIVE_FIXTURE_DIR) + "/" + name; }

inline void cd_w(uint32_t reg, uint8_t v) {
  sched_flush_io_cycles();
  cdrom_write_register(0x1F801800u + reg, v, 1);
}

inline uint8_t cd_r(uint32_t reg) {
  sched_flush_io_cycles();
  return cdrom_read_register(0x1F801800u + reg);
}

// Advances the clock by n cycles and brings every device up to it.
inline void run(uint64_t n) {
  while (n) {
    const uint32_t k = n > 0x10000000u ? 0x10000000u : uint32_t(n);
    sched_add_cycles(k);
    n -= k;
  }
  sched_flush_io_cycles();
}

inline uint8_t irq_flag() {
  cd_w(0, 1);
  const uint8_t f = cd_r(3) & 7;
  cd_w(0, 0);
  return f;
}

inline void ack() {
  cd_w(0, 1);
  cd_w(3, 0x1F);
  cd_w(0, 0);
}

inline std::vector<uint8_t> response() {
  std::vector<uint8_t> r;
  while ((cd_r(0) & 0x20) && r.size() < 16) r.push_back(cd_r(1));
  return r;
}

inline void command(uint8_t cmd, std::initializer_list<uint8_t> params = {}) {
  cd_w(0, 0);
  for (uint8_t p : params) cd_w(2, p);
  cd_w(1, cmd);
}

// Runs the clock until the controller has processed the command just written: its first response
// then shows in the flag register, and the interrupt follows kCdResponseDelay cycles later.
inline void settle() {
  if (cdrom_response_hidden()) run(g_cdrom.irq_due - kCdResponseDelay - sched_now());
}

// Runs a command and returns its first response (acknowledged).
inline std::vector<uint8_t> exec(uint8_t cmd, std::initializer_list<uint8_t> params = {},
                                 uint8_t* irq = nullptr) {
  command(cmd, params);
  settle();
  if (irq) *irq = irq_flag();
  std::vector<uint8_t> r = response();
  ack();
  return r;
}

// Steps the clock until the drive posts a response (at most `limit` cycles, in steps of `step`).
inline uint8_t wait_flag(uint64_t limit, uint32_t step = 64) {
  for (uint64_t t = 0; t < limit; t += step) {
    if (g_cdrom.irq_flag && !cdrom_response_hidden()) return g_cdrom.irq_flag;
    run(step);
  }
  return g_cdrom.irq_flag;
}

class DriveTest : public ::testing::Test {
 protected:
  void mount(const char* path) {
    guest_machine_reset(&ctx_);
    dma_reset();
    spu_reset();
    audio_stats_reset();
    cdrom_init(path);
    run(16);
  }
  void SetUp() override { mount(fixture("disc.cue").c_str()); }
  void TearDown() override { cdrom_init("/nonexistent/none.cue"); }

  CpuContext ctx_{};
};

}  // namespace drive_test
