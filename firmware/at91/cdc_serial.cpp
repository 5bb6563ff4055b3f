// CDC ACM serial driver over the device core. The line coding is kept and reported back,
// the control line state only kept; neither has an effect on the data pipe.
#include "at91/cdc_serial.h"

#include "at91/cpu.h"

#include "at91/usb_ch9.h"
#include "at91/usbd.h"

namespace {

constexpr unsigned int EP_DATA_OUT = 1;
constexpr unsigned int EP_DATA_IN = 2;
constexpr unsigned int EP_NOTIFICATION = 3;
constexpr uint16_t DATA_PACKET_SIZE = 64;
constexpr uint16_t NOTIFICATION_PACKET_SIZE = 64;
constexpr uint8_t NOTIFICATION_INTERVAL = 10;  // ms
constexpr uint8_t EP0_PACKET_SIZE = 8;

// The device's identity.
constexpr uint16_t VENDOR_ID = 0x03EB;
constexpr uint16_t PRODUCT_ID = 0x6119;
constexpr uint16_t DEVICE_RELEASE = 0x0100;  // 1.00
constexpr uint8_t NO_STRING = 0;
constexpr uint8_t PRODUCT_STRING = 1;
constexpr uint16_t LANGUAGE_EN_US = 0x0409;
constexpr uint8_t CONFIGURATION_VALUE = 1;
constexpr unsigned int MAX_POWER_MA = 100;

// The interfaces.
constexpr uint8_t COMMUNICATION_INTERFACE = 0;
constexpr uint8_t DATA_INTERFACE = 1;
constexpr uint8_t INTERFACE_COUNT = 2;

// CDC 1.10: class codes, functional descriptors and class requests.
constexpr uint8_t CDC_CLASS_COMMUNICATION = 0x02;  // device and interface class
constexpr uint8_t CDC_SUBCLASS_ACM = 0x02;  // abstract control model
constexpr uint8_t CDC_CLASS_DATA = 0x0A;
constexpr uint8_t CDC_NO_SUBCLASS = 0x00;
constexpr uint8_t CDC_NO_PROTOCOL = 0x00;
constexpr uint16_t CDC_RELEASE_1_10 = 0x0110;
constexpr uint8_t CDC_CS_INTERFACE = 0x24;  // bDescriptorType of a functional descriptor
constexpr unsigned int CDC_DESC_SUBTYPE = 2;  // offset of bDescriptorSubtype
constexpr uint8_t CDC_HEADER = 0x00;  // bDescriptorSubtype values
constexpr uint8_t CDC_CALL_MANAGEMENT = 0x01;
constexpr uint8_t CDC_ACM = 0x02;
constexpr uint8_t CDC_UNION = 0x06;
constexpr uint8_t CDC_HEADER_LENGTH = 5;
constexpr uint8_t CDC_CALL_MANAGEMENT_LENGTH = 5;
constexpr uint8_t CDC_ACM_LENGTH = 4;
constexpr uint8_t CDC_UNION_LENGTH = 5;
constexpr uint8_t CDC_CALL_MANAGEMENT_SELF = 1u << 0;  // the device handles call management itself
constexpr uint8_t CDC_ACM_LINE = 1u << 1;  // line coding, control line state, serial state

constexpr uint8_t SET_LINE_CODING = 0x20;
constexpr uint8_t GET_LINE_CODING = 0x21;
constexpr uint8_t SET_CONTROL_LINE_STATE = 0x22;
constexpr uint8_t REQ_CLASS_INTERFACE_OUT = USB_REQ_TYPE_CLASS | USB_REQ_RECIPIENT_INTERFACE;
constexpr uint8_t REQ_CLASS_INTERFACE_IN = USB_REQ_DIR_IN | USB_REQ_TYPE_CLASS | USB_REQ_RECIPIENT_INTERFACE;
constexpr uint16_t LINE_CODING_SIZE = 7;
constexpr uint16_t CARRIER_ACTIVATION = 1u << 1;  // RTS

// Line coding: bCharFormat, bParityType
constexpr uint8_t ONE_STOP_BIT = 0;
constexpr uint8_t NO_PARITY = 0;
constexpr uint32_t LINE_RATE = 12000000;
constexpr uint8_t LINE_DATA_BITS = 8;

constexpr uint8_t DEVICE_DESCRIPTOR[] = {
    USB_DEVICE_DESC_LENGTH, USB_DESC_DEVICE, usb_lo(USB_BCD_2_0), usb_hi(USB_BCD_2_0), CDC_CLASS_COMMUNICATION,
    CDC_NO_SUBCLASS, CDC_NO_PROTOCOL, EP0_PACKET_SIZE, usb_lo(VENDOR_ID), usb_hi(VENDOR_ID), usb_lo(PRODUCT_ID),
    usb_hi(PRODUCT_ID), usb_lo(DEVICE_RELEASE), usb_hi(DEVICE_RELEASE),
    NO_STRING,  // manufacturer
    PRODUCT_STRING,
    NO_STRING,  // serial number
    1,  // configurations
};
static_assert(sizeof DEVICE_DESCRIPTOR == USB_DEVICE_DESC_LENGTH);

constexpr uint16_t CONFIGURATION_TOTAL_LENGTH = USB_CONFIGURATION_DESC_LENGTH + USB_INTERFACE_DESC_LENGTH +
    CDC_HEADER_LENGTH + CDC_CALL_MANAGEMENT_LENGTH + CDC_ACM_LENGTH + CDC_UNION_LENGTH + USB_ENDPOINT_DESC_LENGTH +
    USB_INTERFACE_DESC_LENGTH + 2 * USB_ENDPOINT_DESC_LENGTH;

constexpr uint8_t CONFIGURATION_DESCRIPTOR[] = {
    // configuration 1: two interfaces, self-powered, 100 mA
    USB_CONFIGURATION_DESC_LENGTH,
    USB_DESC_CONFIGURATION,
    usb_lo(CONFIGURATION_TOTAL_LENGTH),
    usb_hi(CONFIGURATION_TOTAL_LENGTH),
    INTERFACE_COUNT,
    CONFIGURATION_VALUE,
    NO_STRING,
    USB_CONFIG_ONE | USB_CONFIG_SELF_POWERED,
    usb_max_power(MAX_POWER_MA),
    // interface 0: communications, abstract control model, one endpoint
    USB_INTERFACE_DESC_LENGTH,
    USB_DESC_INTERFACE,
    COMMUNICATION_INTERFACE,
    0,  // alternate setting
    1,  // endpoints
    CDC_CLASS_COMMUNICATION,
    CDC_SUBCLASS_ACM,
    CDC_NO_PROTOCOL,
    NO_STRING,
    // header functional descriptor, CDC 1.10
    CDC_HEADER_LENGTH,
    CDC_CS_INTERFACE,
    CDC_HEADER,
    usb_lo(CDC_RELEASE_1_10),
    usb_hi(CDC_RELEASE_1_10),
    // call management: handled by the device, data interface 0
    CDC_CALL_MANAGEMENT_LENGTH,
    CDC_CS_INTERFACE,
    CDC_CALL_MANAGEMENT,
    CDC_CALL_MANAGEMENT_SELF,
    COMMUNICATION_INTERFACE,
    // abstract control management: line coding and control line state requests
    CDC_ACM_LENGTH,
    CDC_CS_INTERFACE,
    CDC_ACM,
    CDC_ACM_LINE,
    // union: controlling interface 0, subordinate interface 1
    CDC_UNION_LENGTH,
    CDC_CS_INTERFACE,
    CDC_UNION,
    COMMUNICATION_INTERFACE,
    DATA_INTERFACE,
    // endpoint 0x83: interrupt IN, 64 bytes, every 10 ms (declared, never used)
    USB_ENDPOINT_DESC_LENGTH,
    USB_DESC_ENDPOINT,
    USB_EP_DIR_IN | EP_NOTIFICATION,
    USB_EP_INTERRUPT,
    usb_lo(NOTIFICATION_PACKET_SIZE),
    usb_hi(NOTIFICATION_PACKET_SIZE),
    NOTIFICATION_INTERVAL,
    // interface 1: CDC data, two endpoints
    USB_INTERFACE_DESC_LENGTH,
    USB_DESC_INTERFACE,
    DATA_INTERFACE,
    0,  // alternate setting
    2,  // endpoints
    CDC_CLASS_DATA,
    CDC_NO_SUBCLASS,
    CDC_NO_PROTOCOL,
    NO_STRING,
    // endpoint 0x01: bulk OUT, 64 bytes
    USB_ENDPOINT_DESC_LENGTH,
    USB_DESC_ENDPOINT,
    EP_DATA_OUT,
    USB_EP_BULK,
    usb_lo(DATA_PACKET_SIZE),
    usb_hi(DATA_PACKET_SIZE),
    0,  // interval: none for bulk
    // endpoint 0x82: bulk IN, 64 bytes
    USB_ENDPOINT_DESC_LENGTH,
    USB_DESC_ENDPOINT,
    USB_EP_DIR_IN | EP_DATA_IN,
    USB_EP_BULK,
    usb_lo(DATA_PACKET_SIZE),
    usb_hi(DATA_PACKET_SIZE),
    0,
};

// The length a descriptor of this type (and CDC subtype) must give in its bLength; 0 if unknown.
constexpr unsigned int expected_length(const uint8_t* d)
{
    switch (d[USB_DESC_TYPE]) {
    case USB_DESC_CONFIGURATION: return USB_CONFIGURATION_DESC_LENGTH;
    case USB_DESC_INTERFACE: return USB_INTERFACE_DESC_LENGTH;
    case USB_DESC_ENDPOINT: return USB_ENDPOINT_DESC_LENGTH;
    case CDC_CS_INTERFACE:
        switch (d[CDC_DESC_SUBTYPE]) {
        case CDC_HEADER: return CDC_HEADER_LENGTH;
        case CDC_CALL_MANAGEMENT: return CDC_CALL_MANAGEMENT_LENGTH;
        case CDC_ACM: return CDC_ACM_LENGTH;
        case CDC_UNION: return CDC_UNION_LENGTH;
        default: return 0;
        }
    default: return 0;
    }
}

// True when the parts, walked by their bLength fields, each have their type's length
// and together fill exactly 'size' bytes: what the host's parser will do with them.
constexpr bool parts_fill(const uint8_t* d, unsigned int size)
{
    unsigned int at = 0;
    while (at < size) {
        const unsigned int length = d[at + USB_DESC_LENGTH];
        if (length == 0 || length != expected_length(d + at) || at + length > size) {
            return false;
        }
        at += length;
    }
    return at == size;
}

static_assert(sizeof CONFIGURATION_DESCRIPTOR == CONFIGURATION_TOTAL_LENGTH);
static_assert(parts_fill(CONFIGURATION_DESCRIPTOR, sizeof CONFIGURATION_DESCRIPTOR));

// A string descriptor: bLength, STRING, then the text in UTF-16LE (ASCII here).
template <unsigned int N> struct UsbString {
    uint8_t bytes[2 + 2 * (N - 1)];
};
template <unsigned int N> constexpr UsbString<N> usb_string(const char (&text)[N])
{
    UsbString<N> s{};
    s.bytes[USB_DESC_LENGTH] = sizeof s.bytes;
    s.bytes[USB_DESC_TYPE] = USB_DESC_STRING;
    for (unsigned int i = 0; i + 1 < N; ++i) {
        s.bytes[2 + 2 * i] = static_cast<uint8_t>(text[i]);
        s.bytes[3 + 2 * i] = 0;
    }
    return s;
}

constexpr uint8_t LANGUAGE_STRING[] = {4, USB_DESC_STRING, usb_lo(LANGUAGE_EN_US), usb_hi(LANGUAGE_EN_US)};
static_assert(LANGUAGE_STRING[USB_DESC_LENGTH] == sizeof LANGUAGE_STRING);
constexpr UsbString PRODUCT = usb_string("AT91USBSerial");
static_assert(PRODUCT.bytes[USB_DESC_LENGTH] == sizeof PRODUCT.bytes);

const uint8_t* const strings[] = {LANGUAGE_STRING, PRODUCT.bytes};

// The line coding as it goes on the wire; the control request reads and writes it whole.
uint8_t lineCoding[LINE_CODING_SIZE];
uint8_t lineCodingIn[LINE_CODING_SIZE];
// The carrier-activation (RTS) bit the host last set: kept, acted on by nothing.
volatile bool carrier = false;

void set_line_coding(uint32_t rate, uint8_t format, uint8_t parity, uint8_t bits)
{
    lineCoding[0] = static_cast<uint8_t>(rate);
    lineCoding[1] = static_cast<uint8_t>(rate >> 8);
    lineCoding[2] = static_cast<uint8_t>(rate >> 16);
    lineCoding[3] = static_cast<uint8_t>(rate >> 24);
    lineCoding[4] = format;
    lineCoding[5] = parity;
    lineCoding[6] = bits;
}

void line_coding_received(void*, unsigned char status, unsigned int transferred, unsigned int)
{
    if (status != USBD_STATUS_SUCCESS || transferred != LINE_CODING_SIZE) {
        usbd_control_stall();  // a short data stage is not a line coding
        return;
    }
    for (unsigned int i = 0; i < LINE_CODING_SIZE; ++i) {
        lineCoding[i] = lineCodingIn[i];
    }
    usbd_control_ack();
}

bool class_request(const UsbRequest& r)
{
    switch (r.bRequest) {
    case SET_LINE_CODING:
        if (r.bmRequestType != REQ_CLASS_INTERFACE_OUT || r.wLength != LINE_CODING_SIZE || r.wValue != 0) {
            return false;
        }
        usbd_control_receive(lineCodingIn, LINE_CODING_SIZE, line_coding_received);
        return true;
    case GET_LINE_CODING:
        if (r.bmRequestType != REQ_CLASS_INTERFACE_IN || r.wValue != 0) {
            return false;
        }
        usbd_control_send(lineCoding, LINE_CODING_SIZE, r.wLength);
        return true;
    case SET_CONTROL_LINE_STATE:
        if (r.bmRequestType != REQ_CLASS_INTERFACE_OUT || r.wLength != 0) {
            return false;
        }
        carrier = (r.wValue & CARRIER_ACTIVATION) != 0;
        usbd_control_ack();
        return true;
    default: return false;
    }
}

const UsbdDriver cdcDriver = {
    DEVICE_DESCRIPTOR,
    CONFIGURATION_DESCRIPTOR,
    strings,
    sizeof strings / sizeof strings[0],
    class_request,
};

}  // namespace

void CDCDSerialDriver_Initialize()
{
    set_line_coding(LINE_RATE, ONE_STOP_BIT, NO_PARITY, LINE_DATA_BITS);
    carrier = false;
    usbd_initialize(&cdcDriver);
}

RAMFUNC unsigned char CDCDSerialDriver_Read(void* data, unsigned int size, TransferCallback callback, void* argument)
{
    return usbd_read(EP_DATA_OUT, data, size, callback, argument) == USBD_STATUS_SUCCESS ? 0 : 1;
}

RAMFUNC unsigned char CDCDSerialDriver_Write(
    const void* data, unsigned int size, TransferCallback callback, void* argument)
{
    return usbd_write(EP_DATA_IN, data, size, callback, argument) == USBD_STATUS_SUCCESS ? 0 : 1;
}
