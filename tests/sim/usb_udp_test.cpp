// The USB device port model driven from its register window, as firmware would.
#include "usb_bench.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace usbtest {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// A rig after a bus reset with endpoint 0 enabled at address 0.
struct Port : Rig {
    Port() { bus_reset_and_enable_ep0(); }
    void enable(unsigned ep, std::uint32_t type) { csr_write(ep, EPEDS | (type << EPTYPE_SHIFT)); }
    std::vector<std::uint8_t> read_fifo(unsigned ep, unsigned n)
    {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v) b = static_cast<std::uint8_t>(rd(UDP_FDR(ep)));
        return v;
    }
    void write_fifo(unsigned ep, const std::vector<std::uint8_t>& v)
    {
        for (auto b : v) wr(UDP_FDR(ep), b);
    }
    // An IN transaction as the host makes it: token, data, the host's ACK.
    InAnswer take(unsigned ep, std::uint8_t address = 0)
    {
        InAnswer a = udp.in(address, ep);
        if (a.handshake == Handshake::Ack) udp.in_ack(address, ep);
        return a;
    }
    unsigned rxbytecnt(unsigned ep) { return (rd(UDP_CSR(ep)) & RXBYTECNT) >> RXBYTECNT_SHIFT; }
};

TEST(UdpRegisters, ResetValuesAndPeripheralClock)
{
    Rig r;
    EXPECT_EQ(r.rd(UDP_FADDR), FEN);
    EXPECT_EQ(r.rd(UDP_IMR), IMR_RESET);
    EXPECT_EQ(r.rd(UDP_GLB_STAT), 0u);
    EXPECT_EQ(r.rd(UDP_TXVC), 0u);
    for (unsigned ep = 0; ep < ENDPOINTS; ++ep) EXPECT_EQ(r.rd(UDP_CSR(ep)), 0u) << ep;

    // Without its peripheral clock the port's interface neither takes writes nor answers.
    r.clocks.udp_mck = false;
    r.wr(UDP_IER, SOFINT);
    r.wr(UDP_FADDR, FEN | 5);
    EXPECT_EQ(r.rd(UDP_FADDR), 0u);
    r.clocks.udp_mck = true;
    EXPECT_EQ(r.rd(UDP_FADDR), FEN);
    EXPECT_EQ(r.rd(UDP_IMR), IMR_RESET);
    EXPECT_TRUE(r.log.has("peripheral clock off"));
}

TEST(UdpRegisters, InterruptMaskStatusAndClear)
{
    Port p;
    p.wr(UDP_IDR, 0xFFFFFFFF);
    EXPECT_EQ(p.rd(UDP_IMR), ENDBUSRES) << "end of bus reset stays unmasked";
    EXPECT_FALSE(p.irq.level_);

    p.udp.sof(7);
    EXPECT_EQ(p.rd(UDP_FRM_NUM), 7u | FRM_OK);
    EXPECT_TRUE(p.rd(UDP_ISR) & SOFINT);
    EXPECT_FALSE(p.irq.level_) << "SOFINT is masked";
    p.wr(UDP_IER, SOFINT);
    EXPECT_TRUE(p.irq.level_);
    EXPECT_EQ(p.rd(UDP_IMR), SOFINT | ENDBUSRES);
    p.wr(UDP_ICR, SOFINT);
    EXPECT_FALSE(p.rd(UDP_ISR) & SOFINT);
    EXPECT_FALSE(p.irq.level_);

    // Endpoint interrupts follow the endpoint's flags; ICR does not clear them.
    p.wr(UDP_IER, EP0INT);
    ASSERT_EQ(p.udp.setup(0, {0x80, 6, 0, 1, 0, 0, 8, 0}), Handshake::Ack);
    EXPECT_TRUE(p.rd(UDP_ISR) & EP0INT);
    EXPECT_TRUE(p.irq.level_);
    p.wr(UDP_ICR, 0xFFFFFFFF);
    EXPECT_TRUE(p.rd(UDP_ISR) & EP0INT);
    p.csr_clear(0, RXSETUP);
    EXPECT_FALSE(p.rd(UDP_ISR) & EP0INT);
    EXPECT_FALSE(p.irq.level_);
}

TEST(UdpCsr, WhoSetsAndClearsEachFlag)
{
    Port p;
    p.enable(2, EPTYPE_BULK_IN);
    // The hardware flags: writing 1 does not set them.
    p.csr_write(2, EPEDS | (EPTYPE_BULK_IN << EPTYPE_SHIFT) | TXCOMP | RX_DATA_BK0 | RXSETUP | STALLSENT | RX_DATA_BK1);
    EXPECT_EQ(p.rd(UDP_CSR(2)) & (TXCOMP | RX_DATA_BK0 | RXSETUP | STALLSENT | RX_DATA_BK1), 0u);

    // TXPKTRDY: set by the firmware, cleared by the hardware when the packet went out,
    // which sets TXCOMP; TXCOMP is cleared by writing 0.
    p.write_fifo(2, bytes(3));
    p.csr_set(2, TXPKTRDY);
    EXPECT_TRUE(p.rd(UDP_CSR(2)) & TXPKTRDY);
    InAnswer a = p.udp.in(0, 2);
    ASSERT_EQ(a.handshake, Handshake::Ack);
    EXPECT_EQ(a.data, bytes(3));
    EXPECT_FALSE(a.data1);
    EXPECT_TRUE(p.rd(UDP_CSR(2)) & TXPKTRDY) << "the bank is held until the host's ACK";
    EXPECT_FALSE(p.rd(UDP_CSR(2)) & TXCOMP);
    p.udp.in_ack(0, 2);
    const std::uint32_t after = p.rd(UDP_CSR(2));
    EXPECT_FALSE(after & TXPKTRDY);
    EXPECT_TRUE(after & TXCOMP);
    EXPECT_TRUE(after & DTGLE) << "the next packet goes as DATA1";
    p.csr_clear(2, TXCOMP);
    EXPECT_FALSE(p.rd(UDP_CSR(2)) & TXCOMP);

    // FORCESTALL, DIR, EPTYPE and EPEDS are the firmware's own read/write bits.
    p.csr_write(0, EPEDS | DIR | FORCESTALL);
    EXPECT_EQ(p.rd(UDP_CSR(0)) & (EPEDS | DIR | FORCESTALL | EPTYPE), EPEDS | DIR | FORCESTALL);
}

TEST(UdpCsr, WritesTakeEffectOnlyAfterCrossingToTheUsbClock)
{
    Port p;
    p.wr(UDP_CSR(0), EPEDS | DIR);
    EXPECT_FALSE(p.rd(UDP_CSR(0)) & DIR) << "read straight after the write: still the old value";
    EXPECT_EQ(p.udp.pending_csr_writes(), 1u);
    p.sched.run_for(1 * US);
    EXPECT_TRUE(p.rd(UDP_CSR(0)) & DIR);

    // Two read-modify-writes back to back: the second works on the stale value and
    // undoes the first, as on the chip when the firmware does not wait.
    const std::uint32_t base = p.rd(UDP_CSR(0));
    p.wr(UDP_CSR(0), base | FORCESTALL);
    p.wr(UDP_CSR(0), p.rd(UDP_CSR(0)) & ~DIR);
    p.sched.run_for(1 * US);
    EXPECT_FALSE(p.rd(UDP_CSR(0)) & FORCESTALL);
    EXPECT_FALSE(p.rd(UDP_CSR(0)) & DIR);

    // A write made while UDPCK is off never reaches the USB side.
    p.clocks.udpck = false;
    p.wr(UDP_CSR(0), EPEDS | FORCESTALL);
    p.clocks.udpck = true;
    p.sched.run_for(1 * US);
    EXPECT_FALSE(p.rd(UDP_CSR(0)) & FORCESTALL);
}

TEST(UdpPingPong, OutPacketsFillBothBanksInTurn)
{
    Port p;
    p.enable(1, EPTYPE_BULK_OUT);
    EXPECT_EQ(p.udp.out(0, 1, false, bytes(64, 0)), Handshake::Ack);
    EXPECT_EQ(p.udp.out(0, 1, true, bytes(10, 100)), Handshake::Ack);
    EXPECT_EQ(p.udp.out(0, 1, false, bytes(5, 200)), Handshake::Nak) << "both banks are full";
    std::uint32_t csr = p.rd(UDP_CSR(1));
    EXPECT_TRUE(csr & RX_DATA_BK0);
    EXPECT_TRUE(csr & RX_DATA_BK1);
    EXPECT_EQ(p.rxbytecnt(1), 64u) << "bank 0 was filled first";
    EXPECT_EQ(p.read_fifo(1, 64), bytes(64, 0));
    p.csr_clear(1, RX_DATA_BK0);
    EXPECT_EQ(p.rxbytecnt(1), 10u);
    EXPECT_EQ(p.read_fifo(1, 10), bytes(10, 100));
    // The third packet goes to bank 0 again once it is free.
    EXPECT_EQ(p.udp.out(0, 1, false, bytes(5, 200)), Handshake::Ack);
    p.csr_clear(1, RX_DATA_BK1);
    csr = p.rd(UDP_CSR(1));
    EXPECT_TRUE(csr & RX_DATA_BK0);
    EXPECT_FALSE(csr & RX_DATA_BK1);
    EXPECT_EQ(p.read_fifo(1, 5), bytes(5, 200));

    // A repeated packet (the host missed our ACK) carries the old toggle: acknowledged, dropped.
    p.csr_clear(1, RX_DATA_BK0);
    EXPECT_EQ(p.udp.out(0, 1, false, bytes(5, 200)), Handshake::Ack);
    EXPECT_FALSE(p.rd(UDP_CSR(1)) & (RX_DATA_BK0 | RX_DATA_BK1));
}

TEST(UdpPingPong, InBanksSendInOrderWithAlternatingToggles)
{
    Port p;
    p.enable(2, EPTYPE_BULK_IN);
    // The manual's procedure: fill bank 0, raise TXPKTRDY, fill bank 1 at once, and
    // raise TXPKTRDY again when TXCOMP reports bank 0 sent.
    p.write_fifo(2, bytes(64, 1));
    p.csr_set(2, TXPKTRDY);
    p.write_fifo(2, bytes(64, 101));
    InAnswer a = p.take(2);
    EXPECT_EQ(a.data, bytes(64, 1));
    EXPECT_FALSE(a.data1);
    EXPECT_EQ(p.take(2).handshake, Handshake::Nak) << "bank 1 is not released yet";
    p.csr_clear(2, TXCOMP);
    p.csr_set(2, TXPKTRDY);
    p.write_fifo(2, bytes(64, 201));  // bank 0 again
    a = p.take(2);
    EXPECT_EQ(a.data, bytes(64, 101));
    EXPECT_TRUE(a.data1);
    p.csr_clear(2, TXCOMP);
    p.csr_set(2, TXPKTRDY);
    a = p.take(2);
    EXPECT_EQ(a.data, bytes(64, 201));
    EXPECT_FALSE(a.data1);

    // Endpoint 3 has a single bank: bytes written beyond its 64 are dropped.
    p.enable(3, EPTYPE_INT_IN);
    p.write_fifo(3, bytes(70));
    p.csr_set(3, TXPKTRDY);
    EXPECT_EQ(p.take(3).data.size(), 64u);
    EXPECT_TRUE(p.log.has("more bytes than the bank holds"));
}

TEST(UdpControl, SetupStageAndDirection)
{
    Port p;
    const std::array<std::uint8_t, 8> setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    ASSERT_EQ(p.udp.setup(0, setup), Handshake::Ack);
    std::uint32_t csr = p.rd(UDP_CSR(0));
    EXPECT_TRUE(csr & RXSETUP);
    EXPECT_EQ(p.rxbytecnt(0), 8u);
    // Data OUT is not taken while RXSETUP is set.
    EXPECT_EQ(p.udp.out(0, 0, true, {}), Handshake::Nak);
    const auto got = p.read_fifo(0, 8);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), setup.begin()));
    p.csr_set(0, DIR);
    p.csr_clear(0, RXSETUP);

    // Data stage of a control read: DATA1, DATA0, ...; status OUT (DATA1) lands in bank 0.
    p.write_fifo(0, bytes(8));
    p.csr_set(0, TXPKTRDY);
    InAnswer a = p.take(0);
    EXPECT_TRUE(a.data1);
    p.csr_clear(0, TXCOMP);
    p.write_fifo(0, bytes(8, 8));
    p.csr_set(0, TXPKTRDY);
    a = p.take(0);
    EXPECT_FALSE(a.data1);
    EXPECT_EQ(p.udp.out(0, 0, true, {}), Handshake::Ack);
    csr = p.rd(UDP_CSR(0));
    EXPECT_TRUE(csr & RX_DATA_BK0);
    EXPECT_EQ(p.rxbytecnt(0), 0u);

    // No-data request: the status IN goes as DATA1 whatever the toggle.
    p.csr_clear(0, RX_DATA_BK0 | TXCOMP);
    ASSERT_EQ(p.udp.setup(0, {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}), Handshake::Ack);
    p.read_fifo(0, 8);
    p.csr_clear(0, DIR);
    p.csr_clear(0, RXSETUP);
    p.csr_set(0, TXPKTRDY);
    a = p.take(0);
    EXPECT_EQ(a.handshake, Handshake::Ack);
    EXPECT_TRUE(a.data1);
    EXPECT_TRUE(a.data.empty());

    // A control read of one packet: the data stage leaves the toggle at DATA0, and the
    // status OUT (DATA1 all the same) is taken, not dropped as a repeat.
    p.csr_clear(0, TXCOMP);
    ASSERT_EQ(p.udp.setup(0, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}), Handshake::Ack);
    p.read_fifo(0, 8);
    p.csr_set(0, DIR);
    p.csr_clear(0, RXSETUP);
    p.write_fifo(0, bytes(2));
    p.csr_set(0, TXPKTRDY);
    a = p.take(0);
    EXPECT_TRUE(a.data1);
    EXPECT_EQ(a.data, bytes(2));
    p.csr_clear(0, TXCOMP);
    EXPECT_EQ(p.udp.out(0, 0, true, {}), Handshake::Ack);
    EXPECT_TRUE(p.rd(UDP_CSR(0)) & RX_DATA_BK0) << "the status stage after one data packet was dropped";
}

TEST(UdpControl, ForcedStall)
{
    Port p;
    p.wr(UDP_IER, EP0INT);
    p.csr_set(0, FORCESTALL);
    EXPECT_EQ(p.take(0).handshake, Handshake::Stall);
    EXPECT_TRUE(p.rd(UDP_CSR(0)) & STALLSENT);
    EXPECT_TRUE(p.irq.level_);
    EXPECT_EQ(p.udp.out(0, 0, true, {}), Handshake::Stall);
    // A SETUP is taken even on a stalled control endpoint.
    EXPECT_EQ(p.udp.setup(0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}), Handshake::Ack);
    p.csr_clear(0, STALLSENT | FORCESTALL);
    EXPECT_EQ(p.rd(UDP_CSR(0)) & (STALLSENT | FORCESTALL), 0u);
    EXPECT_TRUE(p.rd(UDP_CSR(0)) & RXSETUP);

    // A halted bulk endpoint stalls in its own direction.
    p.enable(1, EPTYPE_BULK_OUT);
    p.csr_set(1, FORCESTALL);
    EXPECT_EQ(p.udp.out(0, 1, false, bytes(4)), Handshake::Stall);
    EXPECT_TRUE(p.rd(UDP_CSR(1)) & STALLSENT);
}

TEST(UdpEndpoints, ResetEndpointClearsFifoAndToggle)
{
    Port p;
    p.enable(1, EPTYPE_BULK_OUT);
    ASSERT_EQ(p.udp.out(0, 1, false, bytes(4)), Handshake::Ack);
    EXPECT_EQ(p.rxbytecnt(1), 4u);
    p.wr(UDP_RST_EP, 1u << 1);
    EXPECT_EQ(p.rxbytecnt(1), 0u);
    EXPECT_TRUE(p.rd(UDP_CSR(1)) & RX_DATA_BK0) << "the flag stays for the firmware to clear";
    EXPECT_EQ(p.udp.out(0, 1, false, bytes(4)), Handshake::None) << "held in reset";
    p.wr(UDP_RST_EP, 0);
    p.csr_clear(1, RX_DATA_BK0);
    // The toggle is back at DATA0: DATA0 is new data, not a repeat.
    EXPECT_EQ(p.udp.out(0, 1, false, bytes(4, 9)), Handshake::Ack);
    EXPECT_EQ(p.read_fifo(1, 4), bytes(4, 9));
}

TEST(UdpEndpoints, ResetEndpointLeavesTheFlagsItDoesNotOwn)
{
    struct Case {
        const char* what;
        bool cancel_first;  // clear TXPKTRDY before RST_EP, as the cancel procedure does
        bool reported;
    };
    const Case cases[] = {
        {"RST_EP alone", false, true},
        {"TXPKTRDY cleared, then RST_EP", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Port p;
        p.enable(2, EPTYPE_BULK_IN);
        p.write_fifo(2, bytes(8));
        p.csr_set(2, TXPKTRDY);
        if (c.cancel_first) p.csr_clear(2, TXPKTRDY);
        p.wr(UDP_RST_EP, 1u << 2);
        p.wr(UDP_RST_EP, 0);
        EXPECT_EQ((p.rd(UDP_CSR(2)) & TXPKTRDY) != 0, !c.cancel_first) << "RST_EP does not touch TXPKTRDY";
        const InAnswer a = p.udp.in(0, 2);
        EXPECT_EQ(a.handshake, c.cancel_first ? Handshake::Nak : Handshake::Ack);
        EXPECT_TRUE(a.data.empty()) << "the FIFO was emptied under the packet";
        EXPECT_EQ(!p.log.faults.empty(), c.reported);
    }
}

TEST(UdpEndpoints, ClearingTxpktrdyCancelsThePacketButOnlyRstEpEmptiesTheFifo)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "cancelled, then RST_EP" : "cancelled only");
        Port p;
        ASSERT_EQ(p.udp.setup(0, {0x80, 6, 0, 3, 0, 0, 0xFF, 0}), Handshake::Ack);
        p.csr_set(0, DIR);
        p.csr_clear(0, RXSETUP);
        p.write_fifo(0, bytes(4, 0xA0));
        p.csr_set(0, TXPKTRDY);
        p.csr_clear(0, TXPKTRDY);  // the host never came for it
        EXPECT_EQ(p.udp.in(0, 0).handshake, Handshake::Nak);
        if (reset) {
            p.wr(UDP_RST_EP, 1u << 0);
            p.wr(UDP_RST_EP, 0);
        }
        p.write_fifo(0, bytes(2, 0xB0));
        p.csr_set(0, TXPKTRDY);
        std::vector<std::uint8_t> want = bytes(2, 0xB0);
        if (!reset) want.insert(want.begin(), {0xA0, 0xA1, 0xA2, 0xA3});  // the write pointer went on
        EXPECT_EQ(p.udp.in(0, 0).data, want);
    }
}

TEST(UdpRegisters, CasesTheModelDoesNotCoverAreReported)
{
    struct Case {
        const char* what;
        std::function<void(Rig&)> act;
        const char* report;  // nullptr: nothing to report
    };
    const Case cases[] = {
        {"SETUP with endpoint 0 disabled",
            [](Rig& r) {
                r.udp.bus_reset_start();
                r.sched.run_for(10 * MS);
                r.udp.bus_reset_end();
                EXPECT_EQ(r.udp.setup(0, {0x80, 6, 0, 1, 0, 0, 8, 0}), Handshake::None);
            },
            "SETUP to endpoint 0 with EPEDS = 0"},
        {"configured without an address", [](Rig& r) { r.wr(UDP_GLB_STAT, CONFG); }, "CONFG set without FADDEN"},
        {"configured at an address", [](Rig& r) { r.wr(UDP_GLB_STAT, FADDEN | CONFG); }, nullptr},
        {"remote wake-up enabled only", [](Rig& r) { r.wr(UDP_GLB_STAT, RMWUPE); }, nullptr},
        {"remote wake-up signalled", [](Rig& r) { r.wr(UDP_GLB_STAT, RMWUPE | ESR); }, "ESR"},
        {"read of a write-only register", [](Rig& r) { r.rd(UDP_IER); },
            "read of a write-only or reserved offset 0x010"},
        {"read of a reserved offset", [](Rig& r) { r.rd(0x00C); }, "offset 0x00C"},
        {"write to a read-only register", [](Rig& r) { r.wr(UDP_ISR, 1); }, "read-only or reserved offset 0x01C"},
        {"a debugger's look at a reserved offset", [](Rig& r) { r.udp.peek(0x00C); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        c.act(r);
        if (c.report == nullptr) {
            EXPECT_TRUE(r.log.faults.empty()) << r.log.faults.front();
        } else {
            ASSERT_EQ(r.log.faults.size(), 1u);
            EXPECT_NE(r.log.faults[0].find(c.report), std::string::npos) << r.log.faults[0];
        }
    }
}

TEST(UdpEndpoints, TokensTheEndpointDoesNotTake)
{
    struct Case {
        const char* what;
        unsigned ep;
        std::uint32_t csr;
        bool in;
    };
    const Case cases[] = {
        {"disabled endpoint", 1, (EPTYPE_BULK_OUT << EPTYPE_SHIFT), false},
        {"IN token on an OUT endpoint", 1, EPEDS | (EPTYPE_BULK_OUT << EPTYPE_SHIFT), true},
        {"OUT token on an IN endpoint", 2, EPEDS | (EPTYPE_BULK_IN << EPTYPE_SHIFT), false},
        {"endpoint that does not exist", 5, 0, true},
    };
    for (const Case& c : cases) {
        Port p;
        if (c.ep < ENDPOINTS) p.csr_write(c.ep, c.csr);
        if (c.in) {
            EXPECT_EQ(p.take(c.ep).handshake, Handshake::None) << c.what;
        } else {
            EXPECT_EQ(p.udp.out(0, c.ep, false, bytes(1)), Handshake::None) << c.what;
        }
    }
}

TEST(UdpBus, ResetDisablesEndpointsAndClearsTheAddress)
{
    Port p;
    p.enable(1, EPTYPE_BULK_OUT);
    p.wr(UDP_FADDR, FEN | 9);
    p.wr(UDP_GLB_STAT, FADDEN | CONFG);
    p.wr(UDP_IER, SOFINT | EP1INT);
    p.wr(UDP_TXVC, PUON);
    EXPECT_EQ(p.udp.out(0, 1, false, bytes(1)), Handshake::None) << "addressed: address 0 no longer answers";
    EXPECT_EQ(p.udp.out(9, 1, false, bytes(1)), Handshake::Ack);

    p.udp.bus_reset_start();
    p.sched.run_for(10 * MS);
    p.udp.bus_reset_end();
    EXPECT_TRUE(p.rd(UDP_ISR) & ENDBUSRES);
    EXPECT_TRUE(p.irq.level_);
    EXPECT_EQ(p.rd(UDP_FADDR), FEN);
    EXPECT_EQ(p.rd(UDP_GLB_STAT), 0u);
    EXPECT_EQ(p.rd(UDP_IMR), IMR_RESET);
    EXPECT_EQ(p.rd(UDP_TXVC), PUON) << "the transceiver control survives a bus reset";
    for (unsigned ep = 0; ep < ENDPOINTS; ++ep) EXPECT_EQ(p.rd(UDP_CSR(ep)), 0u) << ep;
    EXPECT_EQ(p.udp.setup(0, {0x80, 6, 0, 1, 0, 0, 64, 0}), Handshake::None) << "endpoint 0 waits for EPEDS";
    p.csr_write(0, EPEDS);
    EXPECT_EQ(p.udp.setup(0, {0x80, 6, 0, 1, 0, 0, 64, 0}), Handshake::Ack);
}

TEST(UdpBus, SuspendAfterThreeIdleMillisecondsAndResume)
{
    Port p;
    p.wr(UDP_ICR, 0xFFFFFFFF);
    p.udp.sof(1);
    p.sched.run_for(2 * MS);
    EXPECT_FALSE(p.rd(UDP_ISR) & RXSUSP);
    p.sched.run_for(2 * MS);
    EXPECT_TRUE(p.rd(UDP_ISR) & RXSUSP);
    EXPECT_TRUE(p.udp.suspended());
    EXPECT_EQ(p.udp.setup(0, {0x80, 6, 0, 1, 0, 0, 64, 0}), Handshake::None) << "a suspended port does not answer";
    p.wr(UDP_ICR, RXSUSP);
    p.udp.resume_signal();
    EXPECT_TRUE(p.rd(UDP_ISR) & RXRSM);
    EXPECT_TRUE(p.rd(UDP_ISR) & WAKEUP);
    EXPECT_FALSE(p.udp.suspended());
    EXPECT_TRUE(p.irq.level_) << "RXRSM is enabled from reset";
}

TEST(UdpBus, PortListensOnlyWithUdpckAndTransceiver)
{
    struct Case {
        const char* what;
        bool udpck;
        std::uint64_t hz;
        std::uint32_t txvc;
        bool answers;
    };
    const Case cases[] = {
        {"48 MHz, transceiver on", true, 48'000'000, 0, true},
        {"UDPCK off", false, 48'000'000, 0, false},
        {"UDPCK 1 % off 48 MHz", true, 48'480'000, 0, false},
        {"transceiver disabled", true, 48'000'000, TXVDIS, false},
    };
    for (const Case& c : cases) {
        Rig r;
        r.wr(UDP_TXVC, c.txvc);
        r.clocks.udpck = c.udpck;
        r.clocks.udpck_hz = c.hz;
        r.udp.bus_reset_start();
        r.udp.bus_reset_end();
        EXPECT_EQ((r.rd(UDP_ISR) & ENDBUSRES) != 0, c.answers) << c.what;
        r.wr(UDP_CSR(0), EPEDS);
        r.sched.run_for(1 * US);
        EXPECT_EQ(r.udp.setup(0, {0x80, 6, 0, 1, 0, 0, 64, 0}) == Handshake::Ack, c.answers) << c.what;
    }
}

}  // namespace
}  // namespace usbtest
