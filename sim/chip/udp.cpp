#include "chip/udp.h"

#include "chip/pmc.h"

#include <cstdio>

namespace sim {

using namespace udp_reg;

namespace {
// Flags the hardware sets and the firmware clears by writing 0 (a 1 leaves them).
constexpr std::uint32_t CLEAR_BY_ZERO = TXCOMP | RX_DATA_BK0 | RXSETUP | STALLSENT | RX_DATA_BK1;
constexpr std::uint32_t FIRMWARE_BITS = FORCESTALL | DIR | EPTYPE | EPEDS;
constexpr std::uint32_t ISR_CLEARABLE = RXSUSP | RXRSM | EXTRSM | SOFINT | ENDBUSRES | WAKEUP;
constexpr std::uint32_t INT_BITS = EP0INT | EP1INT | EP2INT | EP3INT | ISR_CLEARABLE;
constexpr Picos SUSPEND_IDLE = 3'000'000'000;  // 3 ms of idle bus
constexpr Picos UDPCK_PERIOD = 1'000'000'000'000 / UDPCK_HZ;

bool is_csr(std::uint32_t offset)
{
    return offset >= UDP_CSR0 && offset < UDP_CSR(ENDPOINTS);
}
bool is_fdr(std::uint32_t offset)
{
    return offset >= UDP_FDR0 && offset < UDP_FDR(ENDPOINTS);
}

bool is_in_type(unsigned t)
{
    return t == EPTYPE_BULK_IN || t == EPTYPE_INT_IN || t == EPTYPE_ISO_IN;
}
bool is_out_type(unsigned t)
{
    return t == EPTYPE_BULK_OUT || t == EPTYPE_INT_OUT || t == EPTYPE_ISO_OUT;
}

std::string hex32(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}
}  // namespace

Udp::Udp(Services& s) : Peripheral("UDP", UDP_BASE, UDP_SIZE, s.log), s_(s)
{
    reset();
}

void Udp::reset()
{
    // A chip reset drops every scheduled event, ours included.
    if (pending_armed_) s_.sched.cancel(pending_event_);
    if (suspend_armed_) s_.sched.cancel(suspend_event_);
    pending_armed_ = suspend_armed_ = false;
    pending_.clear();
    reset_registers(false);
    in_se0_ = false;
    suspended_ = false;
    last_activity_ = s_.sched.now();
    arm_suspend_check();
    update_irq();
    if (host_) host_->chip_reset();
}

void Udp::reset_registers(bool keep_txvc)
{
    for (auto& e : eps_) e = Endpoint{};
    frm_num_ = 0;
    glb_stat_ = 0;
    faddr_ = FADDR_RESET;
    imr_ = IMR_RESET;
    isr_ = 0;
    rst_ep_ = 0;
    if (!keep_txvc) txvc_ = 0;
}

void Udp::note(const std::string& what)
{
    s_.log.info("UDP: " + what);
}

bool Udp::clocked() const
{
    return s_.clocks.peripheral_clock(pid::UDP);
}

bool Udp::operating() const
{
    if ((txvc_ & TXVDIS) || !s_.clocks.system_clock(pmc_reg::UDP)) return false;
    const std::uint64_t hz = s_.clocks.usb_clock_hz();
    // 48 MHz within 0.25 %.
    return hz != 0 && hz * 400 >= UDPCK_HZ * 399 && hz * 400 <= UDPCK_HZ * 401;
}

// --- register interface -----------------------------------------------------------

std::uint32_t Udp::csr_value(unsigned ep) const
{
    const Endpoint& e = eps_[ep];
    std::uint32_t v = e.control & FIRMWARE_BITS;
    if (e.txcomp) v |= TXCOMP;
    if (e.rx_full[0]) v |= RX_DATA_BK0;
    if (e.rxsetup) v |= RXSETUP;
    if (e.stallsent) v |= STALLSENT;
    if (e.txpktrdy) v |= TXPKTRDY;
    if (e.rx_full[1]) v |= RX_DATA_BK1;
    if (e.toggle) v |= DTGLE;
    const int b = read_bank(e);
    if (b >= 0 || e.rxsetup) {
        const auto& bank = e.bank[b >= 0 ? static_cast<unsigned>(b) : 0];
        v |= field_put(static_cast<std::uint32_t>(bank.size()), RXBYTECNT);
    }
    return v;
}

std::uint32_t Udp::isr_value() const
{
    std::uint32_t v = isr_;
    for (unsigned ep = 0; ep < ENDPOINTS; ++ep) {
        if (csr_value(ep) & CLEAR_BY_ZERO) v |= EP0INT << ep;
    }
    return v;
}

std::uint32_t Udp::reg_value(std::uint32_t offset) const
{
    switch (offset) {
    case UDP_FRM_NUM: return frm_num_;
    case UDP_GLB_STAT: return glb_stat_;
    case UDP_FADDR: return faddr_;
    case UDP_IMR: return imr_ | IMR_FIXED;
    case UDP_ISR: return isr_value();
    case UDP_RST_EP: return rst_ep_;
    case UDP_TXVC: return txvc_;
    default: break;
    }
    if (is_csr(offset)) return csr_value((offset - UDP_CSR0) / 4);
    return 0;
}

bool Udp::readable(std::uint32_t offset)
{
    switch (offset) {
    case UDP_FRM_NUM:
    case UDP_GLB_STAT:
    case UDP_FADDR:
    case UDP_IMR:
    case UDP_ISR:
    case UDP_RST_EP:
    case UDP_TXVC: return true;
    default: return is_csr(offset) || is_fdr(offset);
    }
}

int Udp::read_bank(const Endpoint& e) const
{
    if (e.rx_full[0] && e.rx_full[1]) return static_cast<int>(e.rx_oldest);
    if (e.rx_full[0]) return 0;
    if (e.rx_full[1]) return 1;
    return -1;
}

std::uint32_t Udp::peek(std::uint32_t offset)
{
    if (is_fdr(offset)) {
        const Endpoint& e = eps_[(offset - UDP_FDR0) / 4];
        int b = read_bank(e);
        if (b < 0 && e.rxsetup) b = 0;
        if (b < 0) return 0;
        const auto& bank = e.bank[static_cast<unsigned>(b)];
        const std::size_t pos = e.read_pos[static_cast<unsigned>(b)];
        return pos < bank.size() ? bank[pos] : 0;
    }
    return reg_value(offset);
}

std::uint32_t Udp::read(std::uint32_t offset)
{
    if (!clocked()) return 0;  // no MCK to the port: its interface does not answer
    if (!readable(offset)) return reserved(offset, false);
    if (is_fdr(offset)) {
        Endpoint& e = eps_[(offset - UDP_FDR0) / 4];
        int b = read_bank(e);
        if (b < 0 && e.rxsetup) b = 0;
        if (b < 0) return 0;
        auto& bank = e.bank[static_cast<unsigned>(b)];
        std::size_t& pos = e.read_pos[static_cast<unsigned>(b)];
        // Reading past the packet wraps around the bank, as the FIFO pointer does.
        if (bank.empty()) return 0;
        const std::uint8_t v = bank[pos % bank.size()];
        ++pos;
        return v;
    }
    return reg_value(offset);
}

void Udp::write(std::uint32_t offset, std::uint32_t value)
{
    if (!clocked()) {
        note("write to " + hex32(UDP_BASE + offset) + " with the UDP peripheral clock off: lost");
        return;
    }
    switch (offset) {
    case UDP_GLB_STAT:
        // FADDEN can only be set; a bus reset clears it.
        glb_stat_ = (glb_stat_ & FADDEN) | (value & (FADDEN | CONFG | ESR | RMWUPE));
        // RMWUPE only enables what ESR starts; ESR itself is not modelled.
        if (value & ESR) s_.log.unsupported("UDP: remote wake-up signalling (GLB_STAT.ESR)");
        // The configured state follows the address state.
        if ((glb_stat_ & CONFG) && !(glb_stat_ & FADDEN))
            s_.log.unsupported("UDP: GLB_STAT.CONFG set without FADDEN (configured without an address)");
        return;
    case UDP_FADDR: faddr_ = value & (FADD | FEN); return;
    case UDP_IER:
        imr_ |= value & INT_BITS;
        update_irq();
        return;
    case UDP_IDR:
        imr_ &= ~(value & INT_BITS);
        update_irq();
        return;
    case UDP_ICR:
        isr_ &= ~(value & ISR_CLEARABLE);
        update_irq();
        return;
    case UDP_RST_EP: {
        rst_ep_ = value & (EP0 | EP1 | EP2 | EP3);
        for (unsigned ep = 0; ep < ENDPOINTS; ++ep) {
            const bool held = (rst_ep_ & (EP0 << ep)) != 0;
            if (held) reset_endpoint_fifo(eps_[ep]);
            eps_[ep].held = held;
        }
        update_irq();
        return;
    }
    case UDP_TXVC: {
        const bool pull_before = internal_pullup();
        txvc_ = value & (TXVDIS | PUON);
        if (pull_before != internal_pullup() && pullup_listener_) pullup_listener_();
        return;
    }
    default: break;
    }
    if (is_csr(offset)) {
        const unsigned ep = (offset - UDP_CSR0) / 4;
        if (!s_.clocks.system_clock(pmc_reg::UDP) || s_.clocks.usb_clock_hz() == 0) {
            note("UDP_CSR" + std::to_string(ep) + " written with UDPCK off: the write never reaches the USB side");
            return;
        }
        // A CSR write crosses into the UDPCK domain: it takes effect one UDPCK and one
        // MCK period later, three of each where it moves a FIFO bank. Until then the
        // register reads its old value, so a read-modify-write issued too soon works
        // on stale flags.
        const std::uint32_t cur = csr_value(ep);
        const bool bank_move = ((cur & ~value) & (RX_DATA_BK0 | RX_DATA_BK1)) || ((value ^ cur) & TXPKTRDY);
        const Cycle n = bank_move ? 3 : 1;
        Picos due = s_.sched.now() + n * UDPCK_PERIOD + s_.sched.cycles_to_picos(n);
        if (!pending_.empty() && pending_.back().due > due) due = pending_.back().due;
        pending_.push_back({due, ep, value});
        if (!pending_armed_) {
            pending_armed_ = true;
            pending_event_ = s_.sched.at(pending_.front().due, pending_writes_event, this);
        }
        return;
    }
    if (is_fdr(offset)) {
        const unsigned ep = (offset - UDP_FDR0) / 4;
        Endpoint& e = eps_[ep];
        if (e.held) return;
        const unsigned t = eptype(ep);
        if (is_out_type(t)) {
            note("UDP_FDR" + std::to_string(ep) + " written on an OUT endpoint: ignored");
            return;
        }
        auto& buf = (t == EPTYPE_CTRL) ? e.ctrl_tx : e.bank[e.wr_bank];
        if (buf.size() >= BANK_SIZE[ep]) {
            note("UDP_FDR" + std::to_string(ep) + ": more bytes than the bank holds; byte dropped");
            return;
        }
        buf.push_back(static_cast<std::uint8_t>(value));
        return;
    }
    reserved(offset, true, value);
}

void Udp::run_pending_writes()
{
    pending_armed_ = false;
    const Picos now = s_.sched.now();
    while (!pending_.empty() && pending_.front().due <= now) {
        const PendingWrite w = pending_.front();
        pending_.pop_front();
        apply_csr_write(w.ep, w.value);
    }
    if (!pending_.empty()) {
        pending_armed_ = true;
        pending_event_ = s_.sched.at(pending_.front().due, pending_writes_event, this);
    }
    update_irq();
}

void Udp::apply_csr_write(unsigned ep, std::uint32_t value)
{
    Endpoint& e = eps_[ep];
    const bool ready_before = in_ready(ep);
    const std::uint32_t control_before = e.control;
    if (!(value & TXCOMP)) e.txcomp = false;
    if (!(value & RXSETUP)) e.rxsetup = false;
    if (!(value & STALLSENT)) e.stallsent = false;
    for (unsigned b = 0; b < 2; ++b) {
        const std::uint32_t bit = b == 0 ? RX_DATA_BK0 : RX_DATA_BK1;
        if (!(value & bit) && e.rx_full[b]) {
            e.rx_full[b] = false;
            e.bank[b].clear();
            e.read_pos[b] = 0;
            if (e.rx_full[b ^ 1]) e.rx_oldest = b ^ 1;
        }
    }
    if (!(value & TXPKTRDY)) e.tx_fifo_reset = false;
    if ((value & TXPKTRDY) && !e.txpktrdy) {
        e.txpktrdy = true;
        if (BANKS[ep] == 2 && eptype(ep) != EPTYPE_CTRL) e.wr_bank ^= 1;
    } else if (!(value & TXPKTRDY) && e.txpktrdy) {
        e.txpktrdy = false;  // the firmware takes a packet back before it was sent
        e.sending = false;
    }
    const std::uint32_t before = e.control;
    e.control = value & FIRMWARE_BITS;
    const unsigned t = eptype(ep);
    if ((before ^ e.control) & EPTYPE) {
        if (t == EPTYPE_ISO_IN || t == EPTYPE_ISO_OUT) {
            s_.log.unsupported("UDP: isochronous endpoint type on endpoint " + std::to_string(ep));
        } else if (t == EPTYPE_RESERVED) {
            s_.log.unsupported("UDP: reserved endpoint type 4 on endpoint " + std::to_string(ep));
        } else if (t == EPTYPE_CTRL && ep != 0 && (e.control & EPEDS)) {
            s_.log.unsupported("UDP: control type on endpoint " + std::to_string(ep));
        }
    }
    if (in_ready_listener_ && ((in_ready(ep) && !ready_before) || ((control_before ^ e.control) & (EPTYPE | EPEDS))))
        in_ready_listener_(ep);
}

void Udp::reset_endpoint_fifo(Endpoint& e)
{
    // The FIFO pointers (and with them RXBYTECNT) return to 0 and the data toggle to
    // DATA0. The flags stay as they are: RX_DATA_BK0/1 for the firmware to clear,
    // TXPKTRDY for the firmware to clear before the reset when it cancels a packet.
    e.bank[0].clear();
    e.bank[1].clear();
    e.ctrl_tx.clear();
    e.read_pos = {};
    e.sending = false;
    if (e.txpktrdy) {
        e.tx_fifo_reset = true;
    } else {
        e.wr_bank = e.tx_bank = 0;
    }
    if (!e.rx_full[0] && !e.rx_full[1]) e.rx_next = e.rx_oldest = 0;
    e.toggle = false;
}

void Udp::update_irq()
{
    const bool level = (isr_value() & (imr_ | IMR_FIXED)) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        s_.irq.set_irq_line(pid::UDP, level);
    }
}

// --- bus side ----------------------------------------------------------------------

void Udp::activity()
{
    last_activity_ = s_.sched.now();
}

void Udp::arm_suspend_check()
{
    if (suspend_armed_) return;
    suspend_armed_ = true;
    suspend_event_ = s_.sched.at(last_activity_ + SUSPEND_IDLE, [this] {
        suspend_armed_ = false;
        if (suspended_) return;
        if (in_se0_ || !operating()) {
            // Not listening, or not idle: look again later.
            last_activity_ = s_.sched.now();
            arm_suspend_check();
            return;
        }
        if (s_.sched.now() >= last_activity_ + SUSPEND_IDLE) {
            suspended_ = true;
            isr_ |= RXSUSP;
            update_irq();
            return;
        }
        arm_suspend_check();
    });
}

void Udp::bus_reset_start()
{
    in_se0_ = true;
    activity();
}

void Udp::bus_reset_end()
{
    if (!in_se0_) return;
    in_se0_ = false;
    activity();
    if (!operating()) {
        if (!warned_udpck_ && s_.clocks.system_clock(pmc_reg::UDP) && s_.clocks.usb_clock_hz() != 0 &&
            !(txvc_ & TXVDIS)) {
            warned_udpck_ = true;
            s_.log.unsupported(
                "UDP: UDPCK at " + std::to_string(s_.clocks.usb_clock_hz()) + " Hz; the port needs 48 MHz");
        }
        arm_suspend_check();
        return;
    }
    const bool was_suspended = suspended_;
    if (pending_armed_) s_.sched.cancel(pending_event_);
    pending_armed_ = false;
    pending_.clear();
    reset_registers(true);
    suspended_ = false;
    isr_ = ENDBUSRES | (was_suspended ? WAKEUP : 0u);
    update_irq();
    arm_suspend_check();
}

void Udp::sof(std::uint16_t frame_number)
{
    if (!operating() || in_se0_) return;
    activity();
    if (suspended_) {
        // Traffic on a suspended bus without resume signalling: still a wake-up.
        suspended_ = false;
        isr_ |= RXRSM | WAKEUP;
    }
    frm_num_ = (frame_number & FRM_NUM) | FRM_OK;
    isr_ |= SOFINT;
    update_irq();
    arm_suspend_check();
}

void Udp::resume_signal()
{
    if (!operating()) return;
    activity();
    if (suspended_) {
        suspended_ = false;
        isr_ |= RXRSM | WAKEUP;
        update_irq();
    }
    arm_suspend_check();
}

bool Udp::addressed(std::uint8_t address) const
{
    if (!operating() || in_se0_ || suspended_ || !(faddr_ & FEN)) return false;
    if (glb_stat_ & FADDEN) return address == (faddr_ & FADD);
    return address == 0;
}

Handshake Udp::setup(std::uint8_t address, const std::array<std::uint8_t, 8>& data)
{
    activity();
    if (!addressed(address)) return Handshake::None;
    Endpoint& e = eps_[0];
    if (!enabled(0)) {
        // Whether the control endpoint answers with EPEDS = 0 is not in the register
        // description the model follows: it stays silent, and says so.
        s_.log.unsupported("UDP: SETUP to endpoint 0 with EPEDS = 0");
        return Handshake::None;
    }
    if (eptype(0) != EPTYPE_CTRL || e.held) return Handshake::None;
    // A SETUP is always taken (DATA0); the data stage that follows starts at DATA1.
    e.bank[0].assign(data.begin(), data.end());
    e.read_pos[0] = 0;
    e.rx_full = {};
    e.rxsetup = true;
    e.toggle = true;
    update_irq();
    return Handshake::Ack;
}

InAnswer Udp::in(std::uint8_t address, unsigned ep)
{
    activity();
    InAnswer a;
    if (ep >= ENDPOINTS || !addressed(address)) return a;
    Endpoint& e = eps_[ep];
    const unsigned t = eptype(ep);
    if (!enabled(ep) || e.held || (t != EPTYPE_CTRL && !is_in_type(t))) return a;
    if (e.control & FORCESTALL) {
        e.stallsent = true;
        a.handshake = Handshake::Stall;
        update_irq();
        return a;
    }
    if (!e.txpktrdy) {
        a.handshake = Handshake::Nak;
        return a;
    }
    if (e.tx_fifo_reset) {
        s_.log.unsupported("UDP: IN on endpoint " + std::to_string(ep) +
            " after RST_EP emptied its FIFO with TXPKTRDY set (cancel by clearing TXPKTRDY first)");
    }
    a.handshake = Handshake::Ack;
    // The packet goes out now; the bank is released when the host's ACK comes back.
    if (t == EPTYPE_CTRL) {
        a.data = e.ctrl_tx;
        a.data1 = (e.control & DIR) ? e.toggle : true;  // status stage: always DATA1
    } else {
        a.data = e.bank[e.tx_bank];
        a.data1 = e.toggle;
    }
    e.sending = true;
    return a;
}

void Udp::in_ack(std::uint8_t address, unsigned ep)
{
    activity();
    if (ep >= ENDPOINTS) return;
    Endpoint& e = eps_[ep];
    // A reset, RST_EP or a cancelled TXPKTRDY in the meantime: nothing to release.
    if (!e.sending || !e.txpktrdy || !addressed(address)) {
        e.sending = false;
        return;
    }
    e.sending = false;
    if (eptype(ep) == EPTYPE_CTRL) {
        e.ctrl_tx.clear();
        if (e.control & DIR) e.toggle = !e.toggle;
    } else {
        e.bank[e.tx_bank].clear();
        if (BANKS[ep] == 2) e.tx_bank ^= 1;
        e.toggle = !e.toggle;
    }
    e.txpktrdy = false;
    e.tx_fifo_reset = false;
    e.txcomp = true;
    update_irq();
}

Handshake Udp::out(std::uint8_t address, unsigned ep, bool data1, const std::vector<std::uint8_t>& data)
{
    activity();
    if (ep >= ENDPOINTS || !addressed(address)) return Handshake::None;
    Endpoint& e = eps_[ep];
    const unsigned t = eptype(ep);
    if (!enabled(ep) || e.held || (t != EPTYPE_CTRL && !is_out_type(t))) return Handshake::None;
    if (data.size() > BANK_SIZE[ep]) return Handshake::None;  // babble: no handshake
    if (e.control & FORCESTALL) {
        e.stallsent = true;
        update_irq();
        return Handshake::Stall;
    }
    if (t == EPTYPE_CTRL && e.rxsetup) return Handshake::Nak;
    const bool status_stage = t == EPTYPE_CTRL && (e.control & DIR);
    const bool expected = status_stage ? true : e.toggle;
    const unsigned b = BANKS[ep] == 2 ? e.rx_next : 0;
    if (e.rx_full[b]) return Handshake::Nak;
    if (data1 != expected) return Handshake::Ack;  // a repeat of a packet already taken: dropped
    if (!status_stage) e.toggle = !e.toggle;
    e.bank[b] = data;
    e.read_pos[b] = 0;
    if (!e.rx_full[b ^ 1]) e.rx_oldest = b;
    e.rx_full[b] = true;
    if (BANKS[ep] == 2) e.rx_next ^= 1;
    update_irq();
    return Handshake::Ack;
}

}  // namespace sim
