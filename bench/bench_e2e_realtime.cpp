// The whole system in real time: the real firmware on the simulated board,
// presented through a pty as COM1, and the host program's own port, handler and
// results file recording from it, for 60 seconds (BENCH_E2E_SECONDS to change).
// Figures: data frames received per second beside the simulated board's 6,586.47,
// frames lost (the board's own count, and the set numbers' lower bound), the host
// side's CPU share, and the simulator's speed against real time.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "Wmain.h"
#include "board_rate.h"
#include "results_file.h"
#include "results_report.h"
#include "scratch_dir.h"
#include "serial_event.h"

namespace fs = std::filesystem;
using support::read_file;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double DEVICE_FRAMES_PER_SECOND = support::SIMULATED_FRAMES_PER_SECOND;

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

bool wait_until(double seconds, auto&& condition)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main()
{
    int seconds = 60;
    if (const char* s = std::getenv("BENCH_E2E_SECONDS")) seconds = std::max(1, std::atoi(s));

    const fs::path dir = support::unique_temp_dir("dravelin-bench-e2e");
    fs::create_directories(dir / "ports");
    setenv("TRASKEN_PORTS", (dir / "ports").c_str(), 1);

    const std::string sim = DRAVELIN_BIN_DIR "/melvorn-sim";
    const std::string image = DRAVELIN_FIRMWARE_DIR "/melvorn.bin";
    const std::string sim_err = (dir / "sim.err").string();
    const pid_t child = fork();
    if (child == 0) {
        std::freopen(sim_err.c_str(), "w", stderr);
        std::freopen("/dev/null", "w", stdout);
        execl(sim.c_str(), sim.c_str(), "--image", image.c_str(), "--port", "COM1", "--speed", "realtime",
            static_cast<char*>(nullptr));
        _exit(127);
    }
    auto stop_sim = [&] {
        kill(child, SIGTERM);
        int status = 0;
        waitpid(child, &status, 0);
    };
    if (!wait_until(30, [&] { return fs::exists(dir / "ports" / "COM1"); })) {
        std::fprintf(stderr, "bench_e2e_realtime: the board did not appear as COM1\n%s", read_file(sim_err).c_str());
        stop_sim();
        return 1;
    }

    fs::current_path(dir);
    ResultsFile* file = results_open();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    results_write_header(file, local);
    results_file.store(file);

    serial_port.set_handler(on_serial_event);
    serial_port.set_read_size(64);
    if (serial_port.open_port("COM1", 1400000, 0, 8, 0) != 0) {
        std::fprintf(stderr, "bench_e2e_realtime: cannot open COM1\n");
        stop_sim();
        return 1;
    }
    serial_port.queue_send("D", 1);

    std::printf("real-time acquisition through the pty into Vysledky.txt for %d s\n", seconds);
    std::fflush(stdout);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (int s = 10; s <= seconds; s += 10) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
        std::printf("  ... %d s\n", s);
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;

    serial_port.queue_send("E", 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the stop reaches the board, the last frames arrive
    serial_port.close_port();
    results_close(results_file.exchange(nullptr));
    stop_sim();

    const support::Results res = support::parse_results(read_file(dir / "Vysledky.txt"));
    const support::Continuity c = support::check_continuity(res.lines);
    const std::string err = read_file(sim_err);
    double simulated = 0;
    // The board's own count of the frames it could not send: the summary gives
    // it when there were any.
    long long board_lost = -1;
    if (auto pos = err.rfind("melvorn-sim: "); pos != std::string::npos) {
        simulated = std::atof(err.c_str() + pos + 13);
        board_lost = 0;
        const std::string summary = err.substr(pos);
        if (auto at = summary.find(" data frames the board could not send"); at != std::string::npos) {
            const auto from = summary.rfind("; ", at);
            board_lost = std::atoll(summary.c_str() + (from == std::string::npos ? 0 : from + 2));
        }
    }
    // The simulator ran for the whole of our wall time plus start-up and the stop.
    const double sim_wall = wall + 2.0;

    // Frames that arrived after the stop are few (the ones in flight); the rate is
    // taken over the recording time.
    const double fps = static_cast<double>(c.frames) / wall;
    std::printf("  data frames received           %zu in %.1f s of recording (lines %zu, malformed %zu)\n", c.frames,
        wall, res.lines.size(), res.bad_lines.size());
    std::printf("  data frames per second        %8.1f   target: the device's %.2f (%.1f %%; the simulated board)\n",
        fps, DEVICE_FRAMES_PER_SECOND, 100.0 * fps / DEVICE_FRAMES_PER_SECOND);
    std::printf("  frames lost, the board's count %7lld   target 0%s\n", board_lost,
        board_lost < 0 ? " (no summary from the simulator)" : "");
    std::printf(
        "  frames lost, set-number gaps  %8zu   (a lower bound: the numbers cycle every 11 frames; %zu jumps)\n",
        c.frames_missing, c.jumps);
    std::printf("  host program's CPU            %8.1f %% of one core while recording (target: a few %%)\n",
        100.0 * cpu / wall);
    std::printf("  simulator's speed             %8.2f x real time (%.1f s simulated in about %.1f s)\n",
        simulated / sim_wall, simulated, sim_wall);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    return board_lost == 0 && c.frames_missing == 0 && res.bad_lines.empty() ? 0 : 1;
}
