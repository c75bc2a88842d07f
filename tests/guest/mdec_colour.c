/* MDEC colour decoding through the ports and DMA1: the standard scale table, luminance and colour
 * quant tables, then one macroblock (Cr, Cb, Y1..Y4) decoded three times: at 24-bit depth read
 * from the data port, at 15-bit depth (bit 15 set) read from the data port, and at 24-bit depth
 * moved to RAM by DMA1 (sync mode 1, 6 blocks of 32 words).
 *
 * Mailbox: 0-191 the 24-bit port words, 192-319 the 15-bit port words, 320-511 the DMA1 words;
 * 512-515 the status word before the 24-bit port read and after 48, 96 and 144 words of it;
 * 516 the number of parameter words; from 517 the status after each parameter word of a fourth
 * 24-bit decode fed word by word. The host test decodes the same data by the hardware
 * reference's rules. */
#include "guest.h"

#define MDEC0 MMIO32(0x1F801820u)
#define MDEC1 MMIO32(0x1F801824u)
#define DMA1_MADR MMIO32(0x1F801090u)
#define DMA1_BCR MMIO32(0x1F801094u)
#define DMA1_CHCR MMIO32(0x1F801098u)
#define DPCR MMIO32(0x1F8010F0u)

static const u16 kScale[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82,
    0x7D8A, 0x6A6D, 0x471C, 0x18F8, 0xE707, 0xB8E3, 0x9592, 0x8275,
    0x7641, 0x30FB, 0xCF04, 0x89BE, 0x89BE, 0xCF04, 0x30FB, 0x7641,
    0x6A6D, 0xE707, 0x8275, 0xB8E3, 0x471C, 0x7D8A, 0x18F8, 0x9592,
    0x5A82, 0xA57D, 0xA57D, 0x5A82, 0x5A82, 0xA57D, 0xA57D, 0x5A82,
    0x471C, 0x8275, 0x18F8, 0x6A6D, 0x9592, 0xE707, 0x7D8A, 0xB8E3,
    0x30FB, 0x89BE, 0x7641, 0xCF04, 0xCF04, 0x7641, 0x89BE, 0x30FB,
    0x18F8, 0xB8E3, 0x6A6D, 0x8275, 0x7D8A, 0x9592, 0x471C, 0xE707};

/* Cr and Cb with a horizontal and a vertical ramp, then four luminance blocks of different
 * brightness and texture, so that every block and every colour term shows in the output. */
static const u16 kData[] __attribute__((aligned(4))) = {
    0x0800 | 0x3E0, 0x0000 | 30, 0xFE00,                     /* Cr: DC -32, AC right */
    0x0800 | 48, 0x0400 | 0x3E8, 0xFE00,                     /* Cb: DC 48, AC down */
    0x0400 | 0x3A0, 0xFE00,                                   /* Y1: dark, flat */
    0x0800 | 20, 0x0000 | 25, 0x0400 | 0x3F0, 0xFE00,       /* Y2 */
    0x0C00 | 60, 0x1000 | 12, 0xFE00,                        /* Y3 */
    0x0400 | 110, 0x0000 | 0x3F6, 0x0000 | 14, 0xFE00,      /* Y4: bright */
    0xFE00,                                                   /* pad to a whole word */
};
#define DATA_WORDS (sizeof kData / 4)

static void put_table(u32 cmd, const u16 *v, int halfwords) {
  MDEC0 = cmd;
  for (int i = 0; i < halfwords; i += 2) MDEC0 = v[i] | ((u32)v[i + 1] << 16);
}

static void send(u32 depth_bits) {
  const u32 *w = (const u32 *)kData;
  MDEC0 = 0x20000000u | depth_bits | DATA_WORDS;
  for (u32 i = 0; i < DATA_WORDS; ++i) MDEC0 = w[i];
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  u16 quant[64];
  MDEC1 = 0x80000000u;
  MDEC1 = 0;
  for (int i = 0; i < 64; ++i) ((u8 *)quant)[i] = (u8)(2 + (i % 7) * 3);
  for (int i = 0; i < 64; ++i) ((u8 *)quant)[64 + i] = (u8)(3 + (i % 5) * 4);
  put_table(0x40000001u, quant, 64);
  put_table(0x60000000u, kScale, 64);

  send(2u << 27); /* 24-bit, unsigned */
  for (u32 i = 0; i < 192; ++i) {
    if (i % 48 == 0) mb[512 + i / 48] = MDEC1;
    mb[i] = MDEC0;
  }
  send((3u << 27) | (1u << 25)); /* 15-bit, bit 15 set */
  for (u32 i = 0; i < 128; ++i) mb[192 + i] = MDEC0;

  /* Word by word, the status after each: the current block follows the input (Cr, Cb, Y1-Y4)
   * as each block's data arrives; then the output is read away through the port. */
  {
    const u32 *w = (const u32 *)kData;
    MDEC0 = 0x20000000u | (2u << 27) | DATA_WORDS;
    for (u32 i = 0; i < DATA_WORDS; ++i) {
      MDEC0 = w[i];
      mb[517 + i] = MDEC1;
    }
    for (u32 i = 0; i < 192; ++i) (void)MDEC0;
  }

  MDEC1 = 0x20000000u; /* data-out request on */
  DPCR |= 0x00000080u;  /* channel 1 */
  send(2u << 27);
  DMA1_MADR = GUEST_MAILBOX_ADDR + 320 * 4;
  DMA1_BCR = (6u << 16) | 32u;
  DMA1_CHCR = 0x01000200u; /* to RAM, sync mode 1, start */
  for (u32 spins = 0; (DMA1_CHCR & (1u << 24)) && spins < 1000000u; ++spins) {
  }
  mb[516] = DATA_WORDS;
  return 0x600D;
}
