/* Runs a fixed script of drive commands and logs every interrupt with its response into the
 * mailbox: word 0 the number of records, then records of 6 words from word 4:
 * [command | irq << 8 | length << 16, response bytes 0-3, 4-7, 8-11, 12-15, cycles], where
 * cycles is, for a first response, the time from the command write to the drive's interrupt
 * (I_STAT bit 2, counted by root counter 2 at system clock / 8), and for a later response the
 * time from the previous response's acknowledgement to its interrupt (modulo 524,288).
 * Two steps send no command of their own: kWait takes the next interrupt of the running one, and
 * kPoll repeats GetStat until the Seek bit (6) is clear, recording the last response and, in
 * place of the cycles, the number of GetStats sent. */
#include "cd_drive.h"

#define I_STAT MMIO32(0x1F801070)
#define T2_COUNT MMIO32(0x1F801120)
#define T2_MODE MMIO32(0x1F801124)

struct Step {
  u8 cmd, nparams, irqs, p0, p1, p2;
};

enum { kWait = 0xFF, kPoll = 0xFE };

static const struct Step kScript[] = {
    {0x01, 0, 1, 0, 0, 0},          /* GetStat */
    {0x19, 1, 1, 0x20, 0, 0},       /* Test 0x20: controller version */
    {0x02, 3, 1, 0x00, 0x02, 0x75}, /* Setloc with a frame out of range */
    {0x1C, 0, 1, 0, 0, 0},          /* unsupported opcode */
    {0x13, 0, 1, 0, 0, 0},          /* GetTN */
    {0x14, 1, 1, 0xAA, 0, 0},       /* GetTD lead-out */
    {0x14, 1, 1, 0x02, 0, 0},       /* GetTD track 2 */
    {0x1A, 0, 2, 0, 0, 0},          /* GetID */
    {0x02, 3, 1, 0x00, 0x02, 0x16}, /* Setloc LBA 16 */
    {0x15, 0, 2, 0, 0, 0},          /* SeekL */
    {0x01, 0, 1, 0, 0, 0},          /* GetStat: idle on the target */
    {0x10, 0, 1, 0, 0, 0},          /* GetlocL: the target's header */
    {0x11, 0, 1, 0, 0, 0},          /* GetlocP */
    {0x0E, 1, 1, 0x80, 0, 0},       /* Setmode double speed */
    {0x06, 0, 2, 0, 0, 0},          /* ReadN: INT3 then the first INT1 */
    {0x10, 0, 1, 0, 0, 0},          /* GetlocL of the sector just read */
    {0x09, 0, 2, 0, 0, 0},          /* Pause */
    {0x0A, 0, 2, 0, 0, 0},          /* Init */
    {0x10, 0, 1, 0, 0, 0},          /* GetlocL: Init keeps the last header */
    {0x11, 0, 1, 0, 0, 0},          /* GetlocP: parked in track 1's pregap */
    {0x01, 0, 1, 0, 0, 0},          /* GetStat: motor on, not seeking */
    {0x0F, 0, 1, 0, 0, 0},          /* Getparam: the mode Init set */
    {0x1E, 0, 2, 0, 0, 0},          /* ReadTOC */
    /* Seek status: only one of the Play, Seek and Read bits at a time. */
    {0x0E, 1, 1, 0x80, 0, 0},       /* Setmode double speed */
    {0x02, 3, 1, 0x00, 0x02, 0x20}, /* Setloc LBA 20 */
    {0x06, 0, 1, 0, 0, 0},          /* ReadN: seeks first */
    {0x01, 0, 1, 0, 0, 0},          /* GetStat in the read's seek */
    {0x10, 0, 1, 0, 0, 0},          /* GetlocL in the seek: no header yet */
    {0x09, 0, 1, 0, 0, 0},          /* Pause in the seek: refused */
    {kWait, 0, 1, 0, 0, 0},         /* the first sector: reading */
    {0x02, 3, 1, 0x00, 0x02, 0x60}, /* Setloc LBA 60: a far seek */
    {0x15, 0, 1, 0, 0, 0},          /* SeekL stops the read */
    {0x01, 0, 1, 0, 0, 0},          /* GetStat while it seeks */
    {0x09, 0, 1, 0, 0, 0},          /* Pause in the seek: refused */
    {kWait, 0, 1, 0, 0, 0},         /* the seek still completes */
    {0x01, 0, 1, 0, 0, 0},          /* GetStat: idle on the target */
    {0x03, 1, 1, 0x02, 0, 0},       /* Play track 2: seeks first */
    {kPoll, 0, 1, 0, 0, 0},         /* until the seek ends: playing */
    {0x08, 0, 2, 0, 0, 0},          /* Stop */
    {0x16, 0, 2, 0, 0, 0},          /* SeekP with the motor stopped */
    {0x02, 3, 1, 0x00, 0x02, 0x16}, /* Setloc LBA 16: far again */
    {0x15, 0, 1, 0, 0, 0},          /* SeekL */
    {0x1A, 0, 2, 0, 0, 0},          /* GetID cancels its INT2 */
    {0x01, 0, 1, 0, 0, 0},          /* GetStat: the seek bit did not stay */
};

static u32 irq_cycles;

static void log_irq(u32 cmd, int irq) {
  volatile u32 *rec = GUEST_MAILBOX + 4 + 6 * GUEST_MAILBOX[0];
  rec[0] = cmd | ((u32)(irq & 0xFF) << 8) | ((u32)cd_response_len << 16);
  for (int w = 0; w < 4; ++w) {
    u32 v = 0;
    for (int b = 0; b < 4; ++b) v |= (u32)cd_response[4 * w + b] << (8 * b);
    rec[1 + w] = v;
  }
  rec[5] = irq_cycles;
  irq_cycles = 0;
  GUEST_MAILBOX[0] += 1;
}

/* Writes a command and waits for the interrupt line, then takes the response as usual. */
static int first_response(u8 cmd, const u8 *params, int count) {
  I_STAT = ~4u;
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  T2_MODE = 0x0200; /* counter to 0, system clock / 8 */
  CD_REG1 = cmd;
  for (u32 spins = 0; !(I_STAT & 4) && spins < 50000000u; ++spins) {
  }
  irq_cycles = (T2_COUNT & 0xFFFF) * 8;
  return cd_wait_irq();
}

int main(void) {
  GUEST_MAILBOX[0] = 0;
  for (u32 i = 0; i < sizeof kScript / sizeof kScript[0]; ++i) {
    const struct Step *s = &kScript[i];
    u8 p[3];
    p[0] = s->p0;
    p[1] = s->p1;
    p[2] = s->p2;
    for (int k = 0; k < 16; ++k) cd_response[k] = 0;
    if (s->cmd == kPoll) {
      u32 sent = 0;
      int irq;
      do {
        irq = first_response(0x01, p, 0);
        ++sent;
      } while (irq == 3 && (cd_response[0] & 0x40) && sent < 100);
      irq_cycles = sent;
      log_irq(s->cmd, irq);
      continue;
    }
    if (s->cmd != kWait) log_irq(s->cmd, first_response(s->cmd, p, s->nparams));
    for (int n = s->cmd == kWait ? 0 : 1; n < s->irqs; ++n) {
      for (int k = 0; k < 16; ++k) cd_response[k] = 0;
      I_STAT = ~4u;
      T2_MODE = 0x0200;
      for (u32 spins = 0; !(I_STAT & 4) && spins < 50000000u; ++spins) {
      }
      irq_cycles = (T2_COUNT & 0xFFFF) * 8;
      log_irq(s->cmd, cd_wait_irq());
    }
  }
  return 0;
}
