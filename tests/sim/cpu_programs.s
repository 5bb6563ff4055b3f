@ Small ARM7TDMI programs for the simulator's CPU and memory-map tests.
@ Linked at 0x00100000 (the flash, seen at 0 after reset). A test starts the CPU
@ at one of the t_* labels; every program ends with the semihosting exit.
@ Exception handlers note LR, SPSR and CPSR in the RESULTS area of the SRAM.

        .equ RESULTS, 0x00200100
        .equ AIC,     0xFFFFF000
        .equ MC,      0xFFFFFF00
        .equ FF_COUNT, 0x00200200
        .equ FF_MODE,  0x00200204
        .equ FF_POLLS, 0x00200208
        .equ ABT_RETRY, 0x00200208
        .equ ABT_COUNT, 0x0020020C
        .equ ABT_GOOD,  0x00200210

        .macro EXIT
        mov     r0, #0x18
        ldr     r1, =0x20026
        svc     0x123456
        .endm

        .text
        .arm
        .global vectors
vectors:
        b       t_count_resets  @ reset (the tests set PC themselves)
        b       und_handler
        b       swi_handler
        b       pabt_handler
        b       dabt_handler
        b       .
        b       irq_handler
        b       fiq_handler

@ BX into Thumb state and back.
        .global t_bx
t_bx:
        mov     r2, #0
        adr     r0, 1f + 1
        bx      r0
        .thumb
1:      movs    r2, #5
        adr     r0, 2f
        bx      r0
        .align  2
        .arm
2:      add     r2, r2, #1
        EXIT

@ Mode switches through MSR CPSR_c; each mode's SP and LR are its own.
        .global t_modes
t_modes:
        ldr     sp, =0x0020F000
        mov     lr, #0x11
        msr     cpsr_c, #0xD2           @ IRQ
        ldr     sp, =0x0020E000
        mov     lr, #0x22
        msr     cpsr_c, #0xD7           @ Abort
        ldr     sp, =0x0020D000
        msr     cpsr_c, #0xDB           @ Undefined
        ldr     sp, =0x0020C000
        msr     cpsr_c, #0xD1           @ FIQ
        ldr     sp, =0x0020B000
        mov     r8, #0x88
        msr     cpsr_c, #0xDF           @ System
        ldr     sp, =0x0020A000
        mov     r8, #0x08
        mov     lr, #0x33
        msr     cpsr_c, #0xD3           @ Supervisor again
        mov     r2, sp
        mov     r3, lr
        msr     cpsr_c, #0xD1
        mov     r4, r8
        msr     cpsr_c, #0xD3
        mov     r5, r8
        EXIT

@ LDM with PC and ^ returns with CPSR = SPSR.
        .global t_ldm_spsr
t_ldm_spsr:
        msr     cpsr_c, #0xD2
        ldr     sp, =0x0020E000
        ldr     r0, =0x2000001F         @ System, IRQ and FIQ enabled, C set
        msr     spsr_cxsf, r0
        adr     r1, 1f
        stmfd   sp!, {r1}
        ldmfd   sp!, {pc}^
        b       .
1:      mrs     r2, cpsr
        EXIT

@ An IRQ taken from the mode in r9 (System or User) when CPSR.I is cleared.
@ Source 30 (IRQ0), positive edge, priority 3, made pending by AIC_ISCR.
        .global t_irq
t_irq:
        msr     cpsr_c, #0xD2
        ldr     sp, =0x0020E000
        msr     cpsr_c, #0xDF
        ldr     sp, =0x0020D000
        ldr     r0, =AIC
        ldr     r1, =0xC0DE0030
        str     r1, [r0, #0x80 + 30 * 4]        @ AIC_SVR30
        mov     r1, #0x63
        str     r1, [r0, #30 * 4]               @ AIC_SMR30
        mov     r1, #0x40000000
        str     r1, [r0, #0x120]                @ AIC_IECR
        str     r1, [r0, #0x12C]                @ AIC_ISCR
        mov     r4, #0
        mov     r5, #0
        msr     cpsr_c, r9
        .global t_irq_loop
t_irq_loop:
        add     r4, r4, #1
        cmp     r5, #0
        beq     t_irq_loop
        .global t_irq_loop_end
t_irq_loop_end:
        EXIT

        .global irq_handler
irq_handler:
        stmfd   sp!, {r12}
        ldr     r12, =FF_MODE
        ldr     r12, [r12]
        cmp     r12, #0
        ldmfd   sp!, {r12}
        bne     ff_irq
        ldr     r12, =RESULTS
        str     lr, [r12, #0]
        mrs     r11, spsr
        str     r11, [r12, #4]
        mrs     r11, cpsr
        str     r11, [r12, #8]
        ldr     r11, =AIC
        ldr     r10, [r11, #0x100]              @ AIC_IVR
        str     r10, [r12, #12]
        str     r11, [r11, #0x130]              @ AIC_EOICR
        mov     r5, #1
        subs    pc, lr, #4

@ SWI: Supervisor mode, LR = the next instruction.
        .global t_swi
t_swi:
        msr     cpsr_c, #0x1F
        svc     0x42
        .global t_swi_after
t_swi_after:
        EXIT

swi_handler:
        ldr     r12, =RESULTS
        str     lr, [r12, #16]
        mrs     r11, spsr
        str     r11, [r12, #20]
        mrs     r11, cpsr
        str     r11, [r12, #24]
        movs    pc, lr

@ An undefined instruction: Undefined mode, LR = the next instruction.
        .global t_und
t_und:
        msr     cpsr_c, #0x1F
        .global t_und_insn
t_und_insn:
        .word   0xE7F000F0
        EXIT

und_handler:
        ldr     r12, =RESULTS
        str     lr, [r12, #28]
        mrs     r11, cpsr
        str     r11, [r12, #32]
        mrs     r11, spsr
        str     r11, [r12, #36]
        movs    pc, lr

@ A load from nothing (r0 holds the address): data abort, LR = insn + 8.
        .global t_dabt
t_dabt:
        msr     cpsr_c, #0x1F
        .global t_dabt_insn
t_dabt_insn:
        ldr     r1, [r0]
        EXIT

@ A store to nothing inside a peripheral page.
        .global t_dabt_store
t_dabt_store:
        msr     cpsr_c, #0x1F
        .global t_dabt_store_insn
t_dabt_store_insn:
        str     r1, [r0]
        EXIT

dabt_handler:
        ldr     r12, =RESULTS
        str     lr, [r12, #40]
        mrs     r11, cpsr
        str     r11, [r12, #44]
        ldr     r11, =MC
        ldr     r10, [r11, #4]                  @ MC_ASR
        str     r10, [r12, #48]
        ldr     r10, [r11, #8]                  @ MC_AASR
        str     r10, [r12, #52]
        ldr     r11, =ABT_RETRY
        ldr     r11, [r11]
        cmp     r11, #0
        ldrne   r0, =ABT_GOOD                   @ point the access somewhere good
        subnes  pc, lr, #8                      @ and retry it
        subs    pc, lr, #4                      @ on with the next instruction

@ One instruction that may abort, in System mode (r0 and the others set by the test).
        .macro ONE name, insn:vararg
        .global \name
\name:
        msr     cpsr_c, #0x1F
        .global \name\()_insn
\name\()_insn:
        \insn
        EXIT
        .endm
        ONE     t_one_ldr, ldr r1, [r0]
        ONE     t_one_ldr_post, ldr r1, [r0], #4
        ONE     t_one_ldrh, ldrh r1, [r0]
        ONE     t_one_ldrsh, ldrsh r1, [r0]
        ONE     t_one_ldrb, ldrb r1, [r0]
        ONE     t_one_str, str r1, [r0]
        ONE     t_one_strh, strh r1, [r0]
        ONE     t_one_str_pre, str r1, [r0, #8]!
        ONE     t_one_ldm, ldmia r0!, {r1-r3}
        ONE     t_one_ldm_base, ldmia r0, {r0-r2}
        ONE     t_one_stm, stmia r0!, {r1-r3}
        ONE     t_one_swp, swp r1, r2, [r0]

@ Straight-line code with a faulting load in the middle (r0: its address). Before it
@ an SRAM counter goes up and a register is read: both must happen exactly once,
@ whether the handler skips the load or retries it.
        .global t_abt_mid
t_abt_mid:
        msr     cpsr_c, #0x1F
        ldr     r2, =ABT_COUNT
        ldr     r6, =AIC
        ldr     r3, [r2]
        add     r3, r3, #1
        str     r3, [r2]
        ldr     r7, [r6, #0x10C]                @ AIC_IPR
        .global t_abt_mid_insn
t_abt_mid_insn:
        ldr     r1, [r0]
        add     r8, r1, #1
        EXIT

@ A store to the flash after stores through the same base register to the SRAM,
@ and two remap commands before it in the same straight line.
        .global t_flash_mid
t_flash_mid:
        ldr     r0, =0x00200300
        ldr     r1, =0x11111111
        str     r1, [r0], #4
        str     r1, [r0], #4
        ldr     r2, =MC
        mov     r3, #1
        str     r3, [r2]                        @ MC_RCR: the SRAM at 0
        str     r3, [r2]                        @ MC_RCR: the flash back
        ldr     r0, =t_flash_word
        .global t_flash_mid_insn
t_flash_mid_insn:
        str     r1, [r0], #8
        add     r4, r0, #0
        EXIT

@ A long straight line with IRQ (source 30) and FIQ (source 0) open; the test makes
@ them pending at chosen boundaries through AIC_ISCR.
        .macro LINE_SETUP
        msr     cpsr_c, #0xD2
        ldr     sp, =0x0020E000
        msr     cpsr_c, #0xDF
        ldr     r0, =AIC
        ldr     r1, =0xC0DE0030
        str     r1, [r0, #0x80 + 30 * 4]        @ AIC_SVR30
        mov     r1, #0x63
        str     r1, [r0, #30 * 4]               @ AIC_SMR30: positive edge, priority 3
        ldr     r1, =0xC0DE0000
        str     r1, [r0, #0x80]                 @ AIC_SVR0
        mov     r1, #0x20
        str     r1, [r0]                        @ AIC_SMR0: negative edge
        ldr     r1, =0x40000001
        str     r1, [r0, #0x120]                @ AIC_IECR: sources 30 and 0
        mov     r4, #0
        mov     r5, #0
        .endm

        .global t_line
t_line:
        LINE_SETUP
        msr     cpsr_c, #0x1F                   @ IRQ and FIQ open
        .global t_line_start
t_line_start:
        .rept   200
        add     r4, r4, #1
        .endr
        EXIT
        .ltorg

@ The same straight line in Thumb state: 200 ADDs of two bytes each.
        .global t_thumb_line
t_thumb_line:
        LINE_SETUP
        mov     r6, #0
        ldr     r0, =t_thumb_line_start + 1
        msr     cpsr_c, #0x1F                   @ IRQ and FIQ open
        bx      r0
        .ltorg

@ Traps taken in Thumb state (System mode before): the ARM handlers above run, and
@ return into the Thumb code. The data abort handler returns to the aborted
@ instruction + 4, which in Thumb state skips the instruction after it.
        .global t_thumb_swi
t_thumb_swi:
        msr     cpsr_c, #0x1F
        ldr     r0, =t_thumb_swi_insn + 1
        bx      r0
        .global t_thumb_und
t_thumb_und:
        msr     cpsr_c, #0x1F
        ldr     r0, =t_thumb_und_insn + 1
        bx      r0
        .global t_thumb_dabt
t_thumb_dabt:
        msr     cpsr_c, #0x1F
        mov     r6, #0
        ldr     r1, =t_thumb_dabt_insn + 1
        bx      r1
        .ltorg

        .thumb
        .align  2
        .global t_thumb_line_start
t_thumb_line_start:
        .rept   200
        add     r4, #1
        .endr
        b       t_thumb_to_arm
        .global t_thumb_swi_insn
t_thumb_swi_insn:
        swi     0x42
        b       t_thumb_to_arm
        .global t_thumb_und_insn
t_thumb_und_insn:
        .hword  0xDE00                          @ a conditional branch on "always": undefined
        b       t_thumb_to_arm
        .global t_thumb_dabt_insn
t_thumb_dabt_insn:
        ldr     r1, [r0]
        add     r6, #1                          @ skipped by the handler's return
        add     r6, #2
        .global t_thumb_to_arm
t_thumb_to_arm:
        ldr     r0, =t_thumb_exit
        bx      r0
        .align  2
        .ltorg
        .arm
t_thumb_exit:
        EXIT

@ A jump to nothing: prefetch abort, LR = target + 4.
        .global t_pabt
t_pabt:
        msr     cpsr_c, #0x1F
        ldr     r0, =0x00400000
        bx      r0
        .global t_pabt_back
t_pabt_back:
        EXIT

pabt_handler:
        ldr     r12, =RESULTS
        str     lr, [r12, #56]
        mrs     r11, cpsr
        str     r11, [r12, #60]
        ldr     r11, =t_pabt_back
        movs    pc, r11

@ SWI 0x123456 with another operation than ReportException is an ordinary SWI.
        .global t_swi_other
t_swi_other:
        msr     cpsr_c, #0x1F
        mov     r0, #0x04                       @ SYS_WRITE0: not served
        svc     0x123456
        .global t_swi_other_after
t_swi_other_after:
        EXIT

@ The flash ignores a store; execution goes on.
        .global t_flash_write
t_flash_write:
        ldr     r0, =t_flash_word
        ldr     r1, =0x12345678
        str     r1, [r0]
        ldr     r2, [r0]
        add     r3, r2, #1
        mov     r4, r0
        strb    r1, [r4], #1                    @ post-indexed: the base moves on
        mov     r5, r0
        stmia   r5!, {r1, r2}                   @ write-back of two words
        mov     r6, r0
        strh    r1, [r6, #2]!                   @ pre-indexed with write-back
        mov     r7, r0
        str     r1, [r7, #4]                    @ no write-back
        EXIT
        .global t_flash_word
t_flash_word:
        .word   0xCAFEF00D

@ Remap: the word written at 0x00200000 is seen at 0 from the instruction after
@ the MC_RCR store; a second store maps the flash back.
        .global t_remap
t_remap:
        ldr     r0, =0x00200000
        ldr     r1, =0xA5A55A5A
        str     r1, [r0]
        mov     r2, #0
        ldr     r3, [r2]
        ldr     r4, =MC
        mov     r5, #1
        str     r5, [r4]                        @ MC_RCR
        ldr     r6, [r2]
        str     r5, [r4]
        ldr     r7, [r2]
        EXIT

@ The console: "Hi!\n" through the debug unit, polling TXRDY, then TXEMPTY.
@ r9 = DBGU_MR, r8 = DBGU_BRGR.
        .global t_dbgu
t_dbgu:
        ldr     r0, =0xFFFFF200
        str     r9, [r0, #0x04]                 @ DBGU_MR
        str     r8, [r0, #0x20]                 @ DBGU_BRGR
        mov     r1, #0x40
        str     r1, [r0, #0x00]                 @ DBGU_CR: TXEN
        adr     r2, hello
1:      ldrb    r3, [r2], #1
        cmp     r3, #0
        beq     3f
2:      ldr     r1, [r0, #0x14]                 @ DBGU_SR
        tst     r1, #0x2                        @ TXRDY
        beq     2b
        str     r3, [r0, #0x1C]                 @ DBGU_THR
        b       1b
3:      ldr     r1, [r0, #0x14]
        tst     r1, #0x200                      @ TXEMPTY
        beq     3b
        EXIT
hello:  .asciz  "Hi!\n"
        .align  2

@ An endless loop for tests that drive the peripherals themselves.
        .global t_idle
t_idle:
        b       t_idle

@ Counts resets in the first SRAM word, then idles.
        .global t_count_resets
t_count_resets:
        ldr     r0, =0x00200000
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        b       t_idle

        @ Polling loops between PIT interrupts, a character to the console at each: the
@ idle fast-forward must leave this run exactly as it is without it.
        .global t_ff
t_ff:
        mov     r5, #0
        b       ff_start
        @ The same, with every poll counting itself in SRAM (FF_POLLS) and leaving its
        @ registers as they were: no pass may be skipped.
        .global t_ff_sram
t_ff_sram:
        mov     r5, #1
ff_start:
        msr     cpsr_c, #0xD2
        ldr     sp, =0x0020E000
        msr     cpsr_c, #0xDF
        ldr     sp, =0x0020D000
        ldr     r4, =FF_COUNT
        mov     r1, #0
        str     r1, [r4]
        mov     r1, #1
        str     r1, [r4, #4]                    @ FF_MODE: irq_handler dispatches
        ldr     r0, =AIC
        ldr     r1, =ff_pit_handler
        str     r1, [r0, #0x84]                 @ AIC_SVR1
        mov     r1, #1
        str     r1, [r0, #0x04]                 @ AIC_SMR1: level, priority 1
        mov     r1, #2
        str     r1, [r0, #0x120]                @ AIC_IECR
        ldr     r7, =0xFFFFF200
        mov     r1, #1
        str     r1, [r7, #0x20]                 @ DBGU_BRGR
        mov     r1, #0x800
        str     r1, [r7, #0x04]                 @ DBGU_MR: no parity
        mov     r1, #0x40
        str     r1, [r7]                        @ DBGU_CR: TXEN
        ldr     r0, =0xFFFFFD30
        ldr     r1, =(99 | (3 << 24))           @ PIT every 1600 cycles
        str     r1, [r0]
        mov     r6, #0
        msr     cpsr_c, #0x5F
1:      bl      ff_poll
        cmp     r0, r6
        beq     1b
        mov     r6, r0
        add     r1, r0, #0x40
        str     r1, [r7, #0x1C]                 @ DBGU_THR
        cmp     r6, #20
        blt     1b
        EXIT

ff_poll:
        stmfd   sp!, {r4, lr}
        cmp     r5, #0
        ldrne   r0, [r4, #8]                    @ FF_POLLS
        addne   r0, r0, #1
        strne   r0, [r4, #8]
        ldr     r0, [r4]
        ldmfd   sp!, {r4, pc}

ff_irq:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        ldr     r12, =AIC
        ldr     r0, [r12, #0x100]               @ AIC_IVR
        mov     lr, pc
        bx      r0
        ldr     r12, =AIC
        str     r12, [r12, #0x130]              @ AIC_EOICR
        ldmfd   sp!, {r0-r3, r12, pc}^

ff_pit_handler:
        ldr     r0, =0xFFFFFD30
        ldr     r1, [r0, #0x08]                 @ PIT_PIVR
        ldr     r0, =FF_COUNT
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        bx      lr

        @ An FIQ: source 0, negative edge, made pending by AIC_ISCR; taken once F is clear.
        .global t_fiq
t_fiq:
        msr     cpsr_c, #0xDF
        ldr     r0, =AIC
        ldr     r1, =0xC0DE0000
        str     r1, [r0, #0x80]                 @ AIC_SVR0
        mov     r1, #0x20
        str     r1, [r0]                        @ AIC_SMR0: negative edge
        mov     r1, #1
        str     r1, [r0, #0x120]                @ AIC_IECR
        str     r1, [r0, #0x12C]                @ AIC_ISCR
        mov     r5, #0
        msr     cpsr_c, #0x9F                   @ FIQ unmasked, IRQ masked
        .global t_fiq_loop
t_fiq_loop:
        cmp     r5, #0
        beq     t_fiq_loop
        EXIT

fiq_handler:
        ldr     r12, =RESULTS
        str     lr, [r12, #64]
        mrs     r11, cpsr
        str     r11, [r12, #68]
        mrs     r11, spsr
        str     r11, [r12, #72]
        ldr     r11, =AIC
        ldr     r10, [r11, #0x104]              @ AIC_FVR
        str     r10, [r12, #76]
        mov     r5, #1
        subs    pc, lr, #4

        .ltorg

@ Instruction sequences whose cycle counts the timing test checks, each from its label
@ to its _end label. The test sets r4 to an SRAM word, r5 to a flash word, r6 to a
@ peripheral register, r7 (and the word at r4 for loads of PC) to the _end label.
        .global t_time_dp
t_time_dp:
        mov r0, #1
        .global t_time_dp_end
t_time_dp_end:
        EXIT
        .global t_time_dp_regshift
t_time_dp_regshift:
        add r0, r1, r2, lsl r3
        .global t_time_dp_regshift_end
t_time_dp_regshift_end:
        EXIT
        .global t_time_ldr
t_time_ldr:
        ldr r0, [r4]
        .global t_time_ldr_end
t_time_ldr_end:
        EXIT
        .global t_time_ldr_flash
t_time_ldr_flash:
        ldr r0, [r5]
        .global t_time_ldr_flash_end
t_time_ldr_flash_end:
        EXIT
        .global t_time_ldr_periph
t_time_ldr_periph:
        ldr r0, [r6]
        .global t_time_ldr_periph_end
t_time_ldr_periph_end:
        EXIT
        .global t_time_str
t_time_str:
        str r0, [r4]
        .global t_time_str_end
t_time_str_end:
        EXIT
        .global t_time_ldm
t_time_ldm:
        ldmia r4, {r0-r3}
        .global t_time_ldm_end
t_time_ldm_end:
        EXIT
        .global t_time_stm
t_time_stm:
        stmia r4, {r0-r3}
        .global t_time_stm_end
t_time_stm_end:
        EXIT
        .global t_time_swp
t_time_swp:
        swp r0, r1, [r4]
        .global t_time_swp_end
t_time_swp_end:
        EXIT
        .global t_time_mul
t_time_mul:
        mul r0, r1, r2
        .global t_time_mul_end
t_time_mul_end:
        EXIT
        .global t_time_mla
t_time_mla:
        mla r0, r1, r2, r3
        .global t_time_mla_end
t_time_mla_end:
        EXIT
        .global t_time_umull
t_time_umull:
        umull r0, r1, r3, r2
        .global t_time_umull_end
t_time_umull_end:
        EXIT
        .global t_time_smlal
t_time_smlal:
        smlal r0, r1, r3, r2
        .global t_time_smlal_end
t_time_smlal_end:
        EXIT
        .global t_time_mrs
t_time_mrs:
        mrs r0, cpsr
        .global t_time_mrs_end
t_time_mrs_end:
        EXIT
        .global t_time_b
t_time_b:
        b 1f
1:
        .global t_time_b_end
t_time_b_end:
        EXIT
        .global t_time_beq_not_taken
t_time_beq_not_taken:
        cmp r0, r0
        bne 1f
1:
        .global t_time_beq_not_taken_end
t_time_beq_not_taken_end:
        EXIT
        .global t_time_mov_pc
t_time_mov_pc:
        mov pc, r7
        .global t_time_mov_pc_end
t_time_mov_pc_end:
        EXIT
        .global t_time_ldr_pc
t_time_ldr_pc:
        ldr pc, [r4]
        .global t_time_ldr_pc_end
t_time_ldr_pc_end:
        EXIT
        .global t_time_ldm_pc
t_time_ldm_pc:
        ldmia r4, {r0, pc}
        .global t_time_ldm_pc_end
t_time_ldm_pc_end:
        EXIT
        .global t_time_bl_bx
t_time_bl_bx:
        bl 1f
        b 2f
1:      bx lr
2:
        .global t_time_bl_bx_end
t_time_bl_bx_end:
        EXIT

@ Thumb: two ALU instructions from a word boundary (the second halfword comes from the
@ flash's prefetch buffer), a taken branch, a BL and its return.
        .thumb
        .align  2
        .global t_time_thumb_alu
t_time_thumb_alu:
        add     r0, #1
        add     r0, #1
        .global t_time_thumb_alu_end
t_time_thumb_alu_end:
        b       t_time_thumb_alu_end
        .align  2
        .global t_time_thumb_b
t_time_thumb_b:
        b       1f
        nop
1:
        .global t_time_thumb_b_end
t_time_thumb_b_end:
        b       t_time_thumb_b_end
        .align  2
        .global t_time_thumb_bl
t_time_thumb_bl:
        bl      1f
        b       2f
1:      bx      lr
        .align  2
2:
        .global t_time_thumb_bl_end
t_time_thumb_bl_end:
        b       t_time_thumb_bl_end
        .align  2
        .arm
        .ltorg

@ Jumps to the instruction that follows: each is still a jump (the run-until condition
@ is looked at after it). R0 tells how far the program got.
        .global t_branch_next
t_branch_next:
        .rept   16
        add     r2, r2, #1
        .endr
        mov     r0, #1
        b       1f
        .global t_branch_next_b
t_branch_next_b:
1:      mov     r0, #2
        add     r1, pc, #0
        mov     pc, r1                          @ to the next instruction, by a register
        .global t_branch_next_mov
t_branch_next_mov:
        mov     r0, #3
        EXIT
        .ltorg
