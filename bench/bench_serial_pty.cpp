// Data frames through a real pty into Tserial_event with 64-byte block reads,
// handled by the program's own on_serial_event (block copy, release, decoding,
// result lines into a results file). Figures: sustained frames per second with
// every byte checked, the receive side's CPU time per frame, and the share of
// one core that recording at the device's rate costs.
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Wmain.h"
#include "board_rate.h"
#include "frames.h"
#include "results_file.h"
#include "serial_event.h"
#include "serial_pty.h"

namespace {

// The simulated board's rate (its 18.432 MHz crystal), the device these figures are set against.
constexpr double DEVICE_FRAMES_PER_SECOND = support::SIMULATED_FRAMES_PER_SECOND;
constexpr double TARGET_VS_DEVICE = 10.0;
constexpr std::size_t FRAME_BYTES = 64;
constexpr std::size_t DISTINCT_FRAMES = 4096;
constexpr std::size_t BURST_FRAMES = 1024;  // frames per write to the pty

double cpu_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Frames as the device tags them: a counter of 10..220 per half, channels 1..8.
std::vector<unsigned char> make_frames()
{
    std::vector<unsigned char> frames;
    frames.reserve(DISTINCT_FRAMES * FRAME_BYTES);
    for (std::size_t k = 0; k < DISTINCT_FRAMES; ++k) {
        support::Readings halves[2];
        for (unsigned half = 0; half < 2; ++half) {
            for (unsigned ch = 1; ch <= 8; ++ch) {
                halves[half][ch - 1] = static_cast<std::int32_t>(
                    static_cast<std::uint32_t>((k * 16 + half * 8 + ch) * 2654435761u) & 0xFFFFFFu);
            }
        }
        const auto frame = support::data_frame(10 + 20 * static_cast<int>(k % 11), halves[0], halves[1]);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

// What the benchmark's handler checks before the program's handler runs.
struct Check {
    const std::vector<unsigned char>* frames = nullptr;
    std::atomic<std::size_t> received{0};
    std::atomic<std::size_t> wrong{0};
    std::atomic<bool> connected{false};
    std::atomic<std::size_t> wake_at{0};  // the count the main thread waits for
    std::mutex m;
    std::condition_variable cv;
};
Check check;

void bench_handler(Tserial_event* port, int code)
{
    if (code == SN_RECEIVED) {
        const std::size_t k = check.received.load(std::memory_order_relaxed);
        const unsigned char* want = check.frames->data() + (k % DISTINCT_FRAMES) * FRAME_BYTES;
        if (port->received_count() != static_cast<int>(FRAME_BYTES) ||
            std::memcmp(port->received_data(), want, FRAME_BYTES) != 0) {
            check.wrong.fetch_add(1, std::memory_order_relaxed);
        }
    }
    on_serial_event(port, code);
    if (code == SN_RECEIVED) {
        const std::size_t now = check.received.load(std::memory_order_relaxed) + 1;
        check.received.store(now, std::memory_order_release);
        // Woken once, not per frame: a wake-up per frame would be the
        // benchmark's own cost.
        if (now >= check.wake_at.load(std::memory_order_relaxed)) {
            std::lock_guard lock(check.m);
            check.cv.notify_all();
        }
    } else if (code == SN_CONNECTED) {
        std::lock_guard lock(check.m);
        check.connected.store(true);
        check.cv.notify_all();
    }
}

bool wait_received(std::size_t n, int timeout_ms)
{
    std::unique_lock lock(check.m);
    check.wake_at.store(n);
    return check.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
        [&] { return check.received.load(std::memory_order_acquire) >= n; });
}

struct Run {
    std::size_t frames = 0;
    double seconds = 0;
    double receive_cpu = 0;  // process CPU minus the writer's
    bool complete = false;
};

// Sends `count` frames; paced at `rate` frames/s when rate > 0, else flat out.
Run run(const serial_test::Pty& pty, const std::vector<unsigned char>& frames, std::size_t count, double rate)
{
    const std::size_t start_count = check.received.load();
    double writer_cpu = 0;
    const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        const double w0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        std::size_t sent = 0;
        const std::size_t burst = rate > 0 ? 66 : BURST_FRAMES;  // paced: 10 ms of frames
        while (sent < count) {
            const std::size_t n = std::min(burst, count - sent);
            std::size_t done = 0;
            while (done < n) {
                const std::size_t k = (start_count + sent + done) % DISTINCT_FRAMES;
                const std::size_t run_len = std::min(n - done, DISTINCT_FRAMES - k);
                pty.send(frames.data() + k * FRAME_BYTES, run_len * FRAME_BYTES);
                done += run_len;
            }
            sent += n;
            if (rate > 0) {
                std::this_thread::sleep_until(t0 + std::chrono::duration<double>(static_cast<double>(sent) / rate));
            }
        }
        writer_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - w0;
    });
    Run r;
    r.complete = wait_received(start_count + count, 120000);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    writer.join();
    r.receive_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before - writer_cpu;
    r.frames = check.received.load() - start_count;
    return r;
}

// The pty's own ceiling: blocking 64-byte read(2) calls on the slave in one
// thread, every block compared, nothing else done with it.
Run bare_reads(const serial_test::Pty& pty, const std::vector<unsigned char>& frames, std::size_t count)
{
    Run r;
    const int fd = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return r;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    double writer_cpu = 0;
    const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        const double w0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        for (std::size_t sent = 0; sent < count;) {
            const std::size_t k = sent % DISTINCT_FRAMES;
            const std::size_t n = std::min({BURST_FRAMES, count - sent, DISTINCT_FRAMES - k});
            pty.send(frames.data() + k * FRAME_BYTES, n * FRAME_BYTES);
            sent += n;
        }
        writer_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - w0;
    });
    unsigned char block[FRAME_BYTES];
    std::size_t wrong = 0;
    for (; r.frames < count; ++r.frames) {
        std::size_t got = 0;
        while (got < FRAME_BYTES) {
            const ssize_t n = ::read(fd, block + got, FRAME_BYTES - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < FRAME_BYTES) break;
        if (std::memcmp(block, frames.data() + (r.frames % DISTINCT_FRAMES) * FRAME_BYTES, FRAME_BYTES) != 0) ++wrong;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    writer.join();
    r.receive_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before - writer_cpu;
    r.complete = r.frames == count && wrong == 0;
    ::close(fd);
    return r;
}

}  // namespace

int main()
{
    serial_test::PortsDir ports;
    serial_test::Pty pty;
    ports.link("COM9", pty.slave());
    const auto frames = make_frames();
    check.frames = &frames;

    const std::string results_path = ports.path() + "/Vysledky.txt";
    ResultsFile* file = results_open(results_path.c_str());
    if (file == nullptr) {
        std::fprintf(stderr, "bench_serial_pty: cannot create %s\n", results_path.c_str());
        return 1;
    }
    block_mode.store(DATA_BLOCK_SIZE);
    results_file.store(file);

    serial_port.set_handler(&bench_handler);
    // Set before the open, so that the connection's first read is a whole frame.
    serial_port.set_read_size(DATA_BLOCK_SIZE);
    if (serial_port.open_port("COM9", 1400000, 0, 8, 0) != 0) {
        std::fprintf(stderr, "bench_serial_pty: cannot open the pty as COM9\n");
        return 1;
    }
    {
        std::unique_lock lock(check.m);
        check.cv.wait_for(lock, std::chrono::seconds(10), [] { return check.connected.load(); });
    }

    constexpr std::size_t flat_frames = 300000;
    const Run flat = run(pty, frames, flat_frames, 0);
    const Run paced =
        run(pty, frames, static_cast<std::size_t>(DEVICE_FRAMES_PER_SECOND * 2), DEVICE_FRAMES_PER_SECOND);

    serial_port.close_port();
    results_file.store(nullptr);
    const bool file_ok = results_close(file);
    const auto file_bytes = std::filesystem::file_size(results_path);
    const Run bare = bare_reads(pty, frames, flat_frames);

    const double rate = static_cast<double>(flat.frames) / flat.seconds;
    const double target = TARGET_VS_DEVICE * DEVICE_FRAMES_PER_SECOND;
    const double cpu_per_frame_us = flat.receive_cpu / static_cast<double>(flat.frames) * 1e6;
    const double paced_core_share = paced.receive_cpu / paced.seconds * 100.0;
    const bool lossless = flat.complete && paced.complete && check.wrong.load() == 0;

    std::printf("serial over a pty, 64-byte block reads, on_serial_event writing %s (%ju bytes, %s)\n",
        RESULTS_FILE_NAME, static_cast<std::uintmax_t>(file_bytes), file_ok ? "ok" : "write error");
    std::printf("  flat out:  %zu frames in %.3f s = %.0f frames/s = %.1fx the device's %.2f "
                "(target >= %.0f, %.0fx): %s\n",
        flat.frames, flat.seconds, rate, rate / DEVICE_FRAMES_PER_SECOND, DEVICE_FRAMES_PER_SECOND, target,
        TARGET_VS_DEVICE, rate >= target ? "met" : "NOT MET");
    const double bare_rate = static_cast<double>(bare.frames) / bare.seconds;
    std::printf(
        "  baseline, bare blocking read(2) of 64 bytes on the same pty: %.0f frames/s, %.2f us CPU per frame%s\n",
        bare_rate, bare.receive_cpu / static_cast<double>(std::max<std::size_t>(bare.frames, 1)) * 1e6,
        bare.complete ? "" : " (INCOMPLETE)");
    std::printf("  receive-side CPU: %.2f us per frame (%.1f%% of one core at the device's rate by this figure)\n",
        cpu_per_frame_us, cpu_per_frame_us * DEVICE_FRAMES_PER_SECOND / 1e4);
    std::printf("  paced at the device's rate: %zu frames in %.3f s, receive side used %.1f%% of one core\n",
        paced.frames, paced.seconds, paced_core_share);
    std::printf("  every byte checked: %s\n", lossless ? "none lost or changed" : "LOST OR CHANGED BYTES");
    // A missed target is a figure to read; lost bytes are a fault.
    return lossless ? 0 : 1;
}
