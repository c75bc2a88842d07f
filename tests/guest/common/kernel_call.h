/* For the assembly files of guest programs: a kernel call through the A0h/B0h/C0h vector with its
 * function number in t1, as programs make them (kernelbios.md). */
#ifndef CORVAEL_KERNEL_CALL_H
#define CORVAEL_KERNEL_CALL_H
    .macro stub name, vector, number
    .globl \name
\name:
    li    $t2, \vector
    jr    $t2
    li    $t1, \number
    .endm
#endif
