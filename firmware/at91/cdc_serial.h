// CDC ACM serial driver: the device's descriptors, the class requests of the abstract
// control model, and the serial data pipe (bulk OUT 0x01, bulk IN 0x82).
#pragma once

#include <stdint.h>

#include "at91/usb_udp.h"

// Line coding 12,000,000 bit/s 8N1; the USB layer reset with every endpoint disabled,
// the pull-up line set up (off), device state Suspended, the port's clocks on and its
// interrupt installed (AIC source 11, priority 2).
void CDCDSerialDriver_Initialize();

// Starts a read on the bulk OUT endpoint: 0 when started, 1 when a read is already
// pending or the device is not configured. The callback runs in the USB interrupt.
unsigned char CDCDSerialDriver_Read(void* data, unsigned int size, TransferCallback callback, void* argument);

// Starts a write on the bulk IN endpoint: 0 when started (its first 64 bytes already
// copied out of data), 1 while the endpoint is busy or not configured (nothing sent,
// no callback). The callback (may be null) runs in the USB interrupt when done.
unsigned char CDCDSerialDriver_Write(const void* data, unsigned int size, TransferCallback callback, void* argument);
