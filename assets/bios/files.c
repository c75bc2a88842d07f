/* corvael boot ROM: the file calls of the console's std_io (the TTY, files 0 and 1) and the
 * CD-ROM file system's set-up calls a program's start-up makes. There is no file system:
 * every other file answers the "invalid or unused file handle" error. */
#include "kernel.h"

void tty_putchar(int c);

#define ERR_BAD_HANDLE 0x09

static u32 last_error;

static int is_tty(u32 fd) { return fd < 2; }

static int bad_handle(void) {
  last_error = ERR_BAD_HANDLE;
  return -1;
}

/* A(03h)/B(35h) write(fd, src, length): the TTY writes every byte. */
int k_write(u32 fd, const char *src, int length) {
  if (!is_tty(fd)) return bad_handle();
  for (int i = 0; i < length; ++i) tty_putchar(src[i]);
  return length;
}

/* A(02h)/B(34h) read(fd, dst, length): the machine has no TTY input. */
int k_read(u32 fd, void *dst, int length) {
  (void)dst;
  (void)length;
  return is_tty(fd) ? 0 : bad_handle();
}

/* A(05h)/B(37h) ioctl(fd, cmd, arg): the TTY takes its commands; there is nothing to change. */
int k_ioctl(u32 fd, u32 cmd, u32 arg) {
  (void)cmd;
  (void)arg;
  return is_tty(fd) ? 1 : bad_handle();
}

/* A(07h)/B(39h) isatty(fd): the TTY is the dummy one, not a serial line (DCB flags 1). */
int k_isatty(u32 fd) { return is_tty(fd) ? 0 : bad_handle(); }

/* B(54h) _get_errno. */
u32 k_get_errno(void) { return last_error; }

/* A(71h) _96_init and A(72h) _96_remove: the CD-ROM file system needs no set-up here (the
 * console's _96_remove cannot remove its handlers either). */
int k_cd_fs_nothing(void) { return 0; }
