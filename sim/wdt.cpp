// WDT model: WDV is counted down at SLCK/128; at zero the watchdog sets WDUNF,
// raises its interrupt (WDFIEN) and resets the chip (WDRSTEN). WDT_MR takes only
// its first write after a reset; WDT_CR restarts the counter when keyed (0xA5),
// and a restart while the counter is above WDD is an error (WDERR).
#include "wdt.h"

namespace sim {

using namespace wdt_reg;

namespace {
constexpr Picos kTick = 128ull * 1'000'000'000'000ull / 32768;  // SLCK/128
constexpr std::uint32_t WDDIS = 1u << 15, WDRSTEN = 1u << 13, WDFIEN = 1u << 12;
}

Wdt::Wdt(Services& s, std::function<void()> chip_reset, std::function<void(bool)> irq)
    : Peripheral("WDT", kWdtBase, 0x10), s_(s), chip_reset_(std::move(chip_reset)), irq_(std::move(irq)) {
    reset();
}

void Wdt::reset() {
    mr_ = 0x3FFF2FFF;
    sr_ = 0;
    mr_written_ = false;
    told_ = false;
    ev_ = 0;
    irq_(false);
    restart();
}

void Wdt::restart() {
    if (ev_) s_.sched.cancel(ev_);
    ev_ = 0;
    restarted_at_ = s_.sched.now();
    if (mr_ & WDDIS) return;
    const std::uint64_t wdv = mr_ & 0xFFF;
    ev_ = s_.sched.after(kTick * (wdv + 1), [this] { expire(); });
}

void Wdt::expire() {
    ev_ = 0;
    sr_ |= 1;  // WDUNF
    if (mr_ & WDFIEN) irq_(true);
    if (mr_ & WDRSTEN) {
        chip_reset_();
        return;
    }
    restart();
}

std::uint32_t Wdt::peek(std::uint32_t off) {
    if (off == WDT_MR) return mr_;
    if (off == WDT_SR) return sr_;
    s_.log.unsupported("WDT: read of WDT_CR or a reserved offset");
    return 0;
}

std::uint32_t Wdt::read(std::uint32_t off) {
    const std::uint32_t v = peek(off);
    if (off == WDT_SR) {
        sr_ = 0;
        irq_(false);
    }
    return v;
}

void Wdt::write(std::uint32_t off, std::uint32_t v) {
    switch (off) {
    case WDT_CR: {
        if ((v >> 24) != 0xA5 || !(v & 1)) return;  // without the key the write is ignored
        if (mr_ & WDDIS) return;
        const std::uint64_t wdd = (mr_ >> 16) & 0xFFF;
        const std::uint64_t elapsed = (s_.sched.now() - restarted_at_) / kTick;
        const std::uint64_t wdv = mr_ & 0xFFF;
        const std::uint64_t counter = elapsed >= wdv ? 0 : wdv - elapsed;
        if (counter > wdd) {
            sr_ |= 2;  // WDERR: restarted too early
            if (mr_ & WDFIEN) irq_(true);
            if (mr_ & WDRSTEN) {
                chip_reset_();
                return;
            }
        }
        restart();
        return;
    }
    case WDT_MR:
        if (mr_written_) {
            if (!told_) s_.log.info("WDT: WDT_MR written again after reset; ignored (it takes one write)");
            told_ = true;
            return;
        }
        mr_written_ = true;
        mr_ = v & 0x3FFFFFFF;
        if ((mr_ & 0xFFF) == 0 && !(mr_ & WDDIS))
            s_.log.unsupported("WDT: WDV = 0 with the watchdog enabled");
        restart();
        return;
    default: s_.log.unsupported("WDT: write to a read-only or reserved offset");
    }
}

}  // namespace sim
