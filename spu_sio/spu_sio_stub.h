// Controller ports: neutral stand-ins until the device is built. The serial port never transfers,
// never raises its interrupt and holds no memory-card transaction. The sound processor is real and
// declared in spu_sio/spu.h (included here for the callers that include this header).
#pragma once

#include <cstdint>

#include "spu_sio/spu.h"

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
