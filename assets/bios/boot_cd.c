/* corvael boot ROM: booting a program from the disc through the CD-ROM drive's ports, and the
 * built-in demo when there is no disc (a disc that cannot be started gets its reason on the
 * screen instead, boot_screen.c). The drive is driven by polling its interrupt flags (the
 * CD-ROM interrupt stays masked), one command at a time. */
#include "rom_defs.h"

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

#define MMIO8(a) (*(volatile u8 *)(a))
#define CD_INDEX MMIO8(0x1F801800)
#define CD_REG1 MMIO8(0x1F801801)
#define CD_REG2 MMIO8(0x1F801802)
#define CD_REG3 MMIO8(0x1F801803)

int kernel_printf(const char *fmt, ...);
/* boot_screen.c, kept in ROM (called from the kernel's RAM copy, hence the long calls): a disc
 * that cannot be started prints its line and keeps its first reason, which the screen shows. */
void boot_disc_failure(const char *fmt, ...) __attribute__((long_call));
void boot_screen_show_failure(void) __attribute__((long_call));
void *kernel_memset(void *d, int c, u32 n);
void *kernel_memcpy(void *d, const void *s, u32 n);
int kernel_strncmp(const char *a, const char *b, u32 n);
void kernel_exec_program(u32 entry, u32 gp, u32 sp);

/* ---- Drive access ------------------------------------------------------------------------ */

static u8 response[16];
static int response_len;

/* Waits for the next interrupt of the drive; returns its number (1-5) and reads the response. */
static int cd_wait_irq(void) {
  int flags;
  u32 spins = 0;
  CD_INDEX = 1;
  while (((flags = CD_REG3) & 7) == 0) {
    if (++spins > 20000000u) return -1; /* a drive that never answers */
  }
  flags &= 7;
  response_len = 0;
  CD_INDEX = 0;
  while ((CD_INDEX & 0x20) && response_len < 16) { /* response FIFO not empty */
    CD_INDEX = 1;
    response[response_len++] = CD_REG1;
    CD_INDEX = 0;
  }
  CD_INDEX = 1;
  CD_REG3 = 0x07; /* acknowledge */
  return flags;
}

/* Next interrupt that is not a data sector (INT1): a sector still arriving after a read was
 * ended is acknowledged and dropped, so it cannot be taken for a command's answer. */
static int cd_wait_answer(void) {
  int irq;
  do irq = cd_wait_irq();
  while (irq == 1);
  return irq;
}

static int cd_command(u8 cmd, const u8 *params, int count) {
  u32 spins = 0;
  while ((CD_INDEX & 0x80) && ++spins < 1000000u) {} /* previous command still being taken */
  CD_INDEX = 1;
  CD_REG3 = 0x40; /* empty the parameter FIFO */
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_INDEX = 0;
  CD_REG1 = cmd;
  return cd_wait_answer();
}

static u8 to_bcd(u32 v) { return (u8)(((v / 10) << 4) | (v % 10)); }

static int cd_setloc(u32 lba) {
  u32 a = lba + 150;
  u8 p[3] = {to_bcd(a / 4500), to_bcd((a / 75) % 60), to_bcd(a % 75)};
  return cd_command(0x02, p, 3) == 3 ? 0 : -1;
}

/* Reads `count` 2048-byte sectors from `lba` into `dst`. */
static int cd_read(u32 lba, u8 *dst, u32 count) {
  u8 mode = 0x80; /* double speed, 2048-byte sectors */
  if (cd_command(0x0E, &mode, 1) != 3) return -1;
  if (cd_setloc(lba) < 0) return -1;
  if (cd_command(0x06, 0, 0) != 3) return -1; /* ReadN acknowledged */
  for (u32 s = 0; s < count; ++s) {
    int irq = cd_wait_irq();
    if (irq != 1) {
      boot_disc_failure("disc read error at LBA %u (INT%d)", lba + s, irq);
      cd_command(0x09, 0, 0);
      return -1;
    }
    CD_INDEX = 0;
    CD_REG3 = 0x80; /* want data */
    for (u32 i = 0; i < 2048; ++i) dst[s * 2048 + i] = CD_REG2;
    CD_INDEX = 0;
    CD_REG3 = 0x00;
  }
  if (cd_command(0x09, 0, 0) == 3) cd_wait_answer(); /* Pause, second response */
  return 0;
}

/* ---- ISO9660 ----------------------------------------------------------------------------- */

static u8 sector[2048];

static u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

/* The directory walk's checks of a damaged directory, kept in ROM (like the screen's code) so
 * that the kernel's copy in RAM, and the time the reset takes, barely grow. */
#define ROM_TEXT __attribute__((section(".rom.text")))
#define ROM_DATA __attribute__((section(".rom.rodata")))
static const char kNoOwnEntry[] ROM_DATA = "the root directory is damaged: it does not begin with its own . entry";
static const char kOwnEntryLength[] ROM_DATA = "the root directory is damaged: its . entry has the wrong length";
static const char kPastSector[] ROM_DATA = "the root directory is damaged: a record runs past its sector";
ROM_TEXT int iso_directory_damaged(const u8 *s, u32 at, u32 len, int first) __attribute__((long_call));

/* A directory's first sector begins with its own entry (".") and its parent's ("..") right after
 * it: a sector of anything else (0xFF filler, another file's bytes), or a "." record of another
 * length, which would have every later record read from the middle of another, is no directory.
 * Records never cross a sector. Nonzero (the reason told) when the record of `len` bytes at byte
 * `at` of sector `s` (`first`: the directory's first record) shows the directory damaged. */
ROM_TEXT int iso_directory_damaged(const u8 *s, u32 at, u32 len, int first) {
  if (first && (len < 34 || s[32] != 1 || s[33] != 0)) {
    boot_disc_failure(kNoOwnEntry);
    return 1;
  }
  if (first && (len + 34 > 2048 || s[len] < 34 || s[len + 32] != 1 || s[len + 33] != 1)) {
    boot_disc_failure(kOwnEntryLength);
    return 1;
  }
  if (at + len > 2048) {
    boot_disc_failure(kPastSector);
    return 1;
  }
  return 0;
}

/* Finds NAME (upper case, ";1" optional) in the root directory. */
static int iso_find(const char *name, u32 *lba, u32 *size) {
  if (cd_read(16, sector, 1) < 0) return -1;
  if (sector[0] != 1 || kernel_strncmp((const char *)sector + 1, "CD001", 5) != 0) {
    boot_disc_failure("no ISO9660 volume on the disc");
    return -1;
  }
  u32 dir_lba = le32(sector + 156 + 2), dir_size = le32(sector + 156 + 10);
  u32 name_len = 0;
  while (name[name_len]) ++name_len;
  for (u32 off = 0; off < dir_size; off += 2048) {
    if (cd_read(dir_lba + off / 2048, sector, 1) < 0) return -1;
    for (u32 p = 0; p < 2048;) {
      u32 len = sector[p];
      if ((off == 0 && p == 0) || p + len > 2048)
        if (iso_directory_damaged(sector, p, len, off == 0 && p == 0)) return -1;
      if (len == 0) break;
      u32 nl = sector[p + 32];
      const char *n = (const char *)sector + p + 33;
      if (nl >= name_len && kernel_strncmp(n, name, name_len) == 0 &&
          (nl == name_len || n[name_len] == ';')) {
        *lba = le32(sector + p + 2);
        *size = le32(sector + p + 10);
        return 0;
      }
      p += len;
    }
  }
  return -1;
}

/* Takes "cdrom:\NAME;1" (or "cdrom:NAME") from SYSTEM.CNF's BOOT line. */
static int parse_boot_line(const char *cnf, u32 len, char *out, u32 out_size) {
  for (u32 i = 0; i + 4 < len; ++i) {
    if (kernel_strncmp(cnf + i, "BOOT", 4) != 0 || (i && cnf[i - 1] != '\n')) continue;
    u32 p = i + 4;
    while (p < len && (cnf[p] == ' ' || cnf[p] == '\t' || cnf[p] == '=')) ++p;
    if (p + 6 > len || kernel_strncmp(cnf + p, "cdrom:", 6) != 0) return -1;
    p += 6;
    while (p < len && cnf[p] == '\\') ++p;
    u32 n = 0;
    while (p < len && cnf[p] != ';' && cnf[p] != '\r' && cnf[p] != '\n' && cnf[p] != ' ' &&
           n + 1 < out_size)
      out[n++] = cnf[p++];
    out[n] = 0;
    return n ? 0 : -1;
  }
  return -1;
}

/* ---- Loading a PS-X EXE ------------------------------------------------------------------ */

struct ExeHeader {
  char magic[8];
  u32 text_off, data_off;
  u32 pc0, gp0, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size;
};

static void exec_exe(const struct ExeHeader *h) {
  if (h->b_size) kernel_memset((void *)h->b_addr, 0, h->b_size);
  u32 sp = h->s_addr ? h->s_addr + h->s_size : DEFAULT_PROGRAM_SP;
  kernel_printf("boot ROM: starting program at %08x (sp %08x)\n", h->pc0, sp);
  kernel_exec_program(h->pc0, h->gp0, sp);
}

static int check_exe(const struct ExeHeader *h) {
  if (kernel_strncmp(h->magic, "PS-X EXE", 8) != 0) {
    boot_disc_failure("not a PS-X EXE");
    return -1;
  }
  u32 phys = h->t_addr & 0x1FFFFFFF;
  if (phys < 0x10000 || phys + h->t_size > 0x200000) {
    boot_disc_failure("program at %08x size %u does not fit in RAM", h->t_addr, h->t_size);
    return -1;
  }
  return 0;
}

int cd_boot(void) {
  /* GetID: a drive without a disc answers the second response with INT5. */
  if (cd_command(0x1A, 0, 0) != 3) {
    kernel_printf("boot ROM: no CD-ROM drive answer\n");
    return 0;
  }
  if (cd_wait_answer() != 2) {
    kernel_printf("boot ROM: no disc\n");
    return 0;
  }
  u32 lba, size;
  if (iso_find("SYSTEM.CNF", &lba, &size) < 0 || size == 0 || size > 2048) {
    boot_disc_failure("SYSTEM.CNF not found on the disc");
    return 0;
  }
  static char cnf[2048];
  if (cd_read(lba, (u8 *)cnf, 1) < 0) return 0;
  char name[64];
  if (parse_boot_line(cnf, size, name, sizeof name) < 0) {
    boot_disc_failure("SYSTEM.CNF has no BOOT = cdrom: line");
    return 0;
  }
  kernel_printf("boot ROM: booting cdrom:\\%s\n", name);
  if (iso_find(name, &lba, &size) < 0) {
    boot_disc_failure("%s not found on the disc", name);
    return 0;
  }
  static struct ExeHeader hdr;
  if (cd_read(lba, sector, 1) < 0) return 0;
  kernel_memcpy(&hdr, sector, sizeof hdr);
  if (check_exe(&hdr) < 0) return 0;
  u32 sectors = (hdr.t_size + 2047) / 2048;
  if (cd_read(lba + 1, (u8 *)hdr.t_addr, sectors) < 0) return 0;
  exec_exe(&hdr);
  return 1;
}

/* The demo program kept in ROM (demo_blob.S). */
extern const u8 builtin_demo_exe[], builtin_demo_exe_end[];

void run_builtin_demo(void) {
  const struct ExeHeader *h = (const struct ExeHeader *)builtin_demo_exe;
  boot_screen_show_failure(); /* does not come back after a disc's failure */
  kernel_printf("boot ROM: running the built-in demo\n");
  if (check_exe(h) < 0) return;
  kernel_memcpy((void *)h->t_addr, builtin_demo_exe + 2048, h->t_size);
  exec_exe(h);
}
