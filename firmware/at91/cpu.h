// The core's IRQ mask, for the short critical sections where a check and the
// store that acts on it must not be split by an interrupt.
#pragma once

#include <stdint.h>

// Code that runs from SRAM: the flash needs a wait state per fetch at 48 MHz, the SRAM
// none. For the interrupt paths that must fit in one capture buffer time. The run-time
// copies it with the initialised variables.
#define RAMFUNC __attribute__((section(".ramfunc")))

namespace at91 {

// Masks IRQ in the CPSR and returns the CPSR as it was.
inline uint32_t irq_save()
{
    uint32_t old;
    uint32_t masked;
    asm volatile("mrs %0, cpsr\n\t"
                 "orr %1, %0, #0x80\n\t"
                 "msr cpsr_c, %1"
                 : "=&r"(old), "=&r"(masked)
                 :
                 : "memory");
    return old;
}

// Puts back the control field saved by irq_save.
inline void irq_restore(uint32_t old)
{
    asm volatile("msr cpsr_c, %0" : : "r"(old) : "memory");
}

}  // namespace at91
