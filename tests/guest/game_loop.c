/* A game's frame loop for the benchmarks: each frame asks the drive for its status (the answer
 * comes as a CD interrupt), transforms a mesh with the GTE, clears an ordering table by DMA
 * channel 6, links the mesh's flat triangles into it and sends it to the GPU by DMA channel 2,
 * then waits for the VBlank interrupt while polling GPUSTAT and root counters 1 and 2, as a
 * game's vsync routine does. Interrupts are taken by the handler behind 0x80000080.
 *
 * Mailbox: [0] frames to run (set by the host; 0 means 60), on return [1] VBlank interrupts,
 * [2] CD interrupts, [3] frames run, [4] a sum over the GTE results, [5] status polls. */
#include "common/gpu_list.h"
#include "cd_drive.h"

void game_irq_entry(void);
void game_set_sr(u32 v);

#define I_STAT MMIO32(0x1F801070u)
#define I_MASK MMIO32(0x1F801074u)
#define T1_COUNT MMIO32(0x1F801110u)
#define T1_MODE MMIO32(0x1F801114u)
#define T2_COUNT MMIO32(0x1F801120u)
#define T2_MODE MMIO32(0x1F801124u)

#define OT_SLOTS 64
#define VERTS 48

static volatile u32 s_vblanks, s_cd_irqs;
static u32 s_ot[OT_SLOTS];
static u32 s_packets[VERTS / 3][5];
static u32 s_screen[VERTS];

void game_irq(void) {
  const u32 pending = I_STAT & I_MASK;
  if (pending & 4) {
    CD_INDEX = 1;
    const u32 flags = CD_REG3 & 7;
    CD_INDEX = 0;
    for (int n = 0; (CD_INDEX & 0x20) && n < 16; ++n) (void)CD_REG1;
    CD_INDEX = 1;
    CD_REG3 = 0x07;
    if (flags) s_cd_irqs = s_cd_irqs + 1;
    I_STAT = ~4u;
  }
  if (pending & 1) {
    s_vblanks = s_vblanks + 1;
    I_STAT = ~1u;
  }
}

static void install(void) {
  u32 a = (u32)game_irq_entry;
  volatile u32 *v = (volatile u32 *)0x80000080u;
  v[0] = 0x3C1A0000u | ((a + 0x8000u) >> 16);
  v[1] = 0x275A0000u | (a & 0xFFFFu);
  v[2] = 0x03400008u;
  v[3] = 0;
}

static void gte_setup(void) {
  __asm__ volatile(
      "li $t0, 0x1000\n ctc2 $t0, $0\n ctc2 $zero, $1\n ctc2 $t0, $2\n ctc2 $zero, $3\n ctc2 $t0, $4\n"
      "ctc2 $zero, $5\n ctc2 $zero, $6\n li $t0, 0x400\n ctc2 $t0, $7\n"
      "li $t0, 0x00A00000\n ctc2 $t0, $24\n li $t0, 0x00780000\n ctc2 $t0, $25\n li $t0, 0x100\n ctc2 $t0, $26\n"
      :
      :
      : "t0");
}

/* Three vertices through RTPT; their screen words into out[0..2], SZ3 returned. */
static u32 gte_rtpt(const s16 *v, u32 *out) {
  u32 sz;
  __asm__ volatile(
      "lw $t0, 0(%1)\n lw $t1, 4(%1)\n mtc2 $t0, $0\n mtc2 $t1, $1\n"
      "lw $t0, 8(%1)\n lw $t1, 12(%1)\n mtc2 $t0, $2\n mtc2 $t1, $3\n"
      "lw $t0, 16(%1)\n lw $t1, 20(%1)\n mtc2 $t0, $4\n mtc2 $t1, $5\n"
      "nop\n nop\n .word 0x4A280030\n"
      "mfc2 $t0, $12\n mfc2 $t1, $13\n sw $t0, 0(%2)\n sw $t1, 4(%2)\n mfc2 $t0, $14\n mfc2 %0, $19\n sw $t0, 8(%2)\n"
      : "=r"(sz)
      : "r"(v), "r"(out)
      : "t0", "t1", "memory");
  return sz;
}

int main(void) {
  u32 frames = GUEST_MAILBOX[0];
  if (frames == 0) frames = 60;
  static s16 mesh[VERTS][4];
  for (int i = 0; i < VERTS; ++i) {
    mesh[i][0] = (s16)((i * 37) % 200 - 100);
    mesh[i][1] = (s16)((i * 53) % 160 - 80);
    mesh[i][2] = (s16)(300 + (i * 11) % 200);
    mesh[i][3] = 0;
  }
  gte_setup();
  install();
  GP1 = 0x00000000u; /* reset */
  GP1 = 0x03000000u; /* display on */
  GP1 = 0x04000002u; /* DMA CPU to GP0 */
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | (239u << 10) | 319u;
  GP0 = 0xE5000000u;
  DPCR = DPCR | 0x08000800u; /* channels 2 and 6 */
  T1_MODE = 0x0100u;          /* HBlank count */
  T2_MODE = 0x0200u;          /* system clock / 8 */
  I_STAT = 0;
  I_MASK = 1u | 4u; /* VBlank and CD */
  game_set_sr(0x40000401u); /* CU2 (the GTE), IEc + IM2 */
  u32 sum = 0, polls = 0;
  for (u32 frame = 0; frame < frames; ++frame) {
    /* the drive's status: a command in a short critical section, answered by interrupt */
    game_set_sr(0x40000000u);
    CD_INDEX = 0;
    CD_REG1 = 0x01;
    game_set_sr(0x40000401u); /* CU2 (the GTE), IEc + IM2 */

    /* the ordering table cleared by DMA, the mesh transformed and linked */
    DMA_MADR(6) = (u32)&s_ot[OT_SLOTS - 1];
    DMA_BCR(6) = OT_SLOTS;
    DMA_CHCR(6) = 0x11000002u;
    wait_idle(6);
    for (int i = 0; i < VERTS; i += 3) {
      const u32 sz = gte_rtpt(&mesh[i][0], &s_screen[i]);
      sum += sz + s_screen[i];
      volatile u32 *p = s_packets[i / 3];
      p[1] = 0x20000000u | ((frame * 8 + (u32)i) & 0xFFFFFFu);
      p[2] = s_screen[i];
      p[3] = s_screen[i + 1];
      p[4] = s_screen[i + 2];
      link((volatile u32 *)s_ot, (int)((sz >> 4) % OT_SLOTS), p, 4);
      mesh[i][0] = (s16)(mesh[i][0] + 1 - (s16)((frame & 64) >> 5));
    }
    while (!(GP1 & (1u << 26))) ++polls;
    DMA_MADR(2) = (u32)&s_ot[OT_SLOTS - 1];
    DMA_BCR(2) = 0;
    DMA_CHCR(2) = 0x01000401u;
    wait_idle(2);

    /* the vsync wait: GPUSTAT and the counters polled until the VBlank interrupt came */
    const u32 seen = s_vblanks;
    while (s_vblanks == seen) {
      sum += (GP1 >> 31) + (T1_COUNT & 1) + (T2_COUNT & 1);
      ++polls;
    }
  }
  game_set_sr(0x40000000u);
  GUEST_MAILBOX[1] = s_vblanks;
  GUEST_MAILBOX[2] = s_cd_irqs;
  GUEST_MAILBOX[3] = frames;
  GUEST_MAILBOX[4] = sum;
  GUEST_MAILBOX[5] = polls;
  return 0;
}
