// Writes state-blob seeds for the fuzz corpus from the real devices in typical states: the GPU
// at rest, halfway through a command and inside a VRAM upload and download; the DMA controller
// with stepped transfers in flight; the MDEC with queued input and pending output.
//   fuzz_make_state_seeds <corpus folder>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "spu_sio/spu.h"

namespace {

std::string g_root;

void save(const std::string& reader, const std::string& name, const std::vector<uint8_t>& blob) {
  const std::string path = g_root + "/" + reader + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(blob.data(), 1, blob.size(), f) != blob.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}

std::vector<uint8_t> gpu_blob() {
  std::vector<uint8_t> b(gpu_state_size());
  gpu_state_write(b.data());
  return b;
}

std::vector<uint8_t> dma_blob() {
  std::vector<uint8_t> b(dma_state_size());
  dma_save_state(b.data());
  return b;
}

std::vector<uint8_t> mdec_blob() {
  std::vector<uint8_t> b(mdec_state_size());
  mdec_save_state(b.data());
  return b;
}

void reset_all() {
  sched_clock_reset();
  timers_reset();
  sched_irq_init();
  bus_reset_all();
  gpu_reset(1);
  spu_reset();
  mdec_init();
  dma_reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  renderer_select(0);
  reset_all();

  // GPU.
  gp0({0xE1000600u, 0xE3000000u, 0xE4077E7Fu, 0xE5000000u});
  gpu_gp1_write(0x08000001u);
  save("gpu_state", "seed-at-rest.bin", gpu_blob());
  gp0({0x38FF0000u, 0x00000000u, 0x0000FF00u});  // shaded quad, three of eight words in
  save("gpu_state", "seed-collecting.bin", gpu_blob());
  gpu_reset(1);
  gp0({0xA0000000u, 0x00100010u, 0x00040008u, 0x11112222u});  // upload of 8x4, one word in
  save("gpu_state", "seed-vram-write.bin", gpu_blob());
  gpu_reset(1);
  gp0({0xC0000000u, 0x00000000u, 0x00020004u});
  gpu_read_data();
  save("gpu_state", "seed-vram-read.bin", gpu_blob());
  gpu_reset(1);
  gp0({0x48FFFFFFu, 0x00000000u, 0x00100010u, 0x00200005u});  // open polyline
  save("gpu_state", "seed-polyline.bin", gpu_blob());

  // DMA: MDEC-in stepping through a block transfer, a CD-ROM transfer waiting, a timer armed.
  reset_all();
  dma_write_register32(0x1F8010F0u, 0x08888888u);
  dma_write_register32(0x1F8010F4u, 0x00FF0000u);
  dma_write_register32(0x1F801080u, 0x1000u);
  dma_write_register32(0x1F801084u, 0x00040020u);
  dma_write_register32(0x1F801088u, 0x01000201u);
  dma_step(40);
  dma_write_register32(0x1F8010C4u, 0x00010010u);
  dma_write_register32(0x1F8010C8u, 0x01000201u);  // SPU block write: a completion timer
  save("dma_state", "seed-transfers-in-flight.bin", dma_blob());
  dma_write_register32(0x1F8010A0u, 0x2000u);
  dma_write_register32(0x1F8010A4u, 0u);
  dma_write_register32(0x1F8010A8u, 0x01000401u);  // a display-list walk at an end marker
  save("dma_state", "seed-walk.bin", dma_blob());

  // MDEC: quantisation tables set, a decode command with queued input.
  reset_all();
  mdec_write_register(0x1F801824u, 0x80000000u);
  mdec_write_register(0x1F801824u, 0x60000000u);
  mdec_queue_word(0x40000001u);
  for (int i = 0; i < 32; ++i) mdec_queue_word(0x01010101u * uint32_t(i + 1));
  save("mdec_state", "seed-quant-set.bin", mdec_blob());
  mdec_queue_word(0x38000040u);
  for (int i = 0; i < 40; ++i) mdec_queue_word(0xFE00FE00u);
  save("mdec_state", "seed-decoding.bin", mdec_blob());
  std::printf("state seeds written under %s\n", g_root.c_str());
  return 0;
}
