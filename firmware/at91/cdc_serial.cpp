// CDC ACM serial driver over the device core. The line coding and the control line
// state are only kept and reported back; they have no effect on the data pipe.
#include "at91/cdc_serial.h"

#include "at91/cpu.h"

#include "at91/usbd.h"

namespace {

constexpr unsigned int EP_DATA_OUT = 1;
constexpr unsigned int EP_DATA_IN = 2;

constexpr uint8_t SET_LINE_CODING = 0x20;
constexpr uint8_t GET_LINE_CODING = 0x21;
constexpr uint8_t SET_CONTROL_LINE_STATE = 0x22;
constexpr uint8_t REQ_CLASS_INTERFACE_OUT = 0x21;
constexpr uint8_t REQ_CLASS_INTERFACE_IN = 0xA1;
constexpr uint16_t LINE_CODING_SIZE = 7;
constexpr uint16_t CARRIER_ACTIVATION = 1u << 1;  // RTS

const uint8_t deviceDescriptor[18] = {
    18, 0x01,  // bLength, DEVICE
    0x00, 0x02,  // USB 2.0
    0x02,  // communications device class
    0x00, 0x00,  // subclass, protocol
    8,  // endpoint 0 packet size
    0xEB, 0x03,  // idVendor
    0x19, 0x61,  // idProduct
    0x00, 0x01,  // bcdDevice 1.00
    0,  // no manufacturer string
    1,  // product string
    0,  // no serial number
    1,  // one configuration
};

const uint8_t configurationDescriptor[67] = {
    // configuration 1: two interfaces, self-powered, 100 mA
    9,
    0x02,
    67,
    0,
    2,
    1,
    0,
    0xC0,
    50,
    // interface 0: communications, abstract control model, one endpoint
    9,
    0x04,
    0,
    0,
    1,
    0x02,
    0x02,
    0x00,
    0,
    // header functional descriptor, CDC 1.10
    5,
    0x24,
    0x00,
    0x10,
    0x01,
    // call management: capabilities 0x01, data interface 0
    5,
    0x24,
    0x01,
    0x01,
    0x00,
    // abstract control management: line coding and control line state requests
    4,
    0x24,
    0x02,
    0x02,
    // union: controlling interface 0, subordinate interface 1
    5,
    0x24,
    0x06,
    0x00,
    0x01,
    // endpoint 0x83: interrupt IN, 64 bytes, every 10 ms (declared, never used)
    7,
    0x05,
    0x83,
    0x03,
    64,
    0,
    10,
    // interface 1: CDC data, two endpoints
    9,
    0x04,
    1,
    0,
    2,
    0x0A,
    0x00,
    0x00,
    0,
    // endpoint 0x01: bulk OUT, 64 bytes
    7,
    0x05,
    0x01,
    0x02,
    64,
    0,
    0,
    // endpoint 0x82: bulk IN, 64 bytes
    7,
    0x05,
    0x82,
    0x02,
    64,
    0,
    0,
};

const uint8_t languageString[4] = {4, 0x03, 0x09, 0x04};  // English (United States)

const uint8_t productString[28] = {
    28,
    0x03,
    'A',
    0,
    'T',
    0,
    '9',
    0,
    '1',
    0,
    'U',
    0,
    'S',
    0,
    'B',
    0,
    'S',
    0,
    'e',
    0,
    'r',
    0,
    'i',
    0,
    'a',
    0,
    'l',
    0,
};

const uint8_t* const strings[] = {languageString, productString};

// The line coding as it goes on the wire; the control request reads and writes it whole.
uint8_t lineCoding[LINE_CODING_SIZE];
uint8_t lineCodingIn[LINE_CODING_SIZE];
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
    deviceDescriptor,
    configurationDescriptor,
    strings,
    sizeof strings / sizeof strings[0],
    class_request,
};

}  // namespace

void CDCDSerialDriver_Initialize()
{
    set_line_coding(12000000, 0, 0, 8);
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

CDCLineCoding CDCDSerialDriver_GetLineCoding()
{
    CDCLineCoding c;
    c.dwDTERate = static_cast<uint32_t>(lineCoding[0] | (lineCoding[1] << 8) | (lineCoding[2] << 16)) |
        (static_cast<uint32_t>(lineCoding[3]) << 24);
    c.bCharFormat = lineCoding[4];
    c.bParityType = lineCoding[5];
    c.bDataBits = lineCoding[6];
    return c;
}

bool CDCDSerialDriver_GetCarrier()
{
    return carrier;
}
