// Sound processor and controller ports: neutral stand-ins until the devices are built. The serial
// port never transfers, never raises its interrupt and holds no memory-card transaction; the SPU
// reads 0 with its interrupt disabled.
#pragma once

#include <cstdint>

// Controller and memory-card serial port (SIO0).
void sio_get_irq_state(int* ack_pending, int* ack_countdown, uint16_t* status, uint16_t* control,
                       int* card_busy);
int card_get_max_state();
int sio_get_tx_count();
uint32_t sio_read_register(uint32_t address);
void sio_write_register(uint32_t address, uint32_t value);
void sio_advance(uint32_t cycles);
void sio_trace_imask_change(uint32_t old_mask, uint32_t new_mask);
uint32_t sio_next_event(uint32_t irq_mask);
void sio_tick(uint32_t cycles);
uint32_t sio_get_transfer_count();
int card_transaction_active();

// Sound processor.
uint16_t spu_read_register(uint32_t address);
void spu_write_register(uint32_t address, uint32_t value, uint32_t width);
uint32_t spu_get_control();
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read();
void audio_event_log(uint32_t kind, uint32_t count, uint32_t address);
