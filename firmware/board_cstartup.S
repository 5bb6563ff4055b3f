/* Reset code, exception vector table and IRQ dispatcher of melvorn (ARM state). */

        .equ    ARM_MODE_IRQ, 0x12
        .equ    ARM_MODE_SYS, 0x1F
        .equ    I_BIT, 0x80
        .equ    F_BIT, 0x40

        .equ    AIC_BASE, 0xFFFFF000
        .equ    AIC_IVR, 0x100          /* offsets from AIC_BASE */
        .equ    AIC_EOICR, 0x130

        .syntax unified
        .arm

/* ------------------------------------------------------------------ reset code
 * The first word of the flash, executed through the boot alias at 0. The first
 * load jumps to the flash's own addresses, so the remap inside LowLevelInit
 * can take the alias away from under us.
 */
        .section .cstartup, "ax", %progbits
        .global resetHandler
        .type   resetHandler, %function
resetHandler:
        ldr     pc, entry_addr
reset_in_flash:
        ldr     r4, cstack_top          /* r4 survives the call (callee-saved) */
        mov     sp, r4                  /* Supervisor stack while LowLevelInit runs */
        ldr     r0, lowlevel_addr
        mov     lr, pc
        bx      r0
        msr     CPSR_c, #(ARM_MODE_IRQ | I_BIT | F_BIT)
        ldr     sp, irq_stack_top
        msr     CPSR_c, #(ARM_MODE_SYS | F_BIT)
        mov     sp, r4
        ldr     r0, rt_start_addr
        mov     lr, pc
        bx      r0
        b       .                       /* rt_start never returns */
entry_addr:
        .word   reset_in_flash
lowlevel_addr:
        .word   LowLevelInit
cstack_top:
        .word   __cstack_top
irq_stack_top:
        .word   __irq_stack_top
rt_start_addr:
        .word   rt_start
        .size   resetHandler, . - resetHandler

/* ------------------------------------------------------------------ vector table
 * Copied to the start of the SRAM by the run-time and seen at 0 after the remap.
 * Every slot loads the PC relative to itself, so the table works at either address.
 */
        .section .vectors, "awx", %progbits
        .global resetVector
        .type   resetVector, %object
resetVector:
        ldr     pc, reset_addr          /* 0x00 reset */
        ldr     pc, Undefined_Addr      /* 0x04 undefined instruction */
        ldr     pc, SWI_Addr            /* 0x08 software interrupt */
        ldr     pc, Prefetch_Addr       /* 0x0C prefetch abort */
        ldr     pc, Abort_Addr          /* 0x10 data abort */
        b       .                       /* 0x14 reserved */
        ldr     pc, irq_addr            /* 0x18 IRQ */
        ldr     pc, FIQ_Addr            /* 0x1C FIQ */
Undefined_Addr:
        .word   Undefined_Handler
SWI_Addr:
        .word   SWI_Handler
Prefetch_Addr:
        .word   Prefetch_Handler
Abort_Addr:
        .word   Abort_Handler
FIQ_Addr:
        .word   FIQ_Handler

/* IRQ dispatcher. Entered in IRQ mode with IRQ masked. The return state goes on
 * IRQ_STACK (12 bytes an entry) before IRQ is unmasked, so a nested entry cannot
 * overwrite it; the handler runs in System mode on CSTACK.
 */
        .global irqHandler
        .type   irqHandler, %function
irqHandler:
        sub     lr, lr, #4
        stmfd   sp!, {lr}
        mrs     r14, SPSR
        stmfd   sp!, {r0, r14}
        ldr     r14, aic_base
        ldr     r0, [r14, #AIC_IVR]
        /* In protect mode it is this write, not the read, that makes the AIC
         * take the source as served; a debugger's read changes nothing. */
        str     r14, [r14, #AIC_IVR]
        msr     CPSR_c, #ARM_MODE_SYS
        stmfd   sp!, {r1-r4, r12, lr}
        mov     lr, pc
        bx      r0
        ldmia   sp!, {r1-r4, r12, lr}
        msr     CPSR_c, #(ARM_MODE_IRQ | I_BIT)
        ldr     r14, aic_base
        str     r14, [r14, #AIC_EOICR]
        ldmia   sp!, {r0, r14}
        msr     SPSR_cxsf, r14
        ldmia   sp!, {pc}^
        .size   irqHandler, . - irqHandler

reset_addr:
        .word   resetHandler
irq_addr:
        .word   irqHandler
aic_base:
        .word   AIC_BASE
        .size   resetVector, . - resetVector

/* ------------------------------------------------------------------ trap handlers
 * Endless loops in the exception's own mode, IRQ masked by the core on entry:
 * the state stays as it was for a debugger. Any module may define its own.
 */
        .text
        .macro  trap name
        .weak   \name
        .type   \name, %function
\name:
        b       \name
        .size   \name, . - \name
        .endm

        trap    Undefined_Handler
        trap    SWI_Handler
        trap    Prefetch_Handler
        trap    Abort_Handler
        trap    FIQ_Handler
