// USB device-port driver. Endpoint 0 carries control transfers in 8-byte packets;
// endpoints 1 and 2 have two banks each: OUT packets are taken from the banks in the
// order they filled, IN packets are loaded one at a time (each transfer here fits one
// packet, and a refill only after TXCOMP can never race the hardware's clearing of
// TXPKTRDY). Endpoint 3 is enabled when configured and otherwise left alone.
#include "at91/usb_udp.h"

#include "at91/aic.h"
#include "at91/cpu.h"
#include "at91/regs_aic.h"
#include "at91/regs_pmc.h"
#include "at91/regs_udp.h"
#include "at91/usb_ch9.h"

namespace {

using at91::reg;

constexpr unsigned int USB_PRIORITY = 2;

// EpType's values are those of the CSR's EPTYPE field.
constexpr uint32_t eptype(EpType type)
{
    return static_cast<uint32_t>(type) << UDP_EPTYPE_SHIFT;
}
static_assert(eptype(EpType::Control) == UDP_EPTYPE_CTRL);
static_assert(eptype(EpType::BulkOut) == UDP_EPTYPE_BULK_OUT);
static_assert(eptype(EpType::InterruptOut) == UDP_EPTYPE_INT_OUT);
static_assert(eptype(EpType::BulkIn) == UDP_EPTYPE_BULK_IN);
static_assert(eptype(EpType::InterruptIn) == UDP_EPTYPE_INT_IN);

// The CSR flags take a few UDPCK cycles to follow a write; the wait is bounded so
// that a flag the hardware changes meanwhile (TXPKTRDY taken at once) cannot hang us.
constexpr unsigned int CSR_SYNC_POLLS = 32;

enum class EpState : uint8_t { Disabled, Idle, Sending, Receiving };

struct Endpoint {
    volatile EpState state;
    volatile bool halted;
    uint8_t banks;  // 1 or 2
    uint8_t next_bank;  // OUT: bank the next packet is taken from (0 or 1)
    uint16_t max_packet;
    bool zlp;  // IN: a zero-length packet still to follow
    bool out_dir;  // OUT endpoint (or control)
    uint8_t* out_data;
    const uint8_t* in_data;
    unsigned int remaining;
    unsigned int transferred;
    unsigned int in_flight;  // bytes of the packet now in the FIFO
    TransferCallback cb;
    void* arg;
};

const uint16_t MAX_PACKET[UDP_NUM_ENDPOINTS] = {8, 64, 64, 64};
const uint8_t BANKS[UDP_NUM_ENDPOINTS] = {1, 2, 2, 1};

Endpoint endpoints[UDP_NUM_ENDPOINTS];
const UdpEvents* events = nullptr;

// IRQ masked in the core while a transfer is claimed and started: the main loop, the
// SSC handler and the USB handler all start transfers, and the check of the endpoint
// and its claim must be one step.
using at91::irq_restore;
using at91::irq_save;

RAMFUNC uint32_t csr(unsigned int ep)
{
    return reg<UDP_BASE, UDP_CSR>(ep);
}

RAMFUNC void csr_wait(unsigned int ep, uint32_t flags, uint32_t want)
{
    for (unsigned int i = 0; i < CSR_SYNC_POLLS; ++i) {
        if ((csr(ep) & flags) == want) {
            return;
        }
    }
}

// Sets control bits (TXPKTRDY, FORCESTALL, DIR), leaving the hardware flags alone.
RAMFUNC void csr_set(unsigned int ep, uint32_t flags)
{
    reg<UDP_BASE, UDP_CSR>(ep) = csr(ep) | UDP_CSR_CLEAR_BY_ZERO | flags;
    csr_wait(ep, flags, flags);
}

// Clears hardware flags (by writing 0) or control bits, leaving the other flags alone.
RAMFUNC void csr_clear(unsigned int ep, uint32_t flags)
{
    reg<UDP_BASE, UDP_CSR>(ep) = (csr(ep) | UDP_CSR_CLEAR_BY_ZERO) & ~flags;
    csr_wait(ep, flags, 0);
}

RAMFUNC void reset_endpoint_fifo(unsigned int ep)
{
    reg(UDP_BASE, UDP_RST_EP) = UDP_EP(ep);
    reg(UDP_BASE, UDP_RST_EP) = 0;
}

// Drops whatever the endpoint was doing, without a callback.
RAMFUNC void drop_transfer(Endpoint& e)
{
    e.cb = nullptr;
    e.remaining = 0;
    e.in_flight = 0;
    e.zlp = false;
}

// Copies the next packet (possibly empty) into the FIFO and hands it to the hardware.
RAMFUNC void load_packet(unsigned int ep)
{
    Endpoint& e = endpoints[ep];
    unsigned int n = e.remaining < e.max_packet ? e.remaining : e.max_packet;
    volatile uint32_t& fdr = reg<UDP_BASE, UDP_FDR>(ep);
    const uint8_t* p = e.in_data;
    unsigned int i = 0;
    // Four bytes a turn: the copy runs inside ISR_SSC, whose time is short.
    for (; i + 4 <= n; i += 4) {
        fdr = p[i];
        fdr = p[i + 1];
        fdr = p[i + 2];
        fdr = p[i + 3];
    }
    for (; i < n; ++i) {
        fdr = p[i];
    }
    e.in_data += n;
    e.remaining -= n;
    e.in_flight = n;
    if (e.remaining == 0 && n < e.max_packet) {
        e.zlp = false;  // a short packet ends the transfer by itself
    }
    csr_set(ep, UDP_TXPKTRDY);
}

RAMFUNC void finish(unsigned int ep, unsigned char status)
{
    Endpoint& e = endpoints[ep];
    TransferCallback cb = e.cb;
    void* arg = e.arg;
    unsigned int done = e.transferred;
    unsigned int left = e.remaining;
    drop_transfer(e);
    e.state = EpState::Idle;
    if (ep != 0 && !e.out_dir) {
        reg(UDP_BASE, UDP_IDR) = UDP_EPINT(ep);
    }
    if (cb) {
        cb(arg, status, done, left);
    }
}

RAMFUNC void on_tx_complete(unsigned int ep)
{
    Endpoint& e = endpoints[ep];
    csr_clear(ep, UDP_TXCOMP);
    if (e.state != EpState::Sending) {
        return;  // a status-stage packet, or a transfer dropped meanwhile
    }
    e.transferred += e.in_flight;
    e.in_flight = 0;
    if (e.remaining > 0 || e.zlp) {
        if (e.remaining == 0) {
            e.zlp = false;
        }
        load_packet(ep);
        return;
    }
    finish(ep, USBD_STATUS_SUCCESS);
}

// Takes one OUT packet from `bank` (UDP_RX_DATA_BK0 or UDP_RX_DATA_BK1).
RAMFUNC void on_rx_packet(unsigned int ep, uint32_t bank, uint32_t status)
{
    Endpoint& e = endpoints[ep];
    unsigned int count = (status & UDP_RXBYTECNT) >> UDP_RXBYTECNT_SHIFT;
    unsigned int n = count < e.remaining ? count : e.remaining;
    volatile uint32_t& fdr = reg<UDP_BASE, UDP_FDR>(ep);
    for (unsigned int i = 0; i < n; ++i) {
        e.out_data[i] = static_cast<uint8_t>(fdr);
    }
    e.out_data += n;
    e.remaining -= n;
    e.transferred += n;
    // Clearing the bank discards the bytes not read.
    csr_clear(ep, bank);
    if (e.banks == 2) {
        e.next_bank = bank == UDP_RX_DATA_BK0 ? 1 : 0;
    }
    if (e.remaining == 0 || count < e.max_packet) {
        finish(ep, USBD_STATUS_SUCCESS);
    }
}

RAMFUNC void on_endpoint(unsigned int ep)
{
    Endpoint& e = endpoints[ep];
    uint32_t status = csr(ep);

    if (status & UDP_STALLSENT) {
        // A halted endpoint keeps stalling; a control stall lasts only for its request.
        csr_clear(ep, (e.halted && ep != 0) ? UDP_STALLSENT : (UDP_STALLSENT | UDP_FORCESTALL));
        status = csr(ep);
    }
    if (status & UDP_TXCOMP) {
        on_tx_complete(ep);
        status = csr(ep);
    }
    uint32_t banks = status & (UDP_RX_DATA_BK0 | UDP_RX_DATA_BK1);
    if (banks) {
        if (e.state == EpState::Receiving) {
            uint32_t bank = banks;
            if (banks == (UDP_RX_DATA_BK0 | UDP_RX_DATA_BK1)) {
                bank = e.next_bank ? UDP_RX_DATA_BK1 : UDP_RX_DATA_BK0;
            }
            on_rx_packet(ep, bank, status);
        } else if (ep == 0) {
            // The status stage of a control read (or an OUT nobody asked for).
            csr_clear(0, banks);
            if (e.state == EpState::Sending) {
                // The host ended the data stage early.
                if (csr(0) & UDP_TXPKTRDY) {
                    csr_clear(0, UDP_TXPKTRDY);
                }
                finish(0, USBD_STATUS_SUCCESS);
            }
        } else {
            // No read pending: the packet waits in its bank; stop hearing about it.
            reg(UDP_BASE, UDP_IDR) = UDP_EPINT(ep);
        }
    }
    if (ep == 0 && (csr(0) & UDP_RXSETUP)) {
        uint8_t request[8];
        volatile uint32_t& fdr = reg<UDP_BASE, UDP_FDR>(0);
        for (unsigned int i = 0; i < 8; ++i) {
            request[i] = static_cast<uint8_t>(fdr);
        }
        // The direction of the data stage must be set before RXSETUP is cleared.
        if (request[0] & USB_REQ_DIR_IN) {
            csr_set(0, UDP_DIR);
        } else {
            csr_clear(0, UDP_DIR);
        }
        csr_clear(0, UDP_RXSETUP | UDP_FORCESTALL);
        // A new SETUP ends whatever control transfer was under way.
        drop_transfer(e);
        if (csr(0) & UDP_TXPKTRDY) {
            csr_clear(0, UDP_TXPKTRDY);  // writing 0 cancels the packet not yet taken
        }
        e.state = EpState::Idle;
        if (events && events->setup) {
            events->setup(request);
        }
    }
}

void on_bus_reset()
{
    reg(UDP_BASE, UDP_ICR) = UDP_ENDBUSRES | UDP_RXSUSP | UDP_RXRSM | UDP_WAKEUP | UDP_EXTRSM | UDP_SOFINT;
    for (unsigned int ep = 0; ep < UDP_NUM_ENDPOINTS; ++ep) {
        drop_transfer(endpoints[ep]);
        endpoints[ep].state = EpState::Disabled;
        endpoints[ep].halted = false;
        reg<UDP_BASE, UDP_CSR>(ep) = 0;
    }
    reg(UDP_BASE, UDP_RST_EP) = UDP_EP(0) | UDP_EP(1) | UDP_EP(2) | UDP_EP(3);
    reg(UDP_BASE, UDP_RST_EP) = 0;
    reg(UDP_BASE, UDP_IDR) = UDP_EPINT1 | UDP_EPINT2 | UDP_EPINT3;
    reg(UDP_BASE, UDP_GLB_STAT) = 0;
    reg(UDP_BASE, UDP_FADDR) = UDP_FEN;
    udp_configure_endpoint(0, EpType::Control);
    reg(UDP_BASE, UDP_IER) = UDP_EPINT0 | UDP_RXSUSP | UDP_RXRSM | UDP_WAKEUP;
    if (events && events->bus_reset) {
        events->bus_reset();
    }
}

}  // namespace

void udp_initialize(const UdpEvents* ev)
{
    events = ev;
    for (unsigned int ep = 0; ep < UDP_NUM_ENDPOINTS; ++ep) {
        Endpoint& e = endpoints[ep];
        drop_transfer(e);
        e.state = EpState::Disabled;
        e.halted = false;
        e.banks = BANKS[ep];
        e.next_bank = 0;
        e.max_packet = MAX_PACKET[ep];
        e.out_dir = true;
    }
    board_usb_initialize();
    reg(PMC_BASE, PMC_PCER) = 1u << ID_UDP;
    reg(PMC_BASE, PMC_SCER) = PMC_UDP;
    reg(UDP_BASE, UDP_TXVC) = 0;  // transceiver on
    reg(UDP_BASE, UDP_IDR) = ~0u;
    reg(UDP_BASE, UDP_ICR) = ~0u;
    for (unsigned int ep = 0; ep < UDP_NUM_ENDPOINTS; ++ep) {
        reg<UDP_BASE, UDP_CSR>(ep) = 0;
    }
    reg(UDP_BASE, UDP_RST_EP) = UDP_EP(0) | UDP_EP(1) | UDP_EP(2) | UDP_EP(3);
    reg(UDP_BASE, UDP_RST_EP) = 0;
    reg(UDP_BASE, UDP_GLB_STAT) = 0;
    reg(UDP_BASE, UDP_FADDR) = 0;
    reg(UDP_BASE, UDP_IER) = UDP_RXSUSP | UDP_RXRSM | UDP_WAKEUP;
    AIC_ConfigureIT(ID_UDP, USB_PRIORITY | AIC_SRCTYPE_INT_LEVEL_SENSITIVE, udp_interrupt);
    AIC_EnableIT(ID_UDP);
}

void udp_pullup(bool on)
{
    board_usb_pullup(on);
}

void udp_configure_endpoint(unsigned int ep, EpType type)
{
    Endpoint& e = endpoints[ep];
    uint32_t old = irq_save();
    drop_transfer(e);
    e.halted = false;
    e.next_bank = 0;
    e.out_dir = type == EpType::Control || type == EpType::BulkOut || type == EpType::InterruptOut;
    reset_endpoint_fifo(ep);
    reg<UDP_BASE, UDP_CSR>(ep) = UDP_EPEDS | eptype(type);
    csr_wait(ep, UDP_EPEDS, UDP_EPEDS);
    if (ep != 0) {
        reg(UDP_BASE, UDP_IDR) = UDP_EPINT(ep);
    }
    e.state = EpState::Idle;
    irq_restore(old);
}

void udp_disable_endpoint(unsigned int ep)
{
    Endpoint& e = endpoints[ep];
    uint32_t old = irq_save();
    drop_transfer(e);
    e.state = EpState::Disabled;
    e.halted = false;
    reg(UDP_BASE, UDP_IDR) = UDP_EPINT(ep);
    reg<UDP_BASE, UDP_CSR>(ep) = 0;
    reset_endpoint_fifo(ep);
    irq_restore(old);
}

RAMFUNC unsigned char udp_write(
    unsigned int ep, const void* data, unsigned int size, TransferCallback cb, void* arg, bool zlp)
{
    if (ep >= UDP_NUM_ENDPOINTS) {
        return USBD_STATUS_LOCKED;
    }
    Endpoint& e = endpoints[ep];
    uint32_t old = irq_save();
    if (e.state != EpState::Idle || (ep != 0 && (e.out_dir || e.halted))) {
        irq_restore(old);
        return USBD_STATUS_LOCKED;
    }
    e.state = EpState::Sending;
    e.in_data = static_cast<const uint8_t*>(data);
    e.remaining = size;
    e.transferred = 0;
    e.zlp = zlp;
    e.cb = cb;
    e.arg = arg;
    load_packet(ep);
    if (ep != 0) {
        reg(UDP_BASE, UDP_IER) = UDP_EPINT(ep);
    }
    irq_restore(old);
    return USBD_STATUS_SUCCESS;
}

RAMFUNC unsigned char udp_read(unsigned int ep, void* data, unsigned int size, TransferCallback cb, void* arg)
{
    if (ep >= UDP_NUM_ENDPOINTS) {
        return USBD_STATUS_LOCKED;
    }
    Endpoint& e = endpoints[ep];
    uint32_t old = irq_save();
    if (e.state != EpState::Idle || !e.out_dir) {
        irq_restore(old);
        return USBD_STATUS_LOCKED;
    }
    e.state = EpState::Receiving;
    e.out_data = static_cast<uint8_t*>(data);
    e.remaining = size;
    e.transferred = 0;
    e.cb = cb;
    e.arg = arg;
    if (ep != 0) {
        // A packet already waiting in a bank raises the interrupt at once.
        reg(UDP_BASE, UDP_IER) = UDP_EPINT(ep);
    }
    irq_restore(old);
    return USBD_STATUS_SUCCESS;
}

void udp_stall_control()
{
    drop_transfer(endpoints[0]);
    endpoints[0].state = EpState::Idle;
    csr_set(0, UDP_FORCESTALL);
}

void udp_set_halt(unsigned int ep)
{
    if (ep == 0 || ep >= UDP_NUM_ENDPOINTS || endpoints[ep].state == EpState::Disabled) {
        return;
    }
    endpoints[ep].halted = true;
    csr_set(ep, UDP_FORCESTALL);
}

void udp_clear_halt(unsigned int ep)
{
    if (ep == 0 || ep >= UDP_NUM_ENDPOINTS || endpoints[ep].state == EpState::Disabled) {
        return;
    }
    Endpoint& e = endpoints[ep];
    uint32_t old = irq_save();
    e.halted = false;
    csr_clear(ep, UDP_FORCESTALL | UDP_STALLSENT);
    // A packet the host has not taken is cancelled here: RST_EP empties the FIFO but
    // leaves TXPKTRDY set, and the port would go on offering it. With two banks the
    // port's procedure sets TXPKTRDY once more in between, for the second bank.
    if (csr(ep) & UDP_TXPKTRDY) {
        csr_clear(ep, UDP_TXPKTRDY);
        if (e.banks == 2) {
            csr_set(ep, UDP_TXPKTRDY);
            csr_clear(ep, UDP_TXPKTRDY);
        }
    }
    // Resetting the endpoint sets its data toggle back to DATA0 and empties its banks.
    reset_endpoint_fifo(ep);
    e.next_bank = 0;
    irq_restore(old);
    if (!e.out_dir && e.state == EpState::Sending) {
        finish(ep, USBD_STATUS_ABORTED);  // its packet went with the FIFO
    }
}

bool udp_is_halted(unsigned int ep)
{
    return ep < UDP_NUM_ENDPOINTS && endpoints[ep].halted;
}

void udp_set_address(unsigned int address)
{
    reg(UDP_BASE, UDP_FADDR) = UDP_FEN | (address & UDP_FADD);
    reg(UDP_BASE, UDP_GLB_STAT) = address ? UDP_FADDEN : 0;
}

void udp_set_configured(bool configured)
{
    reg(UDP_BASE, UDP_GLB_STAT) = UDP_FADDEN | (configured ? UDP_CONFG : 0);
}

RAMFUNC void udp_interrupt()
{
    bool lit = events && events->powered && events->powered();
    if (lit) {
        board_usb_activity(true);
    }
    // End of bus reset is always enabled; the mask register does not list it.
    uint32_t raw = reg(UDP_BASE, UDP_ISR);
    uint32_t status = raw & (reg(UDP_BASE, UDP_IMR) | UDP_ENDBUSRES);
    if (status & UDP_ENDBUSRES) {
        status |= raw & (UDP_RXRSM | UDP_WAKEUP);  // the reset has set the mask back
    }
    if (status & (UDP_RXRSM | UDP_WAKEUP)) {
        // Also when a bus reset ends a suspend: the bus is awake either way.
        reg(UDP_BASE, UDP_ICR) = UDP_RXRSM | UDP_WAKEUP;
        board_usb_resumed();
        if (events && events->resume) {
            events->resume();
        }
    }
    if (status & UDP_ENDBUSRES) {
        on_bus_reset();
        status &= ~(UDP_ENDBUSRES | UDP_RXSUSP);
    }
    if (status & UDP_SOFINT) {
        reg(UDP_BASE, UDP_ICR) = UDP_SOFINT;
    }
    for (unsigned int ep = 0; ep < UDP_NUM_ENDPOINTS; ++ep) {
        if (status & UDP_EPINT(ep)) {
            on_endpoint(ep);
        }
    }
    if (status & UDP_RXSUSP) {
        reg(UDP_BASE, UDP_ICR) = UDP_RXSUSP;
        board_usb_suspended();
        if (events && events->suspend) {
            events->suspend();
        }
        lit = false;
    }
    if (lit) {
        board_usb_activity(false);
    }
}
