// Counting the data frames the board drops while the pty's client does not read:
// a board that makes a frame every period, an endpoint that holds a few, a client
// that stops and comes back.
#include "usb/frame_gaps.h"

#include <gtest/gtest.h>

namespace {

constexpr sim::Picos PERIOD = 151'826'000;  // 7296 cycles at 48.0549 MHz

// Frame n since a start, as the board tags it (set numbers 1, 3, ... 21, then 1 again).
std::vector<std::uint8_t> frame(std::uint64_t n)
{
    std::vector<std::uint8_t> p(64, 0);
    const int first = static_cast<int>(n % 11) * 2 + 1;
    for (int w = 0; w < 16; ++w)
        p[static_cast<std::size_t>(4 * w + 3)] =
            static_cast<std::uint8_t>((w < 8 ? first : first + 1) * 10 + w % 8 + 1);
    return p;
}

struct Board {
    sim::FrameGaps gaps;
    std::uint64_t made = 0;  // frames made so far
    std::vector<sim::FrameGaps::Gap> seen;
    void deliver(std::uint64_t n, sim::Picos at)
    {
        if (auto g = gaps.delivered(at, frame(n))) seen.push_back(*g);
    }
    // Frames [from, to) delivered as they are made.
    void flow(std::uint64_t from, std::uint64_t to)
    {
        for (std::uint64_t n = from; n < to; ++n) deliver(n, n * PERIOD + 3'000'000);
    }
};

TEST(FrameGaps, AClientThatStopsReadingIsToldHowManyFramesWereLostAndWhen)
{
    const struct {
        std::uint64_t stop_at, resume_at, held;  // frames; the endpoint holds `held`
    } cases[] = {
        {100, 104, 2},  // fewer than a cycle of set numbers
        {100, 113, 2},  // exactly a cycle lost
        {100, 5001, 2},  // a few seconds' worth
        {50, 20050, 2}, {300, 70300, 0},  // ten seconds, nothing held
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stop_at << ".." << c.resume_at);
        Board b;
        b.flow(0, c.stop_at);
        EXPECT_TRUE(b.gaps.held(c.stop_at * PERIOD + 10));
        EXPECT_FALSE(b.gaps.held(c.stop_at * PERIOD + 20)) << "one hold, one start";
        // The client reads again: what the endpoint held comes at once, then the
        // frames made from then on.
        const sim::Picos back = c.resume_at * PERIOD - 1000;
        for (std::uint64_t i = 0; i < c.held; ++i) b.deliver(c.stop_at + i, back);
        b.flow(c.resume_at, c.resume_at + 50);
        ASSERT_EQ(b.seen.size(), 1u);
        EXPECT_EQ(b.seen[0].frames, c.resume_at - c.stop_at - c.held);
        EXPECT_EQ(b.seen[0].to, c.resume_at * PERIOD + 3'000'000);
        EXPECT_NEAR(
            static_cast<double>(b.seen[0].from), static_cast<double>((c.stop_at + c.held - 1) * PERIOD), PERIOD);
        EXPECT_EQ(b.gaps.frames_lost(), c.resume_at - c.stop_at - c.held);
    }
}

TEST(FrameGaps, StopsStartsAndShortHoldsLoseNothing)
{
    Board b;
    b.flow(0, 200);
    // A hold that ends before the endpoint fills: the next frames come on time.
    b.gaps.held(200 * PERIOD);
    b.flow(200, 400);
    // "E", a long idle without a client, "D": set numbers start again at 1.
    b.gaps.command('E');
    b.deliver(400, 400 * PERIOD);  // the frame that was being built when "E" came
    EXPECT_FALSE(b.gaps.held(500 * PERIOD));
    b.gaps.command('D');
    for (std::uint64_t n = 0; n < 100; ++n) b.deliver(n, (90000 + n) * PERIOD);
    // Test pieces and other packets are not data frames.
    EXPECT_FALSE(b.gaps.delivered(100000 * PERIOD, std::vector<std::uint8_t>{'A', 'a'}));
    EXPECT_TRUE(b.seen.empty());
    EXPECT_EQ(b.gaps.frames_lost(), 0u);
    EXPECT_FALSE(b.gaps.end(100001 * PERIOD));
}

TEST(FrameGaps, AHoldStillOpenAtTheEndIsCountedFromTheTime)
{
    Board b;
    b.flow(0, 100);
    b.gaps.held(100 * PERIOD);
    const auto g = b.gaps.end(6700 * PERIOD);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->estimated);
    EXPECT_NEAR(static_cast<double>(g->frames), 6601.0, 2.0);
}

}  // namespace
