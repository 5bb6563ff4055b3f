// The USB host and cable of the simulated board: a full-speed root port that sees the
// device attach (bus power on PA17, D+ pull-up switched by PA16 low or TXVC's PUON),
// resets and enumerates it as an operating system does, opens its CDC ACM function
// as a serial driver does, and then moves bulk data within full-speed bandwidth:
// a start of frame every 1 ms, transactions that take their time on the wire, at
// most 19 full-size bulk packets a frame, NAKed endpoints tried again later.
// Every descriptor is checked against USB 2.0 chapter 9 and every data toggle
// against the sequence the pipe must follow; departures are reported as violations.
#pragma once

#include "board/pins.h"
#include "chip/listeners.h"
#include "chip/model.h"
#include "chip/udp.h"
#include "usb/chapter9.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

enum class Outcome {
    Data,  // an IN transfer returned data (possibly none)
    Ack,  // an OUT or no-data transfer completed
    Stall,
    Timeout,  // no answer after three tries, or NAKed beyond the transfer's time limit
    Gone,  // the device went (unplug, bus power off, bus reset) before it completed
};
const char* to_string(Outcome o);

struct ControlResult {
    Outcome outcome = Outcome::Timeout;
    std::vector<std::uint8_t> data;
};

// `SETUP <bmRequestType> <bRequest> <wValue> <wIndex> <wLength> -> <data bytes | ACK | STALL>`
std::string format_usb_log_line(const SetupPacket& s, const ControlResult& r);
// A bulk OUT packet as --usb-log has it, once the device answered it (NAKs aside):
// "OUT 01 12.000061000 s: 45 -> ACK", the endpoint, the simulated time of its end,
// its bytes (none for a zero-length packet) and the handshake.
std::string format_usb_log_out(std::uint8_t ep, Picos at, const std::vector<std::uint8_t>& packet, Outcome o);

struct EndpointInfo {
    std::uint8_t address = 0;  // bit 7: IN
    std::uint8_t attributes = 0;
    std::uint16_t max_packet = 0;
    std::uint8_t interval = 0;
};

struct Enumeration {
    bool configured = false;
    std::uint8_t address = 0;
    std::vector<std::uint8_t> first_device_read;  // the answer to the 64-byte request
    std::vector<std::uint8_t> device_descriptor;
    std::vector<std::uint8_t> configuration;  // the whole configuration set
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings;
    bool qualifier_stalled = false;
    std::string product;  // iProduct in ASCII where it is
    // CDC ACM function found in the configuration.
    bool cdc = false;
    std::uint8_t comm_interface = 0;
    EndpointInfo bulk_in, bulk_out, notify;
    std::vector<std::uint8_t> line_coding;  // what GET_LINE_CODING returned at open
    std::string failure;  // why the last attempt stopped, when it did
};

struct UsbHostTiming {
    Picos attach_debounce = 100'000'000'000;  // 100 ms
    Picos reset = 10'000'000'000;  // SE0 for 10 ms
    Picos reset_recovery = 10'000'000'000;
    Picos set_address_recovery = 2'000'000'000;
    Picos resume_signal = 20'000'000'000;  // K state for 20 ms
    Picos nak_retry_first = 1'000'000;  // a NAKed pipe is tried again 1 us later,
    Picos nak_retry = 50'000'000;  // backing off to 50 us while it keeps NAKing
    Picos control_limit = 5'000'000'000'000;  // a control transfer gives up after 5 s
};

struct UsbHostOptions {
    bool vbus = true;  // bus power at start
    bool auto_enumerate = true;  // enumerate and configure on attach
    bool cdc_open = true;  // send the serial driver's requests after configuration
    bool stream = true;  // keep polling bulk IN (and the interrupt endpoint) once open
    std::array<std::uint8_t, 7> line_coding = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};  // 115200 8N1
    std::uint16_t control_line_state = 0x0003;  // DTR and RTS
    std::uint8_t address = 1;
    // A queued bulk IN transfer is NAK-polled back to back, as a host controller does,
    // instead of backing off: for a host that passes another stack's transfers through.
    bool in_transfers_back_to_back = false;
    UsbHostTiming timing;
};

class UsbHost final : public UsbBusHost {
public:
    enum class State { Detached, Debouncing, Resetting, Enumerating, Configured, Idle, Suspended };

    UsbHost(Services& s, Udp& udp, UsbHostOptions opt = {});
    ~UsbHost() override;
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // --- cable and bus ---------------------------------------------------------------
    // Bus power is the cable's: the host alone drives the board's VBUS line (PA17).
    void set_vbus(bool on);
    bool vbus() const { return vbus_; }
    void toggle_vbus() { set_vbus(!vbus_); }
    void unplug() { set_vbus(false); }
    void plug() { set_vbus(true); }
    void bus_reset();  // reset the port and enumerate again
    void suspend();
    void resume();
    void chip_reset() override;  // the chip was reset: bus power is driven again
    bool attached() const { return attached_; }
    // Another host took the port: this one drives nothing any more.
    bool retired() const { return retired_; }
    State state() const { return state_; }
    std::uint64_t frames() const { return frames_; }

    // --- transfers (complete in simulated time; callbacks run in the scheduler) -------
    // A control transfer to the device's current address.
    void control(const SetupPacket& s, std::vector<std::uint8_t> out, std::function<void(const ControlResult&)> done);
    // One bulk (or interrupt) OUT packet; at most the endpoint's max packet size.
    void bulk_out(std::uint8_t ep, std::vector<std::uint8_t> packet, std::function<void(Outcome)> done);
    // One bulk (or interrupt) IN packet, polled until data, stall or the device goes.
    void bulk_in(
        std::uint8_t ep, std::uint16_t max_packet, std::function<void(Outcome, const std::vector<std::uint8_t>&)> done);
    void clear_halt(std::uint8_t ep, std::function<void(const ControlResult&)> done);

    // --- the open serial function (what the pty bridge uses) ------------------------
    // `ready` says whether the receiver can take a full packet now; bulk IN is polled
    // only while it can, and not at all without a sink (no client has the port open).
    // `deliver` gets each IN packet.
    void set_in_sink(std::function<bool()> ready, std::function<void(const std::vector<std::uint8_t>&)> deliver);
    // The listeners below are called until the handle they return goes.
    [[nodiscard]] Subscription on_configured(std::function<void()> fn)
    {
        return configured_listeners_.add(std::move(fn));
    }
    [[nodiscard]] Subscription on_gone(std::function<void()> fn) { return gone_listeners_.add(std::move(fn)); }
    // Per frame, before the frame's transactions are chosen (the bridge reads its pty here).
    [[nodiscard]] Subscription on_frame(std::function<void()> fn) { return frame_listeners_.add(std::move(fn)); }
    std::size_t out_queue() const { return bulk_out_q_.size(); }

    // --- primitives for a host that runs the enumeration itself (auto_enumerate off) ---
    // The port finished a reset (after attach or bus_reset()) and is enabled at address 0.
    [[nodiscard]] Subscription on_port_ready(std::function<void()> fn) { return ready_listeners_.add(std::move(fn)); }
    // The device left the bus (bus power off, pull-up off, chip reset).
    [[nodiscard]] Subscription on_detach(std::function<void()> fn) { return detach_listeners_.add(std::move(fn)); }
    // Resets the port; `then` runs after the reset recovery, if the device is still there.
    void reset_port(std::function<void()> then);
    // SET_ADDRESS to the default address; from its success (after the recovery time)
    // transfers go to `address`.
    void set_address(std::uint8_t address, std::function<void(Outcome)> done);
    // bMaxPacketSize0 as read from the device descriptor.
    void set_ep0_size(std::uint8_t size) { ep0_size_ = size ? size : 8; }
    std::uint8_t address() const { return address_; }
    bool port_enabled() const { return port_enabled_; }
    // The device's IN endpoint holds a packet it has not had taken.
    bool in_waiting(std::uint8_t ep) const { return udp_.in_ready(ep & 0x0F); }
    // The device has made a packet ready on an IN endpoint (TXPKTRDY set).
    [[nodiscard]] Subscription on_in_ready(std::function<void(unsigned ep)> fn)
    {
        return in_ready_listeners_.add(std::move(fn));
    }

    // --- what happened ----------------------------------------------------------------
    const Enumeration& enumeration() const { return enum_; }
    const std::vector<std::string>& violations() const { return violations_; }
    const std::vector<std::string>& control_log() const { return control_log_; }
    void set_usb_log(std::FILE* f) { usb_log_ = f; }
    std::uint64_t in_packets() const { return in_packets_; }
    std::uint64_t in_bytes() const { return in_bytes_; }
    // Most bulk data packets (IN and OUT) moved in one frame.
    std::uint64_t max_packets_per_frame() const { return max_per_frame_; }
    std::uint64_t naks() const { return naks_; }
    std::uint64_t enumerations() const { return enumerations_; }

private:
    struct ControlJob {
        SetupPacket setup;
        std::vector<std::uint8_t> out;
        std::function<void(const ControlResult&)> done;
        int stage = 0;  // 0 setup, 1 data, 2 status
        std::vector<std::uint8_t> in;
        std::size_t out_pos = 0;
        bool data1 = true;
        int errors = 0;
        int naks = 0;
        Picos started = 0;
        Picos retry_at = 0;
    };
    struct OutJob {
        std::uint8_t ep;
        std::vector<std::uint8_t> packet;
        std::function<void(Outcome)> done;
        int errors = 0;
    };
    struct InJob {
        std::uint8_t ep;
        std::uint16_t max_packet;
        std::function<void(Outcome, const std::vector<std::uint8_t>&)> done;
        int errors = 0;
    };
    enum class Kind { None, Interrupt, Control, BulkOut, BulkIn, Stream };

    void lines_changed();
    void retire();
    void update_attach();
    void start_frames();
    void stop_frames();
    void frame_tick();
    void schedule_next(Picos when);
    void start_transaction(std::uint64_t bits, std::uint64_t epoch, std::function<void()> at_end);
    void cancel_engine();
    void kick();
    void next_transaction();
    bool fits(std::uint64_t bits) const;
    Picos bits_time(std::uint64_t bits) const;
    void run_control_stage(ControlJob& j);
    void finish_control(ControlResult r);
    void log_control(const SetupPacket& s, const ControlResult& r);  // the control log and --usb-log
    void run_bulk_out();
    void run_bulk_in();
    void run_stream_in();
    void run_interrupt_poll();
    bool check_in_toggle(std::uint8_t ep, bool data1);
    Picos nak_backoff(int& naks);
    void park_stream(std::uint8_t ep);
    void park_in_job(std::uint8_t ep);
    struct Park {
        bool parked = false;
        Picos start = 0;
    };
    void park(std::uint8_t ep, Park& p, Picos& retry);
    void unpark(Park& p, Picos& retry);
    void in_ready(unsigned ep);
    void fail_all(Outcome why);
    void port_reset(std::function<void()> then);
    void bring_up();
    void begin_enumeration();
    void enum_fail(const std::string& why);
    void violation(const std::string& what);
    void violations(const std::vector<std::string>& found);
    // The enumeration's steps; ENUMERATION (enumeration.cpp) gives their order.
    static constexpr std::size_t ENUM_STEPS = 13;
    static const std::array<void (UsbHost::*)(), ENUM_STEPS> ENUMERATION;
    void enum_run(std::size_t step);
    void enum_next();
    std::function<void(const ControlResult&)> enum_answer(std::function<void(const ControlResult&)> fn);
    void read_first_device_descriptor();
    void reset_again();
    void assign_address();
    void read_device_descriptor();
    void read_configuration_header();
    void read_configuration_set();
    void read_device_qualifier();
    void read_strings();
    void select_configuration();
    bool opens_serial() const;
    void set_line_coding();
    void set_control_line_state();
    void get_line_coding();
    void become_configured();
    void gone();
    void unbind();
    void get_descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t lang, std::uint16_t length,
        std::function<void(const ControlResult&)> then);
    void parse_configuration();
    void fetch_string(std::size_t k);
    void log(const std::string& line);

    Services& s_;
    Udp& udp_;
    UsbHostOptions opt_;
    bool vbus_ = true;
    bool retired_ = false;
    bool attached_ = false;
    bool port_enabled_ = false;
    bool in_reset_ = false;
    bool se0_from_pulldowns_ = false;
    State state_ = State::Detached;
    std::uint64_t epoch_ = 0;  // bumps whenever the device goes; stale callbacks check it
    std::uint8_t address_ = 0;
    std::uint8_t ep0_size_ = 64;  // what the host assumes before it has read the descriptor

    // frames and transactions
    bool frames_running_ = false;
    Picos frame_start_ = 0;
    std::uint16_t frame_ = 0;
    std::uint64_t frames_ = 0;
    bool busy_ = false;  // a wake-up of the engine is scheduled
    bool in_flight_ = false;  // a transaction is on the wire
    Scheduler::Id next_id_ = 0, flight_id_ = 0;
    Picos next_at_ = NEVER;
    Scheduler::Id frame_id_ = 0;
    std::uint64_t data_this_frame_ = 0;
    bool interrupt_due_ = false;
    std::uint64_t interrupt_countdown_ = 0;
    Picos bulk_out_retry_ = 0, bulk_in_retry_ = 0, stream_retry_ = 0;

    std::deque<ControlJob> control_q_;
    std::deque<OutJob> bulk_out_q_;
    std::deque<InJob> bulk_in_q_;
    std::map<std::uint8_t, bool> toggles_;  // host's toggle per endpoint address (next expected / sent)

    std::function<bool()> sink_ready_;
    std::function<void(const std::vector<std::uint8_t>&)> sink_deliver_;
    bool stream_open_ = false;
    bool bound_ = false;  // the serial function is bound (from configuration until the device goes)
    int stream_errors_ = 0;
    bool stream_silent_ = false;  // the read pipe gets no answer (reported once)

    Enumeration enum_;
    std::size_t enum_step_ = 0;
    int enum_attempts_ = 0;
    std::vector<std::uint8_t> strings_wanted_;
    std::uint16_t string_lang_ = 0;
    std::uint64_t enumerations_ = 0;
    std::vector<std::string> violations_;
    std::vector<std::string> control_log_;
    std::FILE* usb_log_ = nullptr;
    Listeners<> configured_listeners_, gone_listeners_, frame_listeners_;
    Listeners<> ready_listeners_, detach_listeners_;
    Listeners<unsigned> in_ready_listeners_;
    void port_ready();

    std::uint64_t in_packets_ = 0, in_bytes_ = 0, max_per_frame_ = 0, naks_ = 0;
    int bulk_out_naks_ = 0, bulk_in_naks_ = 0;
    Park stream_park_, in_job_park_;
    Subscription lines_watch_;  // last: it goes first
};

}  // namespace sim
