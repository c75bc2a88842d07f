/* corvael boot ROM: the pads (B(12h) InitPAD2, B(13h) StartPAD2, B(14h) StopPAD2, B(5Bh)
 * ChangeClearPAD). Once started, both pads are read at each VBlank into the program's buffers:
 * status (0 answered, 0xFF no pad), the pad's ID byte, then its data (buttons active low). */
#include "kernel.h"

#define JOY_DATA MMIO8(0x1F801040)
#define JOY_STAT MMIO32(0x1F801044)
#define JOY_MODE MMIO16(0x1F801048)
#define JOY_CTRL MMIO16(0x1F80104A)
#define JOY_BAUD MMIO16(0x1F80104E)

#define PAD_BUFFER_BYTES 0x22

static u8 *pad_buffer[2];
static u32 pads_running;

int k_init_pad2(u8 *buf1, u32 size1, u8 *buf2, u32 size2) {
  pad_buffer[0] = buf1;
  pad_buffer[1] = buf2;
  if (buf1) k_memset(buf1, 0, size1);
  if (buf2) k_memset(buf2, 0, size2);
  return 1;
}

int k_start_pad2(void) {
  pads_running = 1;
  I_MASK |= 1; /* the pads are read on VBlank */
  return 1;
}

int k_stop_pad2(void) {
  pads_running = 0;
  return 1;
}

/* One byte out, the pad's answer back; -1 when nothing answers. */
static int pad_exchange(u8 out) {
  JOY_DATA = out;
  for (u32 i = 0; i < 2000; ++i)
    if (JOY_STAT & 2) return JOY_DATA;
  return -1;
}

/* A poll (01h 42h) of the pad in socket `port` into buf. */
static void pad_read(u32 port, u8 *buf) {
  JOY_MODE = 0x000D;
  JOY_BAUD = 0x0088;
  JOY_CTRL = 0x1003 | (port << 13);
  const int first = pad_exchange(0x01);
  const int id = first < 0 ? -1 : pad_exchange(0x42);
  const int ready = id < 0 ? -1 : pad_exchange(0x00);
  if (ready != 0x5A) {
    buf[0] = 0xFF;
  } else {
    u32 n = (id & 0x0F) * 2;
    if (n == 0 || n > PAD_BUFFER_BYTES - 2) n = PAD_BUFFER_BYTES - 2;
    for (u32 i = 0; i < n; ++i) {
      const int b = pad_exchange(0x00);
      if (b < 0) break;
      buf[2 + i] = (u8)b;
    }
    buf[0] = 0x00;
    buf[1] = (u8)id;
  }
  JOY_CTRL = 0;
  I_STAT = ~0x80u; /* the exchange's own acknowledge interrupt */
}

void pads_vblank(void) {
  if (!pads_running) return;
  for (u32 port = 0; port < 2; ++port)
    if (pad_buffer[port]) pad_read(port, pad_buffer[port]);
}

/* B(5Bh) ChangeClearPAD(flag): whether the kernel acknowledges the pad and card interrupt and
 * ends the exception (1, the power-on setting), or leaves it to the program's exit hook (0). */
static u32 clear_pad_flag = 1;

void k_change_clear_pad(u32 flag) { clear_pad_flag = flag; }

int pads_interrupt(u32 pending) {
  if (!(pending & 0x80) || !clear_pad_flag) return 0;
  I_STAT = ~0x80u;
  return 1;
}
