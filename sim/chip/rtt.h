// Real-time Timer (RTT) at 0xFFFFFD20: a 32-bit counter of SLCK/RTPRES with an alarm.
#pragma once

#include "chip/model.h"
#include "chip/reg_field.h"

#include <functional>

namespace sim {

namespace rtt_reg {
constexpr std::uint32_t RTT_MR = 0x00, RTT_AR = 0x04, RTT_VR = 0x08, RTT_SR = 0x0C;
// RTT_MR
constexpr std::uint32_t RTPRES = 0xFFFFu << 0, ALMIEN = 1u << 16, RTTINCIEN = 1u << 17, RTTRST = 1u << 18;
// RTT_SR
constexpr std::uint32_t ALMS = 1u << 0, RTTINC = 1u << 1;
// Reset values: RTPRES 0x8000, one increment a second; the alarm as far as it goes
constexpr std::uint32_t MR_RESET = 0x8000u << 0, AR_RESET = 0xFFFFFFFF;
}  // namespace rtt_reg
constexpr std::uint32_t RTT_BASE = 0xFFFFFD20, RTT_SIZE = 0x10;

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
    std::uint32_t mr_ = rtt_reg::MR_RESET, ar_ = rtt_reg::AR_RESET, vr_ = 0, sr_ = 0;
    Picos last_tick_ = 0;
    Scheduler::Id ev_ = 0;
    // RTTRST and the RTT_SR clear cross from MCK to the slow clock: they take
    // effect two slow-clock cycles after the access.
    Scheduler::Id restart_ev_ = 0, clear_ev_ = 0;
};

}  // namespace sim
