/* The MDEC's current-block field (status bits 16-18) while a colour macroblock is fed a word at a
 * time by the CPU, nothing read out: a 15-bit decode of one macroblock whose six blocks each take
 * 32 words (a DC and 63 coefficients, no end code), 112 of its 192 words written.
 *
 * Mailbox: 0 the field after the command word, 1-112 after each parameter word; 113 the status
 * after the MDEC's reset. */
#include "guest.h"

#define MDEC0 MMIO32(0x1F801820u)
#define MDEC1 MMIO32(0x1F801824u)

#define WORDS 112

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  MDEC1 = 0x80000000u;
  MDEC0 = 0x38000000u | 192u; /* decode, 15-bit, 192 parameter words */
  mb[0] = (MDEC1 >> 16) & 7u;
  for (u32 k = 0; k < WORDS; ++k) {
    /* Each block: scale 1 and DC 0, then 63 coefficients of 1 with no zero run. */
    MDEC0 = (k % 32u) == 0 ? 0x00010400u : 0x00010001u;
    mb[1 + k] = (MDEC1 >> 16) & 7u;
  }
  MDEC1 = 0x80000000u;
  mb[1 + WORDS] = MDEC1;
  return 0x600D;
}
