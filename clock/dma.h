// DMA controller (0x1F801080-0x1F8010F7). The transfers themselves come later; for now the
// controller holds no transfer, reads 0 and never needs a step.
#pragma once

#include <cstdint>

// Context words set while the controller moves data; the bus reads them to tell DMA accesses
// from CPU accesses.
extern int32_t dma_depth;
extern int32_t dma_current_channel;
extern uint32_t dma_last_madr;
extern uint32_t dma_last_bcr;
extern uint32_t dma_last_start_pc;

void dma_reset();
uint32_t dma_read_register(uint32_t address);
// Byte or halfword write: value and mask already shifted into place by the bus.
void dma_write_register(uint32_t address, uint32_t value, uint32_t byte_mask);
void dma_write_register32(uint32_t address, uint32_t value);
void dma_run_channel(uint32_t channel);
void dma_stop_channel(uint32_t channel);
void dma_complete_channel(uint32_t channel);
void dma_step(uint32_t cycles);
uint32_t dma_next_event();
uint32_t dma_cycles_to_irq(uint32_t mask);
uint32_t dma_cycles_to_step(uint32_t mask);
void dma_mdec_step(uint32_t channel, uint32_t cycles);
bool dma_gpu_transfer_active();
bool dma_cdrom_active();
uint32_t dma_get_dicr();
uint32_t dma_get_dpcr();
int dma_inject_cdrom_block(uint32_t address, const uint8_t* bytes, uint32_t count, int32_t id);
uint32_t dma_load_record_count();
void dma_get_load_record(uint32_t sequence, int32_t* id, uint32_t* address, uint32_t* size);
