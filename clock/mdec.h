// MDEC decoder (0x1F801820 data/command, 0x1F801824 status/control). The decoder comes later;
// for now it accepts words, holds no output and reports itself idle.
#pragma once

#include <cstdint>

void mdec_init();
void mdec_write_register(uint32_t address, uint32_t value);
uint32_t mdec_read_register(uint32_t address);
void mdec_queue_word(uint32_t word);
uint32_t mdec_write_block(const uint32_t* words, uint32_t n);
uint32_t mdec_read_output_word();
uint32_t mdec_read_output_block(uint32_t* words, uint32_t n);
bool mdec_can_accept_input();
bool mdec_has_output();
void mdec_dma_in_started(uint32_t address);
void mdec_dma_out_started(uint32_t address);
void mdec_dma_in_finished(uint32_t address, uint32_t words);
void mdec_dma_out_finished(uint32_t address, uint32_t words);
uint32_t mdec_get_decode_count();
bool mdec_recently_active(uint32_t n);
int64_t mdec_cycles_since_use();
