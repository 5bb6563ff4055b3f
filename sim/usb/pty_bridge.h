// The board's CDC data pipe as a pseudo-terminal, the way an operating system shows a
// USB serial port: the pty appears once the host has configured the device, under a
// name in the ports directory (COMn) and/or a symlink, and is closed when the device
// goes (bus power off, unplug, a reset it does not come back from); the next
// enumeration makes a new one. What a client writes goes out as bulk OUT packets (one
// write, at most 64 bytes, one packet: a reader thread takes each write off the pty as
// soon as the kernel hands it over, whatever the simulator's pace; a pty keeps no
// write boundaries, so writes the kernel delivers together still make one packet;
// what a client wrote just before it closed goes out too, then); bulk IN packets are
// written to the pty. A client that stops reading fills the pty, and then the host
// stops taking IN packets, so the device sees its endpoint stay busy; the data frames the board then
// drops are counted (FrameGaps) and logged with their times.
// One bridge per link path on the machine: a second run asking for a path that a
// running one serves is refused at start, so that it cannot take over (and on exit
// remove) the other's link.
#pragma once

#include "chip/model.h"
#include "usb/frame_gaps.h"
#include "usb/usb_host.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// The ports directory: $TRASKEN_PORTS, else $HOME/.trasken/ports ("" when neither is set).
std::string ports_directory();
// "COM1".."COM63": true, with n set.
bool parse_com_name(const std::string& name, unsigned& n);

struct PtyBridgeOptions {
    std::string com_name;  // register the pty as this entry of the ports directory
    std::string ports_dir;  // where COMn goes (ports_directory() when empty)
    std::string link_path;  // and/or a symlink here
    const Scheduler* clock = nullptr;  // the times in the log of lost frames
};

class PtyBridge {
public:
    // Throws std::runtime_error (one line) when a link path is taken by something
    // that is not a symlink or served by another running bridge, when the directory
    // of --pty-link does not exist, the ports directory TRASKEN_PORTS names is not
    // there, or the default one cannot be made.
    PtyBridge(UsbHost& host, Log& log, PtyBridgeOptions opt);
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    bool is_open() const { return master_ >= 0; }
    const std::string& slave_path() const { return slave_path_; }
    std::vector<std::string> link_paths() const;
    std::uint64_t ptys_opened() const { return opened_; }
    std::uint64_t bytes_to_device() const { return to_device_; }
    // Data frames the board could not send because the client did not read.
    const FrameGaps& frame_gaps() const { return gaps_; }
    // Closes the pty and removes the links (end of the run).
    void close();

private:
    void open_pty();
    void poll();
    void send_next_write();
    void reader();
    bool client_present() const;
    bool flush_in();
    std::vector<std::string> place_links();  // the links it made
    void remove_links();
    void claim(const std::string& link);
    Picos now() const { return opt_.clock ? opt_.clock->now() : 0; }
    void report(const FrameGaps::Gap& g);

    UsbHost& host_;
    Log& log_;
    PtyBridgeOptions opt_;
    std::string com_path_;
    int master_ = -1;
    std::string slave_path_;
    std::vector<std::uint8_t> pending_in_;  // IN data the pty has not taken yet
    // The client's writes, as the reader thread took them off the pty.
    std::mutex mu_;
    std::deque<std::vector<std::uint8_t>> writes_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    bool writing_out_ = false;  // a bulk OUT packet is on its way
    std::uint64_t opened_ = 0, to_device_ = 0;
    FrameGaps gaps_;
    std::vector<int> claims_;  // sockets whose names mark our link paths as served
    // Last: they go first.
    Subscription on_configured_, on_gone_, on_frame_;
    CallbackGuard guard_;
};

}  // namespace sim
