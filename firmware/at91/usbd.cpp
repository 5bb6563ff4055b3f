// USB device core: device states and the standard requests of USB 2.0 chapter 9.
// The device is full speed only and has one configuration; its endpoints are taken
// from the configuration descriptor when the host selects it.
#include "at91/usbd.h"

#include "at91/cpu.h"

#include "at91/dbgu.h"
#include "at91/regs_udp.h"
#include "at91/usb_ch9.h"

namespace {

const UsbdDriver* driver = nullptr;
volatile unsigned char deviceState = USBD_STATE_SUSPENDED;
volatile unsigned char previousState = USBD_STATE_POWERED;
uint8_t configuration = 0;
uint8_t pendingAddress = 0;
uint8_t reply[2];

// Trace words come from the USB interrupt, which preempts ISR_SSC: waiting there for the
// console (260 us for three characters) would take the capture past its buffer time of
// 152 us, so they are queued and leave from the main loop.
void trace(const char* word)
{
    DBGU_Queue(word);
}

uint16_t config_length()
{
    const uint8_t* c = driver->configuration + USB_CONFIGURATION_TOTAL_LENGTH;
    return static_cast<uint16_t>(c[0] | (c[1] << 8));
}

unsigned int interface_count()
{
    return driver->configuration[USB_CONFIGURATION_NUM_INTERFACES];
}

// Walks the configuration's descriptors; calls fn for each endpoint descriptor, stops
// early when fn returns true. Malformed lengths end the walk.
template <typename Fn> bool for_each_endpoint(Fn fn)
{
    const uint8_t* d = driver->configuration;
    unsigned int total = config_length();
    unsigned int at = 0;
    while (at + 2 <= total) {
        unsigned int len = d[at + USB_DESC_LENGTH];
        if (len < 2 || at + len > total) {
            return false;
        }
        if (d[at + USB_DESC_TYPE] == USB_DESC_ENDPOINT && len >= USB_ENDPOINT_DESC_LENGTH && fn(d + at)) {
            return true;
        }
        at += len;
    }
    return false;
}

// The endpoint descriptor with this address (direction bit included), or null.
const uint8_t* find_endpoint(uint8_t address)
{
    const uint8_t* found = nullptr;
    for_each_endpoint([&](const uint8_t* d) {
        if (d[USB_ENDPOINT_ADDRESS] == address) {
            found = d;
            return true;
        }
        return false;
    });
    return found;
}

EpType endpoint_type(const uint8_t* d)
{
    bool in = d[USB_ENDPOINT_ADDRESS] & USB_EP_DIR_IN;
    switch (d[USB_ENDPOINT_ATTRIBUTES] & USB_EP_TYPE_MASK) {
    case USB_EP_BULK: return in ? EpType::BulkIn : EpType::BulkOut;
    default: return in ? EpType::InterruptIn : EpType::InterruptOut;  // no isochronous endpoints here
    }
}

void disable_data_endpoints()
{
    for (unsigned int ep = 1; ep < UDP_NUM_ENDPOINTS; ++ep) {
        udp_disable_endpoint(ep);
    }
}

void address_acked(void*, unsigned char status, unsigned int, unsigned int)
{
    if (status != USBD_STATUS_SUCCESS) {
        return;
    }
    udp_set_address(pendingAddress);
    deviceState = pendingAddress ? USBD_STATE_ADDRESS : USBD_STATE_DEFAULT;
}

// A data endpoint the host may address in this state (0 always).
bool endpoint_valid(uint16_t wIndex)
{
    uint8_t address = static_cast<uint8_t>(wIndex & 0xFF);
    if ((wIndex & USB_EP_INDEX_RESERVED) != 0) {
        return false;
    }
    if ((address & USB_EP_NUMBER_MASK) == 0) {
        return true;
    }
    return deviceState == USBD_STATE_CONFIGURED && find_endpoint(address) != nullptr;
}

void get_descriptor(const UsbRequest& r)
{
    uint8_t type = static_cast<uint8_t>(r.wValue >> 8);
    uint8_t index = static_cast<uint8_t>(r.wValue & 0xFF);
    if (r.bmRequestType != (USB_REQ_DIR_IN | USB_REQ_RECIPIENT_DEVICE)) {
        usbd_control_stall();
        return;
    }
    switch (type) {
    case USB_DESC_DEVICE:
        if (index == 0) {
            usbd_control_send(driver->device, driver->device[USB_DESC_LENGTH], r.wLength);
            return;
        }
        break;
    case USB_DESC_CONFIGURATION:
        if (index == 0) {
            usbd_control_send(driver->configuration, config_length(), r.wLength);
            return;
        }
        break;
    case USB_DESC_STRING:
        if (index < driver->string_count) {
            usbd_control_send(driver->strings[index], driver->strings[index][USB_DESC_LENGTH], r.wLength);
            return;
        }
        break;
    default:
        // Device qualifier and other-speed configuration included: full speed only.
        break;
    }
    usbd_control_stall();
}

void set_configuration(const UsbRequest& r)
{
    if (r.bmRequestType != 0 || r.wIndex != 0 || r.wLength != 0 || r.wValue > 1 || deviceState < USBD_STATE_ADDRESS) {
        usbd_control_stall();
        return;
    }
    trace("sC ");
    disable_data_endpoints();
    configuration = static_cast<uint8_t>(r.wValue);
    if (configuration) {
        for_each_endpoint([](const uint8_t* d) {
            udp_configure_endpoint(d[USB_ENDPOINT_ADDRESS] & USB_EP_NUMBER_MASK, endpoint_type(d));
            return false;
        });
        udp_set_configured(true);
        deviceState = USBD_STATE_CONFIGURED;
    } else {
        udp_set_configured(false);
        deviceState = USBD_STATE_ADDRESS;
    }
    usbd_control_ack();
}

void feature(const UsbRequest& r, bool set)
{
    uint8_t recipient = r.bmRequestType & USB_REQ_RECIPIENT_MASK;
    if ((r.bmRequestType & USB_REQ_DIR_IN) || r.wLength != 0 || recipient != USB_REQ_RECIPIENT_ENDPOINT ||
        r.wValue != USB_FEATURE_ENDPOINT_HALT || !endpoint_valid(r.wIndex)) {
        // No remote wake-up, no test modes at full speed.
        usbd_control_stall();
        return;
    }
    unsigned int ep = r.wIndex & USB_EP_NUMBER_MASK;
    if (ep != 0) {
        if (set) {
            udp_set_halt(ep);
        } else {
            udp_clear_halt(ep);
        }
    }
    usbd_control_ack();
}

void get_status(const UsbRequest& r)
{
    uint8_t recipient = r.bmRequestType & USB_REQ_RECIPIENT_MASK;
    if (!(r.bmRequestType & USB_REQ_DIR_IN) || r.wValue != 0) {
        usbd_control_stall();
        return;
    }
    reply[0] = 0;
    reply[1] = 0;
    switch (recipient) {
    case USB_REQ_RECIPIENT_DEVICE:
        if (r.wIndex != 0) {
            usbd_control_stall();
            return;
        }
        reply[0] = USB_STATUS_SELF_POWERED;  // remote wake-up off
        break;
    case USB_REQ_RECIPIENT_INTERFACE:
        if (deviceState != USBD_STATE_CONFIGURED || r.wIndex >= interface_count()) {
            usbd_control_stall();
            return;
        }
        break;
    case USB_REQ_RECIPIENT_ENDPOINT:
        if (!endpoint_valid(r.wIndex)) {
            usbd_control_stall();
            return;
        }
        reply[0] = udp_is_halted(r.wIndex & USB_EP_NUMBER_MASK) ? USB_STATUS_HALT : 0;
        break;
    default: usbd_control_stall(); return;
    }
    usbd_control_send(reply, 2, r.wLength);
}

void interface_request(const UsbRequest& r)
{
    bool get = r.bRequest == USB_REQ_GET_INTERFACE;
    bool ok = deviceState == USBD_STATE_CONFIGURED && r.wIndex < interface_count() &&
        (r.bmRequestType & USB_REQ_RECIPIENT_MASK) == USB_REQ_RECIPIENT_INTERFACE &&
        ((r.bmRequestType & USB_REQ_DIR_IN) != 0) == get;
    if (!ok || (get ? r.wValue != 0 : (r.wValue != 0 || r.wLength != 0))) {
        usbd_control_stall();  // one alternate setting per interface
        return;
    }
    if (get) {
        reply[0] = 0;
        usbd_control_send(reply, 1, r.wLength);
    } else {
        usbd_control_ack();
    }
}

void standard_request(const UsbRequest& r)
{
    switch (r.bRequest) {
    case USB_REQ_GET_STATUS: get_status(r); break;
    case USB_REQ_CLEAR_FEATURE: feature(r, false); break;
    case USB_REQ_SET_FEATURE: feature(r, true); break;
    case USB_REQ_SET_ADDRESS:
        if (r.bmRequestType != 0 || r.wValue > 127 || r.wIndex != 0 || r.wLength != 0 ||
            deviceState == USBD_STATE_CONFIGURED || deviceState < USBD_STATE_DEFAULT) {
            usbd_control_stall();
            return;
        }
        trace("sA ");
        pendingAddress = static_cast<uint8_t>(r.wValue);
        // The new address takes effect once the status stage went out at the old one.
        if (udp_write(0, nullptr, 0, address_acked, nullptr) != USBD_STATUS_SUCCESS) {
            usbd_control_stall();
        }
        break;
    case USB_REQ_GET_DESCRIPTOR: get_descriptor(r); break;
    case USB_REQ_GET_CONFIGURATION:
        if (r.bmRequestType != USB_REQ_DIR_IN || r.wValue != 0 || r.wIndex != 0) {
            usbd_control_stall();
            return;
        }
        reply[0] = configuration;
        usbd_control_send(reply, 1, r.wLength);
        break;
    case USB_REQ_SET_CONFIGURATION: set_configuration(r); break;
    case USB_REQ_GET_INTERFACE:
    case USB_REQ_SET_INTERFACE: interface_request(r); break;
    default:
        // SET_DESCRIPTOR, SYNCH_FRAME and anything unknown.
        usbd_control_stall();
        break;
    }
}

void on_setup(const uint8_t p[8])
{
    UsbRequest r;
    r.bmRequestType = p[0];
    r.bRequest = p[1];
    r.wValue = static_cast<uint16_t>(p[2] | (p[3] << 8));
    r.wIndex = static_cast<uint16_t>(p[4] | (p[5] << 8));
    r.wLength = static_cast<uint16_t>(p[6] | (p[7] << 8));
    if ((r.bmRequestType & USB_REQ_TYPE_MASK) == USB_REQ_TYPE_STANDARD) {
        standard_request(r);
    } else if (!(driver->class_request && driver->class_request(r))) {
        usbd_control_stall();
    }
}

void on_bus_reset()
{
    // The port has disabled every endpoint but 0; transfers went without callbacks.
    configuration = 0;
    deviceState = USBD_STATE_DEFAULT;
}

void on_suspend()
{
    if (deviceState != USBD_STATE_SUSPENDED) {
        previousState = deviceState;
        deviceState = USBD_STATE_SUSPENDED;
    }
}

void on_resume()
{
    if (deviceState == USBD_STATE_SUSPENDED) {
        deviceState = previousState;
    }
}

RAMFUNC bool powered()
{
    return deviceState >= USBD_STATE_POWERED;
}

const UdpEvents EVENTS = {on_bus_reset, on_suspend, on_resume, on_setup, powered};

}  // namespace

RAMFUNC unsigned char USBD_GetState()
{
    return deviceState;
}

void USBD_Connect()
{
    udp_pullup(true);
}

void USBD_Disconnect()
{
    udp_pullup(false);
    if (deviceState >= USBD_STATE_DEFAULT) {
        deviceState = USBD_STATE_POWERED;
    }
    if (previousState >= USBD_STATE_DEFAULT) {
        previousState = USBD_STATE_POWERED;
    }
}

void usbd_initialize(const UsbdDriver* d)
{
    driver = d;
    configuration = 0;
    previousState = USBD_STATE_POWERED;
    deviceState = USBD_STATE_SUSPENDED;
    udp_initialize(&EVENTS);
}

RAMFUNC unsigned char usbd_write(unsigned int ep, const void* data, unsigned int size, TransferCallback cb, void* arg)
{
    if (ep == 0 || deviceState != USBD_STATE_CONFIGURED) {
        return USBD_STATUS_LOCKED;
    }
    return udp_write(ep, data, size, cb, arg);
}

RAMFUNC unsigned char usbd_read(unsigned int ep, void* data, unsigned int size, TransferCallback cb, void* arg)
{
    if (ep == 0 || deviceState != USBD_STATE_CONFIGURED) {
        return USBD_STATUS_LOCKED;
    }
    return udp_read(ep, data, size, cb, arg);
}

void usbd_control_send(const void* data, unsigned int size, unsigned int wLength)
{
    unsigned int n = size < wLength ? size : wLength;
    // A reply shorter than asked that ends on a full packet needs a zero-length packet.
    if (udp_write(0, data, n, nullptr, nullptr, n < wLength) != USBD_STATUS_SUCCESS) {
        usbd_control_stall();
    }
}

void usbd_control_receive(void* data, unsigned int size, TransferCallback cb)
{
    if (udp_read(0, data, size, cb, nullptr) != USBD_STATUS_SUCCESS) {
        usbd_control_stall();
    }
}

void usbd_control_ack()
{
    if (udp_write(0, nullptr, 0, nullptr, nullptr) != USBD_STATUS_SUCCESS) {
        usbd_control_stall();
    }
}

void usbd_control_stall()
{
    udp_stall_control();
}
