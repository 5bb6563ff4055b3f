// Debug unit: the console. Polled only; its interrupts and PDC stay off.
#pragma once

#include <stdint.h>

// Resets the unit, disables its interrupts, sets the divisor
// masterClock / (16 * baudrate) (integer division), writes mode to DBGU_MR,
// disables its PDC channel and enables receiver and transmitter.
void DBGU_Configure(unsigned int mode, unsigned int baudrate, unsigned int masterClock);

// Sends one character, busy-waiting for the transmitter to be empty before and
// after it: once it returns, the character has left the shift register. Characters
// still queued by DBGU_Queue go first.
void DBGU_PutChar(unsigned char c);

// For interrupt handlers that must not wait for the line (a character takes 87 us at
// 115,200 baud): queues the text without waiting; what does not fit is dropped.
void DBGU_Queue(const char* text);
// Sends the next queued character if the transmitter is empty; never waits. The main
// loop calls it on every pass.
void DBGU_Poll(void);
