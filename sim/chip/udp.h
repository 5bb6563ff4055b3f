// The USB device port (UDP) of the AT91SAM7S256 as its register description gives it:
// four endpoints (0: control, 8 bytes, one bank; 1 and 2: 64 bytes, two banks;
// 3: 64 bytes, one bank), the CSR flags with their software/hardware set and clear
// rules, the delayed take-up of CSR writes across the MCK/UDPCK boundary, bus reset,
// suspend, resume and start-of-frame, and the interrupt to AIC source 11.
//
// The bus side (what the USB host model calls) is a transaction interface: the host
// hands over a token with its data, the port answers with the handshake or data a
// full-speed device would put on the wire. The host on the cable is known to the port
// only as a UsbBusHost.
#pragma once

#include "chip/model.h"
#include "chip/reg_field.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sim {

namespace udp_reg {
constexpr std::uint32_t UDP_FRM_NUM = 0x000;
constexpr std::uint32_t UDP_GLB_STAT = 0x004;
constexpr std::uint32_t UDP_FADDR = 0x008;
constexpr std::uint32_t UDP_IER = 0x010;
constexpr std::uint32_t UDP_IDR = 0x014;
constexpr std::uint32_t UDP_IMR = 0x018;
constexpr std::uint32_t UDP_ISR = 0x01C;
constexpr std::uint32_t UDP_ICR = 0x020;
constexpr std::uint32_t UDP_RST_EP = 0x028;
constexpr std::uint32_t UDP_CSR0 = 0x030;  // UDP_CSR0..UDP_CSR3, 4 bytes apart
constexpr std::uint32_t UDP_FDR0 = 0x050;  // UDP_FDR0..UDP_FDR3
constexpr std::uint32_t UDP_TXVC = 0x074;
constexpr std::uint32_t UDP_CSR(unsigned ep)
{
    return UDP_CSR0 + 4 * ep;
}
constexpr std::uint32_t UDP_FDR(unsigned ep)
{
    return UDP_FDR0 + 4 * ep;
}

// UDP_FRM_NUM
constexpr std::uint32_t FRM_NUM = 0x7FF, FRM_ERR = 1u << 16, FRM_OK = 1u << 17;
// UDP_GLB_STAT
constexpr std::uint32_t FADDEN = 1u << 0, CONFG = 1u << 1, ESR = 1u << 2, RSMINPR = 1u << 3, RMWUPE = 1u << 4;
// UDP_FADDR
constexpr std::uint32_t FADD = 0x7F, FEN = 1u << 8;
// UDP_IER, UDP_IDR, UDP_IMR, UDP_ISR, UDP_ICR
constexpr std::uint32_t EP0INT = 1u << 0, EP1INT = 1u << 1, EP2INT = 1u << 2, EP3INT = 1u << 3;
constexpr std::uint32_t RXSUSP = 1u << 8, RXRSM = 1u << 9, EXTRSM = 1u << 10, SOFINT = 1u << 11, ENDBUSRES = 1u << 12,
                        WAKEUP = 1u << 13;
// UDP_RST_EP
constexpr std::uint32_t EP0 = 1u << 0, EP1 = 1u << 1, EP2 = 1u << 2, EP3 = 1u << 3;
// UDP_CSR0..UDP_CSR3
constexpr std::uint32_t TXCOMP = 1u << 0, RX_DATA_BK0 = 1u << 1, RXSETUP = 1u << 2, STALLSENT = 1u << 3,
                        ISOERROR = STALLSENT, TXPKTRDY = 1u << 4, FORCESTALL = 1u << 5, RX_DATA_BK1 = 1u << 6,
                        DIR = 1u << 7, EPTYPE = 7u << 8, DTGLE = 1u << 11, EPEDS = 1u << 15, RXBYTECNT = 0x7FFu << 16;
constexpr unsigned EPTYPE_SHIFT = 8, RXBYTECNT_SHIFT = 16;
constexpr std::uint32_t EPTYPE_CTRL = 0, EPTYPE_ISO_OUT = 1, EPTYPE_BULK_OUT = 2, EPTYPE_INT_OUT = 3,
                        EPTYPE_RESERVED = 4, EPTYPE_ISO_IN = 5, EPTYPE_BULK_IN = 6, EPTYPE_INT_IN = 7;
// UDP_TXVC
constexpr std::uint32_t TXVDIS = 1u << 8, PUON = 1u << 9;

constexpr unsigned ENDPOINTS = 4;
constexpr std::array<unsigned, ENDPOINTS> BANK_SIZE = {8, 64, 64, 64};
constexpr std::array<unsigned, ENDPOINTS> BANKS = {1, 2, 2, 1};
constexpr std::uint64_t UDPCK_HZ = 48'000'000;  // the port needs 48 MHz +/- 0.25 %

// Reset values.
constexpr std::uint32_t FADDR_RESET = FEN;
constexpr std::uint32_t IMR_RESET = RXRSM | ENDBUSRES;
// End of bus reset cannot be masked: the mask bit always reads 1.
constexpr std::uint32_t IMR_FIXED = ENDBUSRES;
}  // namespace udp_reg
constexpr std::uint32_t UDP_BASE = 0xFFFB0000, UDP_SIZE = 0x4000;

// What a device puts on the bus in answer to a token.
enum class Handshake { None, Ack, Nak, Stall };  // None: no answer (time-out on the host side)

struct InAnswer {
    Handshake handshake = Handshake::None;  // Ack: data follows (the host's ACK is implied)
    bool data1 = false;
    std::vector<std::uint8_t> data;
};

// The far end of the cable as the port knows it: the host that drives the bus, told
// when the chip resets (every scheduled event is dropped then, the host's own too).
class UsbBusHost {
public:
    virtual ~UsbBusHost() = default;
    virtual void chip_reset() = 0;
};

class Udp final : public Peripheral {
public:
    explicit Udp(Services& s);

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void reset() override;

    // --- the bus side ---------------------------------------------------------------
    // The port listens to the bus only with UDPCK at 48 MHz and the transceiver on.
    bool operating() const;
    // TXVC's PUON: the on-chip D+ pull-up (in addition to the board's).
    bool internal_pullup() const { return (txvc_ & udp_reg::PUON) != 0; }
    // Called when anything that decides the D+ pull-up changes (TXVC's PUON).
    void on_pullup_change(std::function<void()> fn) { pullup_listener_ = std::move(fn); }
    // Told when an IN endpoint gets something to answer a token with other than NAK
    // (TXPKTRDY or FORCESTALL set, or its type or enable changed).
    void on_in_ready(std::function<void(unsigned ep)> fn) { in_ready_listener_ = std::move(fn); }
    // Whether an IN token would now get more than a NAK.
    bool in_ready(unsigned ep) const
    {
        return ep < udp_reg::ENDPOINTS &&
            (eps_[ep].txpktrdy || (eps_[ep].control & udp_reg::FORCESTALL) || !(eps_[ep].control & udp_reg::EPEDS));
    }

    // SE0 on the lines (the host's reset, or the host's pull-downs with no D+ pull-up).
    void bus_reset_start();
    // SE0 ends: the port resets its registers (TXVC excepted) and raises ENDBUSRES.
    void bus_reset_end();
    void sof(std::uint16_t frame_number);
    // The host's resume signalling (K state) on a suspended bus.
    void resume_signal();
    bool suspended() const { return suspended_; }

    Handshake setup(std::uint8_t address, const std::array<std::uint8_t, 8>& data);
    // An IN token: the answer goes out at once; a data packet is settled by in_ack()
    // when the host's handshake has come back (TXCOMP, bank released, toggle moved).
    InAnswer in(std::uint8_t address, unsigned ep);
    void in_ack(std::uint8_t address, unsigned ep);
    Handshake out(std::uint8_t address, unsigned ep, bool data1, const std::vector<std::uint8_t>& data);

    // One host drives the bus at a time: a host that takes the port makes the one
    // before it let go (a test's own host replaces the board's).
    void attach_host(UsbBusHost* host, std::function<void()> let_go)
    {
        if (host_ != host && host_let_go_) host_let_go_();
        host_ = host;
        host_let_go_ = std::move(let_go);
    }
    void detach_host(UsbBusHost* host)
    {
        if (host_ != host) return;
        host_ = nullptr;
        host_let_go_ = nullptr;
        pullup_listener_ = nullptr;
        in_ready_listener_ = nullptr;
    }
    UsbBusHost* host() const { return host_; }

    // Number of CSR writes still crossing to the USB clock domain (tests).
    std::size_t pending_csr_writes() const { return pending_.size(); }

private:
    struct Endpoint {
        std::uint32_t control = 0;  // FORCESTALL, DIR, EPTYPE, EPEDS as the firmware wrote them
        bool txcomp = false, rxsetup = false, stallsent = false, txpktrdy = false;
        std::array<bool, 2> rx_full{};  // RX_DATA_BK0, RX_DATA_BK1
        std::array<std::vector<std::uint8_t>, 2> bank;  // the dual-port RAM of the endpoint
        std::array<std::size_t, 2> read_pos{};
        std::vector<std::uint8_t> ctrl_tx;  // endpoint 0: data written for the IN direction
        unsigned rx_next = 0;  // bank the next OUT packet goes to
        unsigned rx_oldest = 0;  // bank filled first, when both are full
        unsigned wr_bank = 0;  // bank the firmware's FDR writes go to
        unsigned tx_bank = 0;  // bank the next IN packet comes from
        bool toggle = false;  // data toggle: next IN packet sent / next OUT packet expected
        bool held = false;  // RST_EP bit set
        bool sending = false;  // an IN packet is on the wire, its ACK not back yet
        // RST_EP emptied the FIFO under a packet TXPKTRDY still offers: what the
        // port then sends is not documented (reported when an IN token comes).
        bool tx_fifo_reset = false;
    };
    struct PendingWrite {
        Picos due;
        unsigned ep;
        std::uint32_t value;
    };

    bool clocked() const;  // MCK reaches the register interface
    std::uint32_t csr_value(unsigned ep) const;
    std::uint32_t isr_value() const;
    std::uint32_t reg_value(std::uint32_t offset) const;
    static bool readable(std::uint32_t offset);
    void apply_csr_write(unsigned ep, std::uint32_t value);
    void run_pending_writes();
    static void pending_writes_event(void* self) { static_cast<Udp*>(self)->run_pending_writes(); }
    void reset_endpoint_fifo(Endpoint& e);
    void reset_registers(bool keep_txvc);
    bool addressed(std::uint8_t address) const;
    unsigned eptype(unsigned ep) const { return field_get(eps_[ep].control, udp_reg::EPTYPE); }
    bool enabled(unsigned ep) const { return (eps_[ep].control & udp_reg::EPEDS) != 0; }
    int read_bank(const Endpoint& e) const;
    void activity();
    void arm_suspend_check();
    void update_irq();
    void note(const std::string& what);

    Services& s_;
    std::array<Endpoint, udp_reg::ENDPOINTS> eps_{};
    std::uint32_t frm_num_ = 0, glb_stat_ = 0, faddr_ = udp_reg::FADDR_RESET, imr_ = udp_reg::IMR_RESET;
    std::uint32_t isr_ = 0, rst_ep_ = 0, txvc_ = 0;
    std::deque<PendingWrite> pending_;
    Scheduler::Id pending_event_ = 0;
    bool pending_armed_ = false;
    bool in_se0_ = false;
    bool suspended_ = false;
    Picos last_activity_ = 0;
    bool suspend_armed_ = false;
    Scheduler::Id suspend_event_ = 0;
    bool irq_level_ = false;
    bool warned_udpck_ = false;
    std::function<void()> pullup_listener_;
    std::function<void(unsigned)> in_ready_listener_;
    UsbBusHost* host_ = nullptr;
    std::function<void()> host_let_go_;
};

}  // namespace sim
