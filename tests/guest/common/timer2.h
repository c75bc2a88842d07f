/* Assembly helpers of the timing programs (include from a .S file). Timer 2 counts the system
   clock; the routines read it through $t7 = 0xBF800000, which timer2_free_run sets up.

   A timed routine: timed_routine names it and starts the count of $t0 = `passes` with the
   counter's reading in $t1; the routine's loop follows; timed_return gives the cycles since the
   start (16 bits) in $v0 and returns. Uses t0-t2. */
.macro timer2_free_run
    lui   $t7, 0xBF80
    sw    $zero, 0x1124($t7)     # timer 2: system clock, free running
.endm

.macro timed_routine label, passes
    .align 4
\label:
    li    $t0, \passes
    lhu   $t1, 0x1120($t7)
.endm

.macro timed_return
    lhu   $t2, 0x1120($t7)
    nop
    subu  $v0, $t2, $t1
    jr    $ra
    andi  $v0, $v0, 0xFFFF
.endm

/* The timer's own reading overhead: two readings back to back. */
.macro timed_empty label
    .align 4
\label:
    lhu   $t1, 0x1120($t7)
    timed_return
.endm

/* Runs the routine twice, so that its first run fills the instruction cache's lines, and keeps
   the second run's cycles in the mailbox word at `slot`($s0). Uses s1. */
.macro run_warm label, slot
    la    $s1, \label
    jalr  $s1
    nop
    jalr  $s1
    nop
    sw    $v0, \slot($s0)
.endm
