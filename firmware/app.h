// The application module: what the capture path (app_capture.cpp) and the main loop
// (main.cpp) share.
#pragma once

#include <stdint.h>

// C linkage: the image's symbol table carries these names as they stand (the simulator's
// tests and benchmarks find them there).
extern "C" {

// The one-byte command slot, target of the command read (main.cpp).
extern volatile unsigned char usbBuffer;
// Error flag: set while ISR_SSC runs, left set when it finds the bus reset (app_capture.cpp).
extern volatile char eror;
// Transmit scratch: the error notice in bytes 0..3, the test reply's pieces in bytes 0..1.
extern volatile unsigned char poslat[64];

// The capture path.
void SSC_Config();  // one-time set-up of the converter lines, the SSC, its DMA and interrupt
void Spusteni();  // start acquisition (also restarts a running one)
void Vypnuti();  // stop acquisition; harmless when stopped
void ISR_SSC();  // end-of-buffer handler, AIC source 8

// Completion callback of the command read, of every data frame and of the error notice,
// in the USB layer's callback shape (argument, status, bytes transferred, bytes remaining).
void UsbDataReceived(void* pArg, unsigned char status, unsigned int transferred, unsigned int remaining);

}  // extern "C"
