/* corvael boot ROM: files and devices (A(00h)-A(07h) and their B(32h)-B(39h) twins, B(47h)
 * AddDrv, B(48h) DelDrv), over the console's file and device control blocks, and the CD-ROM
 * file system's set-up calls a program's start-up makes. The kernel's own device is the console
 * "tty", a dummy terminal (no input; its output leaves through B(3Dh), where the host's TTY
 * takes it), open as std_in and std_out (files 0 and 1) from boot. Programs add devices of their
 * own, such as a serial terminal that takes the standard streams over; there is no file system
 * on the CD-ROM or the memory cards. */
#include "kernel.h"

void tty_putchar(int c);

/* File error numbers (kernelbios.md, B(54h)). */
#define ERR_BAD_HANDLE 0x09
#define ERR_GENERAL 0x10
#define ERR_UNKNOWN_DEVICE 0x13
#define ERR_BAD_ARGUMENT 0x16
#define ERR_NO_HANDLE 0x18

/* The console's layouts (kernelbios.md, "Device Control Blocks" and "File Control Blocks"),
 * published at 0x140 and 0x150. A device's functions take the file's block; a terminal's
 * in_out moves the FCB's transfer address and length, in the direction its command names (the
 * access-mode bits: 1 read, 2 write), where a block device's read and write take a buffer and a
 * length of their own. */
struct Fcb;
struct Dcb {
  const char *name; /* lower case; 0 = a free block */
  u32 flags;        /* bit 1 a real terminal (isatty), bit 4 a block device */
  u32 sector_size;
  const char *long_name;
  int (*init)(void);
  int (*open)(struct Fcb *fcb, const char *path, u32 mode);
  int (*in_out)(struct Fcb *fcb, u32 cmd);
  int (*close)(struct Fcb *fcb);
  int (*ioctl)(struct Fcb *fcb, u32 cmd, u32 arg);
  int (*read)(struct Fcb *fcb, void *dst, u32 length);
  int (*write)(struct Fcb *fcb, const void *src, u32 length);
  void *erase, *undelete, *firstfile2, *nextfile, *format, *cd, *rename;
  int (*remove)(void);
  void *testdevice;
};

struct Fcb {
  u32 status; /* the access mode; 0 = a free block */
  u32 port;
  u32 transfer_addr, transfer_length;
  u32 position;
  u32 flags; /* the device's, copied at open */
  u32 error;
  struct Dcb *dcb;
  u32 size, first_block;
  u32 number;
};

_Static_assert(sizeof(struct Dcb) == 0x50, "device control block");
_Static_assert(sizeof(struct Fcb) == 0x2C, "file control block");

#define DCB_COUNT 10
#define FCB_COUNT 16
#define DEV_FLAG_TERMINAL 0x02
#define DEV_FLAG_BLOCK 0x10
#define IN_OUT_READ 1
#define IN_OUT_WRITE 2

static struct Dcb dcbs[DCB_COUNT];
static struct Fcb fcbs[FCB_COUNT];
static u32 last_error;

static int fail(u32 error) {
  last_error = error;
  return -1;
}

/* The open file fd, or 0. A file whose device was removed takes only close. */
static struct Fcb *file_of(u32 fd) {
  if (fd >= FCB_COUNT || !fcbs[fd].status || !fcbs[fd].dcb) return 0;
  return &fcbs[fd];
}

/* ---- The console ------------------------------------------------------------------------- */

static int console_open(struct Fcb *fcb, const char *path, u32 mode) {
  (void)fcb;
  (void)path;
  (void)mode;
  return 0;
}

/* Writes go out character by character; there is no input, so a read moves nothing. */
static int console_in_out(struct Fcb *fcb, u32 cmd) {
  if (cmd != IN_OUT_WRITE) return 0;
  const char *src = (const char *)fcb->transfer_addr;
  for (u32 i = 0; i < fcb->transfer_length; ++i) tty_putchar(src[i]);
  return (int)fcb->transfer_length;
}

static int console_close(struct Fcb *fcb) {
  (void)fcb;
  return 0;
}

/* The console takes its commands; there is nothing to change. */
static int console_ioctl(struct Fcb *fcb, u32 cmd, u32 arg) {
  (void)fcb;
  (void)cmd;
  (void)arg;
  return 1;
}

static const struct Dcb console = {
    .name = "tty", .flags = 1, .sector_size = 1, .long_name = "CONSOLE",
    .open = console_open, .in_out = console_in_out, .close = console_close,
    .ioctl = console_ioctl,
};

/* ---- Devices ----------------------------------------------------------------------------- */

/* B(47h) AddDrv(device_info): the device's control block copied into a free one, and its init
 * run. Answers 1, or 0 when the ten blocks are taken or the block names no device. */
int k_add_drv(const struct Dcb *info) {
  if (!info || !info->name) return 0;
  for (u32 i = 0; i < DCB_COUNT; ++i) {
    if (dcbs[i].name) continue;
    k_memcpy(&dcbs[i], info, sizeof dcbs[i]);
    if (dcbs[i].init) dcbs[i].init();
    return 1;
  }
  return 0;
}

static struct Dcb *device_named(const char *name, u32 length) {
  for (u32 i = 0; i < DCB_COUNT; ++i) {
    const char *n = dcbs[i].name;
    if (!n) continue;
    u32 k = 0;
    while (k < length && n[k] == name[k]) ++k;
    if (k == length && !n[k]) return &dcbs[i];
  }
  return 0;
}

static u32 name_length(const char *s) {
  u32 n = 0;
  while (s[n]) ++n;
  return n;
}

/* B(48h) DelDrv(name): the device's remove run and its block freed. Its open files stay open
 * for close alone, which then calls no device: a device added later in the same block never
 * sees them. Answers 1, or 0 for a name no device has. */
int k_del_drv(const char *name) {
  struct Dcb *d = name ? device_named(name, name_length(name)) : 0;
  if (!d) return 0;
  if (d->remove) d->remove();
  for (u32 fd = 0; fd < FCB_COUNT; ++fd)
    if (fcbs[fd].dcb == d) fcbs[fd].dcb = 0;
  k_memset(d, 0, sizeof *d);
  return 1;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* ---- Files ------------------------------------------------------------------------------- */

/* A(00h)/B(32h) open(name, mode): "device[port]:path" (the port in hex after the device's name,
 * as in "tty00:" or "bu10:") on the first free file, 0-15. The device's open answers 0 or more
 * when it takes the file. */
int k_open(const char *name, u32 mode) {
  if (!name || !mode) return fail(ERR_BAD_ARGUMENT);
  u32 colon = 0;
  while (name[colon] && name[colon] != ':') ++colon;
  if (!name[colon]) return fail(ERR_UNKNOWN_DEVICE);
  u32 length = colon, port = 0;
  while (length && hex_digit(name[length - 1]) >= 0) --length;
  struct Dcb *dcb = device_named(name, length);
  /* A device whose own name ends in a hex digit: the longest name that matches. */
  for (u32 n = length + 1; !dcb && n <= colon; ++n)
    if ((dcb = device_named(name, n))) length = n;
  if (!dcb) return fail(ERR_UNKNOWN_DEVICE);
  for (u32 i = length; i < colon; ++i) port = port << 4 | (u32)hex_digit(name[i]);
  for (u32 fd = 0; fd < FCB_COUNT; ++fd) {
    struct Fcb *f = &fcbs[fd];
    if (f->status) continue;
    k_memset(f, 0, sizeof *f);
    f->status = mode;
    f->port = port;
    f->flags = dcb->flags;
    f->dcb = dcb;
    f->number = fd;
    if (dcb->open && dcb->open(f, name + colon + 1, mode) < 0) {
      const u32 error = f->error ? f->error : ERR_GENERAL;
      f->status = 0;
      return fail(error);
    }
    return (int)fd;
  }
  return fail(ERR_NO_HANDLE);
}

/* A(04h)/B(36h) close(fd): answers fd, or -1. */
int k_close(u32 fd) {
  struct Fcb *f = fd < FCB_COUNT && fcbs[fd].status ? &fcbs[fd] : 0;
  if (!f) return fail(ERR_BAD_HANDLE);
  if (f->dcb && f->dcb->close) f->dcb->close(f);
  f->status = 0;
  return (int)fd;
}

/* One transfer through the file's device: a block device's read or write, or a terminal's
 * in_out over the FCB's transfer address and length. Answers what the device answers. */
static int transfer(u32 fd, u32 cmd, void *buffer, int length) {
  struct Fcb *f = file_of(fd);
  if (!f) return fail(ERR_BAD_HANDLE);
  if (length < 0) return fail(ERR_BAD_ARGUMENT);
  const struct Dcb *d = f->dcb;
  int n = -1;
  if (f->flags & DEV_FLAG_BLOCK) {
    if (cmd == IN_OUT_READ && d->read) n = d->read(f, buffer, (u32)length);
    if (cmd == IN_OUT_WRITE && d->write) n = d->write(f, buffer, (u32)length);
  } else if (d->in_out) {
    f->transfer_addr = (u32)buffer;
    f->transfer_length = (u32)length;
    n = d->in_out(f, cmd);
  }
  return n < 0 ? fail(f->error ? f->error : ERR_GENERAL) : n;
}

/* A(02h)/B(34h) read(fd, dst, length). */
int k_read(u32 fd, void *dst, int length) { return transfer(fd, IN_OUT_READ, dst, length); }

/* A(03h)/B(35h) write(fd, src, length). */
int k_write(u32 fd, const void *src, int length) {
  return transfer(fd, IN_OUT_WRITE, (void *)src, length);
}

/* A(05h)/B(37h) ioctl(fd, cmd, arg): the device's. */
int k_ioctl(u32 fd, u32 cmd, u32 arg) {
  struct Fcb *f = file_of(fd);
  if (!f) return fail(ERR_BAD_HANDLE);
  if (!f->dcb->ioctl) return fail(ERR_BAD_ARGUMENT);
  return f->dcb->ioctl(f, cmd, arg);
}

/* A(07h)/B(39h) isatty(fd): bit 1 of the device's flags, set for a real terminal only. */
int k_isatty(u32 fd) {
  struct Fcb *f = file_of(fd);
  return f ? (f->flags & DEV_FLAG_TERMINAL) != 0 : fail(ERR_BAD_HANDLE);
}

/* A(3Bh)/B(3Ch) getchar: read(0, buffer, 1), ANDed with 7Fh; 0 when nothing was read. */
int k_getchar(void) {
  char c = 0;
  k_read(0, &c, 1);
  return c & 0x7F;
}

/* B(3Dh) putchar, after the host's TTY took the character: std_out on a device of a program's
 * goes on to it, a line feed as CR LF. */
int k_putchar(int c) {
  struct Fcb *f = file_of(1);
  if (f && f->dcb->in_out != console_in_out) {
    if (c == '\n') k_write(1, "\r", 1);
    const char ch = (char)c;
    k_write(1, &ch, 1);
  }
  return c;
}

/* B(54h) _get_errno. */
u32 k_get_errno(void) { return last_error; }

void files_init(void) {
  k_memcpy(&dcbs[0], &console, sizeof console);
  for (u32 fd = 0; fd < 2; ++fd) {
    fcbs[fd].status = fd ? IN_OUT_WRITE : IN_OUT_READ;
    fcbs[fd].flags = console.flags;
    fcbs[fd].dcb = &dcbs[0];
    fcbs[fd].number = fd;
  }
  volatile u32 *tables = (volatile u32 *)0x80000100;
  tables[16] = (u32)fcbs; /* 0x140 */
  tables[17] = sizeof fcbs;
  tables[20] = (u32)dcbs; /* 0x150 */
  tables[21] = sizeof dcbs;
}

/* A(71h) _96_init and A(72h) _96_remove: the CD-ROM file system needs no set-up here (the
 * console's _96_remove cannot remove its handlers either). */
int k_cd_fs_nothing(void) { return 0; }
