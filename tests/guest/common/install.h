/* Assembly helper of the test programs (include from a .S file). install_words copies the words
   from `first` up to `last` to `dest`: how a program puts its exception handler at 0x80000080 or
   a routine into the kernel area before it runs them. Uses t0-t3. */
.macro install_words first, last, dest
    la    $t0, \first
    la    $t1, \last
    li    $t2, \dest
1:  lw    $t3, 0($t0)
    addiu $t0, $t0, 4
    sw    $t3, 0($t2)
    bne   $t0, $t1, 1b
    addiu $t2, $t2, 4
.endm
