/* The run-time's start-up routine, entered from the reset code in System mode
 * with SP at the top of CSTACK. Written here rather than in C++ so that main
 * starts on the stack top itself, with no frame of ours beneath it. */
        .syntax unified
        .arm
        .text
        .global rt_start
        .type   rt_start, %function
rt_start:
        bl      rt_init
        bl      main
        bl      exit            /* main's result is already in r0 */
        .size   rt_start, . - rt_start
