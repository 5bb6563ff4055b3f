// The pty bridge: the device's serial function as a pseudo-terminal on this machine.
#include "usb/pty_bridge.h"
#include "usb_bench.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace usbtest {
namespace {

struct TempDir {
    TempDir()
    {
        char tmpl[] = "/tmp/usb_pty_test.XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (!d) throw std::runtime_error("mkdtemp");
        path = d;
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

bool is_link(const std::string& p)
{
    struct stat st { };
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct PtyBus : HostRig {
    PtyBus() : dev(*this) { }
    TestDevice dev;
    // Runs simulated time a millisecond at a time until `pred` holds: the pty's other
    // side is the kernel and a reader thread, so the bound that counts is the wall clock.
    bool run_until_io(const std::function<bool()>& pred, Picos sim_limit = 60'000 * MS)
    {
        const auto wall_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const Picos end = sched.now() + sim_limit;
        while (!pred()) {
            if (sched.now() >= end || std::chrono::steady_clock::now() > wall_end) return pred();
            sched.run_for(1 * MS);
        }
        return true;
    }
};

struct Client {
    explicit Client(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) { }
    ~Client()
    {
        if (fd >= 0) ::close(fd);
    }
    void write_all(const std::string& s) const
    {
        ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Appends what can be read now; false when the other side hung up.
    bool read_some(std::vector<std::uint8_t>& into) const
    {
        std::uint8_t buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) into.insert(into.end(), buf, buf + n);
        return n > 0 || (n < 0 && errno == EAGAIN);
    }
    int fd;
};

TEST(UsbPtyBridge, AppearsWhenConfiguredCarriesBytesAndGoesWithTheDevice)
{
    TempDir tmp;
    PtyBus b;
    ASSERT_EQ(::mkdir((tmp.path + "/ports").c_str(), 0700), 0);
    PtyBridge bridge(b.host, b.log, {"COM7", tmp.path + "/ports", tmp.path + "/board"});
    const std::string com = tmp.path + "/ports/COM7", link = tmp.path + "/board";
    b.sched.run_for(300 * MS);
    EXPECT_FALSE(is_link(com)) << "no port before the device is configured";

    b.connect();
    ASSERT_TRUE(b.run_until_io([&] { return bridge.is_open(); }, 2000 * MS));
    ASSERT_TRUE(is_link(com));
    ASSERT_TRUE(is_link(link));
    char target[256] = {};
    ASSERT_GT(::readlink(com.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), bridge.slave_path());

    Client c(com);
    ASSERT_GE(c.fd, 0);
    struct termios t { };
    ASSERT_EQ(::tcgetattr(c.fd, &t), 0);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG)) << "raw: no line discipline, no echo";

    // One write, one packet; bytes a terminal would treat specially pass untouched.
    c.write_all(std::string("D\x03\r\n", 4));
    ASSERT_TRUE(b.run_until_io([&] { return b.dev.received.size() == 1; }));
    EXPECT_EQ(b.dev.received[0], (std::vector<std::uint8_t>{'D', 0x03, '\r', '\n'}));
    c.write_all(std::string(100, 'x'));
    ASSERT_TRUE(b.run_until_io([&] { return b.dev.received.size() == 3; }));
    EXPECT_EQ(b.dev.received[1].size(), 64u) << "at most a full packet per read";
    EXPECT_EQ(b.dev.received[2].size(), 36u);

    std::vector<std::uint8_t> got;
    b.dev.send(std::vector<std::uint8_t>(64, 0xA5));
    b.dev.send({0x41, 0x61});
    ASSERT_TRUE(b.run_until_io([&] {
        c.read_some(got);
        return got.size() >= 66;
    }));
    EXPECT_EQ(got.size(), 66u);
    EXPECT_EQ(got[63], 0xA5);
    EXPECT_EQ(got[64], 0x41);

    // Unplugged: the port goes, its name with it.
    b.host.unplug();
    EXPECT_FALSE(bridge.is_open());
    EXPECT_FALSE(is_link(com));
    EXPECT_FALSE(is_link(link));
    std::vector<std::uint8_t> none;
    EXPECT_FALSE(c.read_some(none)) << "the client sees the port hang up";

    // Plugged again: a new pty once the device is configured again.
    b.host.plug();
    ASSERT_TRUE(b.run_until_io([&] { return bridge.is_open(); }, 2000 * MS));
    EXPECT_EQ(bridge.ptys_opened(), 2u);
    EXPECT_TRUE(is_link(com));
    bridge.close();
    EXPECT_FALSE(is_link(com));
}

TEST(UsbPtyBridge, ABridgeThatGoesFirstIsNotCalledAgainNotEvenForItsPacketOnTheWay)
{
    TempDir tmp;
    PtyBus b;
    auto bridge = std::make_unique<PtyBridge>(b.host, b.log, PtyBridgeOptions{"", "", tmp.path + "/board"});
    b.connect();
    ASSERT_TRUE(b.run_until_io([&] { return bridge->is_open(); }, 2000 * MS));
    {
        Client c(tmp.path + "/board");
        ASSERT_GE(c.fd, 0);
        // Four packets; the device keeps its two banks full, so the third waits NAKed.
        b.dev.hold_out = true;
        c.write_all(std::string(200, 'w'));
        ASSERT_TRUE(b.run_until_io([&] { return bridge->bytes_to_device() == 192 && b.host.naks() > 10; }));
        bridge.reset();
    }
    b.dev.drain_out();
    b.sched.run_for(20 * MS);
    b.host.unplug();
    b.host.plug();
    ASSERT_TRUE(b.run_until([&] { return b.host.enumeration().configured; }, 2000 * MS));
    b.sched.run_for(20 * MS);
    EXPECT_EQ(b.dev.received.size(), 3u) << "the packet on its way still reached the device";
}

TEST(UsbPtyBridge, ClientThatStopsReadingLeavesTheEndpointBusy)
{
    TempDir tmp;
    PtyBus b;
    PtyBridge bridge(b.host, b.log, {"", "", tmp.path + "/board"});
    b.connect();
    ASSERT_TRUE(b.run_until_io([&] { return bridge.is_open(); }, 2000 * MS));

    // No client yet: nothing is read from the device, as a serial driver reads only
    // while its port is open.
    b.dev.send(std::vector<std::uint8_t>(64, 0xEE));
    b.sched.run_for(20 * MS);
    EXPECT_EQ(b.host.in_packets(), 0u);

    Client c(tmp.path + "/board");
    ASSERT_GE(c.fd, 0);
    std::uint8_t n = 0;
    b.dev.stream([&] { return std::vector<std::uint8_t>(64, n++); });
    // The client reads nothing: the pty fills, the host stops taking packets.
    std::uint64_t before = 0;
    ASSERT_TRUE(b.run_until_io(
        [&] {
            const bool stalled = b.host.in_packets() == before && before > 0;
            before = b.host.in_packets();
            return stalled;
        },
        5000 * MS));
    b.sched.run_for(20 * MS);
    EXPECT_EQ(b.host.in_packets(), before) << "no packet taken while the pty is full";
    EXPECT_TRUE(b.rd(UDP_CSR(2)) & TXPKTRDY) << "the device's bank stays full";

    // Reading again: the flow resumes, nothing lost or reordered on the way.
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(b.run_until_io([&] {
        c.read_some(got);
        return b.host.in_packets() > before + 100;
    }));
    c.read_some(got);
    ASSERT_GE(got.size(), 64u * 100);
    EXPECT_EQ(got[0], 0xEE) << "the packet sent before the client came";
    EXPECT_TRUE(b.host.violations().empty()) << b.host.violations().front();
    for (std::size_t i = 64; i + 128 <= got.size(); i += 64)
        ASSERT_EQ(static_cast<std::uint8_t>(got[i] + 1), got[i + 64]) << "packet " << i / 64;
}

// The last command of a client that closes at once (a program's "stop" on its way
// out) reaches the device then, as its own packet, and is not kept in the pty for
// the next client, where it would share a packet with that client's first write.
// The client writes more than the bridge holds for the device (which takes nothing
// until the client has closed), so its last byte is read only once it has gone.
TEST(UsbPtyBridge, WhatAClientWroteBeforeClosingStillGoesOut)
{
    TempDir tmp;
    PtyBus b;
    PtyBridge bridge(b.host, b.log, {"", "", tmp.path + "/board"});
    b.connect();
    ASSERT_TRUE(b.run_until_io([&] { return bridge.is_open(); }, 2000 * MS));

    std::string sent;
    for (int i = 0; i < 16 * 64; ++i) sent.push_back(static_cast<char>(i % 251));
    sent.push_back('E');
    {
        Client c(tmp.path + "/board");
        ASSERT_GE(c.fd, 0);
        c.write_all(sent);
    }
    std::string got;
    ASSERT_TRUE(b.run_until_io(
        [&] {
            got.clear();
            for (const auto& packet : b.dev.received) got.append(packet.begin(), packet.end());
            return got.size() >= sent.size();
        },
        // The reader's own pace, not the simulator's, decides: the wall clock bounds it.
        24 * 3600'000 * MS))
        << got.size() << " of " << sent.size() << " bytes reached the device";
    EXPECT_EQ(got, sent);
}

TEST(UsbPtyBridge, RefusesNamesItMustNotTake)
{
    TempDir tmp;
    PtyBus b;
    const std::string file = tmp.path + "/plain";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_THROW(PtyBridge(b.host, b.log, {"", "", file}), std::runtime_error) << "a regular file is not replaced";
    EXPECT_THROW(PtyBridge(b.host, b.log, {"COM64", tmp.path, ""}), std::runtime_error);
    EXPECT_THROW(PtyBridge(b.host, b.log, {"COM01", tmp.path, ""}), std::runtime_error);
    unsigned n = 0;
    EXPECT_TRUE(parse_com_name("COM63", n));
    EXPECT_EQ(n, 63u);
    EXPECT_FALSE(parse_com_name("COM0", n));
    EXPECT_FALSE(parse_com_name("com1", n));
}

}  // namespace
}  // namespace usbtest
