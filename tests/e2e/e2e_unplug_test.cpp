// Bus power taken away during acquisition and given back: the connection ends
// with everything received kept in Vysledky.txt, and the board comes back as
// COM1 for a new connection.
#include "e2e_support.h"

using namespace e2e;
using namespace support;

namespace {

Signal ramp_signal()
{
    std::vector<ConverterFrame> frames(Signal::FRAMES_PER_CYCLE);
    for (std::size_t f = 0; f < frames.size(); ++f)
        for (std::uint32_t ch = 1; ch <= 8; ++ch)
            frames[f][ch - 1] = (0x1F3A5Du * static_cast<std::uint32_t>(f + 1) + 0x0B0F11u * ch) & 0xFFFFFF;
    return Signal(std::move(frames));
}

using UnplugTest = Session;

TEST_F(UnplugTest, UnplugKeepsWhatWasReceivedAndReplugConnectsAgain)
{
    const Signal signal = ramp_signal();
    signal.write(scratch.path() / "signal.txt");
    start_board({"--signal", "file:" + (scratch.path() / "signal.txt").string(), "--speed", "realtime"});
    connect(1);
    command(form->Start);
    ASSERT_TRUE(wait_blocks(500));

    const int stops = sim_log_count("LED 3 off");
    sim->signal(SIGUSR1);  // unplug
    ASSERT_TRUE(wait_until([&] { return !scratch.port_present(1); }, 10s)) << "COM1 stayed";
    EXPECT_TRUE(wait_sim_log("LED 3 off", stops + 1)) << "the board went on capturing without bus power";
    // The port's event thread ends by itself when the device goes.
    ASSERT_TRUE(wait_log(LOG_ODPOJENO)) << "the connection did not end";
    ASSERT_TRUE(wait_until([&] { return !serial_port.is_running(); }, 5s));
    const std::size_t received = BlockRecord::instance().count();
    {
        SCOPED_TRACE("on disk before Odpojit: the unplug flushed it to its last whole line");
        const std::string file = scratch.results();
        EXPECT_TRUE(file.size() >= 2 && file.substr(file.size() - 2) == "\r\n");
        EXPECT_EQ(result_lines(file).size(), 2 * received);
    }
    disconnect();
    EXPECT_EQ(memo().back(), "Nyní lze otevřít soubor Vysledky.Txt");

    {
        SCOPED_TRACE("the recording cut off by the unplug");
        const std::string file = scratch.results();
        const Results parsed = parse_results(file);
        EXPECT_TRUE(parsed.header_ok);
        EXPECT_TRUE(parsed.crlf_ok);
        EXPECT_TRUE(parsed.bad_lines.empty());
        const auto lines = result_lines(file);
        EXPECT_EQ(lines.size(), 2 * received) << "every frame received is in the file";
        EXPECT_EQ(expect_lines_match(lines, signal), lines.size());
        EXPECT_EQ(check_continuity(parsed.lines).pairs_broken, 0u);
    }

    sim->signal(SIGUSR1);  // plug in again
    ASSERT_TRUE(wait_until([&] { return scratch.port_present(1); }, 10s)) << "COM1 did not come back";
    connect(1);
    command(form->Start);
    ASSERT_TRUE(wait_blocks(received + 300));
    command(form->Stop);
    disconnect();

    {
        SCOPED_TRACE("the recording after the replug");
        const auto blocks = BlockRecord::instance().blocks();
        const auto lines = result_lines(scratch.results());
        EXPECT_TRUE(parse_results(scratch.results()).header_ok);
        ASSERT_EQ(lines.size(), 2 * (blocks.size() - received));
        EXPECT_EQ(lines.front(), signal.expected_line(1));
        EXPECT_EQ(expect_lines_match(lines, signal), lines.size());
        EXPECT_EQ(check_continuity(parse_results(scratch.results()).lines).pairs_broken, 0u);
    }
    EXPECT_EQ(memo_count(LOG_SPOJENO), 2);
    EXPECT_EQ(memo_count(LOG_ODPOJENO), 2);
}

}  // namespace
