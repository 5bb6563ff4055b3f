// "Stop", "Start" on the simulated board: the new run begins again at set number
// 1, with frames that begin at channel 1 and with the converter's first frames.
#include "e2e_support.h"

using namespace e2e;

namespace {

// Each word says where it came from: channel - 1 in bits 21 to 23, the file frame
// in bits 8 to 19, a little noise beneath. The mean of a frame pair keeps the
// channel and the pair's first (even) frame exactly. The length, 4 x 997 frames,
// is prime to the tag cycle's 11 data frames: set number 1 meets the file's first
// frame only at a start, or again 10,967 data frames (1.7 s) into a run.
constexpr int SIGNAL_FRAMES = 4 * 997;

Signal tagged_signal()
{
    std::vector<ConverterFrame> frames(SIGNAL_FRAMES);
    std::uint32_t noise = 7;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (std::uint32_t ch = 1; ch <= 8; ++ch) {
            noise = noise * 1103515245u + 12345u;
            frames[f][ch - 1] = ((ch - 1) << 21) | (static_cast<std::uint32_t>(f) << 8) | ((noise >> 16) & 0x7F);
        }
    }
    return Signal(std::move(frames));
}

int channel_in(std::uint32_t pattern)
{
    return static_cast<int>(pattern >> 21) + 1;
}
int file_frame_in(std::uint32_t pattern)
{
    return static_cast<int>((pattern >> 8) & 0xFFF);
}

// A run's first data frame: tags 11-18 and 21-28, from file frames 0 to 3.
bool is_run_start(const std::vector<std::uint8_t>& block)
{
    return tag_of(block, 0) == 11 && file_frame_in(pattern_of(block, 0)) == 0;
}

void expect_run_start(const std::vector<std::uint8_t>& block, const char* what)
{
    SCOPED_TRACE(what);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE("word " + std::to_string(i));
        const int half = i / 8;
        EXPECT_EQ(tag_of(block, i), 10 * (half + 1) + i % 8 + 1);
        EXPECT_EQ(file_frame_in(pattern_of(block, i)), 2 * half);
    }
}

using RestartTest = Session;

TEST_F(RestartTest, StopStartBeginsAgainAtSetOneAndChannelOne)
{
    const Signal signal = tagged_signal();
    signal.write(scratch.path() / "signal.txt");
    start_board({"--signal", "file:" + (scratch.path() / "signal.txt").string(), "--speed", "realtime"});
    connect(1);

    command(form->Start);
    ASSERT_TRUE(wait_blocks(200));
    const int stops = sim_log_count("LED 3 off");
    const int starts = sim_log_count("LED 3 on");
    command(form->Stop);
    // The board has stopped (its capture light is off) before the next command
    // goes: a pty keeps no write boundaries, and "E" and "D" in one bulk OUT
    // packet would be "E" alone.
    ASSERT_TRUE(wait_sim_log("LED 3 off", stops + 1)) << "the board did not stop";
    const std::size_t at_restart = BlockRecord::instance().count();
    command(form->Start);
    ASSERT_TRUE(wait_sim_log("LED 3 on", starts + 1)) << "the board did not start again";
    ASSERT_TRUE(wait_blocks(at_restart + 200));
    command(form->Stop);
    disconnect();

    const auto blocks = BlockRecord::instance().blocks();
    const auto lines = result_lines(scratch.results());
    ASSERT_EQ(lines.size(), 2 * blocks.size());
    // Every frame in step: channel k in word k - 1 of each half, the halves from
    // consecutive frame pairs, each line the input's mean.
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        SCOPED_TRACE("block " + std::to_string(j));
        ASSERT_EQ(blocks[j].size(), 64u);
        int first[2];
        for (int half = 0; half < 2; ++half) {
            first[half] = file_frame_in(pattern_of(blocks[j], 8 * half));
            for (int k = 0; k < 8; ++k) {
                const std::uint32_t p = pattern_of(blocks[j], 8 * half + k);
                ASSERT_EQ(channel_in(p), k + 1);
                ASSERT_EQ(file_frame_in(p), first[half]);
            }
            ASSERT_EQ(lines[2 * j + static_cast<std::size_t>(half)],
                signal.line_for(tag_of(blocks[j], 8 * half + 7) / 10, first[half]));
        }
        EXPECT_EQ(first[1], (first[0] + 2) % SIGNAL_FRAMES);
    }

    expect_run_start(blocks.front(), "the first run");
    for (std::size_t j = 1; j < at_restart; ++j)
        ASSERT_FALSE(is_run_start(blocks[j])) << "block " << j << ": the first run was too long to tell a restart";
    // Frames of the first run may still arrive after the stop, from the pty.
    std::size_t restart = at_restart;
    while (restart < blocks.size() && !is_run_start(blocks[restart])) ++restart;
    ASSERT_LT(restart, blocks.size())
        << "no frame after the restart began at set number 1 with the file's first frames";
    expect_run_start(blocks[restart], "after the restart");
    EXPECT_EQ(lines[2 * restart], signal.line_for(1, 0));
    EXPECT_EQ(lines[2 * restart + 1], signal.line_for(2, 2));
}

}  // namespace
