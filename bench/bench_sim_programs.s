@ Programs for the simulator speed benchmark. Linked at 0x00100000 (the flash).
@ Both start as the firmware does: one flash wait state, main oscillator, PLL,
@ MCK = PLLCK / 2 (48.05 MHz from the 18.432 MHz crystal), then run a polling main
@ loop from the flash; `irq_load` also makes the PIT interrupt at 6.6 kHz.

        .equ AIC,  0xFFFFF000
        .equ PMC,  0xFFFFFC00
        .equ PIT,  0xFFFFFD30
        .equ MC,   0xFFFFFF00
        .equ FLAG, 0x00200400

        .text
        .arm
        .global vectors
vectors:
        b       .
        b       .
        b       .
        b       .
        b       .
        b       .
        b       irq_entry
        b       .

clocks:
        ldr     r0, =MC
        mov     r1, #0x100
        str     r1, [r0, #0x60]                 @ MC_FMR: FWS = 1
        ldr     r0, =PMC
        ldr     r1, =0x4001
        str     r1, [r0, #0x20]                 @ CKGR_MOR
1:      ldr     r1, [r0, #0x68]
        tst     r1, #1
        beq     1b
        ldr     r1, =0x1048100E
        str     r1, [r0, #0x2C]                 @ CKGR_PLLR
2:      ldr     r1, [r0, #0x68]
        tst     r1, #4
        beq     2b
        mov     r1, #4
        str     r1, [r0, #0x30]                 @ PMC_MCKR: PRES = 1
3:      ldr     r1, [r0, #0x68]
        tst     r1, #8
        beq     3b
        mov     r1, #7
        str     r1, [r0, #0x30]                 @ CSS = PLL
4:      ldr     r1, [r0, #0x68]
        tst     r1, #8
        beq     4b
        bx      lr

        .global idle
idle:
        bl      clocks
        b       main_loop

@ The polling loop with a procedure call per pass, as a C main loop has: each
@ pass stores to the stack.
        .global calling
calling:
        bl      clocks
        msr     cpsr_c, #0xDF
        ldr     sp, =0x00202000
        ldr     r4, =FLAG
1:      bl      poll
        cmp     r0, #0
        beq     1b
        b       .
poll:
        stmfd   sp!, {r4, lr}
        ldrb    r0, [r4]
        ldmfd   sp!, {r4, pc}

        .global irq_load
irq_load:
        bl      clocks
        msr     cpsr_c, #0xD2
        ldr     sp, =0x00201000
        msr     cpsr_c, #0x5F                   @ System, IRQ masked until set up
        msr     cpsr_c, #0xDF
        ldr     sp, =0x00202000
        ldr     r0, =AIC
        ldr     r1, =pit_handler
        str     r1, [r0, #0x84]                 @ AIC_SVR1
        mov     r1, #0x01
        str     r1, [r0, #0x04]                 @ AIC_SMR1: level, priority 1
        mov     r1, #0x02
        str     r1, [r0, #0x120]                @ AIC_IECR: source 1
        ldr     r0, =PIT
        ldr     r1, =(454 | (3 << 24))          @ PIV = 454: 48.05 MHz / 16 / 455 = 6.6 kHz
        str     r1, [r0]                        @ PIT_MR: PITEN, PITIEN
        msr     cpsr_c, #0x5F
main_loop:
        ldr     r0, =FLAG
1:      ldrb    r1, [r0]
        cmp     r1, #0
        beq     1b
        b       .

@ An interrupt entry like the firmware's dispatcher: save, vector from AIC_IVR,
@ call, end of interrupt, return.
irq_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        ldr     r12, =AIC
        ldr     r0, [r12, #0x100]               @ AIC_IVR
        mov     lr, pc
        bx      r0
        ldr     r12, =AIC
        str     r12, [r12, #0x130]              @ AIC_EOICR
        ldmfd   sp!, {r0-r3, r12, pc}^

pit_handler:
        ldr     r0, =PIT
        ldr     r1, [r0, #0x08]                 @ PIT_PIVR: clears PITS
        ldr     r0, =(FLAG + 4)
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        bx      lr

        .ltorg
