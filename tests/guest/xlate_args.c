/* Translation test program: calls a function in low RAM with Shift-JIS text pointers in a0..a3.
 * The function lives in the kernel area, so every call ends the interpreted run and reaches the
 * dispatcher and its function-entry hook; there it stores sp and jumps to receive(), which
 * records what it was handed.
 *   a0 = こんにちは, a1 = さようなら, a2 = あいう (preceded by 0x00), a3 = a plain number
 * Mailbox: [0..3] the four argument registers as received, [4] sp at the call, and from byte
 * 0x100 on 64 bytes per pointer argument (a0..a2): its bytes up to and including the first 0x00
 * or the second byte of FF FF (at most 64). */
#include "guest.h"

#define TRAMPOLINE ((volatile u32 *)0x8000F000u)
#define RECEIVED ((volatile u8 *)(GUEST_MAILBOX_ADDR + 0x100))

typedef void (*Fn4)(const char *, const char *, const char *, u32);

/* The three strings, each after a 0x00 as the game's own strings are. */
static const char texts[] = "\0" "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd"
                            "\0" "\x82\xb3\x82\xe6\x82\xa4\x82\xc8\x82\xe7"
                            "\0" "\x82\xa0\x82\xa2\x82\xa4";
#define HELLO (texts + 1)
#define GOODBYE (texts + 12)
#define UNTRANSLATED (texts + 23)

static void keep(int slot, const char *s) {
  volatile u8 *to = RECEIVED + 64 * slot;
  for (int i = 0; i < 64; ++i) {
    const u8 b = (u8)s[i];
    to[i] = b;
    if (b == 0x00 || (i > 0 && b == 0xFF && (u8)s[i - 1] == 0xFF)) break;
  }
}

__attribute__((noinline)) void receive(const char *a, const char *b, const char *c, u32 d) {
  GUEST_MAILBOX[0] = (u32)a;
  GUEST_MAILBOX[1] = (u32)b;
  GUEST_MAILBOX[2] = (u32)c;
  GUEST_MAILBOX[3] = d;
  keep(0, a);
  keep(1, b);
  keep(2, c);
}

int main(void) {
  TRAMPOLINE[0] = 0x3C1A801Fu;                                   /* lui k0, 0x801F */
  TRAMPOLINE[1] = 0xAF5D0010u;                                   /* sw sp, 0x10(k0) */
  TRAMPOLINE[2] = 0x08000000u | (((u32)receive >> 2) & 0x03FFFFFFu); /* j receive */
  TRAMPOLINE[3] = 0;                                             /* nop */
  ((Fn4)0x8000F000u)(HELLO, GOODBYE, UNTRANSLATED, 0x1234u);
  return 0;
}
