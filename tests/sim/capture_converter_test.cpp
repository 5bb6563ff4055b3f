// The converter model: its --signal inputs, the format and mode check when SYNC rises,
// and what it puts on RD.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/converter.h"
#include "capture_fakes.h"

using namespace capture_test;
using sim::Converter;
using sim::Pio;
using sim::Signal;

namespace {

std::string write_file(const std::string& name, const std::string& text)
{
    const auto path = std::filesystem::temp_directory_path() / ("capture_converter_" + name);
    std::ofstream(path) << text;
    return path.string();
}

TEST(SignalOption, AcceptsEachFormOfTheContract)
{
    std::string error;
    auto sine = sim::parse_signal("sine", error);
    ASSERT_TRUE(sine);
    EXPECT_EQ(sine->kind, Signal::Kind::Sine);
    ASSERT_TRUE(sim::parse_signal("ramp", error));

    auto c = sim::parse_signal("const:0x000001,0xFFFFFF,-2,8388607,0,16777215,-8388608,0x7FFFFF", error);
    ASSERT_TRUE(c) << error;
    const std::array<std::uint32_t, 8> expected{1, 0xFFFFFF, 0xFFFFFE, 0x7FFFFF, 0, 0xFFFFFF, 0x800000, 0x7FFFFF};
    EXPECT_EQ(c->values, expected);

    const std::string path = write_file("ok.txt", "000001 FFFFFF 0x10 a\n1 2 3 4\n");
    auto f = sim::parse_signal("file:" + path, error);
    ASSERT_TRUE(f) << error;
    const std::vector<std::uint32_t> words{1, 0xFFFFFF, 0x10, 0xA, 1, 2, 3, 4};
    EXPECT_EQ(f->words, words);
}

TEST(SignalOption, RejectsBadValuesWithOneLine)
{
    const std::string missing = (std::filesystem::temp_directory_path() / "capture_converter_none.txt").string();
    std::filesystem::remove(missing);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"square", "unknown signal"},
        {"", "unknown signal"},
        {"const:1,2,3,4,5,6,7", "eight"},
        {"const:1,2,3,4,5,6,7,8,9", "eight"},
        {"const:1,2,3,4,5,6,7,0x1000000", "value 8"},
        {"const:1,2,3,4,5,6,7,-8388609", "value 8"},
        {"const:1,2,,4,5,6,7,8", "value 3"},
        {"const:1,2,3,4,5,6,7,8x", "value 8"},
        {"file:", "needs a path"},
        {"file:" + missing, "cannot read"},
        {"file:" + write_file("seven.txt", "1 2 3 4 5 6 7"), "multiple of eight"},
        {"file:" + write_file("empty.txt", "  \n"), "multiple of eight"},
        {"file:" + write_file("wide.txt", "1000000 1 1 1 1 1 1 1"), "word 1"},
        {"file:" + write_file("nothex.txt", "1 2 3 g 5 6 7 8"), "word 4"},
    };
    for (const auto& [value, mention] : cases) {
        std::string error;
        EXPECT_FALSE(sim::parse_signal(value, error)) << value;
        EXPECT_NE(error.find(mention), std::string::npos) << value << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << value;
    }
}

TEST(SignalOption, SineGivesEachChannelItsOwnFrequencyAndAmplitude)
{
    Signal s;
    std::array<std::uint32_t, 8> peak{};
    std::array<int, 8> crossings{};
    std::array<bool, 8> positive{};
    for (int i = 0; i < 26316; ++i) {  // one second of frames
        const double t = i / 26315.8;
        for (unsigned c = 0; c < 8; ++c) {
            const std::uint32_t v = sim::signal_reading(s, c, static_cast<std::uint64_t>(i), t);
            ASSERT_LE(v, 0xFFFFFFu);
            const bool pos = v != 0 && v < 0x800000;
            if (i > 0 && pos && !positive[c]) ++crossings[c];
            positive[c] = pos;
            if (pos) peak[c] = std::max(peak[c], v);
        }
    }
    for (unsigned c = 1; c < 8; ++c) {
        EXPECT_LT(peak[c], peak[c - 1]) << "channel " << c + 1;
        EXPECT_GT(crossings[c], crossings[c - 1]) << "channel " << c + 1;
    }
}

struct ConverterTest : ::testing::Test {
    Bench b;
    Converter conv{b.sched, b.pio, b.log};
    void drive(unsigned line, bool high)
    {
        b.pio.write(high ? sim::pio_reg::PIO_SODR : sim::pio_reg::PIO_CODR, 1u << line);
        b.pio.write(sim::pio_reg::PIO_OER, 1u << line);
    }
    void select(unsigned f, unsigned m)
    {
        drive(sim::board::F0_LINE, f & 1);
        drive(sim::board::F1_LINE, f & 2);
        drive(sim::board::F2_LINE, f & 4);
        drive(sim::board::M0_LINE, m & 1);
        drive(sim::board::M1_LINE, m & 2);
    }
};

TEST_F(ConverterTest, ChecksFormatAndModeWhenSyncRises)
{
    struct Case {
        unsigned f, m;
        bool reported;
    };
    for (Case c : std::vector<Case>{{4, 1, false}, {7, 3, true}, {0, 1, true}, {4, 0, true}, {4, 2, true}}) {
        b.log.faults.clear();
        drive(sim::board::SYNC_LINE, false);
        select(c.f, c.m);
        EXPECT_TRUE(b.log.faults.empty()) << "nothing while SYNC is low";
        drive(sim::board::SYNC_LINE, true);
        EXPECT_EQ(!b.log.faults.empty(), c.reported) << "F=" << c.f << " M=" << c.m;
    }
}

TEST_F(ConverterTest, DeliversOnlyWhileSyncIsHighAndClocked)
{
    Signal s;
    s.kind = Signal::Kind::Const;
    s.values = {1, 2, 3, 4, 5, 6, 7, 8};
    conv.set_signal(s);
    select(4, 1);
    drive(sim::board::SYNC_LINE, false);
    EXPECT_EQ(conv.frame_pulse(true).count, 0u);
    drive(sim::board::SYNC_LINE, true);
    EXPECT_EQ(conv.frame_pulse(false).count, 0u);
    const auto frame = conv.frame_pulse(true);
    ASSERT_EQ(frame.count, 8u);
    EXPECT_EQ(frame.word_bits, 24u);
    EXPECT_EQ(frame.words[0], 1u);
    EXPECT_EQ(frame.words[7], 8u);
}

TEST_F(ConverterTest, FileIsReplayedFromItsFirstWordAtEachSyncRise)
{
    std::string error;
    auto s = sim::parse_signal("file:" +
            write_file("three.txt", "10 11 12 13 14 15 16 17\n20 21 22 23 24 25 26 27\n30 31 32 33 34 35 36 37\n"),
        error);
    ASSERT_TRUE(s) << error;
    conv.set_signal(*s);
    select(4, 1);
    drive(sim::board::SYNC_LINE, true);
    std::vector<std::uint32_t> firsts;
    for (int i = 0; i < 4; ++i) firsts.push_back(conv.frame_pulse(true).words[0]);
    drive(sim::board::SYNC_LINE, false);
    drive(sim::board::SYNC_LINE, true);
    firsts.push_back(conv.frame_pulse(true).words[0]);
    const std::vector<std::uint32_t> expected{0x10, 0x20, 0x30, 0x10, 0x10};
    EXPECT_EQ(firsts, expected);
}

}  // namespace
