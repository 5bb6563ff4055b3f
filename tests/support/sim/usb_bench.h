// A bench for the USB models without the CPU: a scheduler, clocks, board lines and an
// interrupt line around one UDP, and a small interrupt-driven CDC device written in
// C++ against the UDP's register window the way the chip manual tells firmware to
// drive it. Tests use it to show the port's and the host's behaviour on their own.
#pragma once

#include "cdc_descriptors.h"
#include "chip/scheduler.h"
#include "chip/udp.h"
#include "usb/usb_host.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace usbtest {

using namespace sim;
using namespace sim::udp_reg;

constexpr Picos US = 1'000'000, MS = 1'000'000'000;

class FakeIrq final : public IrqInput {
public:
    void set_irq_line(unsigned source, bool level) override
    {
        if (source != pid::UDP) return;
        level_ = level;
        if (level) ++rises_;
        if (on_change) on_change(level);
    }
    bool level_ = false;
    int rises_ = 0;
    std::function<void(bool)> on_change;
};

class FakeClocks final : public ClockGate {
public:
    bool peripheral_clock(unsigned p) const override { return p == pid::UDP ? udp_mck : false; }
    bool system_clock(std::uint32_t mask) const override { return mask == (1u << 7) ? udpck : false; }
    std::uint64_t mck_hz() const override { return 48'000'000; }
    std::uint64_t usb_clock_hz() const override { return udpck ? udpck_hz : 0; }
    bool udp_mck = true, udpck = true;
    std::uint64_t udpck_hz = 48'000'000;
};

class FakeLines final : public Lines {
public:
    FakeLines() { ext_.fill(RELEASED), out_.fill(RELEASED); }
    bool level(unsigned line) const override
    {
        if (out_[line] != RELEASED) return out_[line] != 0;
        if (ext_[line] != RELEASED) return ext_[line] != 0;
        return true;  // pulled up
    }
    bool peripheral_owns(unsigned, char) const override { return false; }
    void drive_external(unsigned line, int lvl) override
    {
        change(line, [&] { ext_[line] = lvl; });
    }
    void peripheral_output(unsigned, char, bool) override { }
    Subscription watch(std::function<void(unsigned, bool)> fn) override { return watchers_.add(std::move(fn)); }
    // The firmware's PIO output on a line (RELEASED: input).
    void pio_output(unsigned line, int lvl)
    {
        change(line, [&] { out_[line] = lvl; });
    }

private:
    template <class F> void change(unsigned line, F f)
    {
        const bool before = level(line);
        f();
        if (level(line) != before) watchers_.notify(line, level(line));
    }
    std::array<int, 32> ext_{}, out_{};
    Listeners<unsigned, bool> watchers_;
};

class FakeDma final : public Dma {
public:
    bool dma_write32(std::uint32_t, std::uint32_t) override { return false; }
    bool dma_read32(std::uint32_t, std::uint32_t&) override { return false; }
};

class FakeLog final : public Log {
public:
    void info(const std::string& l) override { lines.push_back(l); }
    void unsupported(const std::string& w) override { faults.push_back(w); }
    bool has(const std::string& needle) const
    {
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines, faults;
};

// The descriptors of a small CDC ACM device (the board's own set).
inline std::vector<std::uint8_t> cdc_device_descriptor()
{
    return cdc_expected::device_descriptor();
}
inline std::vector<std::uint8_t> cdc_configuration()
{
    return cdc_expected::configuration();
}
using cdc_expected::string_descriptor;

// Everything a UDP needs, and the UDP.
struct Rig {
    EventScheduler sched{48'000'000};
    FakeIrq irq;
    FakeClocks clocks;
    FakeLines lines;
    FakeDma dma;
    FakeLog log;
    Services services{sched, irq, clocks, lines, dma, log};
    Udp udp{services};

    std::uint32_t rd(std::uint32_t off) { return udp.read(off); }
    void wr(std::uint32_t off, std::uint32_t v) { udp.write(off, v); }
    // The chip manual's wait after a CSR write: 3 UDPCK and 3 MCK periods cover every flag.
    void csr_settle() { sched.run_for(3 * 20834 + 3 * 20834); }
    void csr_write(unsigned ep, std::uint32_t v)
    {
        wr(UDP_CSR(ep), v);
        csr_settle();
    }
    // Clears hardware flags the documented way: the other clear-by-zero flags written as 1.
    void csr_clear(unsigned ep, std::uint32_t flags)
    {
        constexpr std::uint32_t keep = TXCOMP | RX_DATA_BK0 | RXSETUP | STALLSENT | RX_DATA_BK1;
        csr_write(ep, ((rd(UDP_CSR(ep)) | keep) & ~flags) & ~(DTGLE | RXBYTECNT));
    }
    void csr_set(unsigned ep, std::uint32_t flags)
    {
        constexpr std::uint32_t keep = TXCOMP | RX_DATA_BK0 | RXSETUP | STALLSENT | RX_DATA_BK1;
        csr_write(ep, (rd(UDP_CSR(ep)) | keep | flags) & ~(DTGLE | RXBYTECNT));
    }
    // A bus reset as the host makes it, followed by the firmware's answer to ENDBUSRES.
    void bus_reset_and_enable_ep0()
    {
        udp.bus_reset_start();
        sched.run_for(10 * MS);
        udp.bus_reset_end();
        wr(UDP_ICR, ENDBUSRES);
        csr_write(0, EPEDS | (EPTYPE_CTRL << EPTYPE_SHIFT));
    }
};

// An interrupt-driven CDC ACM device on the rig's UDP: the board's behaviour as a host
// sees it, written the way the chip manual asks firmware to use the port.
class TestDevice {
public:
    explicit TestDevice(Rig& r) : r_(r)
    {
        r_.irq.on_change = [this](bool level) {
            if (level && !scheduled_) {
                scheduled_ = true;
                r_.sched.after(2 * US, [this] { service(); });
            }
        };
    }

    std::vector<std::uint8_t> device = cdc_device_descriptor();
    std::vector<std::uint8_t> configuration = cdc_configuration();
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings = {
        {0, {0x04, 0x03, 0x09, 0x04}}, {1, string_descriptor("AT91USBSerial")}};
    std::array<std::uint8_t, 7> line_coding = {0x00, 0x1B, 0xB7, 0x00, 0x00, 0x00, 0x08};
    bool reset_endpoints_on_configure = true;  // clear the toggles of the data endpoints
    bool hold_out = false;  // leave received OUT banks unread
    bool answer_qualifier = false;

    std::vector<std::vector<std::uint8_t>> received;  // bulk OUT packets, in order
    std::vector<std::string> requests;  // "bmRequestType bRequest" of each SETUP seen
    int configured = 0;
    int bus_resets = 0;
    std::uint16_t control_line_state = 0;

    // Queues a packet for the bulk IN endpoint (0x82).
    void send(std::vector<std::uint8_t> packet)
    {
        in_q_.push_back(std::move(packet));
        if (!in_busy_) start_in();
    }
    // Keeps both IN banks full from an endless source (bandwidth tests).
    void stream(std::function<std::vector<std::uint8_t>()> source)
    {
        source_ = std::move(source);
        if (!in_busy_) start_in();
    }
    // The firmware starts again after a chip reset.
    void restart()
    {
        scheduled_ = in_busy_ = prefilled_ = false;
        ctrl_ = {};
        in_q_.clear();
        out_bank_ = 0;
    }
    std::size_t in_pending() const { return in_q_.size() + (in_busy_ ? 1 : 0); }
    void drain_out()
    {
        hold_out = false;
        read_out_banks();
    }

private:
    static std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

    void service()
    {
        scheduled_ = false;
        const std::uint32_t isr = r_.rd(UDP_ISR) & r_.rd(UDP_IMR);
        if (isr & ENDBUSRES) {
            ++bus_resets;
            r_.wr(UDP_ICR, ENDBUSRES | RXSUSP | RXRSM | SOFINT | WAKEUP);
            r_.csr_write(0, EPEDS | (EPTYPE_CTRL << EPTYPE_SHIFT));
            r_.wr(UDP_IER, EP0INT);
            in_busy_ = false;
            in_q_.clear();
            ctrl_ = {};
            out_bank_ = 0;
        }
        if (isr & (RXSUSP | RXRSM | WAKEUP | SOFINT)) r_.wr(UDP_ICR, isr & (RXSUSP | RXRSM | WAKEUP | SOFINT));
        if (isr & EP0INT) ep0();
        if (isr & EP1INT) read_out_banks();
        if (isr & EP2INT) ep2();
        if (isr & EP3INT) r_.csr_clear(3, TXCOMP | STALLSENT);
        if (r_.irq.level_ && !scheduled_) {
            scheduled_ = true;
            r_.sched.after(1 * US, [this] { service(); });
        }
    }

    void ep0()
    {
        const std::uint32_t csr = r_.rd(UDP_CSR(0));
        if (csr & STALLSENT) r_.csr_clear(0, STALLSENT | FORCESTALL);
        if (csr & RXSETUP) {
            std::uint8_t s[8];
            for (auto& b : s) b = static_cast<std::uint8_t>(r_.rd(UDP_FDR(0)));
            if (s[0] & 0x80) {
                r_.csr_set(0, DIR);
            } else {
                r_.csr_clear(0, DIR);
            }
            r_.csr_clear(0, RXSETUP);
            setup(s);
            return;
        }
        if (csr & TXCOMP) {
            r_.csr_clear(0, TXCOMP);
            if (ctrl_.set_address) {
                r_.wr(UDP_FADDR, FEN | ctrl_.address);
                r_.wr(UDP_GLB_STAT, FADDEN);
                ctrl_.set_address = false;
            }
            if (ctrl_.sending) send_ctrl_chunk();
            return;
        }
        if (csr & RX_DATA_BK0) {
            const unsigned n = (csr & RXBYTECNT) >> RXBYTECNT_SHIFT;
            std::vector<std::uint8_t> data(n);
            for (auto& b : data) b = static_cast<std::uint8_t>(r_.rd(UDP_FDR(0)));
            r_.csr_clear(0, RX_DATA_BK0);
            if (ctrl_.receiving_line_coding && n == 7) {
                std::copy(data.begin(), data.end(), line_coding.begin());
                ctrl_.receiving_line_coding = false;
                zlp();
            }
        }
    }

    void setup(const std::uint8_t* s)
    {
        const std::uint8_t type = s[0], req = s[1];
        const std::uint16_t value = le16(s + 2), index = le16(s + 4), length = le16(s + 6);
        char b[16];
        std::snprintf(b, sizeof b, "%02X %02X", type, req);
        requests.push_back(b);
        ctrl_ = {};
        if (type == 0x80 && req == 6) {
            const std::uint8_t dt = static_cast<std::uint8_t>(value >> 8), di = static_cast<std::uint8_t>(value);
            if (dt == 1) return reply(device, length);
            if (dt == 2) return reply(configuration, length);
            if (dt == 3 && strings.count(di)) return reply(strings[di], length);
            if (dt == 6 && answer_qualifier) return reply({10, 6, 0, 2, 2, 0, 0, 8, 1, 0}, length);
            return stall();
        }
        if (type == 0x00 && req == 5) {
            ctrl_.set_address = true;
            ctrl_.address = value & 0x7F;
            return zlp();
        }
        if (type == 0x00 && req == 9) {
            r_.csr_write(1, EPEDS | (EPTYPE_BULK_OUT << EPTYPE_SHIFT));
            r_.csr_write(2, EPEDS | (EPTYPE_BULK_IN << EPTYPE_SHIFT));
            r_.csr_write(3, EPEDS | (EPTYPE_INT_IN << EPTYPE_SHIFT));
            if (reset_endpoints_on_configure) {
                r_.wr(UDP_RST_EP, 0xE);
                r_.wr(UDP_RST_EP, 0);
            }
            out_bank_ = 0;
            in_busy_ = false;
            r_.wr(UDP_GLB_STAT, FADDEN | CONFG);
            r_.wr(UDP_IER, EP1INT | EP2INT | EP3INT);
            ++configured;
            zlp();
            if (source_ || !in_q_.empty()) start_in();
            return;
        }
        if (type == 0x02 && req == 1 && value == 0) {  // CLEAR_FEATURE(ENDPOINT_HALT)
            const unsigned ep = index & 0x0F;
            r_.csr_clear(ep, FORCESTALL);
            r_.wr(UDP_RST_EP, 1u << ep);
            r_.wr(UDP_RST_EP, 0);
            return zlp();
        }
        if (type == 0x02 && req == 3 && value == 0) {  // SET_FEATURE(ENDPOINT_HALT)
            r_.csr_set(index & 0x0F, FORCESTALL);
            return zlp();
        }
        if (type == 0x21 && req == 0x20) {
            ctrl_.receiving_line_coding = true;
            return;
        }
        if (type == 0xA1 && req == 0x21) return reply({line_coding.begin(), line_coding.end()}, length);
        if (type == 0x21 && req == 0x22) {
            control_line_state = value;
            return zlp();
        }
        stall();
    }

    void reply(const std::vector<std::uint8_t>& data, std::uint16_t length)
    {
        ctrl_.data.assign(data.begin(), data.begin() + std::min<std::size_t>(data.size(), length));
        ctrl_.pos = 0;
        ctrl_.sending = true;
        ctrl_.zlp_needed = ctrl_.data.size() < length && ctrl_.data.size() % 8 == 0;
        send_ctrl_chunk();
    }
    void send_ctrl_chunk()
    {
        const std::size_t n = std::min<std::size_t>(8, ctrl_.data.size() - ctrl_.pos);
        if (n == 0 && !ctrl_.zlp_needed) {
            ctrl_.sending = false;
            return;
        }
        if (n == 0) ctrl_.zlp_needed = false;
        for (std::size_t i = 0; i < n; ++i) r_.wr(UDP_FDR(0), ctrl_.data[ctrl_.pos + i]);
        ctrl_.pos += n;
        if (ctrl_.pos == ctrl_.data.size() && !ctrl_.zlp_needed && n < 8) ctrl_.sending = false;
        r_.csr_set(0, TXPKTRDY);
    }
    void zlp() { r_.csr_set(0, TXPKTRDY); }
    void stall() { r_.csr_set(0, FORCESTALL); }

    void read_out_banks()
    {
        for (int guard = 0; guard < 2 && !hold_out; ++guard) {
            const std::uint32_t csr = r_.rd(UDP_CSR(1));
            const std::uint32_t bit = out_bank_ == 0 ? RX_DATA_BK0 : RX_DATA_BK1;
            if (!(csr & bit)) return;
            const unsigned n = (csr & RXBYTECNT) >> RXBYTECNT_SHIFT;
            std::vector<std::uint8_t> data(n);
            for (auto& b : data) b = static_cast<std::uint8_t>(r_.rd(UDP_FDR(1)));
            received.push_back(std::move(data));
            r_.csr_clear(1, bit);
            out_bank_ ^= 1;
        }
    }

    // Bulk IN with both banks: a packet goes out of one bank while the next waits in
    // the other, and TXPKTRDY is raised for it as soon as TXCOMP reports the first.
    std::vector<std::uint8_t> next_packet()
    {
        if (!in_q_.empty()) {
            auto p = std::move(in_q_.front());
            in_q_.pop_front();
            return p;
        }
        return source_ ? source_() : std::vector<std::uint8_t>{};
    }
    bool have_packet() const { return !in_q_.empty() || source_; }
    void fill(const std::vector<std::uint8_t>& p)
    {
        for (auto b : p) r_.wr(UDP_FDR(2), b);
    }
    void start_in()
    {
        if (!have_packet() || !(r_.rd(UDP_CSR(2)) & EPEDS)) return;
        in_busy_ = true;
        fill(next_packet());
        r_.csr_set(2, TXPKTRDY);
        prefilled_ = have_packet();
        if (prefilled_) fill(next_packet());
    }
    void ep2()
    {
        const std::uint32_t csr = r_.rd(UDP_CSR(2));
        if (csr & STALLSENT) r_.csr_clear(2, STALLSENT);
        if (!(csr & TXCOMP)) return;
        r_.csr_clear(2, TXCOMP);
        if (prefilled_) {
            r_.csr_set(2, TXPKTRDY);
            prefilled_ = have_packet();
            if (prefilled_) fill(next_packet());
        } else {
            in_busy_ = false;
            if (have_packet()) start_in();
        }
    }

    struct Control {
        std::vector<std::uint8_t> data;
        std::size_t pos = 0;
        bool sending = false, zlp_needed = false, set_address = false, receiving_line_coding = false;
        std::uint8_t address = 0;
    };

    Rig& r_;
    bool scheduled_ = false;
    Control ctrl_;
    unsigned out_bank_ = 0;
    std::deque<std::vector<std::uint8_t>> in_q_;
    std::function<std::vector<std::uint8_t>()> source_;
    bool in_busy_ = false, prefilled_ = false;
};

// A rig with a host on its bus and the device's pull-up switched by PA16.
struct HostRig : Rig {
    explicit HostRig(UsbHostOptions o = {}) : host(services, udp, std::move(o)) { }
    UsbHost host;
    void connect() { lines.pio_output(board::USB_PULLUP_LINE, 0); }
    void disconnect() { lines.pio_output(board::USB_PULLUP_LINE, 1); }
    bool run_until(const std::function<bool()>& pred, Picos limit) { return sched.run_until(pred, limit); }
};

}  // namespace usbtest
