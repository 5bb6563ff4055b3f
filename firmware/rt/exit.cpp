#include "rt/rt.h"

extern "C" {
extern void (*__fini_array_start[])(void);
extern void (*__fini_array_end[])(void);
}

namespace {

// The C library's minimum.
constexpr unsigned MAX_HANDLERS = 32;
void (*handlers[MAX_HANDLERS])(void);
unsigned handler_count;

// ARM semihosting: operation SYS_EXIT (ReportException) with the reason
// ApplicationExit. A debugger that serves semihosting ends the program here;
// without one, the SWI ends in SWI_Handler.
constexpr uint32_t SYS_EXIT = 0x18;
constexpr uint32_t APPLICATION_EXIT = 0x20026;

void report_exit(void)
{
    register uint32_t operation __asm__("r0") = SYS_EXIT;
    register uint32_t reason __asm__("r1") = APPLICATION_EXIT;
    __asm__ volatile("svc 0x123456" : "+r"(operation) : "r"(reason) : "memory");
}

}  // namespace

extern "C" int atexit(void (*handler)(void))
{
    if (handler == nullptr || handler_count >= MAX_HANDLERS) {
        return 1;
    }
    handlers[handler_count++] = handler;
    return 0;
}

extern "C" void exit(int status)
{
    (void)status;  // ReportException carries only the reason
    // A handler may register another; it runs too.
    while (handler_count > 0) {
        void (*handler)(void) = handlers[--handler_count];
        handler();
    }
    for (void (**f)(void) = __fini_array_end; f > __fini_array_start;) {
        (*--f)();
    }
    for (;;) {
        report_exit();
    }
}
