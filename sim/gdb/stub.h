// The GDB remote-protocol server of melvorn-sim: one debugger at a time on a TCP port
// of 127.0.0.1. It never runs the board itself: the run loop asks run() what to do,
// calls serve() between slices (and while halted), and tells the stub how each run
// or step ended. Everything happens on the run loop's thread.
#pragma once

#include "rsp.h"
#include "target.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim::gdb {

class Stub {
public:
    // `say` gets the one-line messages for the user (connections, bad packets).
    Stub(Target& target, std::function<void(const std::string&)> say);
    ~Stub();
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

    // Listens on 127.0.0.1:port (0: a free port the system picks). `halted`: the
    // board waits for the debugger before its first instruction.
    bool listen(std::uint16_t port, bool halted, std::string& error);
    std::uint16_t port() const { return port_; }

    enum class Run { Halted, Continue, Step };
    Run run() const { return run_; }
    bool connected() const { return client_ >= 0; }
    // The debugger asked to kill the board: the run ends.
    bool kill_requested() const { return kill_; }

    // Accepts, reads and answers what has arrived, waiting up to timeout_ms for the
    // first byte (0: only what is there).
    void serve(int timeout_ms);
    // The run or step the stub asked for stopped.
    void stopped(Halt why);
    // The run ends (time limit, signal, program exit, kill): the debugger hears of it.
    void run_ended();

private:
    struct Watch {
        std::uint32_t address, length;
        WatchType type;
    };

    void accept_client();
    void drop_client(const std::string& why);
    void read_client();
    void handle(const Incoming& in);
    void packet(const std::string& p);
    void reply(const std::string& payload);
    void send_raw(const std::string& bytes);
    void halt(Halt why);
    std::string stop_reply() const;
    void resume(Run how);

    std::string read_registers();
    bool write_registers(const std::string& hex);
    std::uint32_t read_register(const RegisterInfo& r);
    void write_register(const RegisterInfo& r, std::uint32_t v);
    std::string read_memory(std::uint32_t address, std::uint32_t length);
    std::string breakpoint_packet(const std::string& p, bool insert);
    std::string qxfer(const std::string& p);
    std::string flash_packet(const std::string& p);
    std::string monitor(const std::string& command);
    std::string malformed(const std::string& p);
    void forget_breakpoints();

    Target& target_;
    std::function<void(const std::string&)> say_;
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::string peer_;
    PacketReader reader_;
    bool no_ack_ = false;
    bool swbreak_ = false;
    std::string last_reply_;
    Run run_ = Run::Continue;
    Halt last_halt_ = Halt::Attached;
    bool kill_ = false;
    struct Breakpoint {
        unsigned software = 0, hardware = 0;  // Z0 and Z1 insertions at the address
    };
    std::map<std::uint32_t, Breakpoint> breakpoints_;
    std::vector<Watch> watches_;
    Watch hit_{};
};

}  // namespace sim::gdb
