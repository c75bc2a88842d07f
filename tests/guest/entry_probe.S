# start_probe, the entry of a program that checks how it is started: keeps the status register
# and a0, a1 and s0-s7 as the program found them in the mailbox (words 0 and 70-79) before crt0
# changes them, then goes on to crt0.
    .set noreorder
    .text
    .globl start_probe
start_probe:
    mfc0  $t0, $12
    lui   $t1, 0x801F            # the mailbox, 0x801F0000
    sw    $a0, 280($t1)
    sw    $a1, 284($t1)
    sw    $s0, 288($t1)
    sw    $s1, 292($t1)
    sw    $s2, 296($t1)
    sw    $s3, 300($t1)
    sw    $s4, 304($t1)
    sw    $s5, 308($t1)
    sw    $s6, 312($t1)
    sw    $s7, 316($t1)
    j     _start
    sw    $t0, 0($t1)
