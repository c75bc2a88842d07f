/* Polls the pads through the controller port the way a game does, by busy-waiting on the port
 * status and on I_STAT bit 7, and times every byte with root counter 0 (system clock).
 * Mailbox layout (one exchange = up to 9 bytes):
 *   [0..8]    answers of a digital poll on socket 1 with the acknowledge interrupt enabled
 *   [10..18]  cycles from the data write to "byte received"
 *   [20..28]  cycles from the data write to I_STAT bit 7 (0xFFFFFFFF: none seen)
 *   [30..38]  the same poll without control bit 12: I_STAT bit 7 seen (1) or not (0)
 *   [40..48]  ... and whether the status showed the acknowledge level
 *   [100..108] command 0x45 in configuration mode on socket 1 (timings at +10, +20)
 *   [200..208] analog poll on socket 2 (timings at +10, +20)
 *   [400..408] command 0x45 in configuration mode on socket 2 (analog pad, LED on) */
#include "guest.h"

#define SIO_DATA MMIO8(0x1F801040)
#define SIO_STAT MMIO16(0x1F801044)
#define SIO_CTRL MMIO16(0x1F80104A)
#define I_STAT MMIO32(0x1F801070)
#define I_MASK MMIO32(0x1F801074)
#define T0_COUNT MMIO32(0x1F801100)
#define T0_MODE MMIO32(0x1F801104)

#define CTRL_SELECT 0x0003u
#define CTRL_ACK 0x0010u
#define CTRL_IRQ 0x1000u
#define CTRL_SLOT2 0x2000u

static volatile u32 *const mb = GUEST_MAILBOX;

/* One selection; answers into mb[at..], timings into mb[at+10..] and mb[at+20..] when timed,
 * otherwise IRQ-seen flags into mb[at..+9] of the second bank. */
static void exchange(u32 ctrl, const u8 *out, int n, int at, int timed) {
  SIO_CTRL = ctrl;
  for (int i = 0; i < n; i++) {
    I_STAT = ~0x80u;
    T0_MODE = 0; /* counter to 0, system clock */
    SIO_DATA = out[i];
    while (!(SIO_STAT & 2)) {
    }
    u32 t_rx = T0_COUNT & 0xFFFF;
    u32 v = SIO_DATA;
    u32 t_irq = 0xFFFFFFFFu;
    u32 level = 0;
    for (int spin = 0; spin < 200; spin++) {
      if (SIO_STAT & 0x80) level = 1;
      if (I_STAT & 0x80) {
        t_irq = T0_COUNT & 0xFFFF;
        break;
      }
    }
    SIO_CTRL = ctrl | CTRL_ACK;
    if (timed) {
      mb[at + i] = v;
      mb[at + 10 + i] = t_rx;
      mb[at + 20 + i] = t_irq;
    } else {
      mb[at + i] = t_irq != 0xFFFFFFFFu;
      mb[at + 10 + i] = level;
    }
  }
  SIO_CTRL = 0;
}

static const u8 poll[9] = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};
static const u8 escape_on[5] = {0x01, 0x43, 0x00, 0x01, 0x00};
static const u8 escape_off[9] = {0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0};
static const u8 status_query[9] = {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0};

int main(void) {
  I_MASK = 0;
  exchange(CTRL_SELECT | CTRL_IRQ, poll, 5, 0, 1);
  exchange(CTRL_SELECT, poll, 5, 30, 0);
  exchange(CTRL_SELECT | CTRL_IRQ, escape_on, 5, 300, 1);
  exchange(CTRL_SELECT | CTRL_IRQ, status_query, 9, 100, 1);
  exchange(CTRL_SELECT | CTRL_IRQ, escape_off, 9, 300, 1);
  exchange(CTRL_SELECT | CTRL_IRQ | CTRL_SLOT2, poll, 9, 200, 1);
  exchange(CTRL_SELECT | CTRL_IRQ | CTRL_SLOT2, escape_on, 5, 300, 1);
  exchange(CTRL_SELECT | CTRL_IRQ | CTRL_SLOT2, status_query, 9, 400, 1);
  exchange(CTRL_SELECT | CTRL_IRQ | CTRL_SLOT2, escape_off, 9, 300, 1);
  return 0;
}
