// Tserial_event against a real pty and, where a pty cannot show it (modem
// lines, configuration failures, the exact DCB), the in-process fake device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "serial_event.h"
#include "serial_pty.h"
#include "winapi/winapi_fake.h"

namespace {

using namespace std::chrono_literals;
using serial_test::PortsDir;
using serial_test::Pty;

// What the handler saw, in order. The handler is a plain procedure, so the
// recorder of the running test is reached through one global.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> codes;
    std::vector<std::string> blocks;
    bool release = true;
    std::function<void(Tserial_event*, int)> hook;

    void record(Tserial_event* port, int code)
    {
        {
            std::lock_guard lock(m);
            codes.push_back(code);
            if (code == SN_RECEIVED) blocks.emplace_back(port->received_data(), port->received_count());
        }
        cv.notify_all();
        if (hook) hook(port, code);
        if (code == SN_RECEIVED && release) port->release_read();
    }
    // Waits until `code` has been seen `times` times.
    bool wait_for(int code, int times = 1, int timeout_ms = 5000)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
            [&] { return std::count(codes.begin(), codes.end(), code) >= times; });
    }
    std::vector<int> seen()
    {
        std::lock_guard lock(m);
        return codes;
    }
    std::vector<std::string> received()
    {
        std::lock_guard lock(m);
        return blocks;
    }
    int count(int code)
    {
        std::lock_guard lock(m);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
};

Recorder* recorder = nullptr;

void on_event(Tserial_event* port, int code)
{
    recorder->record(port, code);
}

// A test with a recorder, a port object with the handler installed, a pty
// registered as COM5 and a fake device registered as COM44.
struct SerialEvent : ::testing::Test {
    Recorder rec;
    PortsDir ports;
    Pty pty;
    std::shared_ptr<winapi_fake::Device> dev = winapi_fake::add_device("COM44");
    std::unique_ptr<Tserial_event> serial;

    void SetUp() override
    {
        recorder = &rec;
        ports.link("COM5", pty.slave());
        serial = std::make_unique<Tserial_event>();
        serial->set_handler(&on_event);
    }
    void TearDown() override
    {
        serial.reset();
        winapi_fake::remove_device("COM44");
        recorder = nullptr;
    }
    int open_fake(int parity = 0, std::uint8_t modem = 0)
    {
        return serial->open_port("COM44", 1400000, parity, 8, modem);
    }
    // Waits until the event loop has served everything signalled before: a
    // block queued now is written after every request of a lower index.
    void sync_loop()
    {
        const int sent = rec.count(SN_SENT);
        serial->queue_send("", 0);
        ASSERT_TRUE(rec.wait_for(SN_SENT, sent + 1));
    }
};

TEST_F(SerialEvent, ConnectionOverAPtyCarriesBlocksBothWays)
{
    serial->set_read_size(64);
    ASSERT_EQ(0, serial->open_port("COM5", 1400000, 0, 8, 0));
    ASSERT_TRUE(rec.wait_for(SN_CONNECTED));
    std::string frame(64, '\0');
    for (int i = 0; i < 64; ++i) frame[i] = static_cast<char>(i * 3);
    pty.send(frame + frame);
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED, 2));
    EXPECT_EQ((std::vector<std::string>{frame, frame}), rec.received());

    serial->queue_send("D", 1);
    ASSERT_TRUE(rec.wait_for(SN_SENT));
    EXPECT_EQ("D", pty.receive(1));

    serial->close_port();
    EXPECT_FALSE(serial->is_running());
    const auto codes = rec.seen();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(SN_CONNECTED, codes.front());
    EXPECT_EQ(SN_DISCONNECTED, codes.back());
    // The port has been let go: it opens again.
    HANDLE again = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, again);
    CloseHandle(again);
}

TEST_F(SerialEvent, DefaultReadSizeIsOneByte)
{
    ASSERT_EQ(0, serial->open_port("COM5", 1400000, 0, 8, 0));
    pty.send("abc");
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED, 3));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), rec.received());
}

TEST_F(SerialEvent, ReadSizesAsRequested)
{
    struct Case {
        int set;
        DWORD asked;
    };
    const Case cases[] = {{300, 256}, {256, 256}, {64, 64}, {52, 52}, {1, 1}, {0, 1}, {-5, 1}};
    int reads = 0;
    for (const Case& c : cases) {
        serial->set_read_size(c.set);
        ASSERT_EQ(0, open_fake());
        ++reads;
        ASSERT_TRUE(dev->wait_reads(static_cast<std::size_t>(reads), 5000)) << c.set;
        EXPECT_EQ(c.asked, dev->read_sizes().back()) << c.set;
        serial->close_port();
    }
}

TEST_F(SerialEvent, ReadSizeChangeLeavesThePostedReadAlone)
{
    serial->set_read_size(64);
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(dev->wait_reads(1, 5000));
    serial->set_read_size(52);
    dev->send(std::string(64 + 52, 'x').data(), 64 + 52);
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED, 2));
    const auto sizes = dev->read_sizes();
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(64u, sizes[0]);
    EXPECT_EQ(52u, sizes[1]);
    const auto blocks = rec.received();
    EXPECT_EQ(64u, blocks[0].size());
    EXPECT_EQ(52u, blocks[1].size());
}

TEST_F(SerialEvent, NextReadWaitsForReleaseRead)
{
    rec.release = false;
    ASSERT_EQ(0, open_fake());
    dev->send("12", 2);
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED));
    // Released nothing: the loop goes on serving writes but posts no read.
    sync_loop();
    EXPECT_EQ(1u, dev->read_sizes().size());
    EXPECT_EQ(1, rec.count(SN_RECEIVED));

    serial->release_read();
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED, 2));
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), rec.received());

    // A release while a read is posted posts no second read. (Both bytes may
    // have come with one read: count from here.)
    const std::size_t reads = dev->read_sizes().size();
    serial->release_read();  // posted, nothing to read yet
    ASSERT_TRUE(dev->wait_reads(reads + 1, 5000));
    serial->release_read();
    serial->release_read();
    sync_loop();
    EXPECT_EQ(reads + 1, dev->read_sizes().size());
}

// Bytes of `n` counting up from `from`, so that a block out of place shows.
std::string counting(std::size_t n, int from = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + static_cast<int>(i * 7 % 251));
    return s;
}

std::string joined(const std::vector<std::string>& blocks)
{
    std::string all;
    for (const auto& b : blocks) all += b;
    return all;
}

// The handler keeps the first block; the test releases it once `waiting`
// bytes wait in the system. Every later block is released in the handler,
// and `at_second` runs in the handler of the second block (the first of the
// batch the release brings).
struct HeldFirstBlock {
    std::atomic<int> blocks{0};
    void install(Recorder& rec, std::function<void(Tserial_event*)> at_second = {})
    {
        rec.release = false;
        rec.hook = [this, at_second](Tserial_event* port, int code) {
            if (code != SN_RECEIVED) return;
            const int n = blocks.fetch_add(1);
            if (n == 1 && at_second) at_second(port);
            if (n > 0) port->release_read();
        };
    }
};

// Whole blocks already waiting are taken by one read (up to the buffer's
// size) and still handed over one notification per block of the read size; a
// read never asks for more than is waiting beyond the one block it needs, so
// it waits, without a time-out, only for bytes of that block.
TEST_F(SerialEvent, WaitingBlocksComeInOneReadOneNotificationEach)
{
    struct Case {
        int size;
        std::size_t waiting;
        DWORD asked;  // by the read after the first block's release
    };
    const Case cases[] = {
        {64, 5 * 64 + 10, 5 * 64},
        {52, 3 * 52, 3 * 52},
        {64, 10, 64},  // no whole block waits: one block, the read waits for the rest
        {256, 20 * 256, Tserial_event::RX_CAPACITY},
        {1, 3, 3},
    };
    for (const Case& c : cases) {
        rec.codes.clear();
        rec.blocks.clear();
        HeldFirstBlock held;
        held.install(rec);
        serial->set_read_size(c.size);
        const std::size_t reads = dev->read_sizes().size();
        ASSERT_EQ(0, open_fake());
        ASSERT_TRUE(dev->wait_reads(reads + 1, 5000));
        const std::string first = counting(static_cast<std::size_t>(c.size), 1);
        dev->send(first.data(), first.size());
        ASSERT_TRUE(rec.wait_for(SN_RECEIVED)) << c.size;
        const std::string waiting = counting(c.waiting, 2);
        dev->send(waiting.data(), waiting.size());
        serial->release_read();
        ASSERT_TRUE(dev->wait_reads(reads + 2, 5000)) << c.size;
        EXPECT_EQ(c.asked, dev->read_sizes()[reads + 1]) << c.size;
        // The rest of the last block, then every block has come in order.
        const std::size_t size = static_cast<std::size_t>(c.size);
        const std::string rest = counting((size - c.waiting % size) % size, 3);
        dev->send(rest.data(), rest.size());
        const int blocks = static_cast<int>(1 + (c.waiting + rest.size()) / size);
        ASSERT_TRUE(rec.wait_for(SN_RECEIVED, blocks)) << c.size;
        serial->close_port();
        const auto got = rec.received();
        EXPECT_EQ(first + waiting + rest, joined(got)) << c.size;
        for (const auto& b : got) EXPECT_EQ(size, b.size()) << c.size;
        EXPECT_EQ(blocks, rec.count(SN_RECEIVED)) << c.size;
    }
}

// A read size set while the handler has a block of a batch takes effect at
// the next block: the bytes already read are cut with the new size, and the
// next read asks for the rest of the block begun.
TEST_F(SerialEvent, NewReadSizeTakesEffectAtTheNextBlockOfABatch)
{
    HeldFirstBlock held;
    held.install(rec, [](Tserial_event* port) { port->set_read_size(52); });
    serial->set_read_size(64);
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(dev->wait_reads(1, 5000));
    const std::string stream = counting(7 * 64 + 44, 5);
    dev->send(stream.data(), 64);
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED));
    dev->send(stream.data() + 64, 6 * 64);
    serial->release_read();
    // 64, 64, then six blocks of 52 (312 of the 320 bytes read) and 8 left.
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED, 8));
    ASSERT_TRUE(dev->wait_reads(3, 5000));
    EXPECT_EQ(44u, dev->read_sizes()[2]);
    dev->send(stream.data() + 7 * 64, 44);
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED, 9));
    serial->close_port();
    const auto got = rec.received();
    EXPECT_EQ(stream, joined(got));
    std::vector<std::size_t> sizes;
    for (const auto& b : got) sizes.push_back(b.size());
    EXPECT_EQ((std::vector<std::size_t>{64, 64, 52, 52, 52, 52, 52, 52, 52}), sizes);
}

// A realigning command queued while a batch is being handed over: the blocks
// of the batch not yet handed over came before the command and are dropped
// with the input waiting; the next block is the answer, whole.
TEST_F(SerialEvent, RealignmentDropsTheRestOfABatch)
{
    HeldFirstBlock held;
    held.install(rec, [](Tserial_event* port) { port->queue_send_realigned("F", 1, 52); });
    serial->set_read_size(64);
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(dev->wait_reads(1, 5000));
    const std::string frames = counting(5 * 64, 9);
    dev->send(frames.data(), 64);
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED));
    dev->send(frames.data() + 64, 4 * 64);
    serial->release_read();
    ASSERT_TRUE(rec.wait_for(SN_SENT));
    EXPECT_EQ(std::vector<unsigned char>{'F'}, dev->receive(1, 5000));
    const std::string reply = counting(52, 100);
    dev->send(reply.data(), reply.size());
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED, 3));
    serial->close_port();
    EXPECT_EQ((std::vector<std::string>{frames.substr(0, 64), frames.substr(64, 64), reply}), rec.received());
}

// Input that never stops: each block handed over brings the next into the device,
// so every read finds data waiting and completes at once. Commands still go out
// and their SN_SENT comes while the stream runs (a wait that always took the read
// first left a written block unfinished, and refused the next, for as long as the
// input lasted).
TEST_F(SerialEvent, WritesGoOutWhileEveryReadFindsDataWaiting)
{
    serial->set_read_size(4);
    std::atomic<bool> feeding{true};
    rec.hook = [&](Tserial_event*, int code) {
        if (code == SN_RECEIVED && feeding.load()) dev->send("abcd", 4);
    };
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(dev->wait_reads(1, 5000));
    dev->send("abcd", 4);
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED, 100));
    for (const char* command : {"D", "E"}) {
        const int sent = rec.count(SN_SENT);
        serial->queue_send(command, 1);
        EXPECT_TRUE(rec.wait_for(SN_SENT, sent + 1, 3000)) << command << ": not sent while the input runs";
        EXPECT_EQ(std::vector<unsigned char>{static_cast<unsigned char>(command[0])}, dev->receive(1, 3000)) << command;
    }
    feeding.store(false);
    serial->close_port();
}

TEST_F(SerialEvent, QueueSendAcceptsOneBlockOfUpTo255Bytes)
{
    const std::string full(255, 'f');
    const std::string too_long(256, 'g');
    std::vector<int> sent_ok;
    rec.hook = [&](Tserial_event* port, int code) {
        if (code == SN_CONNECTED) {
            // The loop collects nothing while the handler runs: the first block
            // stays queued, so the second is refused as busy.
            port->queue_send(too_long.data(), 256);
            port->queue_send(full.data(), -1);
            port->queue_send(nullptr, 1);
            port->queue_send(full.data(), 255);
            port->queue_send("busy", 4);
        } else if (code == SN_SENT && rec.count(SN_SENT) == 1) {
            port->queue_send("next", 4);  // accepted from the SN_SENT handler
        }
    };
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(rec.wait_for(SN_SENT, 2));
    std::string got;
    while (got.size() < 259) {
        const auto part = dev->receive(4096, 5000);
        if (part.empty()) break;
        got.append(part.begin(), part.end());
    }
    serial->close_port();
    EXPECT_EQ(full + "next", got);
    EXPECT_EQ(2, rec.count(SN_SENT));
}

TEST_F(SerialEvent, FailedOpensReturnOneCodeAndNotifyNothing)
{
    struct Case {
        const char* what;
        const char* name;
        bool fail_mask, fail_timeouts, fail_state, fail_thread;
        int status;
    };
    const Case cases[] = {
        {"no name", nullptr, false, false, false, false, OPEN_ERR_NO_NAME},
        {"no such port", "COM61", false, false, false, false, OPEN_ERR_CREATE},
        {"not a port name", "LPT1", false, false, false, false, OPEN_ERR_CREATE},
        // Cut to 9 characters it would name the fake device: refused, never cut.
        {"10 characters", "\\\\.\\COM44x", false, false, false, false, OPEN_ERR_CREATE},
        {"11 characters", "COM44000000", false, false, false, false, OPEN_ERR_CREATE},
        {"mask", "COM44", true, false, false, false, OPEN_ERR_MASK},
        {"timeouts", "COM44", false, true, false, false, OPEN_ERR_TIMEOUTS},
        {"state", "COM44", false, false, true, false, OPEN_ERR_STATE},
        {"mask and timeouts: the later wins", "COM44", true, true, false, false, OPEN_ERR_TIMEOUTS},
        {"all three: the last wins", "COM44", true, true, true, false, OPEN_ERR_STATE},
        {"thread start", "COM44", false, false, false, true, OPEN_ERR_THREAD},
    };
    ports.link("COM61", ports.path() + "/nothing");
    for (const Case& c : cases) {
        dev->fail_set_comm_mask(c.fail_mask);
        dev->fail_set_comm_timeouts(c.fail_timeouts);
        dev->fail_set_comm_state(c.fail_state);
        if (c.fail_thread) winapi_fake::fail_next_thread_start();
        EXPECT_EQ(c.status, serial->open_port(c.name, 1400000, 0, 8, 0)) << c.what;
        EXPECT_FALSE(serial->is_running()) << c.what;
        EXPECT_FALSE(dev->is_open()) << c.what;  // closed again
    }
    dev->fail_set_comm_mask(false);
    dev->fail_set_comm_timeouts(false);
    dev->fail_set_comm_state(false);
    EXPECT_TRUE(rec.seen().empty());
    // A failed open also closes a port that was open before it.
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(rec.wait_for(SN_CONNECTED));
    EXPECT_EQ(OPEN_ERR_NO_NAME, serial->open_port(nullptr, 0, 0, 8, 0));
    EXPECT_FALSE(dev->is_open());
    EXPECT_EQ((std::vector<int>{SN_CONNECTED, SN_DISCONNECTED}), rec.seen());
}

TEST_F(SerialEvent, DcbAndSettingsAsTheDeviceGetsThem)
{
    struct Case {
        int parity;
        std::uint8_t modem;
        BYTE dcb_parity;
        unsigned f_parity;
        DWORD mask;
    };
    const Case cases[] = {
        {0, 0, NOPARITY, 0, 0},
        {1, 0, ODDPARITY, 1, 0},
        {2, 1, EVENPARITY, 1, EV_RING | EV_RLSD},
        {7, 0, NOPARITY, 0, 0},
        {-1, 0, NOPARITY, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, open_fake(c.parity, c.modem)) << c.parity;
        const DCB d = dev->last_dcb();
        EXPECT_EQ(c.dcb_parity, d.Parity) << c.parity;
        EXPECT_EQ(c.f_parity, d.fParity) << c.parity;
        EXPECT_EQ(c.mask, dev->comm_mask()) << c.parity;
        EXPECT_EQ(28u, d.DCBlength);
        EXPECT_EQ(1400000u, d.BaudRate);
        EXPECT_EQ(8, d.ByteSize);
        EXPECT_EQ(ONESTOPBIT, d.StopBits);
        EXPECT_EQ(1u, d.fBinary);
        EXPECT_EQ(unsigned{DTR_CONTROL_ENABLE}, d.fDtrControl);
        EXPECT_EQ(unsigned{RTS_CONTROL_ENABLE}, d.fRtsControl);
        EXPECT_EQ(0u, d.fOutxCtsFlow + d.fOutxDsrFlow + d.fOutX + d.fInX + d.fAbortOnError);
        EXPECT_EQ(2, d.XonLim);
        EXPECT_EQ(4, d.XoffLim);
        EXPECT_EQ(0x13, d.XonChar);
        EXPECT_EQ(0x19, d.XoffChar);
        EXPECT_TRUE(dev->dtr());
        EXPECT_TRUE(dev->rts());
        const COMMTIMEOUTS t = dev->last_timeouts();
        EXPECT_EQ(0u,
            t.ReadIntervalTimeout + t.ReadTotalTimeoutMultiplier + t.ReadTotalTimeoutConstant +
                t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant);
        serial->close_port();
    }
}

TEST_F(SerialEvent, StopWinsOverACompletionSignalledWithIt)
{
    serial->set_read_size(4);
    rec.hook = [&](Tserial_event* port, int code) {
        if (code != SN_SENT) return;
        // While the loop is held here, the posted read completes and a stop
        // is requested: the next wait must take the stop.
        dev->send("abcd", 4);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(port->event_handle(EVENT_READ_DONE), 5000));
        SetEvent(port->event_handle(EVENT_STOP));
    };
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(dev->wait_reads(1, 5000));
    serial->queue_send("D", 1);
    ASSERT_TRUE(rec.wait_for(SN_DISCONNECTED));
    serial->close_port();
    EXPECT_EQ((std::vector<int>{SN_CONNECTED, SN_SENT, SN_DISCONNECTED}), rec.seen());
}

TEST_F(SerialEvent, DisconnectedComesLastWithThePortClosed)
{
    bool open_at_disconnect = true;
    rec.hook = [&](Tserial_event*, int code) {
        if (code == SN_DISCONNECTED) open_at_disconnect = dev->is_open();
    };
    ASSERT_EQ(0, open_fake());
    serial->close_port();  // SN_DISCONNECTED before close_port returns
    EXPECT_FALSE(open_at_disconnect);
    EXPECT_EQ((std::vector<int>{SN_CONNECTED, SN_DISCONNECTED}), rec.seen());
}

TEST_F(SerialEvent, DeviceGoneEndsTheConnection)
{
    ASSERT_EQ(0, serial->open_port("COM5", 1400000, 0, 8, 0));
    ASSERT_TRUE(rec.wait_for(SN_CONNECTED));
    pty.close_master();
    ASSERT_TRUE(rec.wait_for(SN_DISCONNECTED));
    EXPECT_FALSE(serial->is_running());
    serial->close_port();
}

TEST_F(SerialEvent, EachConnectionStartsClean)
{
    // A stop and a block requested while no port is open do not reach the
    // next connection.
    serial->close_port();
    serial->queue_send("stale", 5);
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(rec.wait_for(SN_CONNECTED));
    sync_loop();  // accepted: `sending` was not left set; the loop is up
    EXPECT_TRUE(serial->is_running());
    EXPECT_EQ(1, rec.count(SN_SENT));
    // Written before SN_SENT, so already there if it went at all.
    EXPECT_TRUE(dev->receive(16, 0).empty());

    // A second open while connected ends the first connection in full.
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(rec.wait_for(SN_CONNECTED, 2));
    dev->send("z", 1);
    ASSERT_TRUE(rec.wait_for(SN_RECEIVED));
    serial->close_port();
    const std::vector<int> expected = {
        SN_CONNECTED, SN_SENT, SN_DISCONNECTED, SN_CONNECTED, SN_RECEIVED, SN_DISCONNECTED};
    EXPECT_EQ(expected, rec.seen());
    EXPECT_EQ(2, dev->open_count());
}

TEST_F(SerialEvent, ModemEventsRaiseRingBeforeTheCarrierLevel)
{
    ASSERT_EQ(0, open_fake(0, 1));
    ASSERT_TRUE(dev->wait_modem_waits(1, 5000));
    dev->set_modem_status(MS_RING_ON | MS_RLSD_ON);
    ASSERT_TRUE(rec.wait_for(SN_CARRIER_ON));
    ASSERT_TRUE(dev->wait_modem_waits(2, 5000));
    dev->set_modem_status(MS_RLSD_ON);  // ring goes off: found off, raises nothing
    ASSERT_TRUE(dev->wait_modem_waits(3, 5000));
    dev->set_modem_status(0);
    ASSERT_TRUE(rec.wait_for(SN_CARRIER_OFF));
    ASSERT_TRUE(dev->wait_modem_waits(4, 5000));
    dev->set_modem_status(MS_CTS_ON);  // not in the mask
    sync_loop();
    serial->close_port();
    const std::vector<int> expected = {SN_CONNECTED, SN_RING, SN_CARRIER_ON, SN_CARRIER_OFF, SN_SENT, SN_DISCONNECTED};
    EXPECT_EQ(expected, rec.seen());
}

TEST_F(SerialEvent, NoModemNotificationsWhenNotAskedFor)
{
    ASSERT_EQ(0, open_fake(0, 0));
    dev->set_modem_status(MS_RING_ON | MS_RLSD_ON);
    sync_loop();
    dev->set_modem_status(0);
    sync_loop();
    serial->close_port();
    EXPECT_EQ(0, dev->modem_waits_posted());
    EXPECT_EQ((std::vector<int>{SN_CONNECTED, SN_SENT, SN_SENT, SN_DISCONNECTED}), rec.seen());
}

// A block queued between open_port and the event thread's first step is
// written as it was queued: the thread's start does not clear `sending`, so a
// second block (here from the handler at SN_CONNECTED) is refused, not
// written over the first.
TEST_F(SerialEvent, BlockQueuedBeforeTheThreadRunsIsNotOverwritten)
{
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    rec.hook = [](Tserial_event* port, int code) {
        if (code == SN_CONNECTED) port->queue_send("b", 1);
    };
    winapi_fake::gate_next_thread_start(gate);
    ASSERT_EQ(0, open_fake());
    serial->queue_send("a", 1);
    SetEvent(gate);
    ASSERT_TRUE(rec.wait_for(SN_SENT));
    const auto got = dev->receive(16, 200);
    EXPECT_EQ("a", std::string(got.begin(), got.end()));
    serial->close_port();
    EXPECT_EQ(1, rec.count(SN_SENT));
    CloseHandle(gate);
}

// A name that does not fit is refused before anything is copied: the name of
// the last open stays, and the port its first nine characters name
// ("\\.\COM44") is not opened.
TEST_F(SerialEvent, NameOfTenCharactersIsRefusedNotCopiedOrCut)
{
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(rec.wait_for(SN_CONNECTED));
    serial->close_port();
    EXPECT_EQ(OPEN_ERR_CREATE, serial->open_port("\\\\.\\COM44x", 1400000, 0, 8, 0));
    EXPECT_STREQ("COM44", serial->current_port_name());
    EXPECT_EQ(1, dev->open_count());
    EXPECT_FALSE(serial->is_running());
}

// Polls until the earlier event thread has ended (it has been let go).
bool wait_earlier_thread_ended(Tserial_event& serial)
{
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (!serial.earlier_thread_running()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST_F(SerialEvent, ThreadOutlivingCloseKeepsItsPortAndTheNextOpenIsRefusedUntilItEnds)
{
    // A handler that holds the loop past close_port's 2000 ms.
    HANDLE let_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> held{false};
    rec.hook = [&](Tserial_event*, int code) {
        if (code == SN_SENT) {
            held = true;
            WaitForSingleObject(let_go, 20000);
            held = false;
        }
    };
    ASSERT_EQ(0, open_fake());
    serial->queue_send("x", 1);
    ASSERT_TRUE(rec.wait_for(SN_SENT));
    serial->close_port();  // gives up after 2000 ms
    EXPECT_TRUE(dev->is_open());
    EXPECT_EQ(0, rec.count(SN_DISCONNECTED));
    // The next open neither waits for the old thread nor takes anything from
    // under it: refused at once, with the thread still held.
    EXPECT_TRUE(serial->earlier_thread_running());
    EXPECT_EQ(OPEN_ERR_BUSY, open_fake());
    EXPECT_TRUE(held.load());
    EXPECT_TRUE(dev->is_open());
    EXPECT_EQ(1, dev->open_count());
    SetEvent(let_go);
    ASSERT_TRUE(rec.wait_for(SN_DISCONNECTED));
    ASSERT_TRUE(wait_earlier_thread_ended(*serial));
    EXPECT_FALSE(dev->is_open());
    // Once it has ended, a connection starts as usual.
    ASSERT_EQ(0, open_fake());
    ASSERT_TRUE(rec.wait_for(SN_CONNECTED, 2));
    serial->close_port();
    const std::vector<int> expected = {SN_CONNECTED, SN_SENT, SN_DISCONNECTED, SN_CONNECTED, SN_DISCONNECTED};
    EXPECT_EQ(expected, rec.seen());
    CloseHandle(let_go);
}

// The thread of the destructor test outlives its test's fixture: it reports
// to a recorder of its own that is never destroyed.
Recorder& late_recorder()
{
    static Recorder* r = new Recorder;
    return *r;
}
void on_late_event(Tserial_event* port, int code)
{
    late_recorder().record(port, code);
}

TEST_F(SerialEvent, DestructorWaitsAtMostItsBoundAndLeavesTheEventsToAHeldThread)
{
    Recorder& late = late_recorder();
    static HANDLE let_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    static std::atomic<bool> held{false};
    ResetEvent(let_go);
    {
        std::lock_guard lock(late.m);
        late.codes.clear();
        late.hook = [](Tserial_event*, int code) {
            if (code == SN_SENT) {
                held = true;
                WaitForSingleObject(let_go, 20000);
                held = false;
            }
        };
    }
    // Static storage, as the program's own port has: the thread may still use
    // the object's fields after its destructor has returned.
    alignas(Tserial_event) static unsigned char storage[sizeof(Tserial_event)];
    auto* port = new (storage) Tserial_event;
    port->set_handler(&on_late_event);
    ASSERT_EQ(0, port->open_port("COM44", 1400000, 0, 8, 0));
    port->queue_send("x", 1);
    ASSERT_TRUE(late.wait_for(SN_SENT));
    port->~Tserial_event();
    // Returned after its 2000 ms with the thread still held; the port is still
    // the thread's, and the thread ends as usual once let go.
    EXPECT_TRUE(held.load());
    EXPECT_TRUE(dev->is_open());
    SetEvent(let_go);
    ASSERT_TRUE(late.wait_for(SN_DISCONNECTED));
    EXPECT_FALSE(dev->is_open());  // closed before SN_DISCONNECTED
}

}  // namespace
