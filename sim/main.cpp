// melvorn-sim: runs a firmware image on the simulated board.
#include "options.h"
#include "profile.h"
#include "simulator.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

sim::Chip* g_chip = nullptr;

extern "C" void on_stop_signal(int) {
    if (g_chip) g_chip->request_stop();
}
extern "C" void on_host_signal(int signo) {
    if (g_chip) g_chip->post_host_signal(signo);
}

void install(int signo, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
}

int fail(const std::string& msg) {
    std::fprintf(stderr, "melvorn-sim: %s\n", msg.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
    s->chip().set_log_sink(stderr);
    g_chip = &s->chip();
    install(SIGINT, on_stop_signal);
    install(SIGTERM, on_stop_signal);
    install(SIGUSR1, on_host_signal);
    install(SIGUSR2, on_host_signal);

    // Run in slices of 10 ms of simulated time: between slices the console file is
    // written and, at realtime speed, the run waits for the wall clock.
    constexpr double kSlice = 0.01;
    const auto wall_start = std::chrono::steady_clock::now();
    const sim::Picos sim_start = s->now();
    auto last_behind_report = wall_start - std::chrono::seconds(2);
    std::size_t console_done = 0;
    sim::StopReason why = sim::StopReason::None;
    for (;;) {
        double slice = kSlice;
        if (rs.seconds > 0) {
            const double left = rs.seconds - static_cast<double>(s->now() - sim_start) * 1e-12;
            if (left <= 0) {
                why = sim::StopReason::CyclesDone;
                break;
            }
            slice = std::min(slice, left);
        }
        why = s->run_for_seconds(slice);
        if (console) {
            const auto& chars = s->console();
            for (; console_done < chars.size(); ++console_done) std::fputc(chars[console_done].c, console);
            std::fflush(console);
        }
        if (why != sim::StopReason::CyclesDone) break;
        if (rs.realtime) {
            const auto sim_elapsed = std::chrono::nanoseconds((s->now() - sim_start) / 1000);
            const auto due = wall_start + sim_elapsed;
            const auto wall = std::chrono::steady_clock::now();
            if (wall > due + std::chrono::milliseconds(100)) {
                // Behind the wall clock: say so (at most once a second) and run on at full speed.
                if (wall - last_behind_report > std::chrono::seconds(1)) {
                    last_behind_report = wall;
                    std::fprintf(stderr, "melvorn-sim: %lld ms behind real time\n",
                                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall - due).count()));
                }
            } else {
                std::this_thread::sleep_until(due);
            }
        }
    }
    g_chip = nullptr;
    s->chip().finish();
    if (console) std::fclose(console);
    if (profile) {
        const std::string text = sim::format_profile(sim::profile_of(*s));
        std::fputs(text.c_str(), profile);
        std::fclose(profile);
    }
    const double simulated = static_cast<double>(s->now() - sim_start) * 1e-12;
    std::fprintf(stderr, "melvorn-sim: %.6f s simulated, %llu cycles, %zu unsupported use(s) of the chip; %s\n",
                 simulated, static_cast<unsigned long long>(s->cycles()), s->faults().size(), sim::to_string(why));
    return why == sim::StopReason::CpuError ? 1 : 0;
}
