// A whole session against the simulated board: the converter's input from a
// file, through the real firmware and a real pty, into Vysledky.txt; and the
// device test's reply in the log.
#include "e2e_support.h"

#include <set>

using namespace e2e;
using namespace support;

namespace {

// A deterministic spread of 24-bit patterns.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// One tag cycle of frames. The first two (set number 1) hold the readings whose
// means are easy to get wrong: opposite signs (+1 and -1 give 0, not 0x800000), the
// extremes, two negatives (-2 and -4 give -3), a mean that rounds down; the rest
// are spread over the whole range.
Signal mixed_signal()
{
    std::vector<ConverterFrame> frames(Signal::FRAMES_PER_CYCLE);
    frames[0] = {0x000001, 0x7FFFFF, 0x800000, 0xFFFFFE, 0x000003, 0x400000, 0x123456, 0x000000};
    frames[1] = {0xFFFFFF, 0x7FFFFF, 0x800000, 0xFFFFFC, 0x000004, 0x400000, 0x123456, 0x000000};
    Lcg lcg{12345};
    for (std::size_t f = 2; f < frames.size(); ++f)
        for (auto& w : frames[f]) w = lcg.next() & 0xFFFFFF;
    return Signal(std::move(frames));
}

using SessionTest = Session;

TEST_F(SessionTest, EveryLineIsTheAverageOfItsConverterFrames)
{
    const Signal signal = mixed_signal();
    // The hand-worked means of the first half, as a check on the check.
    EXPECT_EQ(signal.expected_line(1), "1  0.00000  4.99995  -4.99995  -0.00000  0.00000  2.49997  0.71110  0.00000");

    signal.write(scratch.path() / "signal.txt");
    start_board({"--signal", "file:" + (scratch.path() / "signal.txt").string(), "--speed", "realtime"});
    std::time_t before = 0, after = 0;
    connect(1, &before, &after);
    command(form->Start);
    ASSERT_TRUE(wait_blocks(1500)) << BlockRecord::instance().count() << " blocks";
    command(form->Stop);
    disconnect();

    const std::string file = scratch.results();
    const Results parsed = parse_results(file);
    EXPECT_TRUE(parsed.header_ok);
    EXPECT_TRUE(parsed.crlf_ok);
    EXPECT_TRUE(parsed.bad_lines.empty()) << parsed.bad_lines.front();
    bool time_matches = false;
    for (std::time_t t = before; t <= after; ++t)
        time_matches = time_matches || parsed.header_time == header_time_text(t);
    EXPECT_TRUE(time_matches) << parsed.header_time << " is not " << header_time_text(before);

    // Two lines for every block received, each the value the input gives.
    const auto lines = result_lines(file);
    const std::size_t blocks = BlockRecord::instance().count();
    EXPECT_EQ(lines.size(), 2 * blocks);
    EXPECT_EQ(expect_lines_match(lines, signal), lines.size());
    std::set<int> sets;
    for (const support::ResultLine& l : parsed.lines) sets.insert(l.set_number);
    EXPECT_EQ(sets.size(), 22u) << "every half of the cycle was seen";

    const Continuity c = check_continuity(parsed.lines);
    EXPECT_EQ(c.pairs_broken, 0u);
    RecordProperty("frames", static_cast<int>(c.frames));
    RecordProperty("frames_missing", static_cast<int>(c.frames_missing));
}

// "Test" shows the reply at once, also on a connection whose reads were 64
// bytes long until then; a connection made after a "Test" reads 52-byte
// blocks, one reply each.
TEST_F(SessionTest, TestShowsTheReplyInTheLog)
{
    start_board({});
    connect(1);
    EXPECT_EQ(serial_port.current_read_size(), DATA_BLOCK_SIZE);
    command(form->Button2);
    EXPECT_EQ(block_mode.load(), TEST_BLOCK_SIZE);
    ASSERT_TRUE(wait_log(TEST_REPLY, 1)) << "the reply on a connection in data mode";
    disconnect();

    connect(1);
    EXPECT_EQ(serial_port.current_read_size(), TEST_BLOCK_SIZE);
    // Each "F" once the reply before it is in: a pty keeps no write boundaries,
    // and two command bytes in one packet would be one command.
    for (int n = 2; n <= 3; ++n) {
        command(form->Button2);
        ASSERT_TRUE(wait_log(TEST_REPLY, n)) << "reply " << n;
    }
    disconnect();
    EXPECT_EQ(TEST_REPLY.size(), 52u);
    int shown = 0;
    for (const std::string& line : memo()) {
        if (line.rfind("Aa", 0) == 0) {
            EXPECT_EQ(line, TEST_REPLY);
            ++shown;
        }
    }
    EXPECT_EQ(shown, 3);
}

}  // namespace
