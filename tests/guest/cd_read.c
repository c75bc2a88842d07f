/* Reads sectors the way a boot ROM does: GetID, Setmode, Setloc, ReadN, then for every sector
 * INT1, the request register 0x80 and the data either by 0x1F801802 byte reads or by DMA
 * channel 3, and Pause at the end.
 *
 * Mailbox in: [0] first LBA, [1] sector count, [2] mode byte, [3] 1 = DMA, 2 = DMA with the
 * request and the transfer made by a kernel-area driver routine (cd_kernel_request.S), [4] destination,
 * [5] DMA block control word (0: the drive's length), [6] bytes per sector for FIFO reads,
 * [7] destination stride per sector.
 * Mailbox out: [8] GetID interrupts (first << 8 | second), [9] 0 or 0x100 | interrupt at a failed
 * sector, [10] sectors read, [11] words the last DMA moved, [12] Pause interrupts (first << 8 |
 * second), [13] status register after the last sector's data, [14] the kernel routine's result
 * (the value it wrote to the request register). */
#include "cd_drive.h"

#define DMA3_MADR MMIO32(0x1F8010B0)
#define DMA3_BCR MMIO32(0x1F8010B4)
#define DMA3_CHCR MMIO32(0x1F8010B8)
#define DMA_DPCR MMIO32(0x1F8010F0)

#define KERNEL_ROUTINE 0x80008000u
extern const u32 cd_kernel_request[], cd_kernel_request_end[];
typedef u32 (*kernel_request_fn)(u32 unused, u8 *dst, u32 bcr);

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  const u32 lba = mb[0], count = mb[1], use_dma = mb[3], bcr = mb[5];
  const u32 fifo_bytes = mb[6], stride = mb[7];
  u8 mode = (u8)mb[2];
  u8 *dst = (u8 *)mb[4];
  for (int i = 8; i < 16; ++i) mb[i] = 0;

  int a = cd_command(0x1A, 0, 0);
  int b = a == 3 ? cd_wait_irq() : 0;
  mb[8] = ((u32)a << 8) | (u32)(b & 0xFF);
  if (b != 2) return 1;

  if (cd_command(0x0E, &mode, 1) != 3) return 2;
  if (cd_setloc(lba) != 3) return 3;
  if (cd_command(0x06, 0, 0) != 3) return 4;
  if (use_dma) DMA_DPCR |= 0x8000u;
  if (use_dma == 2) {
    volatile u32 *k = (volatile u32 *)KERNEL_ROUTINE;
    for (const u32 *w = cd_kernel_request; w < cd_kernel_request_end; ++w) *k++ = *w;
  }
  for (u32 s = 0; s < count; ++s) {
    int irq = cd_wait_irq();
    if (irq != 1) {
      mb[9] = 0x100u | (u32)(irq & 0xFF);
      break;
    }
    u8 *out = dst + s * stride;
    if (use_dma == 2) {
      mb[14] = ((kernel_request_fn)KERNEL_ROUTINE)(0, out, bcr);
      mb[11] = ((DMA3_MADR & 0x001FFFFFu) - ((u32)out & 0x001FFFFFu)) / 4;
    } else {
      CD_INDEX = 0;
      CD_REG3 = 0x80; /* want data */
      if (use_dma) {
        DMA3_MADR = (u32)out;
        DMA3_BCR = bcr;
        DMA3_CHCR = 0x11000000u; /* to RAM, start and trigger */
        while (DMA3_CHCR & 0x01000000u) {
        }
        mb[11] = ((DMA3_MADR & 0x001FFFFFu) - ((u32)out & 0x001FFFFFu)) / 4;
      } else {
        for (u32 i = 0; i < fifo_bytes; ++i) out[i] = CD_REG2;
      }
    }
    mb[13] = CD_INDEX;
    CD_INDEX = 0;
    CD_REG3 = 0x00;
    mb[10] = s + 1;
  }
  a = cd_command(0x09, 0, 0);
  b = a == 3 ? cd_wait_irq() : 0;
  mb[12] = ((u32)a << 8) | (u32)(b & 0xFF);
  return 0;
}
