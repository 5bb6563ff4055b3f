// The USB models' bandwidth and cost, without the CPU, measured in one run:
//  - bulk OUT to a device that frees its two banks at once: bytes per simulated second
//    against full speed's bulk ceiling (19 packets of 64 bytes per 1 ms frame);
//  - bulk IN from a device that refills on TXCOMP with both banks (the chip's
//    procedure): bytes per second and packets per frame, the same ceiling;
//  - what the models cost: wall-clock time per simulated second of full-rate IN traffic,
//    against real time;
//  - the pty bridge: bytes per wall second a reading client gets through a pty while the
//    device streams, against the firmware's data rate on the simulated board (6,586.47
//    data frames of 64 bytes a second: 421,534 bytes/s).
#include "board_rate.h"
#include "usb/pty_bridge.h"
#include "usb_bench.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace usbtest;

namespace {

constexpr double CEILING = 19.0 * 64 * 1000;  // bytes/s of full-speed bulk
constexpr double FIRMWARE_RATE = support::SIMULATED_FRAMES_PER_SECOND * 64;  // bytes/s at full rate
// The models carry what full speed's bulk ceiling allows when nothing else holds them.
constexpr double OUT_TARGET = 0.99 * CEILING;

struct Bus : HostRig {
    Bus() : dev(*this) { }
    TestDevice dev;
    bool up()
    {
        connect();
        return sched.run_until([&] { return host.enumeration().configured; }, 2000 * MS);
    }
};

double seconds(Picos p)
{
    return static_cast<double>(p) * 1e-12;
}

}  // namespace

int main()
{
    std::printf("bench_usb: the USB models' bandwidth and cost, and the pty bridge\n");
    {
        Bus b;
        if (!b.up()) return std::fprintf(stderr, "bench_usb: no enumeration\n"), 1;
        std::uint64_t acked = 0;
        const int packets = 19 * 1000;
        for (int i = 0; i < packets; ++i)
            b.host.bulk_out(0x01, std::vector<std::uint8_t>(64, 0x55), [&](Outcome o) { acked += o == Outcome::Ack; });
        const Picos t0 = b.sched.now();
        b.sched.run_until([&] { return acked == static_cast<std::uint64_t>(packets); }, 5000 * MS);
        const double rate = static_cast<double>(acked) * 64 / seconds(b.sched.now() - t0);
        std::printf("  bulk OUT: %.0f bytes/s, %llu packets in the fullest frame; target >= %.0f (99 %% of the ceiling "
                    "%.0f bytes/s, 19 packets)\n",
            rate, static_cast<unsigned long long>(b.host.max_packets_per_frame()), OUT_TARGET, CEILING);
    }
    {
        Bus b;
        if (!b.up()) return 1;
        std::uint64_t bytes = 0;
        b.host.set_in_sink([] { return true; }, [&](const std::vector<std::uint8_t>& p) { bytes += p.size(); });
        std::uint8_t n = 0;
        b.dev.stream([&] { return std::vector<std::uint8_t>(64, n++); });
        const Picos t0 = b.sched.now();
        const auto w0 = std::chrono::steady_clock::now();
        b.sched.run_for(2000 * MS);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double sim_s = seconds(b.sched.now() - t0);
        std::printf("  bulk IN: %.0f bytes/s; target >= %.0f (the firmware at full rate on the simulated board); "
                    "%.1f %% of the ceiling %.0f, %llu packets in the fullest frame, %llu NAKs\n",
            static_cast<double>(bytes) / sim_s, FIRMWARE_RATE, 100.0 * static_cast<double>(bytes) / sim_s / CEILING,
            CEILING, static_cast<unsigned long long>(b.host.max_packets_per_frame()),
            static_cast<unsigned long long>(b.host.naks()));
        std::printf("  model cost: %.3f wall s per simulated s of full-rate bulk IN; target <= 1.000 (real time)\n",
            wall / sim_s);
    }
    {
        char tmpl[] = "/tmp/bench_usb.XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (!dir) return 1;
        const std::string link = std::string(dir) + "/board";
        Bus b;
        PtyBridge bridge(b.host, b.log, {"", "", link});
        if (!b.up()) return 1;
        b.sched.run_for(1 * MS);
        const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::fprintf(stderr, "bench_usb: cannot open %s\n", link.c_str()), 1;
        std::uint8_t n = 0;
        b.dev.stream([&] { return std::vector<std::uint8_t>(64, n++); });
        std::uint64_t got = 0;
        std::uint8_t buf[65536];
        const auto w0 = std::chrono::steady_clock::now();
        const Picos t0 = b.sched.now();
        while (std::chrono::steady_clock::now() - w0 < std::chrono::seconds(2)) {
            b.sched.run_for(1 * MS);
            for (;;) {
                const ssize_t r = ::read(fd, buf, sizeof buf);
                if (r <= 0) break;
                got += static_cast<std::uint64_t>(r);
            }
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        std::printf("  pty bridge: %.0f bytes per wall s to a reading client; target >= %.0f (the firmware at full "
                    "rate); %.0f per simulated s\n",
            static_cast<double>(got) / wall, FIRMWARE_RATE, static_cast<double>(got) / seconds(b.sched.now() - t0));
        ::close(fd);
        bridge.close();
        ::rmdir(dir);
    }
    return 0;
}
