#include "usb/frame_gaps.h"

#include <cmath>

namespace sim {

namespace {
constexpr std::size_t FRAME_BYTES = 64;
constexpr int SETS_PER_CYCLE = 22;
// The UDP's two banks of the bulk IN endpoint: what the board can have made and
// handed over while the client was not reading, which then comes late.
constexpr unsigned ENDPOINT_FRAMES = 2;

// The first-half set number of a data frame, or 0 when the packet is not one.
int set_number_of(const std::vector<std::uint8_t>& p)
{
    if (p.size() != FRAME_BYTES) return 0;
    const int first = p[3], second = p[35];
    if (first % 10 != 1 || second % 10 != 1) return 0;
    const int set = first / 10;
    if (set % 2 != 1 || set > 21 || second / 10 != set + 1) return 0;
    return set;
}
}  // namespace

bool FrameGaps::held(Picos t)
{
    if (!flowing_ || hold_from_ != NEVER) return false;
    hold_from_ = t;
    held_frames_ = 0;
    return true;
}

void FrameGaps::command(std::uint8_t byte)
{
    if (byte != 'D' && byte != 'E') return;
    flowing_ = false;
    hold_from_ = NEVER;
    // A frame being built when "E" arrived may still come; it starts no stream.
    stopped_ = byte == 'E';
}

std::optional<FrameGaps::Gap> FrameGaps::account(Gap g)
{
    if (g.frames == 0) return std::nullopt;
    if (gaps_ == 0) first_from_ = g.from;
    last_to_ = g.to;
    ++gaps_;
    frames_lost_ += g.frames;
    return g;
}

std::optional<FrameGaps::Gap> FrameGaps::delivered(Picos t, const std::vector<std::uint8_t>& packet)
{
    const int set = set_number_of(packet);
    if (set == 0 || stopped_) return std::nullopt;
    std::optional<Gap> gap;
    const int expected = last_set_ >= 21 ? 1 : last_set_ + 2;
    if (!flowing_) {
        last_made_ = t;
    } else if (set == expected && (hold_from_ == NEVER || !period_ || t < last_made_ + period_ + period_ / 2)) {
        if (hold_from_ == NEVER) {
            flow_time_ += t - last_seen_;
            ++flow_frames_;
            period_ = flow_time_ / flow_frames_;
        }
        hold_from_ = NEVER;  // on time: the client keeps up again, nothing was lost
        last_made_ = t;
    } else if (set == expected && held_frames_ < ENDPOINT_FRAMES) {
        // Late but next in line: a frame the endpoint held, made one period after the last.
        ++held_frames_;
        last_made_ += period_;
    } else if (hold_from_ != NEVER) {
        // Lost round the cycle of set numbers, and in all from the time.
        const auto round_cycle =
            static_cast<std::uint64_t>(((set - expected) % SETS_PER_CYCLE + SETS_PER_CYCLE) % SETS_PER_CYCLE / 2);
        std::uint64_t frames = round_cycle;
        if (period_) {
            const double by_time = std::round(static_cast<double>(t - last_made_) / static_cast<double>(period_)) - 1;
            const double cycles = std::round((by_time - static_cast<double>(round_cycle)) / (SETS_PER_CYCLE / 2));
            if (cycles > 0) frames += static_cast<std::uint64_t>(cycles) * (SETS_PER_CYCLE / 2);
        }
        gap = account(Gap{last_made_, t, frames, false});
        hold_from_ = NEVER;
        last_made_ = t;
    } else {
        last_made_ = t;  // a new start the bridge did not see: follow it
    }
    flowing_ = true;
    last_set_ = set;
    last_seen_ = t;
    return gap;
}

std::optional<FrameGaps::Gap> FrameGaps::end(Picos t)
{
    std::optional<Gap> gap;
    if (flowing_ && hold_from_ != NEVER && period_ && t > last_made_) {
        const auto frames =
            static_cast<std::uint64_t>(static_cast<double>(t - last_made_) / static_cast<double>(period_));
        gap = account(Gap{last_made_, t, frames, true});
    }
    flowing_ = false;
    hold_from_ = NEVER;
    return gap;
}

}  // namespace sim
