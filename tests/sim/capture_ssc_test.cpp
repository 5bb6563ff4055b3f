// The SSC receiver and its PDC channel: timing from the programmed values, the
// next-pointer takeover, ENDRX/RXBUFF, lost words, clock gating and what is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_fakes.h"
#include "chip/ssc.h"

using namespace capture_test;
using sim::Pio;
using sim::Ssc;
using namespace sim::pio_reg;
using namespace sim::ssc_reg;

namespace {

constexpr std::uint32_t RCMR = 0xE3000524, RFMR = 0x00200797;
constexpr std::uint32_t BUF1 = 0x00200100, BUF2 = 0x00200200;
constexpr sim::Cycle RK = 4;  // CMR = 2: RK = MCK / 4

// Frame f, word w: (f + 1) in bits 16..23 and channel w + 1 in bits 0..7.
struct CountingSource final : sim::SerialSource {
    unsigned pulses = 0;
    bool last_clocked = false;
    Frame frame_pulse(bool clocked) override
    {
        last_clocked = clocked;
        Frame f;
        if (!clocked) return f;
        f.word_bits = 24;
        f.count = 8;
        for (unsigned w = 0; w < 8; ++w) f.words[w] = ((pulses + 1) << 16) | (w + 1);
        ++pulses;
        return f;
    }
};

// When word w of frame f (counted from RXEN) completes.
constexpr sim::Cycle word_done(unsigned f, unsigned w)
{
    return (1 + 456 * f + 24 * (w + 1)) * RK;
}

struct SscTest : ::testing::Test {
    Bench b;
    CountingSource source;
    Ssc ssc{b.services, source};

    SscTest()
    {
        b.clocks.pcsr = (1u << 2) | (1u << 8);
        b.pio.write(PIO_PDR, 7u << 18);  // PA18..PA20 to peripheral A
        ssc.write(SSC_CMR, 2);
        ssc.write(SSC_RCMR, RCMR);
        ssc.write(SSC_RFMR, RFMR);
    }
    void arm(std::uint32_t rcr = 32, std::uint32_t rncr = 32)
    {
        ssc.write(SSC_RPR, BUF1);
        ssc.write(SSC_RCR, rcr);
        ssc.write(SSC_RNPR, BUF2);
        ssc.write(SSC_RNCR, rncr);
        ssc.write(SSC_PTCR, 1);  // RXTEN
    }
    void enable() { ssc.write(SSC_CR, 1); }
    std::uint32_t sr() { return ssc.peek(SSC_SR); }
};

TEST_F(SscTest, ResetStatusShowsBothPdcChannelsEmpty)
{
    Ssc fresh{b.services, source};
    EXPECT_EQ(fresh.peek(SSC_SR), SR_ENDTX | SR_TXBUFE | SR_ENDRX | SR_RXBUFF);
}

TEST_F(SscTest, EachWordLandsAtTheEdgeThatCompletesIt)
{
    arm();
    enable();
    struct Point {
        unsigned frame, word;
    };
    for (Point p : std::vector<Point>{{0, 0}, {0, 1}, {0, 7}, {1, 0}, {3, 7}}) {
        const unsigned index = p.frame * 8 + p.word;
        b.sched.run_to_cycle(word_done(p.frame, p.word) - 1);
        EXPECT_EQ(b.dma.writes.size(), index) << "frame " << p.frame << " word " << p.word << " early";
        b.sched.run_to_cycle(word_done(p.frame, p.word));
        ASSERT_EQ(b.dma.writes.size(), index + 1) << "frame " << p.frame << " word " << p.word;
        EXPECT_EQ(b.dma.writes.back().address, BUF1 + 4 * index);
        EXPECT_EQ(b.dma.writes.back().value, ((p.frame + 1u) << 16) | (p.word + 1u));
    }
    EXPECT_EQ(ssc.peek(SSC_RPR), BUF2) << "taken over after word 32";
}

TEST_F(SscTest, NextPointerTakeoverEndrxAndRxbuff)
{
    ssc.write(SSC_IER, SR_ENDRX);
    arm();
    EXPECT_EQ(sr() & (SR_ENDRX | SR_RXBUFF), 0u) << "non-zero counts clear both";
    EXPECT_FALSE(b.irq.line(8));
    enable();
    b.sched.run_to_cycle(word_done(3, 7) - 1);
    EXPECT_EQ(ssc.peek(SSC_RCR), 1u);
    EXPECT_FALSE(b.irq.line(8));
    b.sched.run_to_cycle(word_done(3, 7));
    EXPECT_EQ(sr() & (SR_ENDRX | SR_RXBUFF), SR_ENDRX);
    EXPECT_TRUE(b.irq.line(8)) << "level-sensitive on SR & IMR";
    EXPECT_EQ(ssc.peek(SSC_RPR), BUF2);
    EXPECT_EQ(ssc.peek(SSC_RCR), 32u);
    EXPECT_EQ(ssc.peek(SSC_RNCR), 0u);
    EXPECT_EQ(ssc.peek(SSC_RNPR), BUF2);
    // Reading SR does not acknowledge ENDRX; a non-zero next count does.
    ssc.read(SSC_SR);
    EXPECT_TRUE(b.irq.line(8));
    ssc.write(SSC_RNPR, BUF1);
    ssc.write(SSC_RNCR, 32);
    EXPECT_FALSE(b.irq.line(8));
    // Without a next buffer the second completion leaves both counts zero: RXBUFF.
    b.sched.run_to_cycle(word_done(7, 7));
    EXPECT_EQ(b.dma.word(BUF2 + 31 * 4), (8u << 16) | 8u);
    EXPECT_EQ(ssc.peek(SSC_RPR), BUF1);
    b.sched.run_to_cycle(word_done(11, 7));
    EXPECT_EQ(sr() & (SR_ENDRX | SR_RXBUFF), SR_ENDRX | SR_RXBUFF);
    EXPECT_EQ(ssc.words_lost(), 0u);
    // A current count written alone (no next buffer) acknowledges both, and the
    // interrupt drops.
    ssc.write(SSC_IER, SR_RXBUFF);
    EXPECT_TRUE(b.irq.line(8));
    ssc.write(SSC_RPR, BUF1);
    ssc.write(SSC_RCR, 32);
    EXPECT_EQ(sr() & (SR_ENDRX | SR_RXBUFF), 0u);
    EXPECT_FALSE(b.irq.line(8));
    EXPECT_EQ(ssc.peek(SSC_RNCR), 0u);
    b.sched.run_to_cycle(word_done(15, 7));
    EXPECT_EQ(b.dma.word(BUF1 + 31 * 4), (16u << 16) | 8u);
    EXPECT_EQ(sr() & (SR_ENDRX | SR_RXBUFF), SR_ENDRX | SR_RXBUFF);
}

TEST_F(SscTest, WordsThePdcCannotTakeAreLostAndCounted)
{
    struct Case {
        const char* what;
        std::uint32_t rcr, rncr, ptcr;
        std::uint64_t stored;
    };
    const std::vector<Case> cases = {
        {"DMA disabled", 32, 32, 2, 0},
        {"both counts run out", 5, 3, 1, 8},
    };
    for (const auto& c : cases) {
        Bench bench;
        bench.clocks.pcsr = (1u << 2) | (1u << 8);
        bench.pio.write(PIO_PDR, 7u << 18);
        CountingSource src;
        Ssc s{bench.services, src};
        s.write(SSC_CMR, 2);
        s.write(SSC_RCMR, RCMR);
        s.write(SSC_RFMR, RFMR);
        s.write(SSC_RPR, BUF1);
        s.write(SSC_RCR, c.rcr);
        s.write(SSC_RNPR, BUF2);
        s.write(SSC_RNCR, c.rncr);
        s.write(SSC_PTCR, c.ptcr);
        s.write(SSC_CR, 1);
        bench.sched.run_to_cycle(word_done(1, 7));
        EXPECT_EQ(bench.dma.writes.size(), c.stored) << c.what;
        EXPECT_EQ(s.words_received(), 16u) << c.what;
        EXPECT_EQ(s.words_lost(), 15u - c.stored) << c.what << ": all but the one still in RHR";
        EXPECT_EQ(s.peek(SSC_SR) & (SR_RXRDY | SR_OVRUN), SR_RXRDY | SR_OVRUN) << c.what;
        EXPECT_EQ(s.peek(SSC_RHR), (2u << 16) | 8u) << c.what << ": RHR holds the last word";
        s.read(SSC_SR);
        EXPECT_EQ(s.peek(SSC_SR) & SR_OVRUN, 0u) << c.what << ": reading SR clears OVRUN";
        s.read(SSC_RHR);
        EXPECT_EQ(s.peek(SSC_SR) & SR_RXRDY, 0u) << c.what << ": reading RHR clears RXRDY";
    }
}

TEST_F(SscTest, PdcTakesAWaitingWordAsSoonAsItIsEnabled)
{
    arm();
    ssc.write(SSC_PTCR, 2);  // DMA off
    enable();
    b.sched.run_to_cycle(word_done(0, 1));
    EXPECT_EQ(ssc.words_lost(), 1u);
    EXPECT_EQ(b.dma.writes.size(), 0u);
    ssc.write(SSC_PTCR, 1);
    ASSERT_EQ(b.dma.writes.size(), 1u) << "RHR moved at once";
    EXPECT_EQ(b.dma.writes[0].value, (1u << 16) | 2u);
    EXPECT_EQ(sr() & SR_RXRDY, 0u);
    b.sched.run_to_cycle(word_done(0, 2));
    EXPECT_EQ(b.dma.writes.size(), 2u);
    EXPECT_EQ(ssc.peek(SSC_RCR), 30u);
}

TEST_F(SscTest, DisabledReceiverTakesNothingAndStartsAtTheNextPulse)
{
    arm();
    enable();
    b.sched.run_to_cycle(word_done(0, 3));
    ssc.write(SSC_CR, 2);  // RXDIS in the middle of a frame
    EXPECT_EQ(sr() & SR_RXEN, 0u);
    b.sched.run_cycles(10'000);
    EXPECT_EQ(b.dma.writes.size(), 4u);
    const sim::Cycle again = b.sched.cycles();
    enable();
    b.sched.run_to_cycle(again + (1 + 24) * RK);
    ASSERT_EQ(b.dma.writes.size(), 5u);
    EXPECT_EQ(b.dma.writes.back().value & 0xFF, 1u) << "a new frame, channel 1 first";
}

TEST_F(SscTest, UnclockedSscDoesNoWork)
{
    arm();
    b.clocks.pcsr &= ~(1u << 8);
    enable();
    EXPECT_TRUE(b.log.fault_mentions("clock off"));
    EXPECT_EQ(sr() & SR_RXEN, 0u) << "the write was ignored";
    b.clocks.pcsr |= 1u << 8;
    enable();
    b.sched.run_to_cycle(b.sched.cycles() + word_done(0, 7));
    EXPECT_EQ(b.dma.writes.size(), 8u);
    b.clocks.pcsr &= ~(1u << 8);  // clock off while running
    b.sched.run_cycles(456 * 4 * RK);
    EXPECT_EQ(b.dma.writes.size(), 8u);
    EXPECT_EQ(ssc.words_received(), 8u);
}

TEST_F(SscTest, ConverterIsClockedOnlyThroughRoutedRkAndRf)
{
    b.pio.write(PIO_PER, 1u << 19);  // RK back to the PIO
    arm();
    enable();
    b.sched.run_to_cycle(word_done(0, 7));
    EXPECT_FALSE(source.last_clocked);
    EXPECT_EQ(b.dma.writes.size(), 8u);
    EXPECT_EQ(b.dma.writes.back().value, 0u) << "RD stays low";
    EXPECT_TRUE(b.log.fault_mentions("RK (PA19)"));
}

TEST_F(SscTest, LsbFirstReceivesTheWordBitReversed)
{
    ssc.write(SSC_RFMR, RFMR & ~(1u << 7));
    arm();
    enable();
    b.sched.run_to_cycle(word_done(0, 0));
    ASSERT_EQ(b.dma.writes.size(), 1u);
    EXPECT_EQ(b.dma.writes[0].value, 0x800080u);  // 0x010001 reversed in 24 bits
}

// A device whose words differ in size from the receiver's: the receiver cuts its words
// out of the bit stream on RD wherever they fall.
TEST(SscStream, WordsAreCutFromTheBitStreamWhereverTheyFall)
{
    struct FixedSource final : sim::SerialSource {
        Frame frame;
        Frame frame_pulse(bool) override { return frame; }
    };
    // The device's words, most significant bit first, as one string of bits on RD.
    auto rd_bits = [](const sim::SerialSource::Frame& f) {
        std::string bits;
        for (unsigned w = 0; w < f.count; ++w)
            for (unsigned i = f.word_bits; i-- > 0;) bits += ((f.words[w] >> i) & 1u) ? '1' : '0';
        return bits;
    };
    struct Case {
        const char* what;
        unsigned device_bits, device_words, sttdly, datlen, datnb;
        bool msbf;
    };
    for (const Case& c : std::vector<Case>{
             {"device words as long as the receiver's", 24, 4, 0, 23, 3, true},
             {"16-bit device words into 24-bit words", 16, 5, 0, 23, 3, true},
             {"a start delay of 5 bits", 16, 5, 5, 23, 2, true},
             {"32-bit words from 24-bit ones, past the frame's end", 24, 3, 3, 31, 2, true},
             {"17-bit words from 8-bit ones, LSB first", 8, 9, 7, 16, 4, false},
             {"32-bit words from 32-bit ones, LSB first", 32, 2, 1, 31, 2, false},
         }) {
        SCOPED_TRACE(c.what);
        Bench b;
        FixedSource source;
        source.frame.word_bits = c.device_bits;
        source.frame.count = c.device_words;
        for (unsigned w = 0; w < c.device_words; ++w)
            source.frame.words[w] =
                (0x9E3779B9u * (w + 1) ^ 0x5A5AC3C3u) & (c.device_bits == 32 ? ~0u : (1u << c.device_bits) - 1);
        Ssc ssc{b.services, source};
        b.clocks.pcsr = (1u << 2) | (1u << 8);
        b.pio.write(PIO_PDR, 7u << 18);
        ssc.write(SSC_CMR, 2);
        ssc.write(SSC_RCMR, (RCMR & ~STTDLY) | (c.sttdly << 16));
        ssc.write(SSC_RFMR, (RFMR & ~(DATLEN | MSBF | DATNB)) | c.datlen | (c.msbf ? MSBF : 0u) | (c.datnb << 8));
        ssc.write(SSC_RPR, BUF1);
        ssc.write(SSC_RCR, 32);
        ssc.write(SSC_PTCR, 1);
        ssc.write(SSC_CR, 1);
        b.sched.run_to_cycle(400 * RK);  // within the first frame
        ASSERT_EQ(b.dma.writes.size(), c.datnb + 1u);
        const std::string stream = rd_bits(source.frame);
        const unsigned n = c.datlen + 1;
        for (unsigned w = 0; w <= c.datnb; ++w) {
            std::uint32_t expected = 0;
            for (unsigned i = 0; i < n; ++i) {
                const std::size_t k = c.sttdly + w * n + i;
                const bool one = k < stream.size() && stream[k] == '1';  // RD low past the frame
                if (one) expected |= 1u << (c.msbf ? n - 1 - i : i);
            }
            EXPECT_EQ(b.dma.writes[w].value, expected) << "word " << w;
        }
    }
}

TEST_F(SscTest, SettingsOutsideTheModelAreReportedAndReceiveNothing)
{
    struct Case {
        const char* what;
        std::uint32_t rcmr, rfmr;
        const char* report;
    };
    const std::vector<Case> cases = {
        {"clock from the RK pin", (RCMR & ~3u) | 2u, RFMR, "CKS=2"},
        {"clock only during transfers", (RCMR & ~(7u << 2)) | (2u << 2), RFMR, "CKO=2"},
        {"falling-edge sampling", RCMR & ~(1u << 5), RFMR, "CKI=0"},
        {"start on a falling edge", (RCMR & ~(0xFu << 8)) | (4u << 8), RFMR, "START=4"},
        {"8-bit words", RCMR, (RFMR & ~0x1Fu) | 7u, "DATLEN=7"},
        {"loop mode", RCMR, RFMR | (1u << 5), "LOOP=1"},
        {"RF as an input", RCMR, RFMR & ~(7u << 20), "FSOS=0"},
        {"frame longer than its period", (RCMR & 0x00FFFFFFu) | (50u << 24), RFMR, "longer than its frame period"},
        {"frame-sync pulse of two periods", RCMR, RFMR | (1u << 16), "FSLEN=1"},
        {"RXSYN on the falling edge", RCMR, RFMR | (1u << 24), "FSEDGE=1"},
    };
    for (const auto& c : cases) {
        Bench bench;
        bench.clocks.pcsr = (1u << 2) | (1u << 8);
        bench.pio.write(PIO_PDR, 7u << 18);
        CountingSource src;
        Ssc s{bench.services, src};
        s.write(SSC_CMR, 2);
        s.write(SSC_RCMR, c.rcmr);
        s.write(SSC_RFMR, c.rfmr);
        EXPECT_TRUE(bench.log.faults.empty()) << c.what << ": nothing to report before the receiver runs";
        s.write(SSC_PTCR, 1);
        s.write(SSC_CR, 1);
        bench.sched.run_cycles(10'000);
        EXPECT_TRUE(bench.log.fault_mentions(c.report)) << c.what;
        EXPECT_EQ(s.words_received(), 0u) << c.what;
    }
}

TEST_F(SscTest, PdcRegistersReadBackAndANextBufferWithoutACurrentOneIsTakenAtOnce)
{
    struct Case {
        const char* what;
        std::uint32_t pr, cr, npr, ncr;  // offsets of one channel's four registers
    };
    const Case cases[] = {
        {"receive", SSC_RPR, SSC_RCR, SSC_RNPR, SSC_RNCR},
        {"transmit", SSC_TPR, SSC_TCR, SSC_TNPR, SSC_TNCR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        bench.clocks.pcsr = 1u << 8;
        CountingSource src;
        Ssc s{bench.services, src};
        s.write(c.pr, BUF1);
        s.write(c.npr, BUF2);
        EXPECT_EQ(s.read(c.pr), BUF1);
        EXPECT_EQ(s.read(c.npr), BUF2);
        // The current counter is 0: the next pair moves into the current one at once.
        s.write(c.ncr, 16);
        EXPECT_EQ(s.read(c.pr), BUF2);
        EXPECT_EQ(s.read(c.cr), 16u);
        EXPECT_EQ(s.read(c.ncr), 0u);
        // With a current buffer, a next one waits as written.
        s.write(c.npr, BUF1);
        s.write(c.ncr, 8);
        EXPECT_EQ(s.read(c.cr), 16u);
        EXPECT_EQ(s.read(c.npr), BUF1);
        EXPECT_EQ(s.read(c.ncr), 8u);
    }
}

TEST_F(SscTest, TransmitCountsClearEndtxAndTxbufeAndAreReported)
{
    EXPECT_EQ(ssc.read(SSC_SR) & (SR_ENDTX | SR_TXBUFE), SR_ENDTX | SR_TXBUFE);
    ssc.write(SSC_TCR, 4);
    EXPECT_EQ(ssc.read(SSC_SR) & (SR_ENDTX | SR_TXBUFE), 0u);
    EXPECT_TRUE(b.log.fault_mentions("transmit PDC counts"));
}

TEST_F(SscTest, SoftwareResetTogetherWithAnEnableIsReported)
{
    ssc.write(SSC_CR, CR_SWRST);
    EXPECT_TRUE(b.log.faults.empty());
    ssc.write(SSC_CR, CR_SWRST | CR_RXEN);
    EXPECT_TRUE(b.log.fault_mentions("SWRST together with"));
}

TEST_F(SscTest, TheProgrammedSettingsReportNothing)
{
    ssc.write(SSC_IER, SR_ENDRX);
    arm();
    enable();
    b.sched.run_cycles(100'000);
    EXPECT_TRUE(b.log.faults.empty()) << b.log.faults.front();
    EXPECT_GT(ssc.words_received(), 0u);
}

}  // namespace
