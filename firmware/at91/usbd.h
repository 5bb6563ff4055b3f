// USB device core: the device state, connect and disconnect, and the chapter 9
// standard requests on endpoint 0. A class driver (cdc_serial) supplies the
// descriptors and its class requests; the device-port driver (usb_udp) moves the bytes.
#pragma once

#include <stdint.h>

#include "at91/usb_udp.h"

// Device states (USB 2.0 chapter 9), as USBD_GetState returns them.
constexpr unsigned char USBD_STATE_SUSPENDED = 0;
constexpr unsigned char USBD_STATE_ATTACHED = 1;  // never reported
constexpr unsigned char USBD_STATE_POWERED = 2;
constexpr unsigned char USBD_STATE_DEFAULT = 3;
constexpr unsigned char USBD_STATE_ADDRESS = 4;
constexpr unsigned char USBD_STATE_CONFIGURED = 5;

// A SETUP packet, decoded.
struct UsbRequest {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// What a class driver gives the core.
struct UsbdDriver {
    const uint8_t* device;  // device descriptor (18 bytes)
    const uint8_t* configuration;  // whole configuration, wTotalLength bytes
    const uint8_t* const* strings;  // string descriptors, each starting with its length
    unsigned int string_count;
    // A request of the class or vendor type; false to have it stalled.
    bool (*class_request)(const UsbRequest& request);
};

unsigned char USBD_GetState();
void USBD_Connect();  // pull-up on
void USBD_Disconnect();  // pull-up off; Default, Address and Configured drop to Powered

// Resets the device-port driver with the given class; device state Suspended.
void usbd_initialize(const UsbdDriver* driver);

// Transfers on the configured endpoints; USBD_STATUS_LOCKED unless Configured and the
// endpoint idle (see udp_read and udp_write).
unsigned char usbd_write(unsigned int ep, const void* data, unsigned int size, TransferCallback cb, void* arg);
unsigned char usbd_read(unsigned int ep, void* data, unsigned int size, TransferCallback cb, void* arg);

// Answers to the control request being served, for class drivers.
void usbd_control_send(const void* data, unsigned int size, unsigned int wLength);  // data, then status
void usbd_control_receive(void* data, unsigned int size, TransferCallback cb);  // data stage in
void usbd_control_ack();  // status stage of a request without (or after its) data
void usbd_control_stall();  // request error
