// melvorn-sim: runs a firmware image on the simulated board.
#include "gdb/sim_target.h"
#include "gdb/stub.h"
#include "log_throttle.h"
#include "options.h"
#include "profile.h"
#include "simulator.h"
#include "usb/pty_bridge.h"
#include "usb/usb_board.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

sim::Chip* g_chip = nullptr;

extern "C" void on_stop_signal(int)
{
    if (g_chip) g_chip->request_stop();
}
extern "C" void on_host_signal(int signo)
{
    if (g_chip) g_chip->post_host_signal(signo);
}

void install(int signo, void (*fn)(int))
{
    struct sigaction sa { };
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
}

// The chip writes its log to a stdio stream; this one hands whole lines to a
// LogThrottle that prints them on stderr.
struct ThrottledLog {
    sim::LogThrottle throttle{[](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); }};
    std::string partial;
};

extern "C" ssize_t throttled_write(void* cookie, const char* buf, size_t n)
{
    auto* t = static_cast<ThrottledLog*>(cookie);
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
            t->partial += buf[i];
            continue;
        }
        t->throttle.line(t->partial);
        t->partial.clear();
    }
    return static_cast<ssize_t>(n);
}

int fail(const std::string& msg)
{
    std::fprintf(stderr, "melvorn-sim: %s\n", msg.c_str());
    return 2;
}

// Realtime pacing: simulated time since `sim_start` is due at `wall_start` plus as much
// wall-clock time. A halt restarts it, so that the time spent halted is not owed.
struct Pacer {
    std::chrono::steady_clock::time_point wall_start;
    sim::Picos sim_start;
    void restart(sim::Picos now)
    {
        wall_start = std::chrono::steady_clock::now();
        sim_start = now;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(sim::cli::usage().c_str(), stdout);
        return 0;
    }
    sim::cli::RunSettings rs;
    std::string error;
    if (!sim::cli::parse(argc, argv, rs, error)) return fail(error);

    std::FILE* console = nullptr;
    if (!rs.console_path.empty() && !(console = std::fopen(rs.console_path.c_str(), "w")))
        return fail("cannot write the console file " + rs.console_path);

    std::unique_ptr<sim::Simulator> s;
    try {
        s = std::make_unique<sim::Simulator>(rs.config);
        s->load_image(rs.image);
    } catch (const std::exception& e) {
        if (console) std::fclose(console);
        return fail(e.what());
    }
    std::FILE* profile = nullptr;
    if (auto p = rs.config.settings.find("profile"); p != rs.config.settings.end()) {
        if (s->symbols().empty()) {
            if (console) std::fclose(console);
            return fail("--profile needs the image's symbols: no ELF file beside " + rs.image);
        }
        if (!(profile = std::fopen(p->second.c_str(), "w"))) {
            if (console) std::fclose(console);
            return fail("cannot write the profile file " + p->second);
        }
        s->enable_profile(true);
    }
    ThrottledLog throttled;
    cookie_io_functions_t io{};
    io.write = throttled_write;
    std::FILE* log = ::fopencookie(&throttled, "w", io);
    if (log) std::setvbuf(log, nullptr, _IOLBF, 0);
    s->chip().set_log_sink(log ? log : stderr);
    g_chip = &s->chip();
    install(SIGINT, on_stop_signal);
    install(SIGTERM, on_stop_signal);
    install(SIGUSR1, on_host_signal);
    install(SIGUSR2, on_host_signal);

    std::unique_ptr<sim::gdb::SimTarget> target;
    std::unique_ptr<sim::gdb::Stub> stub;
    if (rs.gdb_port >= 0) {
        target = std::make_unique<sim::gdb::SimTarget>(*s);
        stub = std::make_unique<sim::gdb::Stub>(
            *target, [](const std::string& line) { std::fprintf(stderr, "melvorn-sim: %s\n", line.c_str()); });
        if (!stub->listen(static_cast<std::uint16_t>(rs.gdb_port), !rs.gdb_nowait, error)) {
            if (console) std::fclose(console);
            return fail(error);
        }
        std::fprintf(stderr, "melvorn-sim: GDB server on 127.0.0.1:%u; %s\n", static_cast<unsigned>(stub->port()),
            rs.gdb_nowait ? "the board runs until GDB attaches" : "the board waits halted for GDB");
    }

    // Run in slices of 10 ms of simulated time: between slices the console file is
    // written, the debugger is served and, at realtime speed, the run waits for the
    // wall clock.
    constexpr double SLICE = 0.01;
    const sim::Picos sim_start = s->now();
    const sim::Picos sim_end =
        rs.seconds > 0 ? sim_start + static_cast<sim::Picos>(std::round(rs.seconds * 1e12)) : sim::NEVER;
    Pacer pacer;
    pacer.restart(sim_start);
    auto last_behind_report = pacer.wall_start - std::chrono::seconds(2);
    std::size_t console_done = 0;
    sim::StopReason why = sim::StopReason::None;
    bool was_halted = false;
    auto write_console = [&] {
        if (!console) return;
        const auto& chars = s->console();
        for (; console_done < chars.size(); ++console_done) std::fputc(chars[console_done].c, console);
        std::fflush(console);
    };
    for (;;) {
        if (stub) {
            using Run = sim::gdb::Stub::Run;
            stub->serve(stub->run() == Run::Halted ? 50 : 0);
            if (stub->kill_requested()) {
                why = sim::StopReason::Requested;
                break;
            }
            if (stub->run() == Run::Halted) {
                // Simulated time stands still. A run of no cycles executes nothing but
                // hands over what the host side posted (bus power, bus reset) and sees
                // SIGINT/SIGTERM; the pty's reader keeps taking what the PC writes.
                why = s->run_cycles(0);
                if (why != sim::StopReason::CyclesDone) break;
                was_halted = true;
                continue;
            }
            if (was_halted) {
                pacer.restart(s->now());
                was_halted = false;
            }
            if (stub->run() == Run::Step) {
                why = target->step();
                write_console();
                if (const auto halt = sim::gdb::halt_for(why)) {
                    stub->stopped(*halt);
                    continue;
                }
                if (why != sim::StopReason::CyclesDone) break;
                continue;
            }
        }
        double slice = SLICE;
        if (sim_end != sim::NEVER) {
            // Counted in picoseconds: a remainder below one must not be run forever.
            if (s->now() >= sim_end) {
                why = sim::StopReason::CyclesDone;
                break;
            }
            slice = std::min(slice, static_cast<double>(sim_end - s->now()) * 1e-12);
        }
        why = s->run_for_seconds(slice);
        write_console();
        if (stub) {
            if (const auto halt = sim::gdb::halt_for(why)) {
                stub->stopped(*halt);
                continue;
            }
        }
        if (why != sim::StopReason::CyclesDone) break;
        if (rs.realtime) {
            const auto sim_elapsed = std::chrono::nanoseconds((s->now() - pacer.sim_start) / 1000);
            const auto due = pacer.wall_start + sim_elapsed;
            const auto wall = std::chrono::steady_clock::now();
            if (wall > due + std::chrono::milliseconds(100)) {
                // Behind the wall clock: say so (at most once a second) and run on at full speed.
                if (wall - last_behind_report > std::chrono::seconds(1)) {
                    last_behind_report = wall;
                    std::fprintf(stderr, "melvorn-sim: %lld ms behind real time\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(wall - due).count()));
                }
            } else {
                std::this_thread::sleep_until(due);
            }
        }
    }
    if (stub) stub->run_ended();
    g_chip = nullptr;
    s->chip().finish();
    if (console) std::fclose(console);
    if (profile) {
        const std::string text = sim::format_profile(sim::profile_of(*s));
        std::fputs(text.c_str(), profile);
        std::fclose(profile);
    }
    if (log) {
        s->chip().set_log_sink(nullptr);
        std::fclose(log);
    }
    throttled.throttle.flush();
    const double simulated = static_cast<double>(s->now() - sim_start) * 1e-12;
    std::string lost;
    if (const sim::PtyBridge* b = sim::board_pty_bridge(s->chip()); b && b->frame_gaps().frames_lost()) {
        const auto& g = b->frame_gaps();
        char text[160];
        std::snprintf(text, sizeof text,
            "; %llu data frames the board could not send (the client did not read), between %.6f s and %.6f s",
            static_cast<unsigned long long>(g.frames_lost()), static_cast<double>(g.first_from()) * 1e-12,
            static_cast<double>(g.last_to()) * 1e-12);
        lost = text;
    }
    std::fprintf(stderr, "melvorn-sim: %.6f s simulated, %llu cycles, %zu unsupported use(s) of the chip%s; %s\n",
        simulated, static_cast<unsigned long long>(s->cycles()), s->faults().size(), lost.c_str(), sim::to_string(why));
    return why == sim::StopReason::CpuError ? 1 : 0;
}
