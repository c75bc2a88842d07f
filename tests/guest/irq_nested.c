/* A software interrupt whose handler re-enables interrupts while it is still pending: one nested
 * delivery, and the nested handler's own re-enable must not open a third level. */
#include "irq_common.h"

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  for (int i = 0; i < 8; i++) mb[i] = 0;
  mb[3] = 2;
  irq_install();
  MMIO32(0x1F801074) = 0;
  set_cause(0x100);   /* software interrupt 0 pending */
  set_sr(0x101);      /* IM0 + IEc: taken before the next instruction */
  set_sr(0);
  return (int)(mb[0] * 16 + mb[2]);
}
