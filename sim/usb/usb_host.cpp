#include "usb/usb_host.h"

namespace sim {

using namespace usb;

UsbHost::UsbHost(Services& s, Udp& udp, UsbHostOptions opt) : s_(s), udp_(udp), opt_(std::move(opt))
{
    vbus_ = opt_.vbus;
    udp_.attach_host(this, [this] { retire(); });
    lines_watch_ = s_.lines.watch([this](unsigned line, bool) {
        if (line == board::USB_PULLUP_LINE || line == board::VBUS_LINE) lines_changed();
    });
    udp_.on_pullup_change([this] { lines_changed(); });
    udp_.on_in_ready([this](unsigned ep) { in_ready(ep); });
    chip_reset();
}

UsbHost::~UsbHost()
{
    if (!retired_) cancel_engine();
    if (frames_running_) s_.sched.cancel(frame_id_);
    udp_.detach_host(this);
}

void UsbHost::retire()
{
    // Cancel what is scheduled and forget the device without telling the listeners:
    // the new host starts from the cable as it finds it.
    ++epoch_;
    stop_frames();
    control_q_.clear();
    bulk_out_q_.clear();
    bulk_in_q_.clear();
    in_job_park_.parked = false;
    attached_ = port_enabled_ = stream_open_ = false;
    enum_.configured = false;
    state_ = State::Detached;
    retired_ = true;
}

void UsbHost::log(const std::string& line)
{
    s_.log.info("USB host: " + line);
}

void UsbHost::violation(const std::string& what)
{
    violations_.push_back(what);
    log("violation: " + what);
}

void UsbHost::chip_reset()
{
    if (retired_) return;
    // The chip's reset dropped every scheduled event: start again from the cable.
    const bool was_attached = attached_;
    ++epoch_;
    if (frames_running_) s_.sched.cancel(frame_id_);
    frames_running_ = false;
    cancel_engine();
    port_enabled_ = in_reset_ = se0_from_pulldowns_ = false;
    attached_ = false;
    enum_.configured = false;
    stream_open_ = false;
    address_ = 0;
    state_ = State::Detached;
    fail_all(Outcome::Gone);
    unbind();
    if (was_attached) detach_listeners_.notify();
    s_.lines.drive_external(board::VBUS_LINE, vbus_ ? 1 : 0);
    update_attach();
}

void UsbHost::set_vbus(bool on)
{
    if (on == vbus_ || retired_) return;
    vbus_ = on;
    log(on ? "bus power on" : "bus power off");
    s_.lines.drive_external(board::VBUS_LINE, on ? 1 : 0);
    lines_changed();
}

void UsbHost::lines_changed()
{
    if (!retired_) update_attach();
}

void UsbHost::update_attach()
{
    const bool pullup = !s_.lines.level(board::USB_PULLUP_LINE) || udp_.internal_pullup();
    // With the cable in and D+ not pulled up, the host's pull-downs hold SE0.
    if (vbus_ && !pullup && !se0_from_pulldowns_ && !in_reset_) {
        se0_from_pulldowns_ = true;
        udp_.bus_reset_start();
    } else if (pullup && se0_from_pulldowns_) {
        se0_from_pulldowns_ = false;
        udp_.bus_reset_end();
    }
    const bool now = vbus_ && pullup;
    if (now == attached_) return;
    attached_ = now;
    if (now) {
        log("device attached");
        state_ = State::Debouncing;
        const std::uint64_t epoch = epoch_;
        s_.sched.after(opt_.timing.attach_debounce, [this, epoch] {
            if (epoch == epoch_ && attached_) bring_up();
        });
    } else {
        log("device detached");
        gone();
        detach_listeners_.notify();
        port_enabled_ = false;
        in_reset_ = false;
        stop_frames();
        state_ = State::Detached;
        address_ = 0;
    }
}

void UsbHost::gone()
{
    ++epoch_;
    enum_.configured = false;
    stream_open_ = false;
    cancel_engine();
    fail_all(Outcome::Gone);
    unbind();
}

void UsbHost::unbind()
{
    if (!bound_) return;
    bound_ = false;
    gone_listeners_.notify();
}

void UsbHost::fail_all(Outcome why)
{
    auto controls = std::move(control_q_);
    auto outs = std::move(bulk_out_q_);
    auto ins = std::move(bulk_in_q_);
    control_q_.clear();
    bulk_out_q_.clear();
    bulk_in_q_.clear();
    for (auto& j : controls) {
        ControlResult r{why, {}};
        log_control(j.setup, r);
        if (j.done) j.done(r);
    }
    for (auto& j : outs)
        if (j.done) j.done(why);
    if (in_job_park_.parked) bulk_in_retry_ = 0;
    in_job_park_.parked = false;
    for (auto& j : ins)
        if (j.done) j.done(why, {});
}

void UsbHost::port_reset(std::function<void()> then)
{
    const bool was_open = enum_.configured;
    ++epoch_;
    enum_.configured = false;
    stream_open_ = false;
    cancel_engine();
    fail_all(Outcome::Gone);
    if (was_open) {
        // The serial function stays bound across a reset of its device, as a
        // reset-aware driver keeps its tty; data waits until it is configured again.
        log("bus reset of a configured device");
    }
    stop_frames();
    port_enabled_ = false;
    in_reset_ = true;
    state_ = State::Resetting;
    if (se0_from_pulldowns_) se0_from_pulldowns_ = false;
    udp_.bus_reset_start();
    const std::uint64_t epoch = epoch_;
    s_.sched.after(opt_.timing.reset, [this, epoch, then = std::move(then)]() mutable {
        if (epoch != epoch_) return;
        in_reset_ = false;
        udp_.bus_reset_end();
        if (!attached_) return;
        port_enabled_ = true;
        address_ = 0;
        ep0_size_ = enum_.device_descriptor.size() >= 8 ? enum_.device_descriptor[7] : 64;
        if (ep0_size_ == 0) ep0_size_ = 8;
        toggles_.clear();
        start_frames();
        s_.sched.after(opt_.timing.reset_recovery, [this, epoch, then = std::move(then)] {
            if (epoch != epoch_) return;
            then();
        });
    });
}

void UsbHost::bus_reset()
{
    if (!attached_) return;
    log("bus reset");
    bring_up();
}

void UsbHost::bring_up()
{
    // A device that came, or that the host resets, is enumerated; or, for a host that
    // enumerates it itself, the port is reset and handed over.
    enum_attempts_ = 0;
    if (opt_.auto_enumerate) {
        begin_enumeration();
    } else {
        port_reset([this] { port_ready(); });
    }
}

void UsbHost::port_ready()
{
    state_ = State::Idle;
    ready_listeners_.notify();
}

void UsbHost::reset_port(std::function<void()> then)
{
    if (!attached_ || retired_) return;
    port_reset([this, then = std::move(then)] {
        state_ = State::Idle;
        if (then) then();
    });
}

void UsbHost::set_address(std::uint8_t address, std::function<void(Outcome)> done)
{
    address_ = 0;
    SetupPacket s{0x00, SET_ADDRESS, address, 0, 0};
    const std::uint64_t epoch = epoch_;
    control(s, {}, [this, address, epoch, done = std::move(done)](const ControlResult& r) {
        if (epoch != epoch_ || r.outcome != Outcome::Ack) {
            if (done) done(epoch != epoch_ ? Outcome::Gone : r.outcome);
            return;
        }
        address_ = address;
        s_.sched.after(opt_.timing.set_address_recovery, [this, epoch, done] {
            if (done) done(epoch == epoch_ ? Outcome::Ack : Outcome::Gone);
        });
    });
}

void UsbHost::suspend()
{
    if (!port_enabled_ || state_ == State::Suspended) return;
    log("suspend");
    stop_frames();
    state_ = State::Suspended;
}

void UsbHost::resume()
{
    if (state_ != State::Suspended) return;
    log("resume");
    udp_.resume_signal();
    const std::uint64_t epoch = epoch_;
    s_.sched.after(opt_.timing.resume_signal, [this, epoch] {
        if (epoch != epoch_) return;
        state_ = enum_.configured ? State::Configured : State::Idle;
        start_frames();
    });
}

}  // namespace sim
