// The firmware's small run-time: start-up, exit, console printing and the
// memory primitives the compiler may call. No heap.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Entered from the reset code in System mode on CSTACK: rt_init, then main,
// then exit with main's result. Never returns.
[[noreturn]] void rt_start(void);
// The data initialisation, in this order: zero the zero-initialised variables,
// copy the initialised ones from their image in flash, copy the vector table
// from its image to the start of the SRAM; then the static constructors.
void rt_init(void);

// Runs the handlers registered with atexit (last first), then stops the program
// with the semihosting request ReportException / ApplicationExit, forever.
[[noreturn]] void exit(int status);
// Registers a handler for exit; 0 on success, non-zero when the table is full.
int atexit(void (*handler)(void));

// The console's character output, which printf, putchar and puts use. The
// run-time does not know the hardware: the board's console driver defines it
// (the DBGU driver, waiting for the transmitter around each character).
void rt_console_putc(unsigned char c);

// Formatted output to the debug unit, one character at a time (busy-waiting).
// Conversions: %d %i %u %x %X %o %c %s %p %%, flags - 0 + space #, width and
// precision (digits or *), length modifiers hh h l ll z. Returns the number of
// characters written.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char* format, va_list args);
// The same into a buffer of size bytes, always terminated when size > 0;
// returns the length the whole text would have.
int snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int putchar(int c);
// Writes the text and a newline.
int puts(const char* text);

void* memcpy(void* destination, const void* source, size_t count);
void* memmove(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
int memcmp(const void* a, const void* b, size_t count);
}
