// Writes state-blob seeds for the fuzz corpus from the real devices in typical states: the GPU
// at rest, halfway through a command and inside a VRAM upload and download; the DMA controller
// with stepped transfers in flight; the MDEC with queued input and pending output; the drive at
// rest and with a command being processed; the controller port at rest and inside a pad
// exchange; the SPU at rest and with a voice keyed on; a whole machine state image of a machine
// with some RAM, VRAM and sound RAM content and a voice playing, and a truncated copy of it.
//   fuzz_make_state_seeds <corpus folder>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"
#include "savestate/state_image.h"
#include "state_machine.h"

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

std::vector<uint8_t> drive_blob() {
  std::vector<uint8_t> b(cdrom_state_size());
  cdrom_state_save(b.data());
  return b;
}

std::vector<uint8_t> sio_blob() {
  std::vector<uint8_t> b(sio_state_size());
  sio_save_state(b.data());
  return b;
}

std::vector<uint8_t> spu_blob() {
  std::vector<uint8_t> b(spu_state_size());
  spu_save_state(b.data());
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
  // Drive with no disc: at rest, then with a GetStat being processed.
  reset_all();
  cdrom_init("/nonexistent/corvael-seed-no-disc.cue");
  save("drive_state", "seed-at-rest.bin", drive_blob());
  cdrom_write_register(0x1F801800u, 0, 1);
  cdrom_write_register(0x1F801801u, 0x01, 1);
  cdrom_tick(1000);
  save("drive_state", "seed-processing.bin", drive_blob());

  // Controller port: at rest, then two bytes into a pad poll.
  reset_all();
  sio_reset();
  save("sio_state", "seed-at-rest.bin", sio_blob());
  sio_write_register(0x1F80104Au, 0x0003u);  // transmit enable, select
  for (uint8_t b : {0x01, 0x42}) {
    sio_write_register(0x1F801040u, b);
    sio_step(2000);
    sio_read_register(0x1F801040u);
  }
  save("sio_state", "seed-pad-exchange.bin", sio_blob());

  // SPU: at rest, then voice 0 keyed on at pitch 0x1000 with the SPU enabled.
  reset_all();
  save("spu_state", "seed-at-rest.bin", spu_blob());
  spu_write_register(0x1F801DAAu, 0xC000u);  // SPUCNT: enable, unmute
  spu_write_register(0x1F801D80u, 0x3FFFu);
  spu_write_register(0x1F801D82u, 0x3FFFu);
  spu_write_register(0x1F801C00u, 0x3FFFu);
  spu_write_register(0x1F801C02u, 0x3FFFu);
  spu_write_register(0x1F801C04u, 0x1000u);
  spu_write_register(0x1F801C06u, 0x0200u);
  spu_write_register(0x1F801D88u, 0x0001u);  // KON voice 0
  sched_add_cycles(768u * 64u);
  sched_fold();
  save("spu_state", "seed-voice-playing.bin", spu_blob());

  // A whole machine: the voice still playing, a few words in RAM, a rectangle in VRAM.
  static CpuContext ctx;
  fuzz_state_machine_power_on(&ctx);
  spu_write_register(0x1F801DAAu, 0xC000u);
  spu_write_register(0x1F801C04u, 0x1000u);
  spu_write_register(0x1F801D88u, 0x0001u);
  for (uint32_t i = 0; i < 64; ++i) bus_ram_base()[0x10000 + i] = uint8_t(i * 7);
  gp0({0x02001F00u, 0x00100010u, 0x00100010u});  // a filled rectangle
  spu_get_ram()[0x1000] = 0x42;
  sched_add_cycles(768u * 16u);
  sched_fold();
  uint8_t* image = nullptr;
  size_t size = 0;
  if (!savestate_save_blob(&ctx, kFuzzStateBios, kFuzzStateEntry, &image, &size)) {
    std::fprintf(stderr, "state image could not be written\n");
    return 1;
  }
  save("state_image", "seed-machine.bin", std::vector<uint8_t>(image, image + size));
  save("state_image", "seed-truncated.bin", std::vector<uint8_t>(image, image + size / 3));
  std::free(image);
  std::printf("state seeds written under %s\n", g_root.c_str());
  return 0;
}
