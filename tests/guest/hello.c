/* The smallest guest program: fills the mailbox with a known pattern and returns 0x1234. */
#include "guest.h"

static u32 table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
static u32 zeroed[4];

int main(void) {
  u32 sum = 0;
  for (int i = 0; i < 8; ++i) sum += table[i] * (u32)(i + 1);
  GUEST_MAILBOX[0] = sum;
  GUEST_MAILBOX[1] = zeroed[0] | zeroed[3];
  return 0x1234;
}
