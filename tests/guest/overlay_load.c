/* Code loaded at run time: calls the function the host placed at 0x80100000 (an overlay that
 * arrived by a host load), then copies a second function of its own to 0x80101000 and calls it. */
#include "guest.h"

typedef u32 (*Fn)(u32);

/* addiu v0, a0, 100 ; jr ra ; sll v0, v0, 1 (in the delay slot) */
static const u32 copied[3] = {0x24820064, 0x03E00008, 0x00021040};

int main(void) {
  Fn loaded = (Fn)0x80100000u;
  GUEST_MAILBOX[0] = loaded(5);
  volatile u32 *dst = (volatile u32 *)0x80101000u;
  for (int i = 0; i < 3; ++i) dst[i] = copied[i];
  Fn own = (Fn)0x80101000u;
  GUEST_MAILBOX[1] = own(1);
  GUEST_MAILBOX[2] = loaded(own(2));
  return 0;
}
