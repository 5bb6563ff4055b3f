// Data frames the board could not send because the pty's client did not read.
// The board never waits for the host: a frame that finds its IN endpoint still busy
// is dropped (the host sees a jump in the set numbers). A client that stops reading
// holds the endpoint, so such losses are part of what the board does; this counts
// them from the stream as it passes the bridge, to say how many and when.
//
// The set number (tag byte 3 div 10: 1, 3, ..., 21 for first halves) only counts
// losses round its 11-frame cycle; the time since the last frame the board sent,
// over the frame period seen in the stream, gives the whole count, which the set
// numbers then make exact.
#pragma once

#include "chip/model.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class FrameGaps {
public:
    struct Gap {
        Picos from = 0;  // when the board sent its last frame before the loss
        Picos to = 0;  // when the next frame came through
        std::uint64_t frames = 0;
        bool estimated = false;  // the run ended first: counted from the time alone
    };

    // The client could not take data at `t` (the pty is full, or nobody holds it
    // open). True when this starts a hold while frames were flowing.
    bool held(Picos t);
    // An IN packet reached the client's side at `t`; a Gap when it ends a loss.
    std::optional<Gap> delivered(Picos t, const std::vector<std::uint8_t>& packet);
    // A command the client sent: "D" restarts the set numbers, "E" ends the stream.
    void command(std::uint8_t byte);
    // The stream ends (pty closed, run over): a hold still open, counted from the time.
    std::optional<Gap> end(Picos t);

    std::uint64_t frames_lost() const { return frames_lost_; }
    std::uint64_t gaps() const { return gaps_; }
    Picos first_from() const { return first_from_; }
    Picos last_to() const { return last_to_; }
    Picos period() const { return period_; }

private:
    std::optional<Gap> account(Gap g);

    bool flowing_ = false;  // a data frame came since the last start or stop
    bool stopped_ = false;  // "E" came: no stream until the next "D"
    int last_set_ = 0;  // its first-half set number
    Picos last_made_ = 0;  // when the board made it (a late delivery aside)
    Picos last_seen_ = 0;  // when it came through
    Picos hold_from_ = NEVER;  // since when the client has not been taking data
    unsigned held_frames_ = 0;  // frames that came late, in line, since then
    Picos period_ = 0;  // mean time between frames while they flow freely
    Picos flow_time_ = 0;
    std::uint64_t flow_frames_ = 0;
    std::uint64_t frames_lost_ = 0, gaps_ = 0;
    Picos first_from_ = 0, last_to_ = 0;
};

}  // namespace sim
