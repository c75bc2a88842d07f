// A machine with every device powered on and a real guest program run on it (the SPU tone
// program: sound RAM, voices and the clock in use), and a small editor for state images: split an
// image into its sections, change them and put it together again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "savestate/savestate_services.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

namespace state_test {

constexpr uint32_t kBios = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;

inline uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct Section {
  uint32_t id;
  uint32_t flag;
  std::vector<uint8_t> payload;  // as stored (a compressed payload keeps its length word)
};

struct Image {
  uint32_t header[9];
  std::vector<Section> sections;

  static Image parse(const uint8_t* data, size_t size) {
    Image im{};
    std::memcpy(im.header, data, 36);
    size_t at = 36;
    for (uint32_t i = 0; i < im.header[7]; ++i) {
      Section s;
      s.id = rd32(data + at);
      s.flag = rd32(data + at + 4);
      const uint64_t n = uint64_t(rd32(data + at + 8)) | uint64_t(rd32(data + at + 12)) << 32;
      at += 16;
      s.payload.assign(data + at, data + at + n);
      at += n;
      im.sections.push_back(std::move(s));
    }
    EXPECT_EQ(at, size) << "bytes after the last section";
    return im;
  }
  static Image parse(const std::vector<uint8_t>& b) { return parse(b.data(), b.size()); }

  std::vector<uint8_t> bytes(bool fix_count = true) const {
    std::vector<uint8_t> out(36);
    uint32_t h[9];
    std::memcpy(h, header, sizeof h);
    if (fix_count) h[7] = uint32_t(sections.size());
    for (int i = 0; i < 9; ++i) wr32(out.data() + 4 * i, h[i]);
    for (const Section& s : sections) {
      uint8_t rec[16] = {};
      wr32(rec, s.id);
      wr32(rec + 4, s.flag);
      wr32(rec + 8, uint32_t(s.payload.size()));
      out.insert(out.end(), rec, rec + 16);
      out.insert(out.end(), s.payload.begin(), s.payload.end());
    }
    return out;
  }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> v;
    for (const Section& s : sections) v.push_back(s.id);
    return v;
  }
  Section* find(uint32_t id) {
    for (Section& s : sections)
      if (s.id == id) return &s;
    return nullptr;
  }
  void erase(uint32_t id) {
    for (size_t i = 0; i < sections.size(); ++i)
      if (sections[i].id == id) {
        sections.erase(sections.begin() + long(i));
        return;
      }
  }
};

class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    spu_reset();
    sio_reset();
    cdrom_init("/nonexistent/corvael-test-no-disc.cue");
    GuestRun run;
    std::string error;
    ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "spu_tone.exe", &run, &error)) << error;
    ctx.pc = kEntry;  // a dispatchable resume address
  }
  void TearDown() override { savestate_slots_reset(); }

  // The machine as a raw image (rewind's form) or a compressed one (a slot's form).
  std::vector<uint8_t> image(bool compressed) {
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(compressed ? savestate_save_blob(&ctx, kBios, kEntry, &p, &n)
                         : savestate_save_raw_blob(&ctx, kBios, kEntry, &p, &n),
              1);
    std::vector<uint8_t> v(p, p + n);
    std::free(p);
    return v;
  }
  std::vector<uint8_t> raw() { return image(false); }
  std::vector<uint8_t> packed() { return image(true); }
  int apply(const std::vector<uint8_t>& b) { return savestate_apply(b.data(), b.size(), kBios, kEntry, &ctx); }
  std::string reason_of(const std::vector<uint8_t>& b) {
    char r[256];
    savestate_check_image(b.data(), b.size(), kBios, kEntry, r, sizeof r);
    return r;
  }

  CpuContext ctx{};
};

}  // namespace state_test
