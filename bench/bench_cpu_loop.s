@ The CPU loop of bench_cpu_loop: a call, a push and a pop, three loads and three
@ stores a pass, twelve instructions. Position-independent (the simulator's core runs it
@ where it is mapped, QEMU's versatilepb where it loads a kernel); the pass count is
@ the word at `passes` (the benchmark patches it), the exit is semihosting's. The data
@ and the stack are 32 KiB on, in memory the loader leaves as it is.

        .text
        .arm
        .global vectors
vectors:
        b       start
        .global passes
passes:
        .word   1000                            @ at offset 4
start:
        add     r4, pc, #0x8000                 @ the data, in a page of its own (QEMU
        add     sp, r4, #0x400                  @ retranslates a page of code stored into)
        ldr     r6, passes
1:      bl      work
        subs    r6, r6, #1
        bne     1b
        mov     r0, #0x18                       @ SYS_EXIT
        ldr     r1, exit_reason
        svc     0x123456
        b       .

work:
        stmfd   sp!, {r4, r5, lr}
        ldr     r0, [r4]
        ldr     r1, [r4, #4]
        ldr     r2, [r4, #8]
        add     r0, r0, r1
        str     r0, [r4]
        str     r2, [r4, #4]
        str     r1, [r4, #8]
        ldmfd   sp!, {r4, r5, pc}

exit_reason:
        .word   0x20026                         @ ADP_Stopped_ApplicationExit
