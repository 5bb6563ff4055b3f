// Serial ports of the POSIX Win32 layer, against real ptys and the fake device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "serial_pty.h"
#include "winapi/winapi.h"
#include "winapi/winapi_fake.h"

namespace {

using serial_test::PortsDir;
using serial_test::Pty;

const DWORD OBJECT_0 = WAIT_OBJECT_0;
const DWORD TIMEOUT = WAIT_TIMEOUT;

int task_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

HANDLE open_port(const char* name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = FILE_FLAG_OVERLAPPED)
{
    return CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

DCB line_8n1(DWORD rate)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = rate;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x13;
    dcb.XoffChar = 0x19;
    return dcb;
}

// A pty registered as COM5, opened for overlapped I/O in raw mode.
struct OpenPty : ::testing::Test {
    PortsDir ports;
    Pty pty;
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    void SetUp() override
    {
        ports.link("COM5", pty.slave());
        port = open_port("COM5");
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        DCB dcb = line_8n1(1400000);
        ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
        COMMTIMEOUTS none{};
        ASSERT_TRUE(SetCommTimeouts(port, &none));
    }
    void TearDown() override
    {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        CloseHandle(done);
    }
};

TEST(WinapiPortNames, ResolveThroughThePortsDirectoryOrTheDefaultDevices)
{
    PortsDir ports;
    ports.link("COM7", "/dev/null");
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"COM7", ports.path() + "/COM7"},
        {"\\\\.\\COM7", ports.path() + "/COM7"},
        {"COM1", "/dev/ttyACM0"},
        {"COM16", "/dev/ttyACM15"},
        {"COM17", "/dev/ttyUSB0"},
        {"COM32", "/dev/ttyUSB15"},
        {"COM33", "/dev/ttyS0"},
        {"COM63", "/dev/ttyS30"},
        // Nothing but COM and a number from 1 to 63 names a port.
        {"COM0", ""},
        {"COM64", ""},
        {"COM07", ""},
        {"com7", ""},
        {"COM", ""},
        {"COM7 ", ""},
        {"COM7/..", ""},
        {"../COM7", ""},
        {"/dev/ttyS0", ""},
        {"COM+7", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.path, winapi_fake::port_path(c.name)) << c.name;
        if (c.path.empty()) {
            SetLastError(0);
            EXPECT_EQ(INVALID_HANDLE_VALUE, open_port(c.name, 0, 0)) << c.name;
            EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError()) << c.name;
        }
    }
}

TEST(WinapiPortNames, HomeDirectoryIsUsedWithoutTraskenPorts)
{
    PortsDir home;
    std::filesystem::create_directories(home.path() + "/.trasken/ports");
    std::filesystem::create_symlink("/dev/null", home.path() + "/.trasken/ports/COM3");
    const char* old_home = getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("TRASKEN_PORTS");
    EXPECT_EQ(home.path() + "/.trasken/ports/COM3", winapi_fake::port_path("COM3"));
    EXPECT_EQ("/dev/ttyACM3", winapi_fake::port_path("COM4"));
    setenv("HOME", saved.c_str(), 1);
}

TEST(WinapiPortNames, AnEntryThatIsNoDeviceDoesNotOpen)
{
    PortsDir ports;
    ports.link("COM9", ports.path() + "/missing");
    ports.link("COM10", ports.path());  // a directory
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_port("COM9", 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_port("COM10"));
}

TEST(WinapiProbe, OpeningWithoutAccessRightsDisturbsNothing)
{
    PortsDir ports;
    Pty pty;
    ports.link("COM2", pty.slave());
    // A line setting nobody would choose by accident, and input not yet read.
    termios before{};
    ASSERT_EQ(0, tcgetattr(pty.held_slave(), &before));
    before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
    before.c_lflag |= ICANON | ECHO;
    cfsetospeed(&before, B4800);
    cfsetispeed(&before, B4800);
    ASSERT_EQ(0, tcsetattr(pty.held_slave(), TCSANOW, &before));
    ASSERT_EQ(0, tcgetattr(pty.held_slave(), &before));
    pty.send("waiting\n");

    for (int round = 0; round < 3; ++round) {
        HANDLE probe = open_port("COM2", 0, 0);
        ASSERT_NE(INVALID_HANDLE_VALUE, probe) << GetLastError();
        EXPECT_TRUE(CloseHandle(probe));
    }

    termios after{};
    ASSERT_EQ(0, tcgetattr(pty.held_slave(), &after));
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
    char buf[16] = {};
    EXPECT_EQ(8, read(pty.held_slave(), buf, sizeof buf));  // nothing flushed
    EXPECT_STREQ("waiting\n", buf);
    // Nor is the port left held: a real open still succeeds.
    HANDLE port = open_port("COM2");
    EXPECT_NE(INVALID_HANDLE_VALUE, port);
    CloseHandle(port);
}

TEST(WinapiProbe, AProbeHandleDoesNoIo)
{
    PortsDir ports;
    Pty pty;
    ports.link("COM2", pty.slave());
    HANDLE probe = open_port("COM2", 0, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, probe);
    char b;
    DWORD n = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(probe, &b, 1, &n, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(probe);
}

TEST_F(OpenPty, PortIsNotShared)
{
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_port("COM5"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(port);
    port = open_port("COM5");
    EXPECT_NE(INVALID_HANDLE_VALUE, port);
}

TEST_F(OpenPty, ProbeOfAPortInUseFails)
{
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_port("COM5", 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    HANDLE probe = open_port("COM5", 0, 0);
    EXPECT_NE(INVALID_HANDLE_VALUE, probe);
    CloseHandle(probe);
}

TEST_F(OpenPty, LineSettingsForTheProgramAreAcceptedOnAPty)
{
    DCB got{};
    ASSERT_TRUE(GetCommState(port, &got));
    EXPECT_EQ(1400000u, got.BaudRate);
    EXPECT_EQ(8, got.ByteSize);
    EXPECT_EQ(NOPARITY, got.Parity);
    DWORD status = 0xFFFF;
    EXPECT_TRUE(GetCommModemStatus(port, &status));
    EXPECT_EQ(0u, status);  // a pty has no modem lines
    // The tty is in raw mode: no echo back to the device, no line buffering.
    termios t{};
    ASSERT_EQ(0, tcgetattr(pty.held_slave(), &t));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
}

TEST_F(OpenPty, InvalidLineSettingsAreRefused)
{
    struct Case {
        const char* what;
        void (*spoil)(DCB&);
    };
    const Case cases[] = {
        {"rate 0", [](DCB& d) { d.BaudRate = 0; }},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"parity 5", [](DCB& d) { d.Parity = 5; }},
        {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
        {"equal XON and XOFF", [](DCB& d) { d.XoffChar = d.XonChar; }},
    };
    for (const Case& c : cases) {
        DCB dcb = line_8n1(115200);
        c.spoil(dcb);
        SetLastError(0);
        EXPECT_FALSE(SetCommState(port, &dcb)) << c.what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << c.what;
    }
}

TEST_F(OpenPty, ReadWithZeroTimeoutsCompletesOnlyWithEveryByte)
{
    OVERLAPPED ov{};
    ov.hEvent = done;
    char buf[8] = {};
    pty.send("ab");
    SetLastError(0);
    ASSERT_FALSE(ReadFile(port, buf, 5, nullptr, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    DWORD n = 99;
    EXPECT_FALSE(GetOverlappedResult(port, &ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    EXPECT_EQ(TIMEOUT, WaitForSingleObject(done, 0));
    pty.send("cd");
    EXPECT_FALSE(GetOverlappedResult(port, &ov, &n, FALSE));
    pty.send("efg");
    ASSERT_EQ(OBJECT_0, WaitForSingleObject(done, 5000));
    ASSERT_TRUE(GetOverlappedResult(port, &ov, &n, FALSE));
    EXPECT_EQ(5u, n);
    EXPECT_STREQ("abcde", buf);
    // The rest waits for the next read, which has it at once.
    char rest[4] = {};
    EXPECT_TRUE(ReadFile(port, rest, 2, &n, &ov));
    EXPECT_EQ(2u, n);
    EXPECT_STREQ("fg", rest);
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(done, 0));  // signalled as on Windows
}

TEST_F(OpenPty, ReadThatCompletesLaterIsCollectedByWaiting)
{
    OVERLAPPED ov{};
    ov.hEvent = done;
    char buf[3] = {};
    ASSERT_FALSE(ReadFile(port, buf, 3, nullptr, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    std::thread device([&] { pty.send("xyz"); });
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &ov, &n, TRUE));
    device.join();
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, std::memcmp(buf, "xyz", 3));
}

TEST_F(OpenPty, ImmediateReadTimeoutReturnsWhatIsThere)
{
    COMMTIMEOUTS at_once{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &at_once));
    OVERLAPPED ov{};
    ov.hEvent = done;
    char buf[8];
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(port, buf, sizeof buf, &n, &ov));
    EXPECT_EQ(0u, n);
    pty.send("q");
    ASSERT_TRUE(serial_test::eventually([&] { return ReadFile(port, buf, sizeof buf, &n, &ov) && n == 1; }));
    EXPECT_EQ('q', buf[0]);
}

// cbInQue: what has arrived and no read has taken, on a tty and on the fake
// device alike; a posted read's bytes are the read's, a purge empties it.
TEST(WinapiQueues, ClearCommErrorCountsTheBytesNoReadHasTaken)
{
    PortsDir ports;
    Pty pty;
    ports.link("COM5", pty.slave());
    auto dev = winapi_fake::add_device("COM44");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> send;
    };
    const Case cases[] = {
        {"COM5", [&](const std::string& s) { pty.send(s); }},
        {"COM44", [&](const std::string& s) { dev->send(s.data(), s.size()); }},
    };
    for (const Case& c : cases) {
        HANDLE port = open_port(c.name);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << c.name;
        HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        auto queued = [&] {
            COMSTAT st{};
            DWORD errors = 99;
            if (!ClearCommError(port, &errors, &st)) return DWORD{99999};
            EXPECT_EQ(0u, errors) << c.name;
            return st.cbInQue;
        };
        EXPECT_EQ(0u, queued()) << c.name;
        EXPECT_TRUE(ClearCommError(port, nullptr, nullptr)) << c.name;
        c.send(std::string(100, 'q'));
        EXPECT_TRUE(serial_test::eventually([&] { return queued() == 100; })) << c.name;
        OVERLAPPED ov{};
        ov.hEvent = done;
        char buf[64];
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(port, buf, 30, &n, &ov)) << c.name;
        EXPECT_EQ(70u, queued()) << c.name;
        // A read that waits for more has taken what there was.
        char more[80];
        EXPECT_FALSE(ReadFile(port, more, 80, &n, &ov)) << c.name;
        EXPECT_EQ(0u, queued()) << c.name;
        c.send(std::string(25, 'r'));
        ASSERT_EQ(OBJECT_0, WaitForSingleObject(done, 5000)) << c.name;
        EXPECT_TRUE(serial_test::eventually([&] { return queued() == 15; })) << c.name;
        EXPECT_TRUE(PurgeComm(port, PURGE_RXCLEAR)) << c.name;
        EXPECT_EQ(0u, queued()) << c.name;
        CloseHandle(done);
        CloseHandle(port);
        SetLastError(0);
        COMSTAT st{};
        EXPECT_FALSE(ClearCommError(port, nullptr, &st)) << c.name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError()) << c.name;
    }
    winapi_fake::remove_device("COM44");
}

// Read time-outs as COMMTIMEOUTS defines them: a total of multiplier x bytes asked +
// constant from the start of the read; an interval between two bytes that starts
// only with the first byte; MAXDWORD with both totals MAXDWORD and a constant: the first
// byte ends the read, or the constant does. The layer keeps real (steady) time, so each row
// checks what a clock cannot get wrong: the read is still pending at `pending_ms` (well
// before its earliest proper end) and, when it ends, not before `done_ms` (measured from
// the read's start, or from the bytes sent later), within a generous bound.
TEST_F(OpenPty, ReadTimeoutsEndTheReadNeitherEarlyNorNever)
{
    constexpr DWORD NEVER = MAXDWORD;
    const struct {
        const char* what;
        COMMTIMEOUTS timeouts;  // interval, multiplier, constant (the write fields 0)
        DWORD want;
        const char* before;  // bytes waiting when the read starts
        DWORD pending_ms;
        const char* later;  // bytes sent once it was seen pending
        DWORD done_ms;  // earliest end, from the start or from `later`; NEVER: none in sight
        DWORD got;
    } cases[] = {
        {"no time-outs: only every byte ends it", {0, 0, 0, 0, 0}, 5, "ab", 300, "", NEVER, 0},
        {"total constant", {0, 0, 400, 0, 0}, 5, "ab", 100, "", 400, 2},
        {"total by the byte count", {0, 80, 0, 0, 0}, 5, "ab", 100, "", 400, 2},
        {"total by the byte count plus constant", {0, 40, 200, 0, 0}, 5, "", 100, "", 400, 0},
        {"interval: no timer before the first byte", {50, 0, 0, 0, 0}, 5, "", 300, "abc", 50, 3},
        {"interval after bytes already there", {50, 0, 0, 0, 0}, 5, "ab", 0, "", 50, 2},
        {"interval and total: the total ends an empty read", {50, 0, 400, 0, 0}, 5, "", 100, "", 400, 0},
        {"first byte ends it, or the constant", {MAXDWORD, MAXDWORD, 400, 0, 0}, 5, "", 100, "", 400, 0},
        {"first byte ends it", {MAXDWORD, MAXDWORD, 10000, 0, 0}, 5, "", 100, "q", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        COMMTIMEOUTS to = c.timeouts;
        ASSERT_TRUE(SetCommTimeouts(port, &to));
        ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
        const std::string before = c.before, later = c.later;
        if (!before.empty()) {
            pty.send(before);
            // The bytes have reached the port's side of the pty.
            ASSERT_TRUE(serial_test::eventually([&] {
                int queued = 0;
                return ioctl(pty.held_slave(), FIONREAD, &queued) == 0 && queued == static_cast<int>(before.size());
            }));
        }
        OVERLAPPED ov{};
        ov.hEvent = done;
        char buf[16] = {};
        auto mark = std::chrono::steady_clock::now();
        SetLastError(0);
        const BOOL at_once = ReadFile(port, buf, c.want, nullptr, &ov);
        if (c.pending_ms != 0) {
            ASSERT_FALSE(at_once) << "ended at once";
            ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
            EXPECT_EQ(TIMEOUT, WaitForSingleObject(done, c.pending_ms)) << "ended before " << c.pending_ms << " ms";
        }
        if (!later.empty()) {
            mark = std::chrono::steady_clock::now();
            pty.send(later);
        }
        DWORD n = 99;
        if (c.done_ms == NEVER) {
            ASSERT_TRUE(CancelIoEx(port, &ov));
            EXPECT_FALSE(GetOverlappedResult(port, &ov, &n, TRUE));
            EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
            continue;
        }
        ASSERT_EQ(OBJECT_0, WaitForSingleObject(done, c.done_ms + 10000)) << "never ended";
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mark).count();
        EXPECT_GE(took, static_cast<long long>(c.done_ms)) << "ended early";
        ASSERT_TRUE(GetOverlappedResult(port, &ov, &n, FALSE));
        EXPECT_EQ(c.got, n);
        EXPECT_EQ((before + later).substr(0, c.got), std::string(buf, n));
    }
}

TEST_F(OpenPty, LargeWriteCompletesWhenTheDeviceHasTakenEveryByte)
{
    std::string block(200000, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    OVERLAPPED ov{};
    ov.hEvent = done;
    DWORD n = 0;
    const BOOL at_once = WriteFile(port, block.data(), static_cast<DWORD>(block.size()), &n, &ov);
    EXPECT_FALSE(at_once);  // more than a pty holds
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    const std::string got = pty.receive(block.size(), 20000);
    ASSERT_TRUE(GetOverlappedResult(port, &ov, &n, TRUE));
    EXPECT_EQ(block.size(), n);
    EXPECT_TRUE(got == block);
}

TEST_F(OpenPty, CloseHandleAbortsPendingOperationsAndEndsTheWorker)
{
    HANDLE modem_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(SetCommMask(port, EV_RING | EV_RLSD));
    OVERLAPPED read_ov{};
    read_ov.hEvent = done;
    OVERLAPPED modem_ov{};
    modem_ov.hEvent = modem_done;
    char buf[4];
    DWORD mask = 0xFF;
    ASSERT_FALSE(ReadFile(port, buf, sizeof buf, nullptr, &read_ov));
    ASSERT_FALSE(WaitCommEvent(port, &mask, &modem_ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());  // a pty's modem wait stays pending

    EXPECT_TRUE(CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(done, 0));
    EXPECT_EQ(OBJECT_0, WaitForSingleObject(modem_done, 0));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &read_ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_FALSE(GetOverlappedResult(port, &modem_ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    CloseHandle(modem_done);
}

TEST(WinapiSerialWorker, NoWorkerOutlivesItsHandle)
{
    PortsDir ports;
    Pty pty;
    ports.link("COM6", pty.slave());
    // The process's first thread can bring a runtime's own with it (ThreadSanitizer's
    // background thread): one thread started, joined and gone first, so that it is counted.
    long warm_up = 0;
    std::thread([&] { warm_up = syscall(SYS_gettid); }).join();
    const std::string warm_up_task = "/proc/self/task/" + std::to_string(warm_up);
    ASSERT_TRUE(serial_test::eventually([&] { return access(warm_up_task.c_str(), F_OK) != 0; }));
    const int before = task_count();
    for (int i = 0; i < 5; ++i) {
        HANDLE port = open_port("COM6");
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
        EXPECT_GT(task_count(), before);
        CloseHandle(port);
        // The kernel lists a joined thread a moment longer; one left running stays.
        EXPECT_TRUE(serial_test::eventually([&] { return task_count() == before; }));
    }
}

TEST_F(OpenPty, DeviceGoneFailsThePendingRead)
{
    OVERLAPPED ov{};
    ov.hEvent = done;
    char buf[4];
    ASSERT_FALSE(ReadFile(port, buf, sizeof buf, nullptr, &ov));
    pty.close_master();
    ASSERT_EQ(OBJECT_0, WaitForSingleObject(done, 5000));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &ov, &n, FALSE));
    EXPECT_NE(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
}

TEST(WinapiSerialPlain, HandleWithoutOverlappedFlagWaitsInTheCall)
{
    PortsDir ports;
    Pty pty;
    ports.link("COM8", pty.slave());
    HANDLE port = open_port("COM8", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    DCB dcb = line_8n1(9600);
    ASSERT_TRUE(SetCommState(port, &dcb));
    std::thread device([&] { pty.send("hello"); });
    char buf[6] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(port, buf, 5, &n, nullptr));
    device.join();
    EXPECT_EQ(5u, n);
    EXPECT_STREQ("hello", buf);
    EXPECT_TRUE(WriteFile(port, "ok", 2, &n, nullptr));
    EXPECT_EQ(2u, n);
    EXPECT_EQ("ok", pty.receive(2));
    CloseHandle(port);
}

// Modem lines exist only on the fake device here.
struct FakeModem : ::testing::Test {
    std::shared_ptr<winapi_fake::Device> dev = winapi_fake::add_device("COM40");
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    DWORD mask = 0;
    void SetUp() override
    {
        port = open_port("COM40");
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
        ov.hEvent = done;
    }
    void TearDown() override
    {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        CloseHandle(done);
        winapi_fake::remove_device("COM40");
    }
};

TEST_F(FakeModem, WaitCompletesWithTheChangedLinesTheMaskAsksFor)
{
    ASSERT_TRUE(SetCommMask(port, EV_RING | EV_RLSD));
    ASSERT_FALSE(WaitCommEvent(port, &mask, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    dev->set_modem_status(MS_CTS_ON);  // not asked for
    EXPECT_EQ(TIMEOUT, WaitForSingleObject(done, 0));
    dev->set_modem_status(MS_CTS_ON | MS_RING_ON | MS_RLSD_ON);
    ASSERT_EQ(OBJECT_0, WaitForSingleObject(done, 0));  // completed by the change itself
    DWORD n;
    ASSERT_TRUE(GetOverlappedResult(port, &ov, &n, FALSE));
    EXPECT_EQ(EV_RING | EV_RLSD, mask);
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &status));
    EXPECT_EQ(MS_CTS_ON | MS_RING_ON | MS_RLSD_ON, status);

    // A change while no wait is posted is kept for the next one.
    dev->set_modem_status(MS_CTS_ON | MS_RING_ON);
    EXPECT_TRUE(WaitCommEvent(port, &mask, &ov));
    EXPECT_EQ(EV_RLSD, mask);
}

TEST_F(FakeModem, NewMaskEndsThePostedWaitWithNoEvent)
{
    ASSERT_TRUE(SetCommMask(port, EV_RING));
    ASSERT_FALSE(WaitCommEvent(port, &mask, &ov));
    mask = 0xFF;
    ASSERT_TRUE(SetCommMask(port, EV_RLSD));
    DWORD n;
    ASSERT_TRUE(GetOverlappedResult(port, &ov, &n, FALSE));
    EXPECT_EQ(0u, mask);
    ASSERT_TRUE(SetCommMask(port, 0));
    EXPECT_FALSE(WaitCommEvent(port, &mask, &ov));  // nothing to wait for
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Events this layer never reports are refused, not waited for in vain.
    EXPECT_FALSE(SetCommMask(port, EV_RXCHAR | EV_RING));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

}  // namespace
