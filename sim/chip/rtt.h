// Real-time Timer (RTT) at 0xFFFFFD20: a 32-bit counter of SLCK/RTPRES with an alarm.
#pragma once

#include "chip/model.h"

#include <functional>

namespace sim {

namespace rtt_reg {
constexpr std::uint32_t RTT_MR = 0x00, RTT_AR = 0x04, RTT_VR = 0x08, RTT_SR = 0x0C;
}
constexpr std::uint32_t RTT_BASE = 0xFFFFFD20;

class Rtt final : public Peripheral {
public:
    Rtt(Services& s, std::function<void(bool)> irq);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

private:
    Picos period() const;
    void catch_up();  // bring the counter and status up to now
    void schedule();
    void update_irq();
    void restart_counter();
    void clear_status();

    Services& s_;
    std::function<void(bool)> irq_;
    std::uint32_t mr_ = 0x8000, ar_ = 0xFFFFFFFF, vr_ = 0, sr_ = 0;
    Picos last_tick_ = 0;
    Scheduler::Id ev_ = 0;
    // RTTRST and the RTT_SR clear cross from MCK to the slow clock: they take
    // effect two slow-clock cycles after the access.
    Scheduler::Id restart_ev_ = 0, clear_ev_ = 0;
};

}  // namespace sim
