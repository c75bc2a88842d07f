/* Writes frame 0 of memory card 1, reads it back, writes with a wrong checksum and identifies the
 * card, through the controller port with the acknowledge interrupt, like a game's card driver.
 * Mailbox: [0] end status of the write, [1] end status of the read, [2] number of data bytes
 * that differ, [3] end status of the bad write, [8..17] identify answers. */
#include "guest.h"

#define SIO_DATA MMIO8(0x1F801040)
#define SIO_STAT MMIO16(0x1F801044)
#define SIO_CTRL MMIO16(0x1F80104A)
#define I_STAT MMIO32(0x1F801070)
#define I_MASK MMIO32(0x1F801074)

#define CTRL 0x1003u

static volatile u32 *const mb = GUEST_MAILBOX;

static u32 xfer(u32 b) {
  I_STAT = ~0x80u;
  SIO_DATA = (u8)b;
  while (!(SIO_STAT & 2)) {
  }
  u32 v = SIO_DATA;
  for (int spin = 0; spin < 200 && !(I_STAT & 0x80); spin++) {
  }
  SIO_CTRL = CTRL | 0x10;
  return v;
}

static u8 frame[128];

static u32 write_frame(u32 n, int spoil) {
  SIO_CTRL = CTRL;
  xfer(0x81);
  xfer('W');
  xfer(0);
  xfer(0);
  xfer(n >> 8);
  xfer(n & 0xFF);
  u8 x = (u8)((n >> 8) ^ n);
  for (int i = 0; i < 128; i++) {
    xfer(frame[i]);
    x ^= frame[i];
  }
  xfer((u8)(x + spoil));
  xfer(0);
  xfer(0);
  u32 end = xfer(0);
  SIO_CTRL = 0;
  return end;
}

int main(void) {
  I_MASK = 0;
  for (int i = 0; i < 128; i++) frame[i] = (u8)(i ^ 0x5A);
  mb[0] = write_frame(0, 0);

  SIO_CTRL = CTRL;
  xfer(0x81);
  xfer('R');
  for (int i = 0; i < 8; i++) xfer(0);
  u32 diff = 0;
  for (int i = 0; i < 128; i++) diff += xfer(0) != frame[i];
  xfer(0); /* checksum */
  mb[1] = xfer(0);
  mb[2] = diff;
  SIO_CTRL = 0;

  frame[5] ^= 0xFF;
  mb[3] = write_frame(0, 1);

  SIO_CTRL = CTRL;
  static const u8 identify[10] = {0x81, 'S', 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 10; i++) mb[8 + i] = xfer(identify[i]);
  SIO_CTRL = 0;
  return 0;
}
