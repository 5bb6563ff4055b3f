// The capture path end to end in the simulator: the converter's readings, the SSC and
// its DMA, ISR_SSC's averaging and tagging, and the lines and lights at each state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_run.h"
#include "chip/ssc.h"

using namespace capture_test;

namespace {

// Each reading carries its channel (bits 16..19) so that a buffer that does not begin
// with channel 1 shows in every word.
const std::string CHANNEL_SIGNAL = "const:0x010000,0x020000,0x030000,0x040000,0x050000,0x060000,0x070000,0x080000";

std::uint32_t channel_value(unsigned word_index)
{
    return (word_index % 8 + 1) << 16;
}

void expect_tags_and_channels(CaptureRun& run, std::uint32_t first, unsigned count, unsigned k0, const char* what)
{
    for (unsigned k = 0; k < count; ++k) {
        const Frame f = run.frame(first + k);
        for (unsigned i = 0; i < 16; ++i) {
            EXPECT_EQ(tag(f, i), expected_tag(k0 + k, i)) << what << ": frame " << k << " word " << i;
            EXPECT_EQ(value(f, i), channel_value(i)) << what << ": frame " << k << " word " << i;
        }
    }
}

TEST(CaptureApp, AveragesPairsOfFramesAsSigned24BitReadings)
{
    // Channel c's readings in frames 1..4; the data frame's word c is the mean of frames
    // 1 and 2, word c + 8 the mean of frames 3 and 4.
    struct Channel {
        std::uint32_t f1, f2, f3, f4, first_half, second_half;
    };
    const std::vector<Channel> channels = {
        {0x000001, 0xFFFFFF, 0x100000, 0x300000, 0x000000, 0x200000},  // +1 and -1 give 0
        {0xFFFFFE, 0xFFFFFC, 0x000000, 0x000002, 0xFFFFFD, 0x000001},  // -2 and -4
        {0x000003, 0x000004, 0x7FFFFF, 0x7FFFFF, 0x000003, 0x7FFFFF},  // rounds down
        {0x800000, 0x800000, 0xFFFFFF, 0xFFFFFF, 0x800000, 0xFFFFFF},
        {0x123456, 0x654321, 0x000010, 0x000020, 0x3BBBBB, 0x000018},
        {0x7FFFFF, 0x800000, 0xABCDEF, 0x000000, 0xFFFFFF, 0xD5E6F7},  // -0.5 rounds to -1
        {0x000000, 0x000000, 0x000001, 0x000000, 0x000000, 0x000000},
        {0xFFFFFF, 0xFFFFFF, 0x0F0F0F, 0xF0F0F0, 0xFFFFFF, 0xFFFFFF},
    };
    std::vector<std::array<std::uint32_t, 8>> frames(4);
    for (unsigned c = 0; c < 8; ++c) {
        frames[0][c] = channels[c].f1;
        frames[1][c] = channels[c].f2;
        frames[2][c] = channels[c].f3;
        frames[3][c] = channels[c].f4;
    }
    CaptureRun run(signal_file("averages", frames));
    run.command('D');
    run.wait_frames(3);
    for (unsigned n = 0; n < 3; ++n) {
        const Frame f = run.frame(n);
        for (unsigned c = 0; c < 8; ++c) {
            EXPECT_EQ(value(f, c), channels[c].first_half) << "frame " << n << " channel " << c + 1;
            EXPECT_EQ(value(f, c + 8), channels[c].second_half) << "frame " << n << " channel " << c + 1;
        }
    }
    EXPECT_EQ(run.var("test_other_writes"), 0u);
    EXPECT_TRUE(run.sim().faults().empty()) << run.sim().faults().front();
}

TEST(CaptureApp, BuffersAlternateFromTheFirstStartAndTagsCycleEveryElevenFrames)
{
    CaptureRun run(CHANNEL_SIGNAL);
    run.command('D');
    run.wait_frames(24);
    const std::uint32_t buf1 = run.address("data_ADC_1"), buf2 = run.address("data_ADC_2");
    for (std::uint32_t n = 0; n < 24; ++n) {
        EXPECT_EQ(run.frame_source(n), n % 2 == 0 ? buf1 : buf2) << "frame " << n;
    }
    // First, second, eleventh and twelfth frames among them.
    expect_tags_and_channels(run, 0, 24, 0, "from the first start");
    EXPECT_EQ(tag(run.frame(0), 0), 11u);
    EXPECT_EQ(tag(run.frame(1), 15), 48u);
    EXPECT_EQ(tag(run.frame(10), 15), 228u);
    EXPECT_EQ(tag(run.frame(11), 0), 11u);
}

TEST(CaptureApp, OneDataFramePerBufferTimeWithoutDrift)
{
    // Events run when the CPU reaches them; a frame clock that counted from there would
    // fall behind by a few cycles a frame, a buffer every few hundred.
    CaptureRun run(CHANNEL_SIGNAL);
    run.command('D');
    run.wait_frames(1);
    const std::uint32_t first = run.frames();
    run.run_cycles(2000 * BUFFER_CYCLES);
    const std::uint32_t n = run.frames() - first;
    EXPECT_GE(n, 1999u);
    EXPECT_LE(n, 2000u);
    const auto* ssc = dynamic_cast<sim::Ssc*>(run.sim().chip().peripheral("SSC"));
    ASSERT_NE(ssc, nullptr);
    EXPECT_EQ(ssc->words_lost(), 0u);
}

TEST(CaptureApp, SameInputsGiveTheSameRun)
{
    auto capture = [](std::vector<Frame>& frames, std::vector<sim::TraceEntry>& trace) {
        CaptureRun run("sine", true);
        run.command('D');
        run.wait_frames(12);
        run.command('E');
        for (std::uint32_t n = 0; n < 12; ++n) frames.push_back(run.frame(n));
        trace = run.sim().trace();
    };
    std::vector<Frame> frames_a, frames_b;
    std::vector<sim::TraceEntry> trace_a, trace_b;
    capture(frames_a, trace_a);
    capture(frames_b, trace_b);
    EXPECT_EQ(frames_a, frames_b);
    ASSERT_EQ(trace_a.size(), trace_b.size());
    for (std::size_t i = 0; i < trace_a.size(); ++i) {
        ASSERT_EQ(sim::format_trace(trace_a[i]), sim::format_trace(trace_b[i])) << "entry " << i;
    }
    EXPECT_NE(frames_a[0], frames_a[1]) << "the sine moves";
}

TEST(CaptureApp, StartWhileRunningRestartsTheTagsAtEleven)
{
    CaptureRun run(CHANNEL_SIGNAL);
    run.command('D');
    run.wait_frames(5);
    run.command('D');
    const std::uint32_t first = run.frames();
    run.wait_frames(first + 3);
    expect_tags_and_channels(run, first, 3, 0, "after the second start");
    EXPECT_EQ(run.frame_source(first), run.address("data_ADC_1"));
}

TEST(CaptureApp, StopInTheMiddleOfABufferThenStartGivesWholeFrames)
{
    CaptureRun run(CHANNEL_SIGNAL);
    for (sim::Cycle into : {sim::Cycle{1}, FRAME_CYCLES, 2 * FRAME_CYCLES + FRAME_CYCLES / 2, BUFFER_CYCLES - 50}) {
        run.command('D');
        const std::uint32_t before = run.frames();
        run.wait_frames(before + 1);
        run.run_cycles(into);
        run.command('E');
        run.run_cycles(3 * BUFFER_CYCLES);
        run.command('D');
        const std::uint32_t first = run.frames();
        run.wait_frames(first + 4);
        expect_tags_and_channels(
            run, first, 4, 0, ("stopped " + std::to_string(into) + " cycles into a buffer").c_str());
        EXPECT_EQ(run.frame_source(first), run.address("data_ADC_1")) << into;
        EXPECT_EQ(run.frame_source(first + 1), run.address("data_ADC_2")) << into;
        run.command('E');
    }
}

TEST(CaptureApp, StartAfterTheDmaRanOutGivesWholeFrames)
{
    CaptureRun run(CHANNEL_SIGNAL);
    run.command('D');
    run.wait_frames(2);
    const std::uint32_t before = run.frames();
    run.command('H');  // a start with a word waiting in RHR and the DMA out of buffers
    const std::uint32_t first = run.frames();
    EXPECT_EQ(first, before) << "the completed buffer was dropped by the restart";
    run.wait_frames(first + 4);
    expect_tags_and_channels(run, first, 4, 0, "after the restart");
}

TEST(CaptureApp, StopWhileEndrxIsPendingYieldsOneMoreFrame)
{
    CaptureRun run(CHANNEL_SIGNAL);
    run.command('D');
    run.wait_frames(2);
    run.command('P');
    const std::uint32_t at_stop = run.var("test_frames_at_stop");
    run.run_cycles(10 * BUFFER_CYCLES);
    EXPECT_EQ(run.frames(), at_stop + 1);
    expect_tags_and_channels(run, at_stop, 1, at_stop, "the frame after the stop");
    EXPECT_FALSE(run.line(SYNC));
    EXPECT_TRUE(run.line(LED_CAPTURE)) << "capture light dark";
}

TEST(CaptureApp, LinesAndLightsAtEachState)
{
    struct State {
        const char* name;
        char command;  // 0: as after SSC_Config
        bool sync, capture_lit;
    };
    const std::vector<State> states = {
        {"configured", 0, false, false},
        {"running", 'D', true, true},
        {"stopped", 'E', false, false},
        {"stopped again", 'E', false, false},
        {"running again", 'D', true, true},
    };
    CaptureRun run(CHANNEL_SIGNAL);
    for (const auto& s : states) {
        if (s.command) run.command(s.command);
        run.run_cycles(2 * BUFFER_CYCLES);
        EXPECT_EQ(run.line(SYNC), s.sync) << s.name;
        EXPECT_EQ(!run.line(LED_CAPTURE), s.capture_lit) << s.name;
        EXPECT_TRUE(run.line(LED_ERROR)) << s.name << ": error light dark";
        EXPECT_TRUE(run.line(F2)) << s.name;
        EXPECT_FALSE(run.line(F1)) << s.name;
        EXPECT_FALSE(run.line(F0)) << s.name;
        EXPECT_FALSE(run.line(M1)) << s.name;
        EXPECT_TRUE(run.line(M0)) << s.name;
        EXPECT_TRUE(run.line(PA26)) << s.name;
    }
    EXPECT_TRUE(run.sim().faults().empty()) << run.sim().faults().front();
}

TEST(CaptureApp, RefusedFramesAreLostButTheCounterMovesOn)
{
    CaptureRun run(CHANNEL_SIGNAL);
    run.command('D');
    run.wait_frames(3);
    run.set_byte("test_write_result", 1);
    run.run_until([&] { return run.var("test_refused_writes") >= 4; }, 8 * BUFFER_CYCLES, "refused frames");
    run.set_byte("test_write_result", 0);
    const std::uint32_t refused = run.var("test_refused_writes");
    const std::uint32_t next = run.frames();
    EXPECT_EQ(next, 3u);
    run.wait_frames(next + 1);
    const Frame f = run.frame(next);
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(tag(f, i), expected_tag(next + refused, i)) << i;
}

TEST(CaptureApp, BusResetStopsAcquisitionOnceAndLightsTheErrorLight)
{
    CaptureRun run(CHANNEL_SIGNAL);
    run.command('D');
    run.wait_frames(2);
    run.set_byte("test_usb_state", 3);  // Default: the host reset the bus
    run.run_until([&] { return run.var("test_notice_count") == 1; }, 3 * BUFFER_CYCLES, "the error notice");
    const std::uint32_t entries = run.var("test_state_queries");
    const std::uint32_t frames = run.frames();
    run.run_cycles(20 * BUFFER_CYCLES);
    EXPECT_EQ(run.var("test_state_queries"), entries) << "ISR_SSC entered again";
    EXPECT_EQ(run.var("test_notice_count"), 1u);
    EXPECT_EQ(run.frames(), frames);
    const auto notice = run.sim().read_bytes(run.address("test_notice"), 4);
    EXPECT_EQ(std::string(notice.begin(), notice.end()), "EROR");
    EXPECT_EQ(run.byte("eror"), 1u);
    EXPECT_FALSE(run.line(SYNC));
    EXPECT_TRUE(run.line(LED_CAPTURE)) << "capture light dark";
    EXPECT_FALSE(run.line(LED_ERROR)) << "error light lit";
    EXPECT_EQ(run.sim().read32(0xFFFD4040) & (1u << 17), 0u) << "receiver disabled";

    // The next start, with the bus configured again, captures as from the first start.
    run.set_byte("test_usb_state", 5);
    run.command('D');
    const std::uint32_t first = run.frames();
    run.wait_frames(first + 2);
    expect_tags_and_channels(run, first, 2, 0, "after the error");
    EXPECT_FALSE(run.line(LED_CAPTURE)) << "capture light lit";
}

}  // namespace
