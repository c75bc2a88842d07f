/* Debug-trace test ROM: stores known values for the write traces to catch, then waits for VBlank
 * forever (polling I_STAT, which the read traces see) so the host keeps running frames.
 *   0x80079EB0 (a preset write-trace range): 1, 1, 2, 1
 *   0x80079D44 (the fixed-word ring's word): 40 word stores, 0x100 + n
 *   0x80079EB8 (same range): the number of VBlanks seen, once per frame
 * The wait also reads the serial status register: code served from ROM reaches the debug server's
 * safe point through the serial port's access count. */
#include "guest.h"

#define I_STAT MMIO32(0x1F801070)
#define SIO_STAT MMIO16(0x1F801044)

int main(void) {
  volatile u32 *known = (volatile u32 *)0x80079EB0u;
  known[0] = 1;
  known[0] = 1;
  known[0] = 2;
  known[0] = 1;
  volatile u32 *fixed = (volatile u32 *)0x80079D44u;
  for (u32 n = 0; n < 40; ++n) fixed[0] = 0x100u + n;
  volatile u32 *frames = (volatile u32 *)0x80079EB8u;
  for (;;) {
    while (!(I_STAT & 1)) {
      (void)SIO_STAT;
    }
    I_STAT = ~1u; /* acknowledge VBlank */
    frames[0] = frames[0] + 1;
  }
  return 0;
}
