// The USB host model against an in-test device on the UDP model.
#include "usb_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace usbtest {
namespace {

struct Bus : HostRig {
    explicit Bus(UsbHostOptions o = {}) : HostRig(std::move(o)), dev(*this) { }
    TestDevice dev;
    bool enumerate()
    {
        connect();
        return run_until([&] { return host.enumeration().configured; }, 2000 * MS);
    }
};

TEST(UsbHostEnumeration, AsAnOperatingSystemDoesIt)
{
    Bus b;
    ASSERT_TRUE(b.enumerate());
    const Enumeration& e = b.host.enumeration();
    EXPECT_TRUE(b.host.violations().empty()) << b.host.violations().front();
    EXPECT_EQ(e.device_descriptor, cdc_device_descriptor());
    EXPECT_EQ(e.configuration, cdc_configuration());
    EXPECT_EQ(e.first_device_read.size(), 8u) << "the 64-byte request ends with the first short packet";
    EXPECT_TRUE(e.qualifier_stalled);
    EXPECT_EQ(e.product, "AT91USBSerial");
    EXPECT_TRUE(e.cdc);
    EXPECT_EQ(e.bulk_in.address, 0x82);
    EXPECT_EQ(e.bulk_out.address, 0x01);
    EXPECT_EQ(e.notify.address, 0x83);
    EXPECT_EQ(e.address, 1);
    EXPECT_EQ(b.dev.configured, 1);
    EXPECT_EQ(b.dev.bus_resets, 3) << "the end of SE0 at attach, then the host's two resets";
    EXPECT_EQ(b.dev.control_line_state, 0x0003);

    const std::vector<std::string> expected = {
        "SETUP 80 06 0100 0000 0040 -> 12 01 00 02 02 00 00 08",
        "SETUP 00 05 0001 0000 0000 -> ACK",
        "SETUP 80 06 0100 0000 0012 -> 12 01 00 02 02 00 00 08 EB 03 19 61 00 01 00 01 00 01",
        "SETUP 80 06 0200 0000 0009 -> 09 02 43 00 02 01 00 C0 32",
        "",  // the whole configuration, checked above
        "SETUP 80 06 0600 0000 000A -> STALL",
        "SETUP 80 06 0300 0000 00FF -> 04 03 09 04",
        "",  // product string
        "SETUP 00 09 0001 0000 0000 -> ACK",
        "SETUP 21 20 0000 0000 0007 -> ACK",
        "SETUP 21 22 0003 0000 0000 -> ACK",
        "SETUP A1 21 0000 0000 0007 -> 00 C2 01 00 00 00 08",
    };
    const auto& log = b.host.control_log();
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!expected[i].empty()) {
            EXPECT_EQ(log[i], expected[i]) << i;
        }
    EXPECT_EQ(log[4].rfind("SETUP 80 06 0200 0000 0043 -> 09 02 43 00", 0), 0u);
    EXPECT_EQ(log[7].rfind("SETUP 80 06 0301 0409 00FF -> 1C 03 41 00 54 00", 0), 0u);
}

// One line per control transfer, then one per bulk OUT packet with its time: a
// reader of the log sees what the device took and when.
TEST(UsbHostEnumeration, UsbLogFileHasALinePerControlTransferAndPerOutPacket)
{
    Bus b;
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    b.host.set_usb_log(f);
    ASSERT_TRUE(b.enumerate());
    std::vector<std::string> outs;
    for (const std::vector<std::uint8_t>& packet : {std::vector<std::uint8_t>{'E'}, std::vector<std::uint8_t>{}}) {
        bool done = false;
        b.host.bulk_out(0x01, packet, [&](Outcome o) {
            EXPECT_EQ(o, Outcome::Ack);
            const sim::Picos t = b.sched.now();
            char at[40];
            std::snprintf(at, sizeof at, "%llu.%09llu s:", static_cast<unsigned long long>(t / 1'000'000'000'000),
                static_cast<unsigned long long>(t % 1'000'000'000'000 / 1000));
            outs.push_back(std::string("OUT 01 ") + at + (packet.empty() ? "" : " 45") + " -> ACK");
            done = true;
        });
        ASSERT_TRUE(b.run_until([&] { return done; }, 100 * MS));
    }
    std::rewind(f);
    std::vector<std::string> lines;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string l(buf);
        ASSERT_EQ(l.back(), '\n');
        l.pop_back();
        lines.push_back(l);
    }
    std::fclose(f);
    std::vector<std::string> expected = b.host.control_log();
    expected.insert(expected.end(), outs.begin(), outs.end());
    EXPECT_EQ(lines, expected);
}

TEST(UsbHostEnumeration, StallsAreLoggedAndDescriptorFaultsReported)
{
    Bus b;
    b.dev.configuration[7] = 0x40;  // bmAttributes without bit 7
    b.dev.strings[1][0] = 27;  // odd length
    b.dev.strings[1].pop_back();
    ASSERT_TRUE(b.enumerate());
    const auto& v = b.host.violations();
    auto has = [&](const std::string& s) {
        return std::any_of(v.begin(), v.end(), [&](const std::string& x) { return x.find(s) != std::string::npos; });
    };
    EXPECT_TRUE(has("bmAttributes bit 7 must be 1"));
    EXPECT_TRUE(has("odd bLength 27"));

    ControlResult got;
    bool done = false;
    b.host.control({0x80, 0x06, 0x0F00, 0, 5}, {}, [&](const ControlResult& r) {  // BOS: unknown here
        got = r;
        done = true;
    });
    ASSERT_TRUE(b.run_until([&] { return done; }, 100 * MS));
    EXPECT_EQ(got.outcome, Outcome::Stall);
    EXPECT_EQ(b.host.control_log().back(), "SETUP 80 06 0F00 0000 0005 -> STALL");
    // The endpoint recovers at the next SETUP.
    done = false;
    b.host.control({0xA1, 0x21, 0, 0, 7}, {}, [&](const ControlResult& r) {
        got = r;
        done = true;
    });
    ASSERT_TRUE(b.run_until([&] { return done; }, 100 * MS));
    EXPECT_EQ(got.outcome, Outcome::Data);
}

TEST(UsbHostDescriptors, ChapterNineChecks)
{
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
        const char* expect;  // empty: no violation
    };
    const Case config_cases[] = {
        {"the board's set", [](auto&) {}, ""},
        {"wTotalLength off by one", [](auto& d) { d[2] = 0x44; }, "wTotalLength 68 but 67"},
        {"bConfigurationValue 0", [](auto& d) { d[5] = 0; }, "bConfigurationValue 0"},
        {"bulk packet of 65", [](auto& d) { d[64] = 65; }, "wMaxPacketSize 65"},
        {"interrupt interval 0", [](auto& d) { d[43] = 0; }, "interrupt bInterval 0"},
        {"interface claims 3 endpoints", [](auto& d) { d[48] = 3; }, "bNumEndpoints 3"},
        {"two interfaces announced as three", [](auto& d) { d[4] = 3; }, "bNumInterfaces 3"},
        {"endpoint address reused", [](auto& d) { d[62] = 0x01; }, "described twice"},
        {"descriptor with bLength 0", [](auto& d) { d[18] = 0; }, "bLength 0"},
    };
    for (const Case& c : config_cases) {
        auto d = cdc_configuration();
        c.spoil(d);
        const auto v = check_configuration_descriptor(d);
        if (std::string(c.expect).empty()) {
            EXPECT_TRUE(v.empty()) << c.what << ": " << (v.empty() ? "" : v.front());
        } else {
            EXPECT_TRUE(std::any_of(v.begin(), v.end(), [&](const std::string& s) {
                return s.find(c.expect) != std::string::npos;
            })) << c.what;
        }
    }
    const Case device_cases[] = {
        {"the board's descriptor", [](auto&) {}, ""},
        {"bMaxPacketSize0 of 12", [](auto& d) { d[7] = 12; }, "bMaxPacketSize0 12"},
        {"no configuration", [](auto& d) { d[17] = 0; }, "bNumConfigurations is 0"},
        {"bcdUSB 3.17",
            [](auto& d) {
                d[3] = 3;
                d[2] = 0x17;
            },
            "bcdUSB 0x0317"},
        {"short", [](auto& d) { d.resize(12); }, "12 bytes returned"},
    };
    for (const Case& c : device_cases) {
        auto d = cdc_device_descriptor();
        c.spoil(d);
        const auto v = check_device_descriptor(d);
        if (std::string(c.expect).empty()) {
            EXPECT_TRUE(v.empty()) << c.what;
        } else {
            EXPECT_TRUE(std::any_of(v.begin(), v.end(), [&](const std::string& s) {
                return s.find(c.expect) != std::string::npos;
            })) << c.what;
        }
    }
    EXPECT_TRUE(check_string_descriptor({4, 3, 9, 4}, true).empty());
    EXPECT_FALSE(check_string_descriptor({2, 3}, true).empty()) << "no language";
    EXPECT_FALSE(check_string_descriptor({6, 3, 'A', 0}, false).empty()) << "bLength beyond the data";
}

TEST(UsbHostToggles, DeviceThatKeepsAStaleToggleLosesAPacket)
{
    // A device that does not reset its data endpoints at SET_CONFIGURATION leaves the
    // bulk IN toggle where the last configuration left it; the host, back at DATA0,
    // takes the next packet as a repeat, reports it and drops it.
    Bus b;
    b.dev.reset_endpoints_on_configure = false;
    ASSERT_TRUE(b.enumerate());
    std::vector<std::vector<std::uint8_t>> got;
    b.host.set_in_sink([] { return true; }, [&](const std::vector<std::uint8_t>& p) { got.push_back(p); });
    b.dev.send({1});
    ASSERT_TRUE(b.run_until([&] { return got.size() == 1; }, 10 * MS));
    EXPECT_TRUE(b.host.violations().empty());

    bool done = false;
    b.host.control({0x00, 0x09, 1, 0, 0}, {}, [&](const ControlResult&) { done = true; });  // configure again
    ASSERT_TRUE(b.run_until([&] { return done; }, 10 * MS));
    b.dev.send({2});
    b.dev.send({3});
    ASSERT_TRUE(b.run_until([&] { return b.dev.in_pending() == 0; }, 10 * MS));
    b.sched.run_for(2 * MS);
    ASSERT_EQ(b.host.violations().size(), 1u);
    EXPECT_NE(b.host.violations()[0].find("endpoint 0x82: DATA1 where DATA0 was due"), std::string::npos);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], std::vector<std::uint8_t>{3});
}

TEST(UsbHostBulk, OneWriteOnePacketAndNakUntilTheDeviceHasRoom)
{
    Bus b;
    ASSERT_TRUE(b.enumerate());
    b.dev.hold_out = true;
    std::vector<Outcome> results;
    for (std::uint8_t i = 0; i < 3; ++i)
        b.host.bulk_out(0x01, std::vector<std::uint8_t>(i + 1u, i), [&](Outcome o) { results.push_back(o); });
    b.sched.run_for(5 * MS);
    EXPECT_EQ(results.size(), 2u) << "two banks taken, the third packet is NAKed";
    EXPECT_GT(b.host.naks(), 5u);
    b.dev.drain_out();
    ASSERT_TRUE(b.run_until([&] { return results.size() == 3; }, 5 * MS));
    b.sched.run_for(1 * MS);
    b.dev.drain_out();
    ASSERT_EQ(b.dev.received.size(), 3u);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(b.dev.received[i], std::vector<std::uint8_t>(i + 1u, i));
    for (Outcome o : results) EXPECT_EQ(o, Outcome::Ack);
}

TEST(UsbHostBulk, AtMostNineteenFullPacketsPerFrame)
{
    // OUT packets need no firmware between them while a bank is free, so a stream of
    // them fills every slot the frame has.
    Bus b;
    ASSERT_TRUE(b.enumerate());
    int acked = 0;
    for (int i = 0; i < 19 * 20; ++i)
        b.host.bulk_out(0x01, std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(i)), [&](Outcome o) {
            if (o == Outcome::Ack) ++acked;
        });
    const std::uint64_t f0 = b.host.frames();
    ASSERT_TRUE(b.run_until([&] { return acked == 19 * 20; }, 100 * MS));
    b.sched.run_for(1 * MS);
    EXPECT_EQ(b.host.max_packets_per_frame(), 19u);
    EXPECT_GE(b.host.frames() - f0, 20u);
    EXPECT_LE(b.host.frames() - f0, 21u);
    EXPECT_EQ(b.dev.received.size(), 19u * 20u);

    // IN: the port needs the firmware between packets (TXPKTRDY only after TXCOMP),
    // so fewer fit, never more.
    std::uint64_t bytes = 0;
    b.host.set_in_sink([] { return true; }, [&](const std::vector<std::uint8_t>& p) { bytes += p.size(); });
    std::uint8_t n = 0;
    b.dev.stream([&] { return std::vector<std::uint8_t>(64, n++); });
    const std::uint64_t f1 = b.host.frames();
    b.sched.run_for(100 * MS);
    const std::uint64_t frames = b.host.frames() - f1;
    EXPECT_LE(b.host.max_packets_per_frame(), 19u);
    EXPECT_LE(bytes, frames * 19 * 64);
    EXPECT_GE(bytes, frames * 12 * 64);
    EXPECT_TRUE(b.host.violations().empty());
}

TEST(UsbHostBulk, ReadPipeTakesAPacketAtTheFirstPollAfterItIsReady)
{
    // The read pipe is NAK-polled back to back: a packet the device readies is taken
    // by the next poll, within one NAK transaction (62 bit times plus a gap).
    Bus b;
    ASSERT_TRUE(b.enumerate());
    Picos taken = 0;
    b.host.set_in_sink([] { return true; }, [&](const std::vector<std::uint8_t>&) { taken = b.sched.now(); });
    b.sched.run_for(5 * MS);
    const std::uint64_t f = b.host.frames();
    ASSERT_TRUE(b.run_until([&] { return b.host.frames() > f; }, 2 * MS));
    b.sched.run_for(100 * US);  // well inside the frame
    const std::uint64_t naks = b.host.naks();
    b.dev.send(std::vector<std::uint8_t>(64, 1));
    const Picos ready = b.sched.now();  // send() returns once TXPKTRDY has taken effect
    ASSERT_TRUE(b.run_until([&] { return taken != 0; }, 2 * MS));
    const Picos bit = 1'000'000 / 12;
    const Picos poll = (35 + 8 + 19 + 8) * bit, packet = (105 + 8 * 64) * bit;
    EXPECT_LE(taken - ready, poll + packet);
    EXPECT_GE(taken - ready, packet);
    EXPECT_GT(b.host.naks(), naks + 500) << "the polls it made while the bank was empty are counted";
}

TEST(UsbHostBulk, ReceiverThatCannotTakeMoreStopsThePolling)
{
    Bus b;
    ASSERT_TRUE(b.enumerate());
    bool room = false;
    std::vector<std::vector<std::uint8_t>> got;
    b.host.set_in_sink([&] { return room; }, [&](const std::vector<std::uint8_t>& p) { got.push_back(p); });
    b.dev.send({7});
    b.sched.run_for(20 * MS);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(b.dev.in_pending(), 1u) << "the packet waits in the device's bank";
    EXPECT_TRUE(b.rd(UDP_CSR(2)) & TXPKTRDY);
    room = true;
    ASSERT_TRUE(b.run_until([&] { return got.size() == 1; }, 5 * MS));
}

TEST(UsbHostBulk, InterruptEndpointPolledAtItsInterval)
{
    Bus b;
    ASSERT_TRUE(b.enumerate());
    auto notifications = [&] {
        return std::count_if(b.log.lines.begin(), b.log.lines.end(),
            [](const std::string& l) { return l.find("notification of 2 bytes") != std::string::npos; });
    };
    // Keep a notification waiting on endpoint 3 all the time: the host takes one per
    // bInterval (10 frames), no more.
    const auto start = notifications();
    for (int step = 0; step < 1000; ++step) {
        if (!(b.rd(UDP_CSR(3)) & TXPKTRDY)) {
            b.wr(UDP_FDR(3), 0xA1);
            b.wr(UDP_FDR(3), 0x20);
            b.csr_set(3, TXPKTRDY);
        }
        b.sched.run_for(100 * US);
    }
    const auto taken = notifications() - start;
    EXPECT_GE(taken, 9);
    EXPECT_LE(taken, 11);
}

TEST(UsbHostBus, UnplugPlugAndResetOnDemand)
{
    Bus b;
    ASSERT_TRUE(b.enumerate());
    int gone = 0, configured = 0;
    const Subscription on_gone = b.host.on_gone([&] { ++gone; });
    const Subscription on_configured = b.host.on_configured([&] { ++configured; });

    b.host.unplug();
    EXPECT_FALSE(b.host.attached());
    EXPECT_EQ(gone, 1);
    EXPECT_FALSE(b.lines.level(board::VBUS_LINE));
    b.host.plug();
    ASSERT_TRUE(b.run_until([&] { return configured == 1; }, 2000 * MS));
    EXPECT_EQ(b.host.enumerations(), 2u);

    // A bus reset of the configured device: enumerated again; the function is kept.
    b.host.bus_reset();
    EXPECT_FALSE(b.host.enumeration().configured);
    ASSERT_TRUE(b.run_until([&] { return configured == 2; }, 2000 * MS));
    EXPECT_EQ(gone, 1);

    // Pull-up off with bus power on: detached.
    b.disconnect();
    EXPECT_FALSE(b.host.attached());
    EXPECT_EQ(gone, 2);
    EXPECT_TRUE(b.host.violations().empty());
}

TEST(UsbHostBus, SuspendStopsFramesAndResumeWakesThePort)
{
    Bus b;
    ASSERT_TRUE(b.enumerate());
    b.wr(UDP_IER, RXSUSP);
    b.host.suspend();
    const std::uint64_t f = b.host.frames();
    b.sched.run_for(5 * MS);
    EXPECT_EQ(b.host.frames(), f);
    EXPECT_TRUE(b.udp.suspended());
    b.host.resume();
    b.sched.run_for(25 * MS);
    EXPECT_FALSE(b.udp.suspended());
    EXPECT_GT(b.host.frames(), f);
    bool done = false;
    b.host.control({0xA1, 0x21, 0, 0, 7}, {}, [&](const ControlResult& r) { done = r.outcome == Outcome::Data; });
    ASSERT_TRUE(b.run_until([&] { return done; }, 10 * MS));
}

TEST(UsbHostBus, NoEnumerationWithoutAWorkingPort)
{
    struct Case {
        const char* what;
        std::function<void(Bus&)> setup;
    };
    const Case cases[] = {
        {"no bus power", [](Bus& b) { b.host.unplug(); }},
        {"UDPCK off", [](Bus& b) { b.clocks.udpck = false; }},
        {"pull-up never switched on", [](Bus& b) { b.disconnect(); }},
    };
    for (const Case& c : cases) {
        Bus b;
        c.setup(b);
        if (std::string(c.what) != "pull-up never switched on") b.connect();
        b.sched.run_for(3000 * MS);
        EXPECT_FALSE(b.host.enumeration().configured) << c.what;
        EXPECT_EQ(b.dev.configured, 0) << c.what;
    }
    // TXVC's PUON is a pull-up too.
    Bus b;
    b.wr(UDP_TXVC, PUON);
    EXPECT_TRUE(b.host.attached());
}

TEST(UsbHostBus, ChipResetDropsTheEventsAndTheUsbSideStartsAgain)
{
    Bus b;
    ASSERT_TRUE(b.enumerate());
    int gone = 0;
    const Subscription on_gone = b.host.on_gone([&] { ++gone; });
    // A watchdog reset: the queue is emptied, the port returns to its reset state,
    // the firmware starts again with the pull-up off.
    b.sched.clear();
    b.disconnect();
    b.udp.reset();
    b.dev.restart();
    EXPECT_EQ(gone, 1);
    EXPECT_FALSE(b.host.attached());
    b.wr(UDP_IER, RXSUSP);
    b.sched.run_for(5 * MS);
    EXPECT_FALSE(b.udp.suspended()) << "SE0 from the host's pull-downs is not an idle bus";
    b.connect();
    ASSERT_TRUE(b.run_until([&] { return b.host.enumeration().configured; }, 2000 * MS));
    EXPECT_EQ(b.host.enumerations(), 2u);
    b.host.suspend();
    ASSERT_TRUE(b.run_until([&] { return b.udp.suspended(); }, 5 * MS));
}

TEST(UsbHostBus, AHostThatGoesIsNotToldOfTheLinesAnyMore)
{
    Bus b;
    {
        // A test's own host takes the port from the bench's, and goes again.
        UsbHost other(b.services, b.udp);
        EXPECT_TRUE(b.host.retired());
    }
    b.connect();
    b.host.unplug();
    b.sched.run_for(200 * MS);
    EXPECT_FALSE(b.host.attached());
}

TEST(UsbHostDeterminism, SameInputsSameTranscript)
{
    auto run = [] {
        Bus b;
        b.enumerate();
        b.dev.send({1, 2, 3});
        b.host.bulk_out(0x01, {'D'}, {});
        b.sched.run_for(20 * MS);
        std::vector<std::string> t = b.host.control_log();
        t.push_back(std::to_string(b.sched.now()) + " " + std::to_string(b.host.naks()) + " " +
            std::to_string(b.host.in_packets()));
        return t;
    };
    EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace usbtest
