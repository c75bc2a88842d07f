// MDEC decoder: neutral stand-in until the decoder is built. Words are accepted and dropped, no
// output is ever held and the decoder reports itself unused.
#include "clock/mdec.h"

void mdec_init() {}
void mdec_write_register(uint32_t, uint32_t) {}
uint32_t mdec_read_register(uint32_t) { return 0; }
void mdec_queue_word(uint32_t) {}
uint32_t mdec_write_block(const uint32_t*, uint32_t n) { return n; }
uint32_t mdec_read_output_word() { return 0; }
uint32_t mdec_read_output_block(uint32_t*, uint32_t) { return 0; }
bool mdec_can_accept_input() { return true; }
bool mdec_has_output() { return false; }
void mdec_dma_in_started(uint32_t) {}
void mdec_dma_out_started(uint32_t) {}
void mdec_dma_in_finished(uint32_t, uint32_t) {}
void mdec_dma_out_finished(uint32_t, uint32_t) {}
uint32_t mdec_get_decode_count() { return 0; }
bool mdec_recently_active(uint32_t) { return false; }
int64_t mdec_cycles_since_use() { return -1; }
