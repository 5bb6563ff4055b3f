#include "usb/usb_host.h"

#include <algorithm>
#include <set>

namespace sim {

namespace {
// Full speed: 12 Mbit/s. Bit counts per packet (sync, PID, payload, CRC, EOP), with
// a turn-around of 8 bit times between the packets of a transaction.
constexpr std::uint64_t TOKEN_BITS = 35, HANDSHAKE_BITS = 19, GAP_BITS = 8, DATA_OVERHEAD_BITS = 35;
constexpr std::uint64_t FRAME_BITS = 12000, EOF_GUARD_BITS = 32;
constexpr Picos FRAME = 1'000'000'000;  // 1 ms

std::uint64_t data_transaction_bits(std::size_t n)
{
    return TOKEN_BITS + GAP_BITS + DATA_OVERHEAD_BITS + 8 * n + GAP_BITS + HANDSHAKE_BITS;
}
constexpr std::uint64_t NO_DATA_BITS = TOKEN_BITS + GAP_BITS + HANDSHAKE_BITS;

enum : std::uint8_t {
    CLEAR_FEATURE = 1,
    SET_ADDRESS = 5,
    GET_DESCRIPTOR = 6,
    SET_CONFIGURATION = 9,
    SET_INTERFACE = 11
};
enum : std::uint8_t {
    DT_DEVICE = 1,
    DT_CONFIGURATION = 2,
    DT_STRING = 3,
    DT_INTERFACE = 4,
    DT_ENDPOINT = 5,
    DT_DEVICE_QUALIFIER = 6
};
enum : std::uint8_t { CDC_SET_LINE_CODING = 0x20, CDC_GET_LINE_CODING = 0x21, CDC_SET_CONTROL_LINE_STATE = 0x22 };

std::uint16_t le16(const std::vector<std::uint8_t>& d, std::size_t at)
{
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

std::string hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}
std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}
std::string ep_name(std::uint8_t ep)
{
    return "endpoint 0x" + hex2(ep);
}
}  // namespace

const char* to_string(Outcome o)
{
    switch (o) {
    case Outcome::Data: return "data";
    case Outcome::Ack: return "ACK";
    case Outcome::Stall: return "STALL";
    case Outcome::Timeout: return "TIMEOUT";
    case Outcome::Gone: return "GONE";
    }
    return "?";
}

std::array<std::uint8_t, 8> SetupPacket::bytes() const
{
    return {bmRequestType, bRequest, static_cast<std::uint8_t>(wValue), static_cast<std::uint8_t>(wValue >> 8),
        static_cast<std::uint8_t>(wIndex), static_cast<std::uint8_t>(wIndex >> 8), static_cast<std::uint8_t>(wLength),
        static_cast<std::uint8_t>(wLength >> 8)};
}

std::string format_usb_log_line(const SetupPacket& s, const ControlResult& r)
{
    std::string line = "SETUP " + hex2(s.bmRequestType) + " " + hex2(s.bRequest) + " " + hex4(s.wValue) + " " +
        hex4(s.wIndex) + " " + hex4(s.wLength) + " -> ";
    switch (r.outcome) {
    case Outcome::Data:
        if (r.data.empty()) {
            line += "ACK";
        } else {
            for (std::size_t i = 0; i < r.data.size(); ++i) line += (i ? " " : "") + hex2(r.data[i]);
        }
        break;
    case Outcome::Ack: line += "ACK"; break;
    case Outcome::Stall: line += "STALL"; break;
    case Outcome::Timeout: line += "TIMEOUT"; break;
    case Outcome::Gone: line += "GONE"; break;
    }
    return line;
}

// --- chapter 9 checks ------------------------------------------------------------------

std::vector<std::string> check_device_descriptor(const std::vector<std::uint8_t>& d)
{
    std::vector<std::string> v;
    if (d.size() < 18) {
        v.push_back("device descriptor: " + std::to_string(d.size()) + " bytes returned, 18 expected");
        return v;
    }
    if (d[0] != 18) v.push_back("device descriptor: bLength " + std::to_string(d[0]) + ", not 18");
    if (d[1] != DT_DEVICE) v.push_back("device descriptor: bDescriptorType " + std::to_string(d[1]) + ", not 1");
    const std::uint16_t bcd = le16(d, 2);
    if (bcd != 0x0100 && bcd != 0x0110 && bcd != 0x0200 && bcd != 0x0201 && bcd != 0x0210)
        v.push_back("device descriptor: bcdUSB 0x" + hex4(bcd) + " is no USB release");
    if (d[7] != 8 && d[7] != 16 && d[7] != 32 && d[7] != 64)
        v.push_back("device descriptor: bMaxPacketSize0 " + std::to_string(d[7]) + " is not 8, 16, 32 or 64");
    if (d[17] == 0) v.push_back("device descriptor: bNumConfigurations is 0");
    return v;
}

std::vector<std::string> check_configuration_descriptor(const std::vector<std::uint8_t>& d)
{
    std::vector<std::string> v;
    if (d.size() < 9) {
        v.push_back("configuration descriptor: " + std::to_string(d.size()) + " bytes, at least 9 expected");
        return v;
    }
    if (d[0] != 9) v.push_back("configuration descriptor: bLength " + std::to_string(d[0]) + ", not 9");
    if (d[1] != DT_CONFIGURATION)
        v.push_back("configuration descriptor: bDescriptorType " + std::to_string(d[1]) + ", not 2");
    const std::uint16_t total = le16(d, 2);
    if (total != d.size())
        v.push_back("configuration descriptor: wTotalLength " + std::to_string(total) + " but " +
            std::to_string(d.size()) + " bytes returned");
    if (d[5] == 0) v.push_back("configuration descriptor: bConfigurationValue 0 cannot be selected");
    if (!(d[7] & 0x80)) v.push_back("configuration descriptor: bmAttributes bit 7 must be 1");
    if (d[7] & 0x1F) v.push_back("configuration descriptor: bmAttributes reserved bits 4..0 set");

    std::set<unsigned> interfaces;
    std::set<std::uint8_t> endpoints;
    int cur_endpoints_expected = -1, cur_endpoints_seen = 0;
    std::string cur_name;
    auto close_interface = [&] {
        if (cur_endpoints_expected >= 0 && cur_endpoints_seen != cur_endpoints_expected)
            v.push_back(cur_name + ": bNumEndpoints " + std::to_string(cur_endpoints_expected) + " but " +
                std::to_string(cur_endpoints_seen) + " endpoint descriptors follow");
    };
    std::size_t pos = d[0] >= 9 ? d[0] : 9;
    while (pos < d.size()) {
        const std::uint8_t len = d[pos];
        if (len < 2) {
            v.push_back("configuration set: descriptor at offset " + std::to_string(pos) + " has bLength " +
                std::to_string(len));
            break;
        }
        if (pos + len > d.size()) {
            v.push_back("configuration set: descriptor at offset " + std::to_string(pos) + " runs past the end");
            break;
        }
        const std::uint8_t type = d[pos + 1];
        if (type == DT_INTERFACE) {
            close_interface();
            cur_name = "interface descriptor at offset " + std::to_string(pos);
            if (len != 9) {
                v.push_back(cur_name + ": bLength " + std::to_string(len) + ", not 9");
                cur_endpoints_expected = -1;
            } else {
                if (d[pos + 3] == 0) interfaces.insert(d[pos + 2]);
                if (d[pos + 2] >= d[4])
                    v.push_back(cur_name + ": bInterfaceNumber " + std::to_string(d[pos + 2]) +
                        " not below bNumInterfaces " + std::to_string(d[4]));
                cur_endpoints_expected = d[pos + 4];
                cur_endpoints_seen = 0;
            }
        } else if (type == DT_ENDPOINT) {
            const std::string name = "endpoint descriptor at offset " + std::to_string(pos);
            if (cur_endpoints_expected < 0 && cur_name.empty()) v.push_back(name + ": outside any interface");
            ++cur_endpoints_seen;
            if (len != 7) {
                v.push_back(name + ": bLength " + std::to_string(len) + ", not 7");
            } else {
                const std::uint8_t addr = d[pos + 2], attr = d[pos + 3], interval = d[pos + 6];
                const std::uint16_t mps = le16(d, pos + 4);
                if (addr & 0x70) v.push_back(name + ": reserved bits in bEndpointAddress 0x" + hex2(addr));
                if ((addr & 0x0F) == 0) v.push_back(name + ": endpoint 0 cannot be described");
                if (!endpoints.insert(addr).second) v.push_back(name + ": " + ep_name(addr) + " described twice");
                const unsigned kind = attr & 3;
                if (kind != 1 && (attr & 0xFC)) v.push_back(name + ": reserved bits in bmAttributes 0x" + hex2(attr));
                if (kind == 2 && mps != 8 && mps != 16 && mps != 32 && mps != 64)
                    v.push_back(
                        name + ": full-speed bulk wMaxPacketSize " + std::to_string(mps) + " is not 8, 16, 32 or 64");
                if (kind == 3 && (mps == 0 || mps > 64))
                    v.push_back(
                        name + ": full-speed interrupt wMaxPacketSize " + std::to_string(mps) + " is not 1 to 64");
                if (kind == 3 && interval == 0) v.push_back(name + ": interrupt bInterval 0");
                if (kind == 1 && (mps > 1023 || interval < 1 || interval > 16))
                    v.push_back(name + ": isochronous wMaxPacketSize or bInterval out of range");
                if (kind == 0) v.push_back(name + ": a control endpoint in the configuration");
            }
        } else if (type == DT_DEVICE || type == DT_CONFIGURATION || type == DT_STRING) {
            v.push_back("configuration set: descriptor type " + std::to_string(type) + " at offset " +
                std::to_string(pos) + " does not belong there");
        }
        pos += len;
    }
    close_interface();
    if (interfaces.size() != d[4])
        v.push_back("configuration descriptor: bNumInterfaces " + std::to_string(d[4]) + " but " +
            std::to_string(interfaces.size()) + " interfaces described");
    return v;
}

std::vector<std::string> check_string_descriptor(const std::vector<std::uint8_t>& d, bool language_table)
{
    std::vector<std::string> v;
    const std::string name = language_table ? "string descriptor 0" : "string descriptor";
    if (d.size() < 2) {
        v.push_back(name + ": " + std::to_string(d.size()) + " bytes returned");
        return v;
    }
    if (d[0] != d.size())
        v.push_back(
            name + ": bLength " + std::to_string(d[0]) + " but " + std::to_string(d.size()) + " bytes returned");
    if (d[1] != DT_STRING) v.push_back(name + ": bDescriptorType " + std::to_string(d[1]) + ", not 3");
    if (d[0] & 1) v.push_back(name + ": odd bLength " + std::to_string(d[0]) + " for UTF-16 text");
    if (language_table && d[0] < 4) v.push_back(name + ": no language ID");
    return v;
}

// --- the host ------------------------------------------------------------------------

UsbHost::UsbHost(Services& s, Udp& udp, UsbHostOptions opt) : s_(s), udp_(udp), opt_(std::move(opt))
{
    vbus_ = opt_.vbus;
    udp_.attach_host(this, [this] { retire(); });
    std::weak_ptr<bool> alive = alive_;
    s_.lines.watch([this, alive](unsigned line, bool) {
        if (alive.expired()) return;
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
    alive_.reset();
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
    if (was_attached)
        for (auto& fn : detach_listeners_) fn();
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
            if (epoch != epoch_ || !attached_) return;
            enum_attempts_ = 0;
            if (opt_.auto_enumerate) {
                begin_enumeration();
            } else {
                port_reset([this] { port_ready(); });
            }
        });
    } else {
        log("device detached");
        gone();
        for (auto& fn : detach_listeners_) fn();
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
    for (auto& fn : gone_listeners_) fn();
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
        const std::string line = format_usb_log_line(j.setup, r);
        control_log_.push_back(line);
        if (usb_log_) std::fprintf(usb_log_, "%s\n", line.c_str());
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
    for (auto& fn : ready_listeners_) fn();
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

// --- frames and the transaction engine ---------------------------------------------------

Picos UsbHost::bits_time(std::uint64_t bits) const
{
    return bits * 1'000'000 / 12;
}

void UsbHost::start_frames()
{
    if (frames_running_) return;
    frames_running_ = true;
    frame_id_ = s_.sched.after(0, [this] { frame_tick(); });
}

void UsbHost::stop_frames()
{
    if (frames_running_) s_.sched.cancel(frame_id_);
    frames_running_ = false;
    cancel_engine();
}

void UsbHost::frame_tick()
{
    frame_start_ = s_.sched.now();
    frame_ = static_cast<std::uint16_t>((frame_ + 1) & 0x7FF);
    ++frames_;
    data_this_frame_ = 0;
    frame_id_ = s_.sched.after(FRAME, [this] { frame_tick(); });
    udp_.sof(frame_);
    if (stream_open_ && enum_.notify.address) {
        if (interrupt_countdown_ == 0) {
            interrupt_due_ = true;
            interrupt_countdown_ = std::max<std::uint64_t>(1, enum_.notify.interval);
        }
        --interrupt_countdown_;
    }
    for (auto& fn : frame_listeners_) fn();
    // The engine waits for the frame's SOF to pass before the first transaction.
    schedule_next(frame_start_ + bits_time(TOKEN_BITS + GAP_BITS));
}

bool UsbHost::fits(std::uint64_t bits) const
{
    if (!frames_running_ || !port_enabled_) return false;
    return s_.sched.now() + bits_time(bits) <= frame_start_ + bits_time(FRAME_BITS - EOF_GUARD_BITS);
}

void UsbHost::start_transaction(std::uint64_t bits, std::uint64_t epoch, std::function<void()> at_end)
{
    in_flight_ = true;
    flight_id_ = s_.sched.after(bits_time(bits), [this, epoch, at_end = std::move(at_end)] {
        in_flight_ = false;
        if (epoch != epoch_) return;
        at_end();
        if (epoch == epoch_) next_transaction();
    });
}

void UsbHost::cancel_engine()
{
    if (busy_) s_.sched.cancel(next_id_);
    if (in_flight_) s_.sched.cancel(flight_id_);
    busy_ = in_flight_ = false;
    next_at_ = NEVER;
}

void UsbHost::kick()
{
    if (!in_flight_) schedule_next(s_.sched.now());
}

void UsbHost::schedule_next(Picos when)
{
    if (!frames_running_ || in_flight_) return;
    if (busy_) {
        if (next_at_ <= when) return;
        s_.sched.cancel(next_id_);
    }
    busy_ = true;
    next_at_ = when;
    next_id_ = s_.sched.at(when, [this] {
        busy_ = false;
        next_at_ = NEVER;
        next_transaction();
    });
}

void UsbHost::next_transaction()
{
    if (busy_) s_.sched.cancel(next_id_);
    busy_ = false;
    next_at_ = NEVER;
    if (in_flight_ || !frames_running_ || !port_enabled_) return;
    const Picos now = s_.sched.now();
    Picos earliest = NEVER;
    auto candidate = [&](Picos retry_at, std::uint64_t bits) {
        if (retry_at > now) {
            earliest = std::min(earliest, retry_at);
            return false;
        }
        return fits(bits);
    };
    const std::uint64_t epoch = epoch_;
    auto transact = [&](std::uint64_t bits, std::function<void()> at_end) {
        start_transaction(bits, epoch, std::move(at_end));
    };

    // Periodic first, then control, then bulk: the host's order within a frame.
    if (stream_open_ && interrupt_due_ && candidate(interrupt_retry_, data_transaction_bits(enum_.notify.max_packet))) {
        interrupt_due_ = false;
        const unsigned ep = enum_.notify.address & 0x0F;
        InAnswer a = udp_.in(address_, ep);
        const std::uint64_t bits = a.handshake == Handshake::Ack ? data_transaction_bits(a.data.size()) : NO_DATA_BITS;
        transact(bits, [this, ep, a = std::move(a)] {
            if (a.handshake == Handshake::Ack) {
                udp_.in_ack(address_, ep);
                if (check_in_toggle(enum_.notify.address, a.data1))
                    log("notification of " + std::to_string(a.data.size()) + " bytes on " +
                        ep_name(enum_.notify.address));
            }
        });
        return;
    }
    if (!control_q_.empty()) {
        ControlJob& j = control_q_.front();
        if (now - j.started > opt_.timing.control_limit) {
            finish_control({Outcome::Timeout, {}});
            next_transaction();
            return;
        }
        std::uint64_t bits = data_transaction_bits(8);
        if (j.stage == 1) bits = data_transaction_bits(ep0_size_);
        if (j.stage == 2) bits = data_transaction_bits(0);
        if (candidate(j.retry_at, bits)) {
            run_control_stage(j);
            return;
        }
    }
    if (!bulk_out_q_.empty() && candidate(bulk_out_retry_, data_transaction_bits(bulk_out_q_.front().packet.size()))) {
        OutJob& j = bulk_out_q_.front();
        const bool data1 = toggles_[j.ep];
        transact(data_transaction_bits(j.packet.size()), [this, data1] {
            OutJob& job = bulk_out_q_.front();
            const Handshake h = udp_.out(address_, job.ep & 0x0F, data1, job.packet);
            if (h == Handshake::Nak) {
                ++naks_;
                bulk_out_retry_ = s_.sched.now() + nak_backoff(bulk_out_naks_);
                return;
            }
            bulk_out_naks_ = 0;
            if (h == Handshake::None && ++job.errors < 3) return;
            if (h == Handshake::Ack) {
                toggles_[job.ep] = !data1;
                ++out_packets_;
                max_per_frame_ = std::max(max_per_frame_, ++data_this_frame_);
            }
            OutJob done = std::move(job);
            bulk_out_q_.pop_front();
            if (done.done)
                done.done(h == Handshake::Ack   ? Outcome::Ack
                        : h == Handshake::Stall ? Outcome::Stall
                                                : Outcome::Timeout);
        });
        return;
    }
    if (!bulk_in_q_.empty() && candidate(bulk_in_retry_, data_transaction_bits(bulk_in_q_.front().max_packet))) {
        InJob& j = bulk_in_q_.front();
        InAnswer a = udp_.in(address_, j.ep & 0x0F);
        const std::uint64_t bits = a.handshake == Handshake::Ack ? data_transaction_bits(a.data.size()) : NO_DATA_BITS;
        transact(bits, [this, a = std::move(a)] {
            InJob& job = bulk_in_q_.front();
            if (a.handshake == Handshake::Ack) udp_.in_ack(address_, job.ep & 0x0F);
            if (a.handshake == Handshake::Nak) {
                ++naks_;
                if (opt_.in_transfers_back_to_back) {
                    park_in_job(job.ep);
                    return;
                }
                bulk_in_retry_ = s_.sched.now() + nak_backoff(bulk_in_naks_);
                return;
            }
            bulk_in_naks_ = 0;
            if (a.handshake == Handshake::None && ++job.errors < 3) return;
            if (a.handshake == Handshake::Ack) {
                if (!check_in_toggle(job.ep, a.data1)) return;  // a repeat: dropped, poll again
                if (a.data.size() > job.max_packet) violation(ep_name(job.ep) + ": packet longer than wMaxPacketSize");
                ++in_packets_;
                in_bytes_ += a.data.size();
                max_per_frame_ = std::max(max_per_frame_, ++data_this_frame_);
            }
            InJob done = std::move(job);
            bulk_in_q_.pop_front();
            if (done.done)
                done.done(a.handshake == Handshake::Ack   ? Outcome::Data
                        : a.handshake == Handshake::Stall ? Outcome::Stall
                                                          : Outcome::Timeout,
                    a.data);
        });
        return;
    }
    if (stream_open_ && enum_.bulk_in.address && sink_ready_ && sink_ready_() &&
        candidate(stream_retry_, data_transaction_bits(enum_.bulk_in.max_packet))) {
        const std::uint8_t ep = enum_.bulk_in.address;
        InAnswer a = udp_.in(address_, ep & 0x0F);
        const std::uint64_t bits = a.handshake == Handshake::Ack ? data_transaction_bits(a.data.size()) : NO_DATA_BITS;
        transact(bits, [this, ep, a = std::move(a)] {
            if (a.handshake == Handshake::Ack) udp_.in_ack(address_, ep & 0x0F);
            switch (a.handshake) {
            case Handshake::Nak:
                ++naks_;
                stream_silent_ = false;
                park_stream(ep);
                return;
            case Handshake::None:
                if (++stream_errors_ >= 3) {
                    if (!stream_silent_) log(ep_name(ep) + ": no answer three times; polling again each frame");
                    stream_silent_ = true;
                    stream_errors_ = 0;
                    stream_retry_ = frame_start_ + FRAME;
                }
                return;
            case Handshake::Stall:
                // The serial driver clears the halt and reads on.
                log(ep_name(ep) + " stalled; clearing the halt");
                stream_retry_ = NEVER;
                clear_halt(ep, [this](const ControlResult&) { stream_retry_ = 0; });
                return;
            case Handshake::Ack: break;
            }
            stream_errors_ = 0;
            stream_silent_ = false;
            if (!check_in_toggle(ep, a.data1)) return;
            if (a.data.size() > enum_.bulk_in.max_packet)
                violation(ep_name(ep) + ": packet longer than wMaxPacketSize");
            ++in_packets_;
            in_bytes_ += a.data.size();
            max_per_frame_ = std::max(max_per_frame_, ++data_this_frame_);
            if (sink_deliver_) sink_deliver_(a.data);
        });
        return;
    }
    // Nothing can go now: wake at the earliest retry inside this frame; the next
    // frame's SOF wakes the engine anyway.
    if (earliest != NEVER && earliest < frame_start_ + FRAME) schedule_next(earliest);
}

// The serial driver's read pipe is NAK-polled back to back, as a host controller does
// with a bulk IN pipe that has a transfer queued. Polls that find the bank still empty
// change nothing on the device, so they are not run one by one: the pipe parks and the
// port's word that TXPKTRDY (or FORCESTALL) was set resumes it at the first poll of
// the back-to-back sequence that falls at or after that moment.
void UsbHost::park_stream(std::uint8_t ep)
{
    park(ep, stream_park_, stream_retry_);
}

// Queued bulk IN transfers, where the host polls back to back, park the same way.
void UsbHost::park_in_job(std::uint8_t ep)
{
    park(ep, in_job_park_, bulk_in_retry_);
}

void UsbHost::park(std::uint8_t ep, Park& p, Picos& retry)
{
    if (udp_.in_ready(ep & 0x0F)) {
        retry = s_.sched.now();
        return;
    }
    p.parked = true;
    p.start = s_.sched.now();
    retry = NEVER;
}

void UsbHost::unpark(Park& p, Picos& retry)
{
    const Picos period = bits_time(NO_DATA_BITS + GAP_BITS);
    const Picos now = s_.sched.now();
    const Picos polls = (now - p.start + period - 1) / period;
    naks_ += polls > 0 ? polls - 1 : 0;
    p.parked = false;
    retry = p.start + polls * period;
    if (!in_flight_) schedule_next(std::max(retry, now));
}

void UsbHost::in_ready(unsigned ep)
{
    for (auto& fn : in_ready_listeners_) fn(ep);
    if (in_job_park_.parked && !bulk_in_q_.empty() && (bulk_in_q_.front().ep & 0x0F) == ep)
        unpark(in_job_park_, bulk_in_retry_);
    if (stream_park_.parked && stream_open_ && (enum_.bulk_in.address & 0x0F) == ep)
        unpark(stream_park_, stream_retry_);
}

Picos UsbHost::nak_backoff(int& naks)
{
    // A pipe that keeps NAKing is tried again soon at first, then less often: a
    // device that refills its bank at once loses little, an idle one costs little.
    const int shift = std::min(naks, 10);
    if (naks < 10) ++naks;
    return std::min(opt_.timing.nak_retry, opt_.timing.nak_retry_first << shift);
}

bool UsbHost::check_in_toggle(std::uint8_t ep, bool data1)
{
    bool& expected = toggles_[ep];
    if (data1 != expected) {
        violation(ep_name(ep) + ": DATA" + std::string(data1 ? "1" : "0") + " where DATA" +
            std::string(expected ? "1" : "0") + " was due; packet taken as a repeat and dropped");
        return false;
    }
    expected = !expected;
    return true;
}

// --- control transfers -------------------------------------------------------------------

void UsbHost::control(
    const SetupPacket& s, std::vector<std::uint8_t> out, std::function<void(const ControlResult&)> done)
{
    if (!port_enabled_) {
        s_.sched.after(0, [s, done = std::move(done), this] {
            ControlResult r{Outcome::Gone, {}};
            control_log_.push_back(format_usb_log_line(s, r));
            if (usb_log_) std::fprintf(usb_log_, "%s\n", control_log_.back().c_str());
            if (done) done(r);
        });
        return;
    }
    ControlJob j;
    j.setup = s;
    j.out = std::move(out);
    j.out.resize(s.device_to_host() ? 0 : s.wLength);
    j.done = std::move(done);
    j.started = s_.sched.now();
    control_q_.push_back(std::move(j));
    kick();
}

void UsbHost::run_control_stage(ControlJob& j)
{
    const std::uint64_t epoch = epoch_;
    auto transact = [&](std::uint64_t bits, std::function<void()> at_end) {
        start_transaction(bits, epoch, std::move(at_end));
    };
    auto error = [this](ControlJob& job) {
        if (++job.errors >= 3) finish_control({Outcome::Timeout, {}});
    };
    auto nak = [this](ControlJob& job) {
        ++naks_;
        job.retry_at = s_.sched.now() + nak_backoff(job.naks);
    };

    if (j.stage == 0) {
        transact(data_transaction_bits(8), [this, error] {
            ControlJob& job = control_q_.front();
            const Handshake h = udp_.setup(address_, job.setup.bytes());
            if (h != Handshake::Ack) return error(job);
            job.errors = 0;
            job.stage = job.setup.wLength == 0 ? 2 : 1;
            job.data1 = true;
        });
        return;
    }
    const bool read = j.setup.device_to_host() && j.setup.wLength > 0;
    if (j.stage == 1 && read) {
        InAnswer a = udp_.in(address_, 0);
        const std::uint64_t bits = a.handshake == Handshake::Ack ? data_transaction_bits(a.data.size()) : NO_DATA_BITS;
        transact(bits, [this, a = std::move(a), error, nak] {
            ControlJob& job = control_q_.front();
            switch (a.handshake) {
            case Handshake::None: return error(job);
            case Handshake::Nak: return nak(job);
            case Handshake::Stall: return finish_control({Outcome::Stall, {}});
            case Handshake::Ack: udp_.in_ack(address_, 0); break;
            }
            job.errors = 0;
            if (a.data1 != job.data1) {
                violation("endpoint 0: DATA" + std::string(a.data1 ? "1" : "0") + " in the data stage where DATA" +
                    std::string(job.data1 ? "1" : "0") + " was due; packet dropped");
                return;
            }
            job.data1 = !job.data1;
            if (a.data.size() > ep0_size_)
                violation("endpoint 0: " + std::to_string(a.data.size()) + "-byte packet, bMaxPacketSize0 is " +
                    std::to_string(ep0_size_));
            job.in.insert(job.in.end(), a.data.begin(), a.data.end());
            if (job.in.size() > job.setup.wLength) {
                violation("endpoint 0: " + std::to_string(job.in.size()) + " bytes returned for wLength " +
                    std::to_string(job.setup.wLength));
                job.in.resize(job.setup.wLength);
            }
            if (a.data.size() < ep0_size_ || job.in.size() >= job.setup.wLength) job.stage = 2;
        });
        return;
    }
    if (j.stage == 1) {
        const std::size_t n = std::min<std::size_t>(ep0_size_, j.out.size() - j.out_pos);
        std::vector<std::uint8_t> packet(j.out.begin() + static_cast<std::ptrdiff_t>(j.out_pos),
            j.out.begin() + static_cast<std::ptrdiff_t>(j.out_pos + n));
        transact(data_transaction_bits(n), [this, packet = std::move(packet), error, nak] {
            ControlJob& job = control_q_.front();
            const Handshake h = udp_.out(address_, 0, job.data1, packet);
            switch (h) {
            case Handshake::None: return error(job);
            case Handshake::Nak: return nak(job);
            case Handshake::Stall: return finish_control({Outcome::Stall, {}});
            case Handshake::Ack: break;
            }
            job.errors = 0;
            job.data1 = !job.data1;
            job.out_pos += packet.size();
            if (job.out_pos >= job.out.size()) job.stage = 2;
        });
        return;
    }
    // Status stage, always DATA1, in the direction opposite to the data.
    if (read) {
        transact(data_transaction_bits(0), [this, error, nak] {
            ControlJob& job = control_q_.front();
            const Handshake h = udp_.out(address_, 0, true, {});
            switch (h) {
            case Handshake::None: return error(job);
            case Handshake::Nak: return nak(job);
            case Handshake::Stall: return finish_control({Outcome::Stall, {}});
            case Handshake::Ack: break;
            }
            finish_control({Outcome::Data, std::move(job.in)});
        });
        return;
    }
    InAnswer a = udp_.in(address_, 0);
    const std::uint64_t bits = a.handshake == Handshake::Ack ? data_transaction_bits(a.data.size()) : NO_DATA_BITS;
    transact(bits, [this, a = std::move(a), error, nak] {
        ControlJob& job = control_q_.front();
        switch (a.handshake) {
        case Handshake::None: return error(job);
        case Handshake::Nak: return nak(job);
        case Handshake::Stall: return finish_control({Outcome::Stall, {}});
        case Handshake::Ack: udp_.in_ack(address_, 0); break;
        }
        if (!a.data1) {
            violation("endpoint 0: status stage sent with DATA0; dropped");
            return;
        }
        if (!a.data.empty()) violation("endpoint 0: status stage carries " + std::to_string(a.data.size()) + " bytes");
        finish_control({Outcome::Ack, {}});
    });
}

void UsbHost::finish_control(ControlResult r)
{
    ControlJob j = std::move(control_q_.front());
    control_q_.pop_front();
    // The host's own toggles follow the requests that reset the device's.
    if (r.outcome == Outcome::Ack) {
        const SetupPacket& s = j.setup;
        if ((s.bmRequestType == 0x00 && s.bRequest == SET_CONFIGURATION) ||
            (s.bmRequestType == 0x01 && s.bRequest == SET_INTERFACE))
            toggles_.clear();
        if (s.bmRequestType == 0x02 && s.bRequest == CLEAR_FEATURE && s.wValue == 0)
            toggles_[static_cast<std::uint8_t>(s.wIndex)] = false;
    }
    const std::string line = format_usb_log_line(j.setup, r);
    control_log_.push_back(line);
    if (usb_log_) std::fprintf(usb_log_, "%s\n", line.c_str());
    if (j.done) j.done(r);
}

void UsbHost::bulk_out(std::uint8_t ep, std::vector<std::uint8_t> packet, std::function<void(Outcome)> done)
{
    if (!port_enabled_) {
        s_.sched.after(0, [done = std::move(done)] {
            if (done) done(Outcome::Gone);
        });
        return;
    }
    bulk_out_q_.push_back({ep, std::move(packet), std::move(done), 0});
    kick();
}

void UsbHost::bulk_in(
    std::uint8_t ep, std::uint16_t max_packet, std::function<void(Outcome, const std::vector<std::uint8_t>&)> done)
{
    if (!port_enabled_) {
        s_.sched.after(0, [done = std::move(done)] {
            if (done) done(Outcome::Gone, {});
        });
        return;
    }
    bulk_in_q_.push_back({static_cast<std::uint8_t>(ep | 0x80), max_packet, std::move(done), 0});
    kick();
}

void UsbHost::clear_halt(std::uint8_t ep, std::function<void(const ControlResult&)> done)
{
    SetupPacket s{0x02, CLEAR_FEATURE, 0, ep, 0};
    control(s, {}, std::move(done));
}

void UsbHost::set_in_sink(std::function<bool()> ready, std::function<void(const std::vector<std::uint8_t>&)> deliver)
{
    sink_ready_ = std::move(ready);
    sink_deliver_ = std::move(deliver);
}

// --- enumeration -------------------------------------------------------------------------

void UsbHost::get_descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t lang, std::uint16_t length,
    std::function<void(const ControlResult&)> then)
{
    SetupPacket s{0x80, GET_DESCRIPTOR, static_cast<std::uint16_t>(type << 8 | index), lang, length};
    control(s, {}, std::move(then));
}

void UsbHost::begin_enumeration()
{
    ++enum_attempts_;
    enum_ = Enumeration{};
    state_ = State::Resetting;
    port_reset([this] {
        state_ = State::Enumerating;
        ep0_size_ = 64;  // not known yet: the first request assumes the largest
        enum_step(0);
    });
}

void UsbHost::enum_fail(const std::string& why)
{
    enum_.failure = why;
    log("enumeration: " + why);
    if (enum_attempts_ < 3) {
        begin_enumeration();
        return;
    }
    log("device not accepted after three attempts");
    state_ = State::Idle;
    unbind();
}

void UsbHost::enum_step(int step)
{
    const std::uint64_t epoch = epoch_;
    auto guard = [this, epoch](auto fn) {
        return [this, epoch, fn](const ControlResult& r) {
            if (epoch != epoch_) return;
            if (r.outcome == Outcome::Gone) return;
            fn(r);
        };
    };
    auto add = [this](const std::vector<std::string>& v) {
        for (const auto& s : v) violation(s);
    };
    switch (step) {
    case 0:
        get_descriptor(DT_DEVICE, 0, 0, 64, guard([this](const ControlResult& r) {
            if (r.outcome != Outcome::Data)
                return enum_fail(std::string("device descriptor (64): ") + to_string(r.outcome));
            enum_.first_device_read = r.data;
            if (r.data.size() < 8)
                return enum_fail("device descriptor (64): only " + std::to_string(r.data.size()) + " bytes");
            if (r.data[1] != DT_DEVICE) violation("device descriptor: bDescriptorType " + std::to_string(r.data[1]));
            const std::uint8_t mps = r.data[7];
            if (mps != 8 && mps != 16 && mps != 32 && mps != 64)
                return enum_fail("bMaxPacketSize0 " + std::to_string(mps) + " is not valid");
            enum_.device_descriptor = r.data;  // port_reset takes bMaxPacketSize0 from here
            enum_step(1);
        }));
        return;
    case 1: port_reset([this] { enum_step(2); }); return;
    case 2: {
        SetupPacket s{0x00, SET_ADDRESS, opt_.address, 0, 0};
        control(s, {}, guard([this](const ControlResult& r) {
            if (r.outcome != Outcome::Ack) return enum_fail(std::string("SET_ADDRESS: ") + to_string(r.outcome));
            address_ = opt_.address;
            enum_.address = address_;
            const std::uint64_t ep = epoch_;
            s_.sched.after(opt_.timing.set_address_recovery, [this, ep] {
                if (ep == epoch_) enum_step(3);
            });
        }));
        return;
    }
    case 3:
        get_descriptor(DT_DEVICE, 0, 0, 18, guard([this, add](const ControlResult& r) {
            if (r.outcome != Outcome::Data) return enum_fail(std::string("device descriptor: ") + to_string(r.outcome));
            enum_.device_descriptor = r.data;
            add(check_device_descriptor(r.data));
            if (r.data.size() < 18) return enum_fail("device descriptor too short");
            if (r.data[7] != enum_.first_device_read[7]) violation("bMaxPacketSize0 changed between reads");
            ep0_size_ = r.data[7];
            enum_step(4);
        }));
        return;
    case 4:
        get_descriptor(DT_CONFIGURATION, 0, 0, 9, guard([this](const ControlResult& r) {
            if (r.outcome != Outcome::Data)
                return enum_fail(std::string("configuration descriptor (9): ") + to_string(r.outcome));
            if (r.data.size() < 9)
                return enum_fail("configuration descriptor (9): " + std::to_string(r.data.size()) + " bytes");
            if (r.data[0] != 9 || r.data[1] != DT_CONFIGURATION) violation("configuration descriptor: bad header");
            enum_.configuration = r.data;
            enum_step(5);
        }));
        return;
    case 5: {
        const std::uint16_t total = le16(enum_.configuration, 2);
        get_descriptor(DT_CONFIGURATION, 0, 0, total, guard([this, add, total](const ControlResult& r) {
            if (r.outcome != Outcome::Data) return enum_fail(std::string("configuration set: ") + to_string(r.outcome));
            enum_.configuration = r.data;
            if (r.data.size() != total) {
                violation("configuration set: " + std::to_string(r.data.size()) + " bytes for wTotalLength " +
                    std::to_string(total));
                if (r.data.size() < 9) return enum_fail("configuration set too short");
            } else {
                add(check_configuration_descriptor(r.data));
            }
            parse_configuration();
            enum_step(6);
        }));
        return;
    }
    case 6:
        if (le16(enum_.device_descriptor, 2) < 0x0200) return enum_step(7);
        get_descriptor(DT_DEVICE_QUALIFIER, 0, 0, 10, guard([this](const ControlResult& r) {
            enum_.qualifier_stalled = r.outcome == Outcome::Stall;
            if (r.outcome == Outcome::Timeout) return enum_fail("device qualifier: TIMEOUT");
            enum_step(7);
        }));
        return;
    case 7: {
        std::vector<std::uint8_t> wanted;
        auto want = [&](std::uint8_t i) {
            if (i && std::find(wanted.begin(), wanted.end(), i) == wanted.end()) wanted.push_back(i);
        };
        const auto& dd = enum_.device_descriptor;
        want(dd[15]);
        want(dd[14]);
        want(dd[16]);
        if (enum_.configuration.size() >= 9) want(enum_.configuration[6]);
        for (std::size_t p = 9; p + 1 < enum_.configuration.size() && enum_.configuration[p] >= 2;
             p += enum_.configuration[p]) {
            if (enum_.configuration[p + 1] == DT_INTERFACE && p + 8 < enum_.configuration.size())
                want(enum_.configuration[p + 8]);
        }
        if (wanted.empty()) return enum_step(8);
        get_descriptor(DT_STRING, 0, 0, 255, guard([this, wanted, add](const ControlResult& r) {
            if (r.outcome != Outcome::Data) {
                violation(
                    "string descriptor 0: " + std::string(to_string(r.outcome)) + " although strings are indexed");
                return enum_step(8);
            }
            enum_.strings[0] = r.data;
            add(check_string_descriptor(r.data, true));
            string_lang_ = r.data.size() >= 4 ? le16(r.data, 2) : 0x0409;
            strings_wanted_ = wanted;
            fetch_string(0);
        }));
        return;
    }
    case 8: {
        const std::uint8_t value = enum_.configuration.size() >= 6 ? enum_.configuration[5] : 1;
        SetupPacket s{0x00, SET_CONFIGURATION, value, 0, 0};
        control(s, {}, guard([this](const ControlResult& r) {
            if (r.outcome != Outcome::Ack) return enum_fail(std::string("SET_CONFIGURATION: ") + to_string(r.outcome));
            if (enum_.cdc && opt_.cdc_open) return enum_step(9);
            become_configured();
        }));
        return;
    }
    case 9: {
        SetupPacket s{0x21, CDC_SET_LINE_CODING, 0, enum_.comm_interface, 7};
        control(s, std::vector<std::uint8_t>(opt_.line_coding.begin(), opt_.line_coding.end()),
            guard([this](const ControlResult& r) {
                if (r.outcome != Outcome::Ack) log(std::string("SET_LINE_CODING: ") + to_string(r.outcome));
                enum_step(10);
            }));
        return;
    }
    case 10: {
        SetupPacket s{0x21, CDC_SET_CONTROL_LINE_STATE, opt_.control_line_state, enum_.comm_interface, 0};
        control(s, {}, guard([this](const ControlResult& r) {
            if (r.outcome != Outcome::Ack) log(std::string("SET_CONTROL_LINE_STATE: ") + to_string(r.outcome));
            enum_step(11);
        }));
        return;
    }
    case 11: {
        SetupPacket s{0xA1, CDC_GET_LINE_CODING, 0, enum_.comm_interface, 7};
        control(s, {}, guard([this](const ControlResult& r) {
            if (r.outcome == Outcome::Data) {
                enum_.line_coding = r.data;
                if (r.data.size() != 7)
                    violation("GET_LINE_CODING returned " + std::to_string(r.data.size()) + " bytes, 7 expected");
            } else {
                log(std::string("GET_LINE_CODING: ") + to_string(r.outcome));
            }
            become_configured();
        }));
        return;
    }
    default: return;
    }
}

void UsbHost::fetch_string(std::size_t k)
{
    if (k == strings_wanted_.size()) return enum_step(8);
    const std::uint8_t idx = strings_wanted_[k];
    const std::uint64_t epoch = epoch_;
    get_descriptor(DT_STRING, idx, string_lang_, 255, [this, idx, k, epoch](const ControlResult& r) {
        if (epoch != epoch_ || r.outcome == Outcome::Gone) return;
        if (r.outcome == Outcome::Data) {
            enum_.strings[idx] = r.data;
            for (const auto& v : check_string_descriptor(r.data, false)) violation(v);
            if (idx == enum_.device_descriptor[15]) {
                std::string text;
                for (std::size_t i = 2; i + 1 < r.data.size(); i += 2)
                    text += r.data[i + 1] == 0 && r.data[i] < 0x80 ? static_cast<char>(r.data[i]) : '?';
                enum_.product = text;
            }
        } else {
            violation("string descriptor " + std::to_string(idx) + ": " + to_string(r.outcome));
        }
        fetch_string(k + 1);
    });
}

void UsbHost::parse_configuration()
{
    const auto& c = enum_.configuration;
    int iface_class = -1, iface_sub = -1;
    std::uint8_t iface_no = 0;
    for (std::size_t p = 9; p + 1 < c.size() && c[p] >= 2 && p + c[p] <= c.size(); p += c[p]) {
        if (c[p + 1] == DT_INTERFACE && c[p] >= 9) {
            iface_no = c[p + 2];
            iface_class = c[p + 5];
            iface_sub = c[p + 6];
            if (iface_class == 0x02 && iface_sub == 0x02) enum_.comm_interface = iface_no;
        } else if (c[p + 1] == DT_ENDPOINT && c[p] >= 7) {
            EndpointInfo e{c[p + 2], c[p + 3], le16(c, p + 4), c[p + 6]};
            const unsigned kind = e.attributes & 3;
            if (iface_class == 0x02 && kind == 3 && (e.address & 0x80)) enum_.notify = e;
            if (iface_class == 0x0A && kind == 2) {
                if (e.address & 0x80)
                    enum_.bulk_in = e;
                else
                    enum_.bulk_out = e;
            }
        }
    }
    enum_.cdc = enum_.bulk_in.address != 0 && enum_.bulk_out.address != 0;
}

void UsbHost::become_configured()
{
    enum_.configured = true;
    bound_ = true;
    state_ = State::Configured;
    ++enumerations_;
    stream_open_ = opt_.stream && enum_.cdc;
    stream_errors_ = 0;
    stream_retry_ = 0;
    stream_park_.parked = false;
    interrupt_countdown_ = 0;
    log("device configured" + (enum_.product.empty() ? std::string() : " (\"" + enum_.product + "\")"));
    for (auto& fn : configured_listeners_) fn();
    kick();
}

}  // namespace sim
