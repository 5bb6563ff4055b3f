// GDB itself (Debian's gdb-multiarch, in batch mode) against melvorn-sim --gdb running
// the real firmware image: one table row per debugging scenario. Every wait is bounded
// and waits for a condition: the port the simulator prints, a log line, a pty, GDB's exit.
#include "options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string SIM = std::string(DRAVELIN_BIN_DIR) + "/melvorn-sim";
const std::string IMAGE = std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin";
const std::string ELF = std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.elf";
const std::string GDB = GDB_MULTIARCH;
constexpr auto START_LIMIT = 60s;  // generous: the machine may be loaded
constexpr auto GDB_LIMIT = 240s;

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& p)
{
    struct stat st { };
    return ::lstat(p.c_str(), &st) == 0;
}

template <class Pred> bool wait_for(Pred pred, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);  // polling interval of a bounded wait
    }
    return true;
}

// A child process with its stdout and stderr in a file.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& output) : output_(output)
    {
        std::vector<char*> argv;
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Process()
    {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    bool running()
    {
        if (pid_ <= 0 || exited_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            status_ = st;
        }
        return !exited_;
    }
    bool wait_exit(Clock::duration limit)
    {
        return wait_for([&] { return !running(); }, limit);
    }
    int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_); }
    void signal(int s)
    {
        if (running()) ::kill(pid_, s);
    }
    std::string output() const { return slurp(output_); }

private:
    std::string output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// One run of the simulator with GDB's port and a working directory of its own.
struct Bench {
    std::string dir;
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> gdb;
    int port = 0;
    int pty = -1;
    std::string from_pty;

    Bench()
    {
        char tmpl[] = "/tmp/gdb_session_test.XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
    }
    ~Bench()
    {
        if (pty >= 0) ::close(pty);
        gdb.reset();
        sim.reset();
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string link() const { return dir + "/board"; }
    std::string sim_log() const { return sim ? sim->output() : std::string(); }
    bool sim_said(const std::string& text) const { return sim_log().find(text) != std::string::npos; }

    // Starts the simulator on a free port (port 0: it prints the one it got).
    bool start_sim(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {SIM, "--image", IMAGE, "--gdb", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<Process>(args, dir + "/sim.log");
        if (!sim->started()) return false;
        const std::regex announced("GDB server on 127\\.0\\.0\\.1:([0-9]+)");
        return wait_for(
                   [&] {
                       std::smatch m;
                       const std::string log = sim_log();
                       if (!std::regex_search(log, m, announced)) return !sim->running();
                       port = std::stoi(m[1]);
                       return true;
                   },
                   START_LIMIT) &&
            port > 0;
    }

    // GDB in batch mode with a command file: the connection, then `commands`.
    void start_gdb(const std::string& elf, const std::vector<std::string>& commands, const std::string& name = "gdb")
    {
        std::ofstream script(dir + "/" + name + ".cmd");
        script << "set pagination off\nset confirm off\nset width 0\n";
        script << "target remote 127.0.0.1:" << port << "\n";
        for (const auto& c : commands) script << c << "\n";
        script.close();
        gdb = std::make_unique<Process>(
            std::vector<std::string>{GDB, "-batch", "-nx", "-x", dir + "/" + name + ".cmd", elf},
            dir + "/" + name + ".log");
    }

    // A GDB command that blocks until the test lets it go on (its file appears).
    std::string hold(const std::string& name) const
    {
        return "shell timeout 120 sh -c 'until [ -e " + dir + "/" + name + " ]; do sleep 0.01; done'";
    }
    void release(const std::string& name) const { std::ofstream(dir + "/" + name) << "go\n"; }

    bool open_pty()
    {
        if (!wait_for([&] { return exists(link()); }, START_LIMIT)) return false;
        pty = ::open(link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (pty < 0) return false;
        termios t{};
        ::tcgetattr(pty, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(pty, TCSANOW, &t);
        return true;
    }
    void drain_pty()
    {
        char buf[4096];
        ssize_t n;
        while (pty >= 0 && (n = ::read(pty, buf, sizeof buf)) > 0) from_pty.append(buf, static_cast<std::size_t>(n));
    }
    bool write_pty(const char* text)
    {
        return ::write(pty, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    }
};

// Expected texts in GDB's output, each after the previous one.
::testing::AssertionResult in_order(const std::string& out, const std::vector<std::string>& patterns)
{
    std::size_t from = 0;
    for (const auto& p : patterns) {
        std::smatch m;
        const std::string rest = out.substr(from);
        if (!std::regex_search(rest, m, std::regex(p)))
            return ::testing::AssertionFailure() << "'" << p << "' not found after offset " << from << " in:\n" << out;
        from += static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    return ::testing::AssertionSuccess();
}

struct Scenario {
    const char* name;
    std::vector<std::string> sim_args;
    std::vector<std::string> gdb;  // after `target remote`
    std::vector<std::string> expect;  // in GDB's output, in order
    // Work beside GDB, called until it returns true (then GDB is waited for).
    std::function<::testing::AssertionResult(Bench&)> during;
    // Checks once GDB has ended.
    std::function<::testing::AssertionResult(Bench&)> after;
    std::function<std::string(Bench&)> elf;  // the ELF GDB loads (default melvorn.elf)
    bool run_ends = false;  // the simulator ends with the session
};

::testing::AssertionResult ok()
{
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult fail(const std::string& what)
{
    return ::testing::AssertionFailure() << what;
}

// GDB is inside `continue` once the board has run far enough to be configured by
// the host (it never is while halted); then a Ctrl-C stops it. `seen` is what GDB
// prints once it knows the board is halted.
::testing::AssertionResult interrupt_with_pty(Bench& b, const std::string& seen)
{
    if (!b.open_pty()) return fail("no pty: the board never got configured");
    b.gdb->signal(SIGINT);
    if (!wait_for([&] { return b.gdb->output().find(seen) != std::string::npos; }, START_LIMIT))
        return fail("GDB never saw the board halted");
    return ok();
}

// A raw connection to the simulator's GDB port.
int connect_raw(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from `fd` until `done(text)` or the peer closes; bounded.
std::string read_raw(int fd, const std::function<bool(const std::string&)>& done)
{
    std::string text;
    const auto deadline = Clock::now() + START_LIMIT;
    while (!done(text) && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// A copy of melvorn.elf whose `cislo_cteni` starts at 50: GDB patches the file.
std::string patched_elf(Bench& b)
{
    const std::string elf = b.dir + "/modified.elf";
    std::system(("cp '" + ELF + "' '" + elf + "'").c_str());
    Process patch(
        {GDB, "-batch", "-nx", "-ex", "set write on", "-ex", "file " + elf, "-ex", "set var cislo_cteni = 50"},
        b.dir + "/patch.log");
    patch.wait_exit(GDB_LIMIT);
    return elf;
}

const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> table = {
        {"break at main: the start-up left System mode, FIQ masked, its stacks", {"--speed", "max"},
            {"break main", "continue", "p/x $cpsr & 0xff",
                "p (char*)&__cstack_top - (char*)$sp < 256 && (char*)$sp <= (char*)&__cstack_top",
                "p $sp_irq == (void*)&__irq_stack_top", "info registers cpsr", "list main"},
            {"Breakpoint 1 at", "Breakpoint 1, main \\(\\) at .*main\\.cpp", "\\$1 = 0x5f", "\\$2 = true",
                "\\$3 = true", "cpsr +0x[0-9a-f]*5f", "int main"},
            {}, {}, {}},
        {"break at ISR_SSC while frames stream, finish, watch the frame counter",
            {"--speed", "max", "--pty-link", "@LINK"},
            {"break ISR_SSC", "continue", "p cislo_cteni", "p pocet_cteni", "finish", "p cislo_cteni", "p pocet_cteni",
                "delete", "watch cislo_cteni", "continue", "p cislo_cteni", "delete", "rwatch pocet_cteni", "continue"},
            // A buffer makes two data frames: the counter moves on by 20 a handler.
            {"Breakpoint 1, ISR_SSC", "\\$1 = 10", "\\$2 = 0", "irqHandler \\(\\) at .*board_cstartup\\.S", "\\$3 = 30",
                "\\$4 = 1", "Hardware watchpoint 2: cislo_cteni", "Old value = 30", "New value = 50", "ISR_SSC",
                "\\$5 = 50",
                // The next handler reads the toggle this one set back to 0.
                "Hardware read watchpoint 3: pocet_cteni", "Value = 0", "ISR_SSC"},
            [](Bench& b) {
                if (!b.open_pty()) return fail("no pty");
                if (!b.write_pty("D")) return fail("cannot write the pty");
                return ok();
            },
            {}, {}},
        {"peripheral registers read without side effects: GDB reads AIC_IVR at every interrupt",
            {"--speed", "max", "--pty-link", "@LINK"},
            // The condition is evaluated by GDB, which reads AIC_IVR on each entry of the
            // dispatcher; were that an acknowledgement, the firmware's own read would find
            // nothing and ISR_SSC would not be reached with the first buffer.
            {"break irqHandler if *(unsigned*)0xFFFFF100 == (unsigned)&ISR_SSC", "continue",
                "p *(unsigned*)0xFFFFF100 == (unsigned)&ISR_SSC", "delete", "break ISR_SSC", "continue",
                "p cislo_cteni"},
            {"Breakpoint 1, irqHandler", "\\$1 = (1|true)", "Breakpoint 2, ISR_SSC", "\\$2 = 10"},
            [](Bench& b) {
                if (!b.open_pty()) return fail("no pty");
                if (!b.write_pty("D")) return fail("cannot write the pty");
                return ok();
            },
            {}, {}},
        {"stepi over a store: the register changes, the PC moves on by one instruction", {"--speed", "max"},
            {"break LowLevelInit", "continue",
                // Step to the first store (ARM single data transfer with L clear).
                "while (*(unsigned*)$pc & 0x0C100000) != 0x04000000", "stepi", "end", "x/i $pc",
                "p/x *(unsigned*)0xFFFFFF60", "set $before = $pc", "stepi", "p/x *(unsigned*)0xFFFFFF60",
                "p $pc == $before + 4"},
            {"Breakpoint 1, .*LowLevelInit", "str\\s+r3", "\\$1 = 0x0", "\\$2 = 0x100", "\\$3 = true"}, {}, {}, {}},
        {"load of a modified image into the flash, then monitor reset runs it", {"--speed", "max"},
            {"info mem", "load", "monitor reset", "break main", "continue", "p cislo_cteni"},
            {"0x00100000 0x00140000 flash blocksize 0x100", "Loading section \\.text", "Start address 0x00100000",
                "power-on reset", "Breakpoint 1, main", "\\$1 = 50"},
            {}, {}, patched_elf},
        {"detach: the board, halted before its first instruction, runs on", {"--speed", "max"},
            {"p/x $pc", "p/x $cpsr", "detach"},
            {"\\$1 = 0x0", "\\$2 = 0xd3", "Inferior 1 \\(Remote target\\) detached"}, {},
            [](Bench& b) {
                if (!wait_for([&] { return b.sim_said("device configured"); }, START_LIMIT))
                    return fail("the board did not run on");
                return ok();
            },
            {}},
        {"--gdb-nowait: the board runs until GDB attaches; time stands still while halted",
            {"--speed", "max", "--gdb-nowait"}, {"p $pc != 0", "monitor status", "monitor status", "detach"},
            {"\\$1 = true", "([0-9.]+ s simulated, [0-9]+ cycles)", "detached"}, {},
            [](Bench& b) {
                // The two status lines are the same: nothing ran between them.
                const std::string out = b.gdb->output();
                const std::regex status("[0-9.]+ s simulated, [0-9]+ cycles");
                std::vector<std::string> seen;
                for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it)
                    seen.push_back(it->str());
                if (seen.size() != 2 || seen[0] != seen[1])
                    return fail("status lines: " + ::testing::PrintToString(seen));
                if (seen[0].rfind("0.000000 s", 0) == 0) return fail("the board had not run before GDB attached");
                return ok();
            },
            {}},
        {"Ctrl-C interrupts the running board; a second debugger is turned away meanwhile", {"--speed", "max"},
            {"continue", "p $pc != 0", "monitor banked", "detach"},
            {"Program received signal SIGINT", "\\$1 = true", "usr/sys +sp [0-9a-f]{8}",
                "irq +sp [0-9a-f]{8} +lr [0-9a-f]{8} +spsr", "detached"},
            [](Bench& b) {
                if (!wait_for([&] { return b.sim_said("device configured"); }, START_LIMIT))
                    return fail("the board never ran");
                // A second connection while GDB is attached: refused, with a message.
                const int fd = connect_raw(b.port);
                if (fd < 0) return fail("cannot connect");
                read_raw(fd, [](const std::string&) { return false; });  // until it is closed
                ::close(fd);
                if (!b.sim_said("a second debugger")) return fail("no message about the second debugger");
                b.gdb->signal(SIGINT);
                return ok();
            },
            {}, {}},
        {"while halted the PC side loses nothing: a command waits and is answered after the detach",
            {"--speed", "max", "--pty-link", "@LINK"},
            {"continue", "monitor status", "@HOLD written", "monitor status", "detach"},
            {"SIGINT", "s simulated", "s simulated", "detached"},
            [](Bench& b) {
                if (auto r = interrupt_with_pty(b, "s simulated"); !r) return r;
                b.drain_pty();
                b.from_pty.clear();
                if (!b.write_pty("F")) return fail("cannot write the pty while halted");
                b.release("written");
                if (!wait_for(
                        [&] {
                            b.drain_pty();
                            return b.from_pty.size() >= 52;
                        },
                        START_LIMIT))
                    return fail("the reply to F never came whole: " + std::to_string(b.from_pty.size()) + " bytes");
                return ok();
            },
            {}, {}},
        {"bus power goes while halted: the host sees the device leave at once",
            {"--speed", "max", "--pty-link", "@LINK"}, {"continue", "@HOLD unplugged", "detach"},
            {"SIGINT", "detached"},
            [](Bench& b) {
                if (auto r = interrupt_with_pty(b, "SIGINT"); !r) return r;
                b.sim->signal(SIGUSR1);
                const bool gone = wait_for([&] { return !exists(b.link()); }, START_LIMIT);
                b.release("unplugged");
                if (!gone) return fail("the pty stayed while the board was halted");
                if (!b.sim_said("bus power off")) return fail("no bus power off in the log");
                return ok();
            },
            {}, {}},
        {"realtime: a long halt is not owed afterwards (no report of running behind)",
            {"--speed", "realtime", "--seconds", "0.3"}, {"monitor status", "@HOLD waited", "detach"},
            {"0.000000 s simulated", "detached"},
            [](Bench& b) {
                // The halt must outlast the pacing's 100 ms tolerance; that is what is tested.
                if (!wait_for([&] { return b.gdb->output().find("s simulated") != std::string::npos; }, START_LIMIT))
                    return fail("GDB never attached");
                const auto until = Clock::now() + 500ms;
                wait_for([&] { return Clock::now() >= until; }, 1s);
                b.release("waited");
                return ok();
            },
            [](Bench& b) {
                if (!b.sim->wait_exit(START_LIMIT)) return fail("the 0.3 s run did not end");
                if (b.sim_said("behind real time")) return fail("reported itself behind");
                if (!b.sim_said("0.300000 s simulated")) return fail("the run was cut short");
                return ok();
            },
            {}, true},
        {"malformed packets and a lost connection: messages, and the board runs on", {"--speed", "max"},
            {},  // no GDB: a connection of the test's own
            {},
            [](Bench& b) {
                const int fd = connect_raw(b.port);
                if (fd < 0) return fail("cannot connect");
                const std::string bad = "junk$g#00$m,#99$qAttached#8f";
                ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
                const std::string got =
                    read_raw(fd, [](const std::string& t) { return t.find("$1#") != std::string::npos; });
                ::close(fd);  // without a detach
                if (got.find("-") == std::string::npos) return fail("no request to send again: " + got);
                if (got.find("$E01#") == std::string::npos) return fail("no error reply: " + got);
                if (!wait_for([&] { return b.sim_said("was lost"); }, START_LIMIT))
                    return fail("no message about the loss");
                for (const char* m : {"outside any packet", "bad checksum", "malformed GDB packet 'm,'"})
                    if (!b.sim_said(m)) return fail(std::string("no message: ") + m);
                if (!wait_for([&] { return b.sim_said("device configured"); }, START_LIMIT))
                    return fail("the board did not run on");
                return ok();
            },
            {}, {}},
        {"kill ends the run", {"--speed", "max"}, {"kill"}, {"\\[Inferior 1 \\(Remote target\\) killed\\]"}, {},
            [](Bench& b) {
                if (!b.sim->wait_exit(START_LIMIT)) return fail("the simulator ran on");
                if (b.sim->exit_code() != 0) return fail("exit status " + std::to_string(b.sim->exit_code()));
                if (!b.sim_said("GDB killed the board")) return fail("no message");
                return ok();
            },
            {}, true},
    };
    return table;
}

TEST(GdbSession, Scenarios)
{
    ASSERT_EQ(::access(IMAGE.c_str(), R_OK), 0) << "no firmware image at " << IMAGE;
    ASSERT_EQ(::access(GDB.c_str(), X_OK), 0) << "gdb-multiarch is missing (./run setup installs it)";
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        Bench b;
        ASSERT_FALSE(b.dir.empty());
        std::vector<std::string> args = s.sim_args;
        for (auto& a : args)
            if (a == "@LINK") a = b.link();
        ASSERT_TRUE(b.start_sim(args)) << b.sim_log();
        std::vector<std::string> cmds = s.gdb;
        for (auto& c : cmds)
            if (c.rfind("@HOLD ", 0) == 0) c = b.hold(c.substr(6));
        if (!cmds.empty()) b.start_gdb(s.elf ? s.elf(b) : ELF, cmds);
        if (s.during) {
            EXPECT_TRUE(s.during(b)) << "GDB:\n" << (b.gdb ? b.gdb->output() : "") << "\nsimulator:\n" << b.sim_log();
        }
        std::string out;
        if (b.gdb) {
            EXPECT_TRUE(b.gdb->wait_exit(GDB_LIMIT)) << "GDB did not finish:\n" << b.gdb->output();
            out = b.gdb->output();
            EXPECT_TRUE(in_order(out, s.expect)) << "simulator:\n" << b.sim_log();
        }
        if (s.after) {
            EXPECT_TRUE(s.after(b)) << "GDB:\n" << out << "\nsimulator:\n" << b.sim_log();
        }
        if (!s.run_ends) {
            EXPECT_TRUE(b.sim->running()) << "the simulator runs on:\n" << b.sim_log();
            b.sim->signal(SIGTERM);
            EXPECT_TRUE(b.sim->wait_exit(START_LIMIT));
        }
        EXPECT_EQ(b.sim->exit_code(), 0) << b.sim_log();
    }
}

TEST(GdbCli, OptionsAndTheirErrors)
{
    struct Case {
        std::vector<const char*> args;
        int port;  // -1: an error
        bool nowait;
        const char* error;
    };
    const Case cases[] = {
        {{"--gdb", "3333"}, 3333, false, ""},
        {{"--gdb", "0", "--gdb-nowait"}, 0, true, ""},
        {{"--gdb-nowait", "--gdb=65535"}, 65535, true, ""},
        {{"--gdb", "65536"}, -1, false, "bad value for --gdb: '65536' (a TCP port, 0 to 65535)"},
        {{"--gdb", "33x"}, -1, false, "bad value for --gdb: '33x'"},
        {{"--gdb", "-1"}, -1, false, "bad value for --gdb"},
        {{"--gdb"}, -1, false, "option --gdb needs a value (PORT)"},
        {{"--gdb-nowait"}, -1, false, "--gdb-nowait needs --gdb PORT"},
        {{"--gdb-nowait=1", "--gdb", "1"}, -1, false, "option --gdb-nowait takes no value"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"melvorn-sim", "--image", "x.bin"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sim::cli::RunSettings rs;
        std::string error;
        const bool parsed = sim::cli::parse(static_cast<int>(argv.size()), argv.data(), rs, error);
        EXPECT_EQ(parsed, c.port >= 0) << c.args[0] << ": " << error;
        if (parsed) {
            EXPECT_EQ(rs.gdb_port, c.port);
            EXPECT_EQ(rs.gdb_nowait, c.nowait);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(GdbCli, APortInUseIsAOneLineError)
{
    Bench first;
    ASSERT_TRUE(first.start_sim({})) << first.sim_log();
    Process second({SIM, "--image", IMAGE, "--gdb", std::to_string(first.port)}, first.dir + "/second.log");
    ASSERT_TRUE(second.wait_exit(START_LIMIT));
    EXPECT_EQ(second.exit_code(), 2);
    EXPECT_EQ(slurp(first.dir + "/second.log"),
        "melvorn-sim: cannot listen for GDB on 127.0.0.1:" + std::to_string(first.port) + ": Address already in use\n");
}

}  // namespace
