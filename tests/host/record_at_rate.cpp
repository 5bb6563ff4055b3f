// trasken's serial port, notification handler and results file recording from
// a board for a number of seconds, without the window: "D", the recording,
// "E", then one line of figures. Built natively and for Windows, so that the
// same recording runs under Wine (tests/host/record_at_rate.sh drives both).
//
//   record_at_rate PORT SECONDS     in the directory that receives Vysledky.txt
//
// Prints "frames N wall S cpu C reads R": blocks received, seconds from "D"
// to "E", the process's CPU seconds over them, the reads the port posted. Exit 2 on bad arguments, 1 when the
// port does not open.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "Wmain.h"
#include "results_file.h"
#include "serial_event.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> blocks{0};

void count_and_handle(Tserial_event* port, int code)
{
    if (code == SN_RECEIVED) blocks.fetch_add(1, std::memory_order_relaxed);
    on_serial_event(port, code);
}

double cpu_seconds()
{
#if defined(_WIN32)
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc == 3 ? std::atof(argv[2]) : 0;
    if (argc != 3 || !(seconds > 0)) {
        std::fprintf(stderr, "usage: record_at_rate PORT SECONDS\n");
        return 2;
    }
    ResultsFile* file = results_open();
    if (file == nullptr) {
        std::fprintf(stderr, "record_at_rate: cannot create Vysledky.txt\n");
        return 1;
    }
    const std::time_t now = std::time(nullptr);
    results_write_header(file, *std::localtime(&now));
    results_file.store(file);
    serial_port.set_handler(count_and_handle);
    serial_port.set_read_size(DATA_BLOCK_SIZE);
    if (serial_port.open_port(argv[1], 1400000, 0, 8, 0) != 0) {
        std::fprintf(stderr, "record_at_rate: cannot open %s\n", argv[1]);
        return 1;
    }
    serial_port.queue_send("D", 1);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    // The recording's length is what is measured: it is slept, not waited on.
    std::this_thread::sleep_until(
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // The stop reaches the board; the frames in flight before it still come.
    // Done once nothing has come for 300 ms (at most 10 s).
    serial_port.queue_send("E", 1);
    long long seen = -1;
    for (const auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        const long long n = blocks.load();
        if (n == seen) break;
        seen = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    serial_port.close_port();
    results_close(results_file.exchange(nullptr));
    std::printf("frames %lld wall %.3f cpu %.3f reads %llu\n", blocks.load(), wall, cpu, serial_port.reads_posted());
    return 0;
}
