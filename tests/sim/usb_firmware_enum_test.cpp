// Enumeration and endpoint 0 of the real firmware: the descriptor set byte for byte,
// the chapter 9 standard requests, the CDC class requests, and a fuzz run of SETUP
// packets after which the device still enumerates and works.
#include "usb_firmware_support.h"
#include "usb_fuzz.h"

namespace usbfw {
namespace {

using sim::Outcome;
using sim::SetupPacket;

SetupPacket setup(
    std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length)
{
    SetupPacket s;
    s.bmRequestType = type;
    s.bRequest = request;
    s.wValue = value;
    s.wIndex = index;
    s.wLength = length;
    return s;
}

std::vector<std::uint8_t> head(const std::vector<std::uint8_t>& v, std::size_t n)
{
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

TEST(UsbFirmwareEnumeration, HostSeesExactlyTheDescriptorSet)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    const auto& e = board.host().enumeration();
    EXPECT_EQ(hex(e.device_descriptor), hex(DEVICE_DESCRIPTOR));
    EXPECT_EQ(hex(e.configuration), hex(CONFIGURATION));
    ASSERT_TRUE(e.strings.count(0));
    EXPECT_EQ(hex(e.strings.at(0)), hex(LANGUAGES));
    ASSERT_TRUE(e.strings.count(1));
    EXPECT_EQ(hex(e.strings.at(1)), hex(product_string()));
    EXPECT_EQ(e.product, "AT91USBSerial");
    EXPECT_TRUE(e.qualifier_stalled);
    EXPECT_TRUE(e.cdc);
    EXPECT_TRUE(board.host().violations().empty()) << board.host().violations().front();
    EXPECT_EQ(board.device_state(), 5);
}

struct RequestCase {
    const char* what;
    SetupPacket setup;
    std::vector<std::uint8_t> out;
    Outcome outcome;
    std::vector<std::uint8_t> data;
};

TEST(UsbFirmwareEnumeration, StandardRequestsOnEndpointZero)
{
    const std::vector<RequestCase> cases = {
        {"device descriptor", setup(0x80, 6, 0x0100, 0, 18), {}, Outcome::Data, DEVICE_DESCRIPTOR},
        {"device descriptor, first packet", setup(0x80, 6, 0x0100, 0, 8), {}, Outcome::Data,
            head(DEVICE_DESCRIPTOR, 8)},
        {"device descriptor, asked long", setup(0x80, 6, 0x0100, 0, 64), {}, Outcome::Data, DEVICE_DESCRIPTOR},
        {"configuration, header", setup(0x80, 6, 0x0200, 0, 9), {}, Outcome::Data, head(CONFIGURATION, 9)},
        {"configuration, whole", setup(0x80, 6, 0x0200, 0, 255), {}, Outcome::Data, CONFIGURATION},
        {"configuration 1 does not exist", setup(0x80, 6, 0x0201, 0, 255), {}, Outcome::Stall, {}},
        {"languages", setup(0x80, 6, 0x0300, 0, 255), {}, Outcome::Data, LANGUAGES},
        {"product", setup(0x80, 6, 0x0301, 0x0409, 255), {}, Outcome::Data, product_string()},
        {"string 2 does not exist", setup(0x80, 6, 0x0302, 0x0409, 255), {}, Outcome::Stall, {}},
        {"device qualifier", setup(0x80, 6, 0x0600, 0, 10), {}, Outcome::Stall, {}},
        {"other-speed configuration", setup(0x80, 6, 0x0700, 0, 67), {}, Outcome::Stall, {}},
        {"descriptor asked of an interface", setup(0x81, 6, 0x0100, 0, 18), {}, Outcome::Stall, {}},
        {"status of the device", setup(0x80, 0, 0, 0, 2), {}, Outcome::Data, {0x01, 0x00}},
        {"status of interface 1", setup(0x81, 0, 0, 1, 2), {}, Outcome::Data, {0x00, 0x00}},
        {"status of interface 2", setup(0x81, 0, 0, 2, 2), {}, Outcome::Stall, {}},
        {"status of endpoint 0x82", setup(0x82, 0, 0, 0x82, 2), {}, Outcome::Data, {0x00, 0x00}},
        {"status of endpoint 0x02", setup(0x82, 0, 0, 0x02, 2), {}, Outcome::Stall, {}},
        {"status of endpoint 0x85", setup(0x82, 0, 0, 0x85, 2), {}, Outcome::Stall, {}},
        {"configuration value", setup(0x80, 8, 0, 0, 1), {}, Outcome::Data, {0x01}},
        {"alternate setting of interface 1", setup(0x81, 10, 0, 1, 1), {}, Outcome::Data, {0x00}},
        {"alternate setting 0", setup(0x01, 11, 0, 0, 0), {}, Outcome::Ack, {}},
        {"alternate setting 1 does not exist", setup(0x01, 11, 1, 1, 0), {}, Outcome::Stall, {}},
        {"remote wake-up", setup(0x00, 3, 1, 0, 0), {}, Outcome::Stall, {}},
        {"test mode", setup(0x00, 3, 2, 0x0100, 0), {}, Outcome::Stall, {}},
        {"set descriptor", setup(0x00, 7, 0x0100, 0, 18), std::vector<std::uint8_t>(18, 0), Outcome::Stall, {}},
        {"synch frame", setup(0x82, 12, 0, 0x82, 2), {}, Outcome::Stall, {}},
        {"configuration 2 does not exist", setup(0x00, 9, 2, 0, 0), {}, Outcome::Stall, {}},
        {"vendor request", setup(0xC0, 0x01, 0, 0, 4), {}, Outcome::Stall, {}},
        {"unknown class request", setup(0xA1, 0x23, 0, 0, 4), {}, Outcome::Stall, {}},
    };
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    for (const auto& c : cases) {
        const auto r = board.control(c.setup, c.out);
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << sim::to_string(r.outcome);
        if (c.outcome == Outcome::Data) {
            EXPECT_EQ(hex(r.data), hex(c.data)) << c.what;
        }
    }
    EXPECT_EQ(board.device_state(), 5);
    EXPECT_TRUE(board.host().violations().empty()) << board.host().violations().front();
}

TEST(UsbFirmwareEnumeration, EndpointHaltStallsUntilClearedAndResetsTheToggle)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    // Move the IN toggle off DATA0 first: 25 of the 26 packets taken leave it at DATA1
    // (an even count would bring it back to DATA0 and hide a missing reset). The 26th
    // waits in the endpoint, so that its interrupt stays enabled and every STALLSENT
    // reaches the driver.
    board.read_until(25);
    ASSERT_EQ(board.send("F"), Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 25; }, 0.05));
    board.run_for(0.002);
    ASSERT_EQ(board.packets().size(), 25u);

    ASSERT_EQ(board.control(setup(0x02, 3, 0, BULK_IN, 0)).outcome, Outcome::Ack);
    EXPECT_EQ(hex(board.control(setup(0x82, 0, 0, BULK_IN, 2)).data), "01 00");
    // Halted, it stalls every IN until the host clears the halt, frames later too.
    for (int poll = 0; poll < 3; ++poll) {
        std::optional<Outcome> in;
        board.host().bulk_in(BULK_IN, 64, [&](Outcome o, const std::vector<std::uint8_t>&) { in = o; });
        ASSERT_TRUE(board.run_until([&] { return in.has_value(); }, 0.05)) << "poll " << poll;
        EXPECT_EQ(*in, Outcome::Stall) << "poll " << poll << ": " << sim::to_string(*in);
        board.run_for(0.002);
    }
    EXPECT_EQ(hex(board.control(setup(0x82, 0, 0, BULK_IN, 2)).data), "01 00") << "still halted";

    std::optional<sim::ControlResult> cleared;
    board.host().clear_halt(BULK_IN, [&](const sim::ControlResult& r) { cleared = r; });
    ASSERT_TRUE(board.run_until([&] { return cleared.has_value(); }, 0.05));
    EXPECT_EQ(cleared->outcome, Outcome::Ack);
    EXPECT_EQ(hex(board.control(setup(0x82, 0, 0, BULK_IN, 2)).data), "00 00");

    // Both sides start again at DATA0: the whole reply arrives, no packet dropped as a repeat.
    board.clear_packets();
    board.set_reading(true);
    ASSERT_EQ(board.send("F"), Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 26; }, 0.05));
    std::vector<std::uint8_t> reply;
    for (const auto& p : board.packets()) reply.insert(reply.end(), p.data.begin(), p.data.end());
    EXPECT_EQ(hex(reply), hex(test_reply()));
    EXPECT_TRUE(board.host().violations().empty()) << board.host().violations().front();
}

TEST(UsbFirmwareEnumeration, HaltedBulkOutStallsEveryPacketUntilClearedAndResetsTheToggle)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    ASSERT_EQ(board.send("x"), Outcome::Ack);  // one packet: the OUT toggle now at DATA1

    ASSERT_EQ(board.control(setup(0x02, 3, 0, BULK_OUT, 0)).outcome, Outcome::Ack);
    for (int packet = 0; packet < 3; ++packet) {
        const Outcome o = board.send("F");
        EXPECT_EQ(o, Outcome::Stall) << "packet " << packet << ": " << sim::to_string(o);
        board.run_for(0.002);
    }
    EXPECT_EQ(hex(board.control(setup(0x82, 0, 0, BULK_OUT, 2)).data), "01 00") << "still halted";
    EXPECT_TRUE(board.packets().empty()) << "a stalled command was taken";

    std::optional<sim::ControlResult> cleared;
    board.host().clear_halt(BULK_OUT, [&](const sim::ControlResult& r) { cleared = r; });
    ASSERT_TRUE(board.run_until([&] { return cleared.has_value(); }, 0.05));
    EXPECT_EQ(cleared->outcome, Outcome::Ack);
    // The next packet goes as DATA0 and is taken as new, not dropped as a repeat.
    ASSERT_EQ(board.send("F"), Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 26; }, 0.05)) << "the command was lost";
}

TEST(UsbFirmwareEnumeration, ClearHaltCancelsAPacketTheHostHasNotTaken)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    // A packet waits in the bulk IN endpoint, the host not reading it.
    board.set_reading(false);
    ASSERT_EQ(board.send("F"), Outcome::Ack);
    board.run_for(0.005);

    std::optional<sim::ControlResult> cleared;
    board.host().clear_halt(BULK_IN, [&](const sim::ControlResult& r) { cleared = r; });
    ASSERT_TRUE(board.run_until([&] { return cleared.has_value(); }, 0.05));
    EXPECT_EQ(cleared->outcome, Outcome::Ack);

    // The cancelled packet is gone for good: the port offers nothing stale.
    board.clear_packets();
    board.set_reading(true);
    ASSERT_EQ(board.send("F"), Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 26; }, 0.05));
    EXPECT_TRUE(board.sim().faults().empty()) << board.sim().faults().front();
    EXPECT_TRUE(board.host().violations().empty()) << board.host().violations().front();
}

TEST(UsbFirmwareEnumeration, LineCodingStartsAt12MbitAndRoundTrips)
{
    BoardOptions opt;
    opt.cdc_open = false;
    Melvorn board(opt);
    ASSERT_TRUE(board.run_until([&] { return board.device_state() == 5; }, 2.0)) << board.console();

    const auto get = setup(0xA1, 0x21, 0, 0, 7);
    const auto first = board.control(get);
    ASSERT_EQ(first.outcome, Outcome::Data);
    EXPECT_EQ(hex(first.data), hex(INITIAL_LINE_CODING));

    const std::vector<std::uint8_t> coding = {0x80, 0x25, 0x00, 0x00, 0x02, 0x02, 0x07};  // 9600 7E2
    EXPECT_EQ(board.control(setup(0x21, 0x20, 0, 0, 7), coding).outcome, Outcome::Ack);
    EXPECT_EQ(hex(board.control(get).data), hex(coding));
    EXPECT_EQ(board.control(setup(0x21, 0x22, 0x0003, 0, 0)).outcome, Outcome::Ack);
    // A line coding of the wrong size is refused and the stored one kept.
    EXPECT_EQ(board.control(setup(0x21, 0x20, 0, 0, 6), {1, 2, 3, 4, 5, 6}).outcome, Outcome::Stall);
    EXPECT_EQ(hex(board.control(get).data), hex(coding));
}

// Random SETUP packets: bad types, requests, values, indexes and lengths, with and
// without data stages. The firmware must answer each (data, ACK or STALL), never hang
// or crash, and enumerate normally once the host resets the bus.
TEST(UsbFirmwareEnumeration, FuzzedSetupPacketsLeaveTheDeviceWorking)
{
    Melvorn board;
    ASSERT_TRUE(board.wait_open()) << board.console();
    SetupFuzzer fuzz(20261220);
    std::map<Outcome, int> seen;
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> out;
        const SetupPacket s = fuzz.next(out);
        const auto r = board.control(s, out);
        ++seen[r.outcome];
        ASSERT_NE(r.outcome, Outcome::Timeout) << "request " << i << ": " << sim::format_usb_log_line(s, r);
        ASSERT_TRUE(board.sim().aborts().empty()) << "request " << i;
    }
    // The run reached the handlers, not only their refusals.
    EXPECT_GT(seen[Outcome::Stall], 0);
    EXPECT_GT(seen[Outcome::Data], 0);
    EXPECT_GT(seen[Outcome::Ack], 0);

    board.host().bus_reset();
    ASSERT_TRUE(
        board.run_until([&] { return board.host().enumeration().configured && board.device_state() == 5; }, 2.0));
    EXPECT_EQ(hex(board.host().enumeration().configuration), hex(CONFIGURATION));
    board.clear_packets();
    ASSERT_EQ(board.send("F"), Outcome::Ack);
    ASSERT_TRUE(board.run_until([&] { return board.packets().size() >= 26; }, 0.1));
    EXPECT_EQ(board.packets().front().data, (std::vector<std::uint8_t>{'A', 'a'}));
}

}  // namespace
}  // namespace usbfw
