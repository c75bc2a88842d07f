/* Waits for three VBlank interrupts taken by the handler behind 0x80000080. */
#include "irq_common.h"

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  for (int i = 0; i < 8; i++) mb[i] = 0;
  mb[3] = 1;
  irq_install();
  MMIO32(0x1F801070) = 0;   /* acknowledge everything */
  MMIO32(0x1F801074) = 1;   /* VBlank only */
  set_sr(0x401);            /* IEc + IM2 */
  while (mb[4] < 3) {
  }
  set_sr(0);
  return (int)mb[4];
}
