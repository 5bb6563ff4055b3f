// The names of USB 2.0 chapter 9 that the device core and the class drivers share:
// request fields and codes, descriptor types and lengths, endpoint addresses and
// attributes, configuration attributes.
#pragma once

#include <stdint.h>

// bmRequestType
constexpr uint8_t USB_REQ_DIR_IN = 0x80;  // data stage device to host
constexpr uint8_t USB_REQ_TYPE_MASK = 0x60;
constexpr uint8_t USB_REQ_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_REQ_TYPE_CLASS = 0x20;
constexpr uint8_t USB_REQ_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_REQ_RECIPIENT_MASK = 0x1F;
constexpr uint8_t USB_REQ_RECIPIENT_DEVICE = 0;
constexpr uint8_t USB_REQ_RECIPIENT_INTERFACE = 1;
constexpr uint8_t USB_REQ_RECIPIENT_ENDPOINT = 2;

// Standard requests (bRequest)
constexpr uint8_t USB_REQ_GET_STATUS = 0;
constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1;
constexpr uint8_t USB_REQ_SET_FEATURE = 3;
constexpr uint8_t USB_REQ_SET_ADDRESS = 5;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t USB_REQ_SET_DESCRIPTOR = 7;
constexpr uint8_t USB_REQ_GET_CONFIGURATION = 8;
constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
constexpr uint8_t USB_REQ_GET_INTERFACE = 10;
constexpr uint8_t USB_REQ_SET_INTERFACE = 11;
constexpr uint8_t USB_REQ_SYNCH_FRAME = 12;

// Feature selectors
constexpr uint16_t USB_FEATURE_ENDPOINT_HALT = 0;
constexpr uint16_t USB_FEATURE_DEVICE_REMOTE_WAKEUP = 1;

// GET_STATUS of the device
constexpr uint8_t USB_STATUS_SELF_POWERED = 1u << 0;
constexpr uint8_t USB_STATUS_REMOTE_WAKEUP = 1u << 1;
// GET_STATUS of an endpoint
constexpr uint8_t USB_STATUS_HALT = 1u << 0;

// Descriptor types (bDescriptorType; the high byte of GET_DESCRIPTOR's wValue)
constexpr uint8_t USB_DESC_DEVICE = 1;
constexpr uint8_t USB_DESC_CONFIGURATION = 2;
constexpr uint8_t USB_DESC_STRING = 3;
constexpr uint8_t USB_DESC_INTERFACE = 4;
constexpr uint8_t USB_DESC_ENDPOINT = 5;
constexpr uint8_t USB_DESC_DEVICE_QUALIFIER = 6;
constexpr uint8_t USB_DESC_OTHER_SPEED_CONFIGURATION = 7;

// Descriptor lengths (bLength)
constexpr uint8_t USB_DEVICE_DESC_LENGTH = 18;
constexpr uint8_t USB_CONFIGURATION_DESC_LENGTH = 9;
constexpr uint8_t USB_INTERFACE_DESC_LENGTH = 9;
constexpr uint8_t USB_ENDPOINT_DESC_LENGTH = 7;

// Offsets of the fields the core reads back out of descriptors
constexpr unsigned int USB_DESC_LENGTH = 0;  // bLength, in every descriptor
constexpr unsigned int USB_DESC_TYPE = 1;  // bDescriptorType, in every descriptor
constexpr unsigned int USB_CONFIGURATION_TOTAL_LENGTH = 2;  // wTotalLength, two bytes
constexpr unsigned int USB_CONFIGURATION_NUM_INTERFACES = 4;  // bNumInterfaces
constexpr unsigned int USB_ENDPOINT_ADDRESS = 2;  // bEndpointAddress
constexpr unsigned int USB_ENDPOINT_ATTRIBUTES = 3;  // bmAttributes

// bcdUSB
constexpr uint16_t USB_BCD_2_0 = 0x0200;

// bEndpointAddress
constexpr uint8_t USB_EP_DIR_IN = 0x80;
constexpr uint8_t USB_EP_NUMBER_MASK = 0x0F;
// wIndex of a request to an endpoint: its address, the other bits 0
constexpr uint16_t USB_EP_INDEX_RESERVED = 0xFF70;

// An endpoint's bmAttributes: the transfer type
constexpr uint8_t USB_EP_TYPE_MASK = 0x03;
constexpr uint8_t USB_EP_CONTROL = 0;
constexpr uint8_t USB_EP_ISOCHRONOUS = 1;
constexpr uint8_t USB_EP_BULK = 2;
constexpr uint8_t USB_EP_INTERRUPT = 3;

// A configuration's bmAttributes and bMaxPower
constexpr uint8_t USB_CONFIG_ONE = 0x80;  // bit 7, always set
constexpr uint8_t USB_CONFIG_SELF_POWERED = 0x40;
constexpr uint8_t USB_CONFIG_REMOTE_WAKEUP = 0x20;
constexpr uint8_t usb_max_power(unsigned int milliamperes)
{
    return static_cast<uint8_t>(milliamperes / 2);  // in units of 2 mA
}

// The low and high bytes of a 16-bit field, as descriptors carry it (little-endian).
constexpr uint8_t usb_lo(uint16_t value)
{
    return static_cast<uint8_t>(value & 0xFF);
}
constexpr uint8_t usb_hi(uint16_t value)
{
    return static_cast<uint8_t>(value >> 8);
}
