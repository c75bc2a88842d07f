/* Arithmetic, logic, shifts, HI/LO, loads and stores of every width, unaligned accesses, branches,
 * jump tables and calls; the host runs the same cases and compares the mailbox. */
#include "guest.h"
#include "interp_cases.h"

int main(void) {
  interp_cases_run(GUEST_MAILBOX);
  return 0x600D;
}
