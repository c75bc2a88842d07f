/* Interpreter benchmark workload; the pass count is in mailbox word 0 (set by the host). */
#include "guest.h"
#include "interp_bench_work.h"

int main(void) {
  GUEST_MAILBOX[1] = ib_run(GUEST_MAILBOX[0]);
  return 0;
}
