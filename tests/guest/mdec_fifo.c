/* The MDEC's input FIFO: a monochrome 8-bit decode of 36 one-word blocks (a DC value and the end
 * code each) written word by word by the CPU with nothing read, the status word after each word;
 * the FIFO fills up behind the decoder (the first block's pixels wait to be read, the second block
 * is taken in, then 32 words wait). Reading a block's pixels lets the decoder go on and frees a
 * word. Then the same decode fed by DMA channel 0 (sync mode 1, 36 blocks of one word): the
 * channel stops where the FIFO is full and ends once the CPU has read the pixels.
 *
 * Mailbox: 0 the status after the command word, 1-34 after each of the first 34 parameter words;
 * 35 after the first block's 64 bytes are read, 36 after parameter word 35, 37 after the second
 * block is read, 38 after the last parameter word, 39 after all the pixels are read; 40-75 the
 * first pixel word of each block. DMA: 80 MADR and 81 CHCR while the channel waits, 82 the status
 * then, 83 MADR and 84 CHCR at the end, 85 the status then, 86-121 the first pixel word of each
 * block. */
#include "guest.h"

#define MDEC0 MMIO32(0x1F801820u)
#define MDEC1 MMIO32(0x1F801824u)
#define D0_MADR MMIO32(0x1F801080u)
#define D0_BCR MMIO32(0x1F801084u)
#define D0_CHCR MMIO32(0x1F801088u)
#define DPCR MMIO32(0x1F8010F0u)

#define BLOCKS 36

static u32 data[BLOCKS];

/* Each block: scale 1, DC 8 * (k + 1) - 200 (every block a different flat grey), end code. */
static u32 block_word(u32 k) { return 0xFE000000u | 0x0400u | ((8u * (k + 1) - 200u) & 0x3FFu); }

/* A block's 16 pixel words; the first one is kept. */
static u32 read_block(void) {
  u32 first = MDEC0;
  for (u32 i = 1; i < 16; ++i) (void)MDEC0;
  return first;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  u32 quant[16];
  MDEC1 = 0x80000000u;
  MDEC1 = 0x40000000u; /* data-in request on */
  for (u32 i = 0; i < 16; ++i) quant[i] = 0x01010101u;
  MDEC0 = 0x40000000u; /* luminance table, all 1 */
  for (u32 i = 0; i < 16; ++i) MDEC0 = quant[i];
  MDEC0 = 0x60000000u; /* scale table: only the first row (a DC-only block comes out flat) */
  for (u32 i = 0; i < 32; ++i) MDEC0 = i < 4 ? 0x5A825A82u : 0u;
  for (u32 k = 0; k < BLOCKS; ++k) data[k] = block_word(k);

  MDEC0 = 0x28000000u | BLOCKS; /* decode, 8-bit, unsigned */
  mb[0] = MDEC1;
  for (u32 k = 0; k < 34; ++k) {
    MDEC0 = data[k];
    mb[1 + k] = MDEC1;
  }
  mb[40] = read_block();
  mb[35] = MDEC1;
  MDEC0 = data[34];
  mb[36] = MDEC1;
  mb[41] = read_block();
  mb[37] = MDEC1;
  MDEC0 = data[35];
  mb[38] = MDEC1;
  for (u32 k = 2; k < BLOCKS; ++k) mb[40 + k] = read_block();
  mb[39] = MDEC1;

  DPCR |= 0x8u; /* channel 0 */
  MDEC0 = 0x28000000u | BLOCKS;
  D0_MADR = (u32)data;
  D0_BCR = (BLOCKS << 16) | 1u;
  D0_CHCR = 0x01000201u; /* from RAM, sync mode 1, start */
  for (u32 spins = 0; spins < 2000u; ++spins) (void)MDEC1;
  mb[80] = D0_MADR;
  mb[81] = D0_CHCR;
  mb[82] = MDEC1;
  for (u32 k = 0; k < BLOCKS; ++k) mb[86 + k] = read_block();
  for (u32 spins = 0; (D0_CHCR & (1u << 24)) && spins < 100000u; ++spins) {
  }
  mb[83] = D0_MADR;
  mb[84] = D0_CHCR;
  mb[85] = MDEC1;
  return 0x600D;
}
