// The usbredir server against a client made of the protocol library's own guest side,
// on the USB bench's device (no CPU): what the client is told, how its transfers are
// carried out on the modelled bus, the lockstep, and bad input on the socket.
#include "usb/usbredir.h"
#include "usb_bench.h"

#include <gtest/gtest.h>
#include <usbredirparser.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace usbtest;

namespace {

// A usbredir client (the role QEMU's usb-redir device plays), pumped by the test.
class Client {
public:
    struct Reply {
        int status = -1;
        std::vector<std::uint8_t> data;
        std::uint32_t length = 0;
    };

    explicit Client(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        p_ = usbredirparser_create();
        p_->priv = this;
        p_->log_func = [](void*, int, const char*) {};
        p_->read_func = [](void* v, std::uint8_t* d, int n) -> int {
            const ssize_t r = ::recv(self(v).fd_, d, static_cast<std::size_t>(n), MSG_DONTWAIT);
            if (r > 0) return static_cast<int>(r);
            return r == 0 ? -1 : (errno == EAGAIN ? 0 : -1);
        };
        p_->write_func = [](void* v, std::uint8_t* d, int n) -> int {
            const Client& c = self(v);
            const ssize_t r =
                ::send(c.fd_, d, static_cast<std::size_t>(n), MSG_NOSIGNAL | (c.nonblocking ? MSG_DONTWAIT : 0));
            return r < 0 && errno == EAGAIN ? 0 : static_cast<int>(r);
        };
        p_->hello_func = [](void* v, usb_redir_hello_header*) { self(v).hello = true; };
        p_->device_connect_func = [](void* v, usb_redir_device_connect_header* h) {
            ++self(v).connects;
            self(v).device = *h;
        };
        // The library's guest side acknowledges a disconnect by itself.
        p_->device_disconnect_func = [](void* v) { ++self(v).disconnects; };
        p_->interface_info_func = [](void* v, usb_redir_interface_info_header* h) { self(v).interfaces = *h; };
        p_->ep_info_func = [](void* v, usb_redir_ep_info_header* h) {
            ++self(v).ep_infos;
            self(v).eps = *h;
        };
        p_->configuration_status_func = [](void* v, std::uint64_t id, usb_redir_configuration_status_header* h) {
            self(v).replies[id] = Reply{h->status, {}, h->configuration};
        };
        p_->alt_setting_status_func = [](void* v, std::uint64_t id, usb_redir_alt_setting_status_header* h) {
            self(v).replies[id] = Reply{h->status, {}, h->alt};
        };
        p_->interrupt_receiving_status_func = [](void* v, std::uint64_t id,
                                                  usb_redir_interrupt_receiving_status_header* h) {
            self(v).replies[id] = Reply{h->status, {}, 0};
        };
        p_->control_packet_func = [](void* v, std::uint64_t id, usb_redir_control_packet_header* h, std::uint8_t* d,
                                      int n) {
            Client& c = self(v);
            c.replies[id] = Reply{h->status, std::vector<std::uint8_t>(d, d + n), h->length};
            usbredirparser_free_packet_data(c.p_, d);
        };
        p_->bulk_packet_func = [](void* v, std::uint64_t id, usb_redir_bulk_packet_header* h, std::uint8_t* d, int n) {
            Client& c = self(v);
            c.replies[id] = Reply{h->status, std::vector<std::uint8_t>(d, d + n),
                h->length | static_cast<std::uint32_t>(h->length_high) << 16};
            usbredirparser_free_packet_data(c.p_, d);
        };
        std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {0};
        for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_device_disconnect_ack,
                 usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, cap);
        usbredirparser_init(p_, "test client", caps, USB_REDIR_CAPS_SIZE, 0);
    }
    ~Client()
    {
        usbredirparser_destroy(p_);
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void pump()
    {
        if (fd_ < 0) return;
        if (nonblocking)
            send_some();
        else
            while (usbredirparser_has_data_to_write(p_)) usbredirparser_do_write(p_);
        if (usbredirparser_do_read(p_) == usbredirparser_read_io_error) closed_by_server = true;
    }
    void send_only()
    {
        while (usbredirparser_has_data_to_write(p_)) usbredirparser_do_write(p_);
    }
    // As much as the socket takes now (nonblocking): the rest stays queued.
    void send_some()
    {
        if (usbredirparser_has_data_to_write(p_)) usbredirparser_do_write(p_);
    }
    void hang_up()
    {
        ::close(fd_);
        fd_ = -1;
    }
    void raw(const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    std::uint64_t control(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
        std::uint16_t length, std::vector<std::uint8_t> out = {})
    {
        usb_redir_control_packet_header h{static_cast<std::uint8_t>(type & 0x80), req, type, 0, value, index, length};
        usbredirparser_send_control_packet(
            p_, ++id_, &h, out.empty() ? nullptr : out.data(), static_cast<int>(out.size()));
        return id_;
    }
    std::uint64_t bulk(std::uint8_t ep, std::uint32_t length, std::vector<std::uint8_t> out = {})
    {
        usb_redir_bulk_packet_header h{};
        h.endpoint = ep;
        h.length = static_cast<std::uint16_t>(length & 0xFFFF);
        h.length_high = static_cast<std::uint16_t>(length >> 16);
        usbredirparser_send_bulk_packet(
            p_, ++id_, &h, out.empty() ? nullptr : out.data(), static_cast<int>(out.size()));
        return id_;
    }
    std::uint64_t set_configuration(std::uint8_t value)
    {
        usb_redir_set_configuration_header h{value};
        usbredirparser_send_set_configuration(p_, ++id_, &h);
        return id_;
    }
    std::uint64_t start_interrupt(std::uint8_t ep)
    {
        usb_redir_start_interrupt_receiving_header h{ep};
        usbredirparser_send_start_interrupt_receiving(p_, ++id_, &h);
        return id_;
    }
    void cancel(std::uint64_t id) { usbredirparser_send_cancel_data_packet(p_, id); }
    void reset() { usbredirparser_send_reset(p_); }
    bool answered(std::uint64_t id) const { return replies.count(id) != 0; }

    bool connected_ = false, hello = false, closed_by_server = false;
    bool nonblocking = false;  // writes take what the socket takes (a flooding client)
    int connects = 0, disconnects = 0, ep_infos = 0;
    usb_redir_device_connect_header device{};
    usb_redir_interface_info_header interfaces{};
    usb_redir_ep_info_header eps{};
    std::map<std::uint64_t, Reply> replies;

private:
    static Client& self(void* v) { return *static_cast<Client*>(v); }
    int fd_ = -1;
    usbredirparser* p_ = nullptr;
    std::uint64_t id_ = 0;
};

UsbHostOptions bus_only()
{
    UsbHostOptions o;
    o.auto_enumerate = false;
    o.cdc_open = false;
    o.stream = false;
    o.in_transfers_back_to_back = true;
    return o;
}

class Redir : public ::testing::Test {
protected:
    Redir() : rig(bus_only()), dev(rig)
    {
        char tmpl[] = "/tmp/usbredir_test.XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/sock";
    }
    ~Redir() override
    {
        server.reset();
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    void start(double hold_ms = 20)
    {
        UsbRedirOptions o;
        o.socket_path = path;
        o.hold_limit_ms = hold_ms;
        server = std::make_unique<UsbRedirServer>(rig.services, rig.host, o);
        rig.connect();
    }
    // Simulated time in 1 ms steps, the client pumped between them.
    bool until(Client& c, const std::function<bool()>& pred, Picos limit = 2000 * MS)
    {
        for (Picos t = 0; t < limit; t += MS) {
            c.pump();
            if (pred()) return true;
            rig.sched.run_for(MS);
        }
        c.pump();
        return pred();
    }
    // What QEMU does with a new device: reset it, then configure it.
    void enumerate(Client& c)
    {
        ASSERT_TRUE(c.connected_);
        ASSERT_TRUE(until(c, [&] { return c.connects > 0; })) << "the device was never announced";
        c.reset();
        const auto id = c.set_configuration(1);
        ASSERT_TRUE(until(c, [&] { return c.answered(id); }));
        ASSERT_EQ(c.replies[id].status, usb_redir_success);
    }
    std::size_t log_lines(const std::string& needle) const
    {
        std::size_t n = 0;
        for (const auto& l : rig.log.lines) n += l.find(needle) != std::string::npos;
        return n;
    }

    HostRig rig;
    TestDevice dev;
    std::string dir, path;
    std::unique_ptr<UsbRedirServer> server;
};

TEST_F(Redir, AnnouncesTheAddressedDeviceAndItsEndpointsOnceConfigured)
{
    start();
    Client c(path);
    ASSERT_TRUE(until(c, [&] { return c.connects == 1; }));
    EXPECT_EQ(c.device.vendor_id, 0x03EB);
    EXPECT_EQ(c.device.product_id, 0x6119);
    EXPECT_EQ(c.device.device_version_bcd, 0x0100);
    EXPECT_EQ(c.device.speed, usb_redir_speed_full);
    EXPECT_EQ(rig.host.address(), 1) << "addressed before the client's requests";
    // Unconfigured: only endpoint 0, of the device's own EP0 size.
    EXPECT_EQ(c.interfaces.interface_count, 0u);
    EXPECT_EQ(c.eps.type[0], usb_redir_type_control);
    EXPECT_EQ(c.eps.max_packet_size[0], 8);
    EXPECT_EQ(c.eps.type[16 + 2], usb_redir_type_invalid);

    enumerate(c);
    EXPECT_EQ(c.interfaces.interface_count, 2u);
    EXPECT_EQ(c.interfaces.interface_class[0], 0x02);
    EXPECT_EQ(c.interfaces.interface_class[1], 0x0A);
    EXPECT_EQ(c.eps.type[16 + 2], usb_redir_type_bulk);
    EXPECT_EQ(c.eps.max_packet_size[16 + 2], 64);
    EXPECT_EQ(c.eps.type[1], usb_redir_type_bulk);
    EXPECT_EQ(c.eps.type[16 + 3], usb_redir_type_interrupt);
    EXPECT_EQ(c.eps.interval[16 + 3], 10);
    EXPECT_EQ(c.eps.interface[16 + 2], 1);
    EXPECT_EQ(dev.configured, 1) << "SET_CONFIGURATION reached the device once";
}

TEST_F(Redir, ControlTransfersAreCarriedOutWithTheirResults)
{
    start();
    Client c(path);
    enumerate(c);
    const auto dd = c.control(0x80, 6, 0x0100, 0, 64);
    const auto part = c.control(0x80, 6, 0x0200, 0, 9);
    const auto qualifier = c.control(0x80, 6, 0x0600, 0, 10);
    const auto coding = c.control(0x21, 0x20, 0, 0, 7, {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08});
    const auto back = c.control(0xA1, 0x21, 0, 0, 7);
    ASSERT_TRUE(until(c, [&] { return c.answered(back); }));
    EXPECT_EQ(c.replies[dd].status, usb_redir_success);
    EXPECT_EQ(c.replies[dd].data, cdc_device_descriptor())
        << "the data stage in 8-byte packets, ended by the short one";
    const auto configuration = cdc_configuration();
    EXPECT_EQ(c.replies[part].data, std::vector<std::uint8_t>(configuration.begin(), configuration.begin() + 9));
    EXPECT_EQ(c.replies[qualifier].status, usb_redir_stall);
    EXPECT_EQ(c.replies[coding].status, usb_redir_success);
    EXPECT_EQ(c.replies[back].data, (std::vector<std::uint8_t>{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}));
}

TEST_F(Redir, BulkOutGoesInFullPacketsAndZeroLengthAsOnePacket)
{
    start();
    Client c(path);
    enumerate(c);
    std::vector<std::uint8_t> data(130);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const auto id = c.bulk(0x01, 130, data);
    const auto zero = c.bulk(0x01, 0);
    ASSERT_TRUE(until(c, [&] { return c.answered(zero); }));
    EXPECT_EQ(c.replies[id].status, usb_redir_success);
    EXPECT_EQ(c.replies[id].length, 130u);
    ASSERT_EQ(dev.received.size(), 4u);
    EXPECT_EQ(dev.received[0].size(), 64u);
    EXPECT_EQ(dev.received[1].size(), 64u);
    EXPECT_EQ(dev.received[2], (std::vector<std::uint8_t>{128, 129}));
    EXPECT_TRUE(dev.received[3].empty());
}

TEST_F(Redir, BulkInEndsAtTheLengthOrAShortPacket)
{
    start();
    Client c(path);
    enumerate(c);
    dev.send(std::vector<std::uint8_t>(64, 0xA1));
    dev.send(std::vector<std::uint8_t>(10, 0xB2));
    dev.send(std::vector<std::uint8_t>(64, 0xC3));
    dev.send(std::vector<std::uint8_t>(64, 0xD4));
    const auto first = c.bulk(0x82, 128);
    const auto second = c.bulk(0x82, 128);
    ASSERT_TRUE(until(c, [&] { return c.answered(second); }));
    ASSERT_EQ(c.replies[first].data.size(), 74u) << "the short packet ends the transfer";
    EXPECT_EQ(c.replies[first].data[73], 0xB2);
    ASSERT_EQ(c.replies[second].data.size(), 128u);
    EXPECT_EQ(c.replies[second].data[0], 0xC3);
    EXPECT_EQ(c.replies[second].data[127], 0xD4);
}

TEST_F(Redir, CancelledReadsBytesGoToTheNextRead)
{
    start();
    Client c(path);
    enumerate(c);
    const auto read = c.bulk(0x82, 128);
    dev.send(std::vector<std::uint8_t>(64, 0x11));
    ASSERT_TRUE(until(c, [&] { return dev.in_pending() == 0; }));
    c.cancel(read);  // one packet of two arrived: the read is cancelled half full
    ASSERT_TRUE(until(c, [&] { return c.answered(read); }));
    EXPECT_EQ(c.replies[read].status, usb_redir_cancelled);
    dev.send(std::vector<std::uint8_t>(64, 0x22));
    const auto next = c.bulk(0x82, 128);
    ASSERT_TRUE(until(c, [&] { return c.answered(next); }));
    ASSERT_EQ(c.replies[next].data.size(), 128u);
    EXPECT_EQ(c.replies[next].data[0], 0x11) << "the cancelled read's bytes come first";
    EXPECT_EQ(c.replies[next].data[64], 0x22);
}

// The cancel reaches the server while the packet is on the wire: the transaction
// completes on the bus, and its bytes are kept for the next read.
TEST_F(Redir, PacketOnTheWireWhenItsReadIsCancelledGoesToTheNextRead)
{
    start();
    Client c(path);
    enumerate(c);
    const auto read = c.bulk(0x82, 64);
    c.pump();
    rig.sched.run_for(2 * MS);  // the server took the read at a tick (every 1 ms) and polls for it
    c.cancel(read);
    c.pump();  // read by the server at its next tick, 1 ms on
    rig.sched.run_for(MS - 20 * US);
    dev.send(std::vector<std::uint8_t>(64, 0x33));  // a 64-byte transaction lasts about 51 us
    rig.sched.run_for(100 * US);
    ASSERT_TRUE(until(c, [&] { return c.answered(read); }));
    EXPECT_EQ(c.replies[read].status, usb_redir_cancelled);
    EXPECT_TRUE(c.replies[read].data.empty());
    EXPECT_EQ(dev.in_pending(), 0u) << "the device's packet was taken";
    const auto next = c.bulk(0x82, 64);
    ASSERT_TRUE(until(c, [&] { return c.answered(next); }));
    EXPECT_EQ(c.replies[next].data, std::vector<std::uint8_t>(64, 0x33));
}

TEST_F(Redir, ReadPendingWhenTheDeviceGoesGetsWhatItHolds)
{
    start();
    Client c(path);
    enumerate(c);
    const auto read = c.bulk(0x82, 128);
    dev.send(std::vector<std::uint8_t>(64, 0x44));
    ASSERT_TRUE(until(c, [&] { return dev.in_pending() == 0; }));
    rig.host.set_vbus(false);
    ASSERT_TRUE(until(c, [&] { return c.disconnects == 1; }));
    ASSERT_TRUE(c.answered(read)) << "answered before the device went";
    EXPECT_EQ(c.replies[read].status, usb_redir_success);
    EXPECT_EQ(c.replies[read].data, std::vector<std::uint8_t>(64, 0x44));
}

// A client reset while a long read holds bytes: the read ends with them.
TEST_F(Redir, ReadPendingWhenTheClientResetsGetsWhatItHolds)
{
    start();
    Client c(path);
    enumerate(c);
    const auto read = c.bulk(0x82, 1u << 20);
    for (int i = 0; i < 5; ++i) dev.send(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(0x50 + i)));
    ASSERT_TRUE(until(c, [&] { return dev.in_pending() == 0; }));
    c.reset();
    ASSERT_TRUE(until(c, [&] { return c.answered(read); }));
    EXPECT_EQ(c.replies[read].status, usb_redir_success);
    ASSERT_EQ(c.replies[read].data.size(), 5u * 64);
    EXPECT_EQ(c.replies[read].data[4 * 64], 0x54);
}

// A client that sends requests and takes no answers: it is not read from while its
// backlog is full, nothing it asked is lost when it reads again, and the client after
// it is served at once.
TEST_F(Redir, AClientThatTakesNoAnswersIsReadOnlyAsItTakesThem)
{
    start();
    Client c(path);
    enumerate(c);
    c.nonblocking = true;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 8000; ++i) ids.push_back(c.control(0x80, 6, 0x0200, 0, 255));
    std::size_t most_unanswered = 0;
    std::uint64_t most_held = 0;
    for (int ms = 0; ms < 3000; ++ms) {
        c.send_some();
        rig.sched.run_for(MS);
        most_unanswered = std::max(most_unanswered, server->unanswered());
        most_held = std::max(most_held, server->held_bytes());
    }
    EXPECT_LE(most_unanswered, UsbRedirServer::MAX_REQUESTS);
    EXPECT_LT(most_held, 2 * UsbRedirServer::MAX_HELD) << "past the bound by the answers to requests taken at most";
    ASSERT_TRUE(until(
        c, [&] { return c.answered(ids.back()); }, 120'000 * MS));
    const auto configuration = cdc_configuration();
    for (auto id : ids) ASSERT_EQ(c.replies[id].data, configuration) << "request " << id;

    c.hang_up();
    Client next(path);
    ASSERT_TRUE(until(
        next, [&] { return next.connects == 1; }, 100 * MS))
        << "served in the tick it connected, after the one that left: " << ::testing::PrintToString(rig.log.lines);
}

// A client that queues reads and takes none of the answers: past the bound the data
// stays in the device (the endpoint is not polled), and every read is answered in
// order once the client reads again.
TEST_F(Redir, AReaderThatTakesNoAnswersLeavesTheDataInTheDevice)
{
    start();
    Client c(path);
    enumerate(c);
    c.nonblocking = true;
    constexpr int READS = 128;
    constexpr std::uint32_t LENGTH = 16 * 1024;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < READS; ++i) ids.push_back(c.bulk(0x82, LENGTH));
    std::uint8_t next = 0;
    const auto feed = [&] {
        while (dev.in_pending() < 4) {
            std::vector<std::uint8_t> p(64);
            for (auto& b : p) b = next++;
            dev.send(std::move(p));
        }
    };
    std::uint64_t most_held = 0;
    for (int ms = 0; ms < 3000; ++ms) {
        c.send_some();
        feed();
        rig.sched.run_for(MS);
        most_held = std::max(most_held, server->held_bytes());
    }
    EXPECT_LE(most_held, UsbRedirServer::MAX_HELD + LENGTH + 64) << "past the bound by one answer at most";
    ASSERT_TRUE(until(
        c,
        [&] {
            feed();
            return c.answered(ids.back());
        },
        60'000 * MS));
    std::uint8_t expect = 0;
    for (auto id : ids) {
        ASSERT_EQ(c.replies[id].data.size(), LENGTH) << "read " << id;
        for (std::uint8_t b : c.replies[id].data) ASSERT_EQ(b, expect++) << "read " << id;
    }
}

TEST_F(Redir, InterruptEndpointIsAcknowledgedNotPolled)
{
    start();
    Client c(path);
    enumerate(c);
    const auto id = c.start_interrupt(0x83);
    ASSERT_TRUE(until(c, [&] { return c.answered(id); }));
    EXPECT_EQ(c.replies[id].status, usb_redir_success);
}

// The lockstep: simulated time waits only while the client reads the endpoint, has no
// read queued, and the device holds a packet; never longer than the bound.
TEST_F(Redir, LockstepHoldsForAReaderWithNoReadQueuedUpToItsBound)
{
    start(5);
    Client c(path);
    enumerate(c);
    dev.send(std::vector<std::uint8_t>(64, 1));
    dev.send(std::vector<std::uint8_t>(64, 2));
    const auto id = c.bulk(0x82, 64);
    ASSERT_TRUE(until(c, [&] { return c.answered(id); }));
    // The second packet waits on the device and the client queued nothing more.
    rig.sched.run_for(5 * MS);
    EXPECT_GE(server->lockstep().holds, 1u);
    EXPECT_EQ(server->lockstep().timeouts, 1u) << "the bound ended the hold";
    EXPECT_GE(server->lockstep().longest_ms, 4.0);
    EXPECT_EQ(log_lines("left unread for 5 ms"), 1u);
    // Once ended by the bound it holds no more until the client reads again.
    rig.sched.run_for(20 * MS);
    EXPECT_EQ(server->lockstep().timeouts, 1u);
    EXPECT_NE(server->summary().find("ended by the 5 ms bound"), std::string::npos);
}

TEST_F(Redir, LockstepNeverHoldsAClientThatKeepsAReadQueued)
{
    start(5);
    Client c(path);
    enumerate(c);
    std::vector<std::uint64_t> reads;
    for (int i = 0; i < 40; ++i) reads.push_back(c.bulk(0x82, 64));
    int n = 0;
    dev.stream([&] { return std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(n++)); });
    ASSERT_TRUE(until(c, [&] { return c.answered(reads[30]); }));
    EXPECT_EQ(server->lockstep().holds, 0u);
}

// Bad input on the socket: one line each, the board runs on, a new client enumerates.
TEST_F(Redir, BadInputDropsTheClientAndANewOneEnumeratesAgain)
{
    struct Case {
        const char* name;
        std::function<void(Client&)> act;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"malformed message",
            [](Client& c) {
                // A header of an unknown packet type (16 bytes with 64-bit ids).
                c.raw({0x39, 0x30, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
            },
            "malformed or unexpected message from the client"},
        {"hang-up mid-transfer",
            [](Client& c) {
                c.bulk(0x82, 128);
                c.pump();
                c.hang_up();
            },
            "client disconnected with 1 transfer(s) pending"},
        {"killed mid-transfer",
            [this](Client& c) {
                // Answers it never read are in its socket when it goes: the server's read
                // sees the connection reset, not an orderly end.
                c.control(0x80, 6, 0x0100, 0, 18);
                c.bulk(0x82, 128);
                c.send_only();
                rig.sched.run_for(5 * MS);
                c.hang_up();
            },
            "client disconnected with 1 transfer(s) pending"},
    };
    start();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        rig.log.lines.clear();
        {
            Client c(path);
            enumerate(c);
            k.act(c);
            ASSERT_TRUE(until(c, [&] { return !server->client_connected(); }));
            EXPECT_EQ(log_lines(k.line), 1u);
            EXPECT_EQ(log_lines("client dropped, the board runs on as unplugged"), 1u);
        }
        Client again(path);
        enumerate(again);
        const auto id = again.control(0x80, 6, 0x0100, 0, 18);
        ASSERT_TRUE(until(again, [&] { return again.answered(id); }));
        EXPECT_EQ(again.replies[id].data, cdc_device_descriptor());
        again.hang_up();
        ASSERT_TRUE(until(again, [&] { return !server->client_connected(); }));
    }
}

TEST_F(Redir, SecondClientIsRefusedAndTheFirstGoesOn)
{
    start();
    Client first(path);
    enumerate(first);
    Client second(path);
    ASSERT_TRUE(until(second, [&] { return second.closed_by_server; }));
    EXPECT_EQ(log_lines("a second client connected while one is served; refused"), 1u);
    EXPECT_EQ(second.connects, 0);
    const auto id = first.control(0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(until(first, [&] { return first.answered(id); }));
    EXPECT_EQ(first.replies[id].status, usb_redir_success);
}

// The board's side of the cable: bus power off and on, the host's reset.
TEST_F(Redir, BusPowerAndBoardResetReachTheClientAsDisconnectAndConnect)
{
    start();
    Client c(path);
    enumerate(c);
    rig.host.set_vbus(false);
    ASSERT_TRUE(until(c, [&] { return c.disconnects == 1; }));
    rig.host.set_vbus(true);
    ASSERT_TRUE(until(c, [&] { return c.connects == 2; }));
    enumerate(c);

    rig.host.bus_reset();
    ASSERT_TRUE(until(c, [&] { return c.disconnects == 2 && c.connects == 3; }));
    enumerate(c);
    const auto id = c.control(0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(until(c, [&] { return c.answered(id); }));
    EXPECT_EQ(c.replies[id].data, cdc_device_descriptor());
}

TEST_F(Redir, AServerThatGoesFirstIsNotCalledAgain)
{
    start();
    {
        Client c(path);
        enumerate(c);
        // Gone between the port's word of a ready packet and the look it scheduled.
        const Subscription on_ready = rig.host.on_in_ready([&](unsigned) { server.reset(); });
        dev.send(std::vector<std::uint8_t>(64, 0x55));
        ASSERT_FALSE(server);
    }
    rig.sched.run_for(10 * MS);
    rig.host.set_vbus(false);
    rig.host.set_vbus(true);
    rig.sched.run_for(500 * MS);
    EXPECT_TRUE(rig.host.port_enabled()) << "the bus runs on without the server";
}

// A host controller with a bulk IN transfer queued polls the endpoint back to back, so
// the device's packet goes within microseconds of being ready; a host that backed off
// would leave a device streaming every 152 us to drop frames. Time is counted to the
// end of the transaction that carries the packet.
TEST(BackToBack, QueuedInTransferTakesAReadyPacketAtOnce)
{
    HostRig rig(bus_only());
    TestDevice dev(rig);
    bool ready = false;
    const Subscription on_ready = rig.host.on_port_ready([&] { ready = true; });
    rig.connect();
    ASSERT_TRUE(rig.run_until([&] { return ready; }, 500 * MS));
    bool addressed = false, configured = false;
    rig.host.set_address(1, [&](Outcome o) { addressed = o == Outcome::Ack; });
    ASSERT_TRUE(rig.run_until([&] { return addressed; }, 100 * MS));
    rig.host.control(
        SetupPacket{0x00, 9, 1, 0, 0}, {}, [&](const ControlResult& r) { configured = r.outcome == Outcome::Ack; });
    ASSERT_TRUE(rig.run_until([&] { return configured; }, 100 * MS));

    Picos worst = 0;
    for (int k = 0; k < 12; ++k) {
        Picos taken = 0;
        rig.host.bulk_in(0x82, 64, [&](Outcome o, const std::vector<std::uint8_t>&) {
            if (o == Outcome::Data) taken = rig.sched.now();
        });
        rig.sched.run_for(3 * MS + k * 7 * US);  // NAKed all along: a backing-off host would poll seldom by now
        const Picos made = rig.sched.now();
        dev.send(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(k)));
        ASSERT_TRUE(rig.run_until([&] { return taken != 0; }, 10 * MS));
        worst = std::max(worst, taken - made);
    }
    // A 64-byte data transaction is about 51 us on the wire, a poll 3 us, a frame's
    // start and end guard about 10 us; backing off to 50 us between polls is far more.
    EXPECT_LT(worst, 75 * US) << "a ready packet waited " << worst / US << " us for the queued transfer to end";
}

TEST(RedirSocket, StaleSocketIsReplacedALiveOneOrAnythingElseIsAOneLineError)
{
    char tmpl[] = "/tmp/usbredir_test.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string sock = dir + "/sock";
    HostRig rig(bus_only());
    auto serve = [&](const std::string& path) {
        UsbRedirOptions o;
        o.socket_path = path;
        return std::make_unique<UsbRedirServer>(rig.services, rig.host, o);
    };
    auto error_of = [&](const std::string& path) {
        try {
            serve(path);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_NE(error_of(dir).find("something else is there"), std::string::npos) << error_of(dir);
    {
        // A socket left by a run that died: bound, nobody listening.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    auto first = serve(sock);
    EXPECT_EQ(error_of(sock), "cannot serve usbredir at " + sock + ": another program listens there");
    first.reset();
    ::unlink(sock.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
