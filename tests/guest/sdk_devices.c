/* Devices of a program's own, added to the kernel the way an SDK's libraries add them
 * (kernelbios.md, B(47h) AddDrv, B(48h) DelDrv, the device and file control blocks at 0x150 and
 * 0x140), run as the boot ROM's built-in program (sdk_devices_rom.rom):
 * - a block device "ram" over a buffer of its own, opened by A(00h), written and read through
 *   its control block's write and read, closed by A(04h), opened with a port number, removed;
 * - a terminal that takes the standard streams over, as an SDK's AddSIO installs its serial
 *   terminal: DelDrv("tty"), AddDrv, then std_in and std_out closed and opened again on
 *   "tty00:". A terminal loop then reads commands with getchar for 30 s of guest time (1,800
 *   VBlanks counted by the program's own interrupt handler, set up as an SDK's start-up sets it)
 *   and reports each code it does not know. The terminal's read waits for a byte its receive
 *   interrupt brings; nothing is typed on the serial line, so the loop reports nothing.
 * Mailbox (words):
 *   0 0xD0E0 at the end
 *   1 AddDrv("ram")   2 its init's runs   3 open("ram:DATA", 3)   4 the device's open: mode | the
 *   path it got was "DATA" << 8   5 the file's FCB: status = mode, DCB in the table at 0x150,
 *   number, device flags (4 bits)   6 write's answer   7 read's answer   8 the bytes read back
 *   are those written   9 isatty   10 close's answer   11 the device's close runs   12 read
 *   after close   13 _get_errno then   14 the FCB port of "ram10:"   15 DelDrv("ram")   16 the
 *   device's remove runs   17 open after DelDrv   18 _get_errno then   19 DelDrv("none")
 *   20 DelDrv("tty")   21 AddDrv(the terminal)   22 close(0) | close(1) << 8   23, 24 the files
 *   open("tty00:") answers for std_in and std_out   25 isatty(1)   26 lines "Unhandled code"
 *   27 VBlanks taken by the handler   28 the handler's runs   29 the terminal's reads
 *   30 the bytes the terminal sent; words 100 on: those bytes
 *   31 read of a file left open on "ram" when it was removed   32 its close answers the file,
 *   calling no device (2 bits) */
#include "sdk_hook.h"

#define I_STAT MMIO32(0x1F801070)
#define I_MASK MMIO32(0x1F801074)
#define SIO1_STAT MMIO16(0x1F801054)
#define SIO1_MODE MMIO16(0x1F801058)
#define SIO1_CTRL MMIO16(0x1F80105A)
#define SIO1_BAUD MMIO16(0x1F80105E)

#define FREAD 1
#define FWRITE 2
#define IN_OUT_READ 1
#define IN_OUT_WRITE 2
#define RUN_VBLANKS 1800 /* 30 s */

int open(const char *name, u32 mode);
int close(int fd);
int read(int fd, void *dst, int length);
int write(int fd, const void *src, int length);
int isatty(int fd);
int getchar(void);
int bios_printf(const char *fmt, ...);
int add_drv(const void *info);
int del_drv(const char *name);
u32 get_errno(void);
void return_from_exception(void);
void enter_critical(void);
void exit_critical(void);

static volatile u32 *const mb = GUEST_MAILBOX;

/* The console's control blocks, as a program sees them. */
struct Fcb;
struct Dcb {
  const char *name;
  u32 flags, sector_size;
  const char *long_name;
  int (*init)(void);
  int (*open)(struct Fcb *fcb, const char *path, u32 mode);
  int (*in_out)(struct Fcb *fcb, u32 cmd);
  int (*close)(struct Fcb *fcb);
  int (*ioctl)(struct Fcb *fcb, u32 cmd, u32 arg);
  int (*read)(struct Fcb *fcb, void *dst, u32 length);
  int (*write)(struct Fcb *fcb, const void *src, u32 length);
  void *unused[7];
  int (*remove)(void);
  void *testdevice;
};

struct Fcb {
  u32 status, port, transfer_addr, transfer_length, position, flags, error;
  struct Dcb *dcb;
  u32 size, first_block, number;
};

static struct Fcb *fcb_of(int fd) { return (struct Fcb *)(*(volatile u32 *)0x80000140 + 0x2C * fd); }

static int same(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* ---- A block device over a buffer -------------------------------------------------------- */

static u8 ram_data[64];
static volatile u32 ram_inits, ram_closes, ram_removes, ram_open_mode, ram_open_path;

static int ram_init(void) { return ++ram_inits, 0; }

static int ram_open(struct Fcb *fcb, const char *path, u32 mode) {
  (void)fcb;
  ram_open_mode = mode;
  ram_open_path = same(path, "DATA");
  return 0;
}

static int ram_close(struct Fcb *fcb) { return (void)fcb, ++ram_closes, 0; }
static int ram_remove(void) { return ++ram_removes, 0; }

static int ram_read(struct Fcb *fcb, void *dst, u32 length) {
  u8 *d = dst;
  u32 n = 0;
  for (; n < length && fcb->position < sizeof ram_data; ++n) d[n] = ram_data[fcb->position++];
  return (int)n;
}

static int ram_write(struct Fcb *fcb, const void *src, u32 length) {
  const u8 *s = src;
  u32 n = 0;
  for (; n < length && n < sizeof ram_data; ++n) ram_data[n] = s[n];
  fcb->position = 0; /* read back from the start */
  return (int)n;
}

static const struct Dcb ram_device = {
    .name = "ram", .flags = 0x14, .sector_size = 1, .long_name = "RAM DISK",
    .init = ram_init, .open = ram_open, .close = ram_close, .read = ram_read,
    .write = ram_write, .remove = ram_remove,
};

static void block_device(void) {
  mb[1] = (u32)add_drv(&ram_device);
  mb[2] = ram_inits;
  const int fd = open("ram:DATA", FREAD | FWRITE);
  mb[3] = (u32)fd;
  mb[4] = ram_open_mode | ram_open_path << 8;
  if (fd < 0 || fd > 15) return;
  const struct Fcb *f = fcb_of(fd);
  const struct Dcb *dcbs = *(struct Dcb *const *)0x80000150;
  u32 bits = f->status == (FREAD | FWRITE);
  bits |= (u32)(f->dcb >= dcbs && f->dcb < dcbs + 10 && same(f->dcb->long_name, "RAM DISK")) << 1;
  bits |= (u32)(f->number == (u32)fd) << 2;
  bits |= (u32)(f->flags == 0x14) << 3;
  mb[5] = bits;
  mb[6] = (u32)write(fd, "hello", 5);
  char back[8] = {0};
  mb[7] = (u32)read(fd, back, 5);
  mb[8] = same(back, "hello");
  mb[9] = (u32)isatty(fd);
  mb[10] = (u32)close(fd);
  mb[11] = ram_closes;
  mb[12] = (u32)read(fd, back, 1);
  mb[13] = get_errno();
  const int port = open("ram10:DATA", FREAD);
  mb[14] = port >= 0 ? fcb_of(port)->port : 0xFFFFFFFFu;
  close(port);
  const int kept = open("ram:DATA", FREAD);
  mb[15] = (u32)del_drv("ram");
  mb[16] = ram_removes;
  const u32 closes = ram_closes;
  mb[31] = (u32)read(kept, back, 1);
  mb[32] = (u32)(close(kept) == kept) | (u32)(ram_closes == closes) << 1;
  mb[17] = (u32)open("ram:DATA", FREAD);
  mb[18] = get_errno();
  mb[19] = (u32)del_drv("none");
}

/* ---- A serial terminal ------------------------------------------------------------------- */

static volatile u32 vblanks, hook_runs, terminal_reads, sent;
static volatile u8 *const line_out = (volatile u8 *)(GUEST_MAILBOX_ADDR + 400);

/* The serial port set up for 8 bits at 115,200 baud, sender and receiver on, an interrupt for
 * each byte received. */
static int terminal_init(void) {
  SIO1_CTRL = 0x40; /* reset */
  SIO1_MODE = 0x4E;
  SIO1_BAUD = 0x12;
  SIO1_CTRL = 0x825;
  I_MASK |= 0x100;
  return 0;
}

static int terminal_open(struct Fcb *fcb, const char *path, u32 mode) {
  (void)fcb;
  (void)path;
  (void)mode;
  return 0;
}

static int terminal_close(struct Fcb *fcb) { return (void)fcb, 0; }

/* What is written goes out on the line (kept for the host to read); a read waits for a byte
 * the receive interrupt put in the buffer, and ends the run once it is over. */
static volatile u8 received[16];
static volatile u32 received_in, received_out;

static int terminal_in_out(struct Fcb *fcb, u32 cmd) {
  if (cmd == IN_OUT_WRITE) {
    const u8 *src = (const u8 *)fcb->transfer_addr;
    for (u32 i = 0; i < fcb->transfer_length; ++i)
      if (sent < 256) line_out[sent++] = src[i];
    return (int)fcb->transfer_length;
  }
  ++terminal_reads;
  while (received_in == received_out && vblanks < RUN_VBLANKS) {}
  if (received_in == received_out) return 0;
  *(u8 *)fcb->transfer_addr = received[received_out++ % sizeof received];
  return 1;
}

static const struct Dcb terminal = {
    .name = "tty", .flags = 3, .sector_size = 1, .long_name = "SERIAL TERMINAL",
    .init = terminal_init, .open = terminal_open, .in_out = terminal_in_out,
    .close = terminal_close,
};

/* The program's interrupt handler (the exit hook): VBlank counted, a byte the serial line
 * brought put in the terminal's buffer, each acknowledged. */
static void interrupt_hook(void) {
  ++hook_runs;
  const u32 pending = I_STAT & I_MASK;
  if (pending & 1) {
    I_STAT = ~1u;
    ++vblanks;
  }
  if (pending & 0x100) {
    while (SIO1_STAT & 2) received[received_in++ % sizeof received] = MMIO8(0x1F801050);
    SIO1_CTRL |= 0x10;
    I_STAT = ~0x100u;
  }
  return_from_exception();
}

static void terminal_session(void) {
  enter_critical();
  sdk_hook_interrupts(interrupt_hook);
  I_STAT = ~0x101u;
  I_MASK = 1;
  /* AddSIO: the serial terminal in place of the console. */
  mb[20] = (u32)del_drv("tty");
  mb[21] = (u32)add_drv(&terminal);
  mb[22] = (u32)close(0) | (u32)close(1) << 8;
  mb[23] = (u32)open("tty00:", FREAD);
  mb[24] = (u32)open("tty00:", FWRITE);
  mb[25] = (u32)isatty(1);
  exit_critical();

  bios_printf("terminal ready\n");
  u32 lines = 0;
  for (;;) {
    const int c = getchar();
    if (vblanks >= RUN_VBLANKS || c == 'q') break;
    bios_printf("Unhandled code %d\n", c);
    ++lines;
  }
  mb[26] = lines;
  mb[27] = vblanks;
  mb[28] = hook_runs;
  mb[29] = terminal_reads;
  mb[30] = sent;
}

int main(void) {
  block_device();
  terminal_session();
  mb[0] = 0xD0E0;
  return 0;
}
