/* MDEC monochrome decoding through the ports: the standard scale table, a luminance quant table,
 * then the same three blocks decoded at 8-bit depth (64 bytes a block) and at 4-bit depth
 * (32 bytes a block, two pixels a byte), read back from the data port; and the status word at
 * each step of a decode command.
 *
 * Mailbox: 0-47 the 8-bit output (192 bytes), 48-71 the 4-bit output (96 bytes); status words:
 * 72 after reset, 73 after the tables, 74 after the decode command word, 75 after its first
 * parameter word, 76 after its last, 77 after the first output word is read, 78 after all of it,
 * 79 after the 4-bit decode was read; 80 the number of parameter words. The host test decodes
 * the same data (kData) by the hardware reference's rules. */
#include "guest.h"

#define MDEC0 MMIO32(0x1F801820u)
#define MDEC1 MMIO32(0x1F801824u)

static const u16 kScale[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82,
    0x7D8A, 0x6A6D, 0x471C, 0x18F8, 0xE707, 0xB8E3, 0x9592, 0x8275,
    0x7641, 0x30FB, 0xCF04, 0x89BE, 0x89BE, 0xCF04, 0x30FB, 0x7641,
    0x6A6D, 0xE707, 0x8275, 0xB8E3, 0x471C, 0x7D8A, 0x18F8, 0x9592,
    0x5A82, 0xA57D, 0xA57D, 0x5A82, 0x5A82, 0xA57D, 0xA57D, 0x5A82,
    0x471C, 0x8275, 0x18F8, 0x6A6D, 0x9592, 0xE707, 0x7D8A, 0xB8E3,
    0x30FB, 0x89BE, 0x7641, 0xCF04, 0xCF04, 0x7641, 0x89BE, 0x30FB,
    0x18F8, 0xB8E3, 0x6A6D, 0x8275, 0x7D8A, 0x9592, 0x471C, 0xE707};

/* Three blocks: a bright DC-only block, a block with positive and negative AC terms and runs,
 * and a dark block with a larger scale; FE00h ends each and pads to a whole word. */
static const u16 kData[] __attribute__((aligned(4))) = {
    0x0400 | 93,           /* scale 1, DC 93 */
    0xFE00,
    0x0800 | 0x3C5,        /* scale 2, DC -59 */
    0x0000 | 40, 0x0400 | 0x3E3, 0x0C00 | 17, 0x0000 | 0x3F9, 0x1400 | 9,
    0xFE00,
    0x1C00 | 0x390,        /* scale 7, DC -112 */
    0x0000 | 0x3F1, 0x0800 | 23, 0x0000 | 5,
    0xFE00,
};
#define DATA_WORDS (sizeof kData / 4)

static void put_table(u32 cmd, const u16 *v, int halfwords) {
  MDEC0 = cmd;
  for (int i = 0; i < halfwords; i += 2) MDEC0 = v[i] | ((u32)v[i + 1] << 16);
}

static void decode(u32 depth, volatile u32 *out, u32 words, volatile u32 *st) {
  const u32 *w = (const u32 *)kData;
  MDEC0 = 0x20000000u | (depth << 27) | DATA_WORDS;
  if (st) st[0] = MDEC1;
  MDEC0 = w[0];
  if (st) st[1] = MDEC1;
  for (u32 i = 1; i < DATA_WORDS; ++i) MDEC0 = w[i];
  if (st) st[2] = MDEC1;
  out[0] = MDEC0;
  if (st) st[3] = MDEC1;
  for (u32 i = 1; i < words; ++i) out[i] = MDEC0;
  if (st) st[4] = MDEC1;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  u16 quant[64];
  MDEC1 = 0x80000000u;
  MDEC1 = 0;
  mb[72] = MDEC1;
  for (int i = 0; i < 64; ++i) quant[i] = 0;
  for (int i = 0; i < 64; ++i) ((u8 *)quant)[i] = (u8)(2 + (i % 7) * 3);
  put_table(0x40000000u, quant, 32);
  put_table(0x60000000u, kScale, 64);
  mb[73] = MDEC1;
  decode(1, mb, 48, mb + 74);
  decode(0, mb + 48, 24, 0);
  mb[79] = MDEC1;
  mb[80] = DATA_WORDS;
  return 0x600D;
}
