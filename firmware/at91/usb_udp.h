// USB device-port driver: the UDP's registers, FIFOs and banks, endpoint set-up,
// transfers with completion callbacks, stall, bus reset, suspend and resume. The D+
// pull-up and the USB lights are wired on the board: the driver drives them through
// the board's hooks below. The device core (usbd) sits on top.
#pragma once

#include <stdint.h>

// Transfer results, as passed to a completion callback and returned by udp_read/udp_write.
constexpr unsigned char USBD_STATUS_SUCCESS = 0;
constexpr unsigned char USBD_STATUS_LOCKED = 1;  // endpoint busy or not enabled
constexpr unsigned char USBD_STATUS_ABORTED = 2;  // transfer dropped (halt cleared)

// Completion callback: argument, status, bytes transferred, bytes not transferred.
using TransferCallback = void (*)(void* pArg, unsigned char status, unsigned int transferred, unsigned int remaining);

// What the driver reports upwards, from its interrupt.
struct UdpEvents {
    void (*bus_reset)();  // end of a bus reset: endpoint 0 alone enabled
    void (*suspend)();
    void (*resume)();
    void (*setup)(const uint8_t request[8]);  // a SETUP packet on endpoint 0
    bool (*powered)();  // the device is Powered or beyond (LED 1)
};

// Endpoint types (the values of the CSR's EPTYPE field).
enum class EpType : uint8_t { Control = 0, BulkOut = 2, InterruptOut = 3, BulkIn = 6, InterruptIn = 7 };

// The board's hooks (defined in board_pins.cpp).
void board_usb_initialize();  // sets up the pull-up's line, pull-up off
void board_usb_pullup(bool on);
void board_usb_resumed();  // the bus is awake: power light on, activity light off
void board_usb_suspended();  // both lights off
void board_usb_activity(bool on);  // the activity light, for the span of a USB interrupt

// Resets the port with every endpoint disabled, configures the pull-up line (off),
// switches the port's clocks on and installs its interrupt (AIC source 11, priority 2).
void udp_initialize(const UdpEvents* events);

// D+ pull-up on (the host sees the device) or off.
void udp_pullup(bool on);

// Enables an endpoint with the given type and resets its data toggle and banks.
// A transfer pending on it is dropped without its callback.
void udp_configure_endpoint(unsigned int ep, EpType type);
// Disables an endpoint; a pending transfer is dropped without its callback.
void udp_disable_endpoint(unsigned int ep);

// Starts an IN transfer. 0 when started (the first packet already copied into the FIFO),
// USBD_STATUS_LOCKED when the endpoint is busy or disabled: nothing sent, no callback.
// zlp: end with a zero-length packet when the last packet is full (control reads).
// The callback, if any, runs in the USB interrupt once the host has taken the last packet.
unsigned char udp_write(
    unsigned int ep, const void* data, unsigned int size, TransferCallback cb, void* arg, bool zlp = false);
// Starts an OUT transfer: completes with the first short packet or when size bytes are in;
// bytes of a packet beyond size are discarded. A packet that came while no read was pending
// waits in its bank. 0 when started, USBD_STATUS_LOCKED when busy or disabled.
unsigned char udp_read(unsigned int ep, void* data, unsigned int size, TransferCallback cb, void* arg);

// Stalls the current control request on endpoint 0 (the next SETUP clears it).
void udp_stall_control();
// Endpoint halt (SET_FEATURE / CLEAR_FEATURE ENDPOINT_HALT). Clearing resets the data
// toggle; an IN transfer caught in the FIFO is dropped with USBD_STATUS_ABORTED.
void udp_set_halt(unsigned int ep);
void udp_clear_halt(unsigned int ep);
bool udp_is_halted(unsigned int ep);

// Function address (0 leaves the Address state) and the configured flag.
void udp_set_address(unsigned int address);
void udp_set_configured(bool configured);

// The port's interrupt handler (installed by udp_initialize).
void udp_interrupt();
