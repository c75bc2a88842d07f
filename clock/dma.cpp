// DMA controller: neutral stand-in until the transfers are built. No channel ever runs, register
// reads answer 0, writes are dropped and the controller never asks the scheduler for a step.
#include "clock/dma.h"

int32_t dma_depth = 0;
int32_t dma_current_channel = -1;
uint32_t dma_last_madr = 0;
uint32_t dma_last_bcr = 0;
uint32_t dma_last_start_pc = 0;

void dma_reset() {
  dma_depth = 0;
  dma_current_channel = -1;
  dma_last_madr = 0;
  dma_last_bcr = 0;
  dma_last_start_pc = 0;
}

uint32_t dma_read_register(uint32_t) { return 0; }
void dma_write_register(uint32_t, uint32_t, uint32_t) {}
void dma_write_register32(uint32_t, uint32_t) {}
void dma_run_channel(uint32_t) {}
void dma_stop_channel(uint32_t) {}
void dma_complete_channel(uint32_t) {}
void dma_step(uint32_t) {}
uint32_t dma_next_event() { return 0xFFFFFFFFu; }
uint32_t dma_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
uint32_t dma_cycles_to_step(uint32_t) { return 0xFFFFFFFFu; }
void dma_mdec_step(uint32_t, uint32_t) {}
bool dma_gpu_transfer_active() { return false; }
bool dma_cdrom_active() { return false; }
uint32_t dma_get_dicr() { return 0; }
uint32_t dma_get_dpcr() { return 0; }
int dma_inject_cdrom_block(uint32_t, const uint8_t*, uint32_t, int32_t) { return 0; }
uint32_t dma_load_record_count() { return 0; }

void dma_get_load_record(uint32_t, int32_t* id, uint32_t* address, uint32_t* size) {
  if (id) *id = -1;
  if (address) *address = 0;
  if (size) *size = 0;
}
