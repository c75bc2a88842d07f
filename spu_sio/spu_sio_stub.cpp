#include "spu_sio/spu_sio_stub.h"

void sio_get_irq_state(int* ack_pending, int* ack_countdown, uint16_t* status, uint16_t* control,
                       int* card_busy) {
  if (ack_pending) *ack_pending = 0;
  if (ack_countdown) *ack_countdown = 0;
  if (status) *status = 0;
  if (control) *control = 0;
  if (card_busy) *card_busy = 0;
}
int card_get_max_state() { return 0; }
int sio_get_tx_count() { return 0; }
uint32_t sio_read_register(uint32_t) { return 0; }
void sio_write_register(uint32_t, uint32_t) {}
void sio_advance(uint32_t) {}
void sio_trace_imask_change(uint32_t, uint32_t) {}
uint32_t sio_next_event(uint32_t) { return 0xFFFFFFFFu; }
void sio_tick(uint32_t) {}
uint32_t sio_get_transfer_count() { return 0; }
int card_transaction_active() { return 0; }
