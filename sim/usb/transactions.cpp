// The host's frames and transactions: a start of frame every 1 ms, each transaction
// timed on the wire at full speed, periodic before control before bulk within a
// frame, NAKed pipes tried again later, the stages of control transfers, and the
// data toggles each pipe must follow.
#include "usb/usb_host.h"

#include <algorithm>

namespace sim {

using namespace usb;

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
// An IN transaction: with the data the device answered, or with its NAK or STALL.
std::uint64_t in_transaction_bits(const InAnswer& a)
{
    return a.handshake == Handshake::Ack ? data_transaction_bits(a.data.size()) : NO_DATA_BITS;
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

std::string format_usb_log_out(std::uint8_t ep, Picos at, const std::vector<std::uint8_t>& packet, Outcome o)
{
    char head[48];
    std::snprintf(head, sizeof head, "OUT %02x %llu.%09llu s:", ep & 0xFFu,
        static_cast<unsigned long long>(at / 1'000'000'000'000),
        static_cast<unsigned long long>(at % 1'000'000'000'000 / 1000));
    std::string line = head;
    for (std::uint8_t b : packet) line += " " + hex2(b);
    return line + " -> " + to_string(o);
}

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
    frame_listeners_.notify();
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
    if (stream_open_ && interrupt_due_ && candidate(0, data_transaction_bits(enum_.notify.max_packet))) {
        interrupt_due_ = false;
        const unsigned ep = enum_.notify.address & 0x0F;
        InAnswer a = udp_.in(address_, ep);
        const std::uint64_t bits = in_transaction_bits(a);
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
                max_per_frame_ = std::max(max_per_frame_, ++data_this_frame_);
            }
            OutJob done = std::move(job);
            bulk_out_q_.pop_front();
            const Outcome o = h == Handshake::Ack ? Outcome::Ack
                : h == Handshake::Stall           ? Outcome::Stall
                                                  : Outcome::Timeout;
            // Each packet with its time: what the device took, and when (the pty keeps no
            // write boundaries, so this is where a reader sees them).
            if (usb_log_)
                std::fprintf(usb_log_, "%s\n", format_usb_log_out(done.ep, s_.sched.now(), done.packet, o).c_str());
            if (done.done) done.done(o);
        });
        return;
    }
    if (!bulk_in_q_.empty() && candidate(bulk_in_retry_, data_transaction_bits(bulk_in_q_.front().max_packet))) {
        InJob& j = bulk_in_q_.front();
        InAnswer a = udp_.in(address_, j.ep & 0x0F);
        const std::uint64_t bits = in_transaction_bits(a);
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
        const std::uint64_t bits = in_transaction_bits(a);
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
    in_ready_listeners_.notify(ep);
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
            log_control(s, r);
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
    // Whether a stage's handshake let it through: on no answer or a NAK the stage is
    // tried again, a STALL ends the transfer.
    auto through = [this, error, nak](ControlJob& job, Handshake h) {
        switch (h) {
        case Handshake::None: error(job); return false;
        case Handshake::Nak: nak(job); return false;
        case Handshake::Stall: finish_control({Outcome::Stall, {}}); return false;
        case Handshake::Ack: return true;
        }
        return false;
    };
    // An IN stage on endpoint 0; `then` takes the data packet the host acknowledged.
    auto in_stage = [&](std::function<void(ControlJob&, const InAnswer&)> then) {
        InAnswer a = udp_.in(address_, 0);
        const std::uint64_t bits = in_transaction_bits(a);
        transact(bits, [this, a = std::move(a), through, then = std::move(then)] {
            ControlJob& job = control_q_.front();
            if (!through(job, a.handshake)) return;
            udp_.in_ack(address_, 0);
            then(job, a);
        });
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
        in_stage([this](ControlJob& job, const InAnswer& a) {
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
        transact(data_transaction_bits(n), [this, packet = std::move(packet), through] {
            ControlJob& job = control_q_.front();
            if (!through(job, udp_.out(address_, 0, job.data1, packet))) return;
            job.errors = 0;
            job.data1 = !job.data1;
            job.out_pos += packet.size();
            if (job.out_pos >= job.out.size()) job.stage = 2;
        });
        return;
    }
    // Status stage, always DATA1, in the direction opposite to the data.
    if (read) {
        transact(data_transaction_bits(0), [this, through] {
            ControlJob& job = control_q_.front();
            if (!through(job, udp_.out(address_, 0, true, {}))) return;
            finish_control({Outcome::Data, std::move(job.in)});
        });
        return;
    }
    in_stage([this](ControlJob&, const InAnswer& a) {
        if (!a.data1) {
            violation("endpoint 0: status stage sent with DATA0; dropped");
            return;
        }
        if (!a.data.empty()) violation("endpoint 0: status stage carries " + std::to_string(a.data.size()) + " bytes");
        finish_control({Outcome::Ack, {}});
    });
}

void UsbHost::log_control(const SetupPacket& s, const ControlResult& r)
{
    control_log_.push_back(format_usb_log_line(s, r));
    if (usb_log_) std::fprintf(usb_log_, "%s\n", control_log_.back().c_str());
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
    log_control(j.setup, r);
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

}  // namespace sim
