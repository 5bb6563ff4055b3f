/*
 * Carries out the client's control and bulk requests on the modelled bus and answers them through
 * the parser. They pass through defer to a host_ call, whose callback compares the gen_ it
 * captured with the current one, so that results from before a reset or detach are dropped. OUT
 * transfers queue per endpoint and go out packet by packet. Bulk reads queue in in_q_, where
 * serve_in, in_packet and complete_in form a loop that gathers packets until the read is full or a
 * short packet ends it. Once no read is left, the lockstep may hold simulated time until the
 * client asks again.
 */
#include "usb/usbredir.h"
#include "usb/usbredir_text.h"

#include "usb/usb_host.h"

#include <usbredirparser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace sim {

namespace {

using usb::GET_CONFIGURATION;
using usb::GET_INTERFACE;
using usb::SET_CONFIGURATION;
using usb::SET_INTERFACE;
using usbredir_text::hex2;

// Data and Ack are the good ends of the IN and OUT directions and both map to success. The return
// after the switch covers a value that matches no enumerator.
std::uint8_t status_of(Outcome o)
{
    switch (o) {
    case Outcome::Data:
    case Outcome::Ack: return usb_redir_success;
    case Outcome::Stall: return usb_redir_stall;
    case Outcome::Timeout: return usb_redir_timeout;
    case Outcome::Gone: return usb_redir_ioerror;
    }
    return usb_redir_ioerror;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    // The steady clock keeps a change of the system time from stretching or cutting short a hold.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// --- the backlog -----------------------------------------------------------------------

std::size_t UsbRedirServer::unanswered() const
{
    // pending_out_ counts whole transfers, those still queued behind another included, and not
    // packets: a 1000-byte write counts as one.
    std::size_t n = deferred_.size() + controls_in_flight_ + pending_out_;
    for (const auto& [ep, q] : in_q_) n += q.size();
    return n;
}

std::uint64_t UsbRedirServer::held_bytes() const
{
    // Without a parser there is no output queue and its share is 0. An OUT transfer counts with
    // its full size until its last packet is through, because bulk_out_next copies packets out of
    // it and does not shorten it.
    std::uint64_t n = parser_ ? usbredirparser_get_bufferered_output_size(parser_) : 0;
    for (const auto& [ep, q] : out_q_)
        for (const auto& t : q) n += t.data.size();
    return n;
}

bool UsbRedirServer::backlogged() const
{
    // Either limit is enough. The check comes before a recv, not during it, so the totals can end
    // up somewhat above the limits.
    return unanswered() >= MAX_REQUESTS || held_bytes() >= MAX_HELD;
}

void UsbRedirServer::resume_reads()
{
    // Bulk reads that waited for the client to take its answers.
    if (!usable()) return;
    // serve_in gives up without starting a poll while too many answers are unsent, and then no
    // callback would bring it back. A queued read with no poll on the bus is such a case and is
    // started again here.
    for (const auto& [ep, q] : in_q_)
        if (!q.empty() && !in_polling_[ep]) serve_in(ep);
}

// --- control transfers -----------------------------------------------------------------

void UsbRedirServer::on_control(
    std::uint64_t id, const usb_redir_control_packet_header& hdr, std::vector<std::uint8_t> data)
{
    // The header is captured by value because the parser's copy does not outlive the callback. The
    // data is moved out when the closure runs, so a closure can run only once.
    defer([this, id, hdr, data = std::move(data)]() mutable {
        const std::uint64_t gen = gen_;
        SetupPacket s{hdr.requesttype, hdr.request, hdr.value, hdr.index, hdr.length};
        ++controls_in_flight_;
        host_.control(s, std::move(data), [this, id, hdr, gen](const ControlResult& r) {
            // A late result from an older generation must not lower the count of the current one,
            // so the generation is checked before the counter is touched.
            if (gen == gen_) --controls_in_flight_;
            if (gen != gen_ || !usable()) return;
            usb_redir_control_packet_header h = hdr;
            h.status = status_of(r.outcome);
            // For an IN request this is the number of bytes received: a request for 255 bytes
            // answered with an 18-byte descriptor reports 18. For an OUT request it is the full
            // length if acknowledged, otherwise 0.
            h.length = static_cast<std::uint16_t>(
                (hdr.requesttype & 0x80) ? r.data.size() : (r.outcome == Outcome::Ack ? hdr.length : 0));
            std::vector<std::uint8_t> in = r.data;
            usbredirparser_send_control_packet(
                parser_, id, &h, in.empty() ? nullptr : in.data(), static_cast<int>(in.size()));
            // A configuration or interface chosen by a plain control request changes the
            // endpoints as much as one chosen by the protocol's own message.
            if (r.outcome == Outcome::Ack && hdr.requesttype == 0x00 && hdr.request == SET_CONFIGURATION) {
                parse_configuration(static_cast<std::uint8_t>(hdr.value));
                send_device_info();
            }
            flush();
        });
    });
}

void UsbRedirServer::on_set_configuration(std::uint64_t id, std::uint8_t value)
{
    defer([this, id, value] {
        const std::uint64_t gen = gen_;
        ++controls_in_flight_;
        host_.control(
            SetupPacket{0x00, SET_CONFIGURATION, value, 0, 0}, {}, [this, id, value, gen](const ControlResult& r) {
                if (gen == gen_) --controls_in_flight_;
                if (gen != gen_ || !usable()) return;
                if (r.outcome == Outcome::Ack) {
                    parse_configuration(value);
                    in_q_.clear();
                    carry_.clear();
                }
                // After a failure parse_configuration has not run, so configuration_value_ still
                // names the former configuration, and that is what the client is told.
                usb_redir_configuration_status_header st{status_of(r.outcome), configuration_value_};
                // Sent ahead of the status, so the client already has the endpoint tables when it
                // learns that the request is done.
                send_device_info();
                usbredirparser_send_configuration_status(parser_, id, &st);
                flush();
            });
    });
}

void UsbRedirServer::on_get_configuration(std::uint64_t id)
{
    defer([this, id] {
        const std::uint64_t gen = gen_;
        ++controls_in_flight_;
        host_.control(SetupPacket{0x80, GET_CONFIGURATION, 0, 0, 1}, {}, [this, id, gen](const ControlResult& r) {
            if (gen == gen_) --controls_in_flight_;
            if (gen != gen_ || !usable()) return;
            // The device's own answer comes first; if it returned no byte, the server's record
            // fills the field and the status tells the client that the request failed.
            usb_redir_configuration_status_header st{
                status_of(r.outcome), r.data.empty() ? configuration_value_ : r.data[0]};
            usbredirparser_send_configuration_status(parser_, id, &st);
            flush();
        });
    });
}

void UsbRedirServer::on_set_alt(std::uint64_t id, std::uint8_t interface, std::uint8_t alt)
{
    defer([this, id, interface, alt] {
        const std::uint64_t gen = gen_;
        ++controls_in_flight_;
        // SET_INTERFACE carries the alternate setting in the value and the interface number in the
        // index, hence this argument order. 0x01 addresses an interface, where 0x00 would address
        // the device.
        host_.control(SetupPacket{0x01, SET_INTERFACE, alt, interface, 0}, {},
            [this, id, interface, alt, gen](const ControlResult& r) {
                if (gen == gen_) --controls_in_flight_;
                if (gen != gen_ || !usable()) return;
                usb_redir_alt_setting_status_header st{status_of(r.outcome), interface, alt};
                usbredirparser_send_alt_setting_status(parser_, id, &st);
                flush();
            });
    });
}

void UsbRedirServer::on_get_alt(std::uint64_t id, std::uint8_t interface)
{
    defer([this, id, interface] {
        const std::uint64_t gen = gen_;
        ++controls_in_flight_;
        host_.control(
            SetupPacket{0x81, GET_INTERFACE, 0, interface, 1}, {}, [this, id, interface, gen](const ControlResult& r) {
                if (gen == gen_) --controls_in_flight_;
                if (gen != gen_ || !usable()) return;
                // The alternate setting is also 0 when the device returned nothing; the status
                // tells the two cases apart.
                usb_redir_alt_setting_status_header st{
                    status_of(r.outcome), interface, static_cast<std::uint8_t>(r.data.empty() ? 0 : r.data[0])};
                usbredirparser_send_alt_setting_status(parser_, id, &st);
                flush();
            });
    });
}

// --- bulk and interrupt transfers ------------------------------------------------------

void UsbRedirServer::on_interrupt(
    std::uint64_t id, const usb_redir_interrupt_packet_header& hdr, std::vector<std::uint8_t>)
{
    // The board has no interrupt OUT endpoint and its notification endpoint is never
    // armed: interrupt transfers are refused, not carried out.
    ++requests_;
    unexpected("interrupt transfer on endpoint " + hex2(hdr.endpoint) + " refused");
    // The header is echoed so that the client can match the answer to its request, with the length
    // cleared because no data follows.
    usb_redir_interrupt_packet_header h = hdr;
    h.status = usb_redir_inval;
    h.length = 0;
    usbredirparser_send_interrupt_packet(parser_, id, &h, nullptr, 0);
}

void UsbRedirServer::on_bulk(std::uint64_t id, const usb_redir_bulk_packet_header& hdr, std::vector<std::uint8_t> data)
{
    // The length comes in two 16-bit halves: length_high 1 and length 0x0200 make 0x10200, which
    // is 66048 bytes.
    const std::uint32_t length = hdr.length | static_cast<std::uint32_t>(hdr.length_high) << 16;
    defer([this, id, hdr, length, data = std::move(data)]() mutable {
        // Looked up when the deferred request runs, not when it arrives, so it is judged by the
        // configuration in force at that moment.
        const EndpointDesc* e = endpoint(hdr.endpoint);
        if (!e || e->type != usb_redir_type_bulk) {
            unexpected(
                "bulk transfer on endpoint " + hex2(hdr.endpoint) + ", which the configuration does not have; refused");
            usb_redir_bulk_packet_header h = hdr;
            h.status = usb_redir_inval;
            h.length = h.length_high = 0;
            usbredirparser_send_bulk_packet(parser_, id, &h, nullptr, 0);
            flush();
            return;
        }
        if (hdr.endpoint & 0x80) {
            // Must be queued before serve_in looks. If a poll for an older read is already out,
            // serve_in returns and this read waits its turn.
            in_q_[hdr.endpoint].push_back(InRequest{id, hdr.endpoint, length, hdr.stream_id, {}});
            // A cancel or an expired hold clears this flag; a new read sets it again.
            armed_[hdr.endpoint] = true;
            serve_in(hdr.endpoint);
            return;
        }
        if (data.size() <= 16) {
            std::string text;
            // Bytes outside printable ASCII become dots, so "ok" with a carriage return and a line
            // feed is logged as "ok..".
            for (std::uint8_t b : data) text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
            s_.log.info("usbredir: " + std::to_string(data.size()) + " byte(s) to endpoint " + hex2(hdr.endpoint) +
                " \"" + text + "\"");
        }
        ++pending_out_;
        auto& q = out_q_[hdr.endpoint];
        q.push_back(OutTransfer{id, hdr.stream_id, std::move(data)});
        // Only a transfer that finds the queue empty starts the chain. A later one is started
        // through start_out by the callback that finishes the one before it.
        if (q.size() == 1) start_out(hdr.endpoint);
    });
}

void UsbRedirServer::start_out(std::uint8_t ep)
{
    if (!out_q_[ep].empty()) bulk_out_next(ep, 0);
}

// Sends one packet of the front transfer from byte pos and goes on from the callback. With 64-byte
// packets, 150 bytes go as 64, 64 and 22. An empty transfer goes as one zero-length packet, since
// n is 0 and the end is reached at once.
void UsbRedirServer::bulk_out_next(std::uint8_t ep, std::size_t pos)
{
    const OutTransfer& t = out_q_[ep].front();
    const EndpointDesc* e = endpoint(ep);
    // 64 is the largest bulk packet at full speed. The fallback also keeps n from being 0 while
    // data is left, which would send empty packets without getting on.
    const std::size_t mps = e && e->max_packet ? e->max_packet : 64;
    const std::size_t n = std::min(mps, t.data.size() - pos);
    std::vector<std::uint8_t> packet(
        t.data.begin() + static_cast<std::ptrdiff_t>(pos), t.data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    const std::uint64_t gen = gen_;
    host_.bulk_out(ep, std::move(packet), [this, ep, pos, n, gen](Outcome o) {
        if (gen != gen_ || !usable()) return;
        auto& q = out_q_[ep];
        const std::size_t done = pos + n;
        // A transfer ends after its last packet; one of a full packet's length needs
        // nothing after it here, as the client sends its own zero-length packets.
        if (o == Outcome::Ack && done < q.front().data.size()) return bulk_out_next(ep, done);
        // Taken out before the pop, because its id and stream_id are still needed for the answer.
        const OutTransfer finished = std::move(q.front());
        q.pop_front();
        if (pending_out_) --pending_out_;
        // pos counts the bytes acknowledged before this packet: if the second 64-byte packet
        // stalls, the client is told that 64 bytes were moved.
        const auto moved = static_cast<std::uint32_t>(o == Outcome::Ack ? done : pos);
        out_bytes_ += moved;
        usb_redir_bulk_packet_header h{};
        h.endpoint = ep;
        h.status = status_of(o);
        h.length = static_cast<std::uint16_t>(moved & 0xFFFF);
        h.length_high = static_cast<std::uint16_t>(moved >> 16);
        h.stream_id = finished.stream_id;
        usbredirparser_send_bulk_packet(parser_, finished.id, &h, nullptr, 0);
        flush();
        // Runs after a failed transfer too, so an error ends only its own transfer and the queue
        // moves on.
        start_out(ep);
    });
}

void UsbRedirServer::serve_in(std::uint8_t ep)
{
    auto& q = in_q_[ep];
    // With nothing queued or a poll already out there is nothing to do. Callers may therefore call
    // this freely, and an endpoint has at most one poll on the bus.
    if (q.empty() || in_polling_[ep]) return;
    InRequest& r = q.front();
    Carry& c = carry_[ep];
    if (!c.bytes.empty()) {
        // Bytes of a read the client cancelled: they were taken off the device, so
        // they are the next read's.
        const std::size_t n = std::min<std::size_t>(r.length - r.data.size(), c.bytes.size());
        r.data.insert(r.data.end(), c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        // With 100 bytes carried, a 64-byte read takes 64 and is done. The next takes the
        // remaining 36 and is done only if they ended with a short packet; otherwise it goes on to
        // poll the device for more.
        if (r.data.size() >= r.length || (c.bytes.empty() && c.transfer_end)) {
            // The flag describes the end of the carried bytes, so it stays set until the last of
            // them is handed out.
            if (c.bytes.empty()) c.transfer_end = false;
            return complete_in(ep, usb_redir_success);
        }
    }
    // A read of zero bytes is answered without touching the bus, so no packet is taken off the
    // device for it.
    if (r.length == 0) return complete_in(ep, usb_redir_success);
    // The device's data stays in the device while the client leaves its answers untaken.
    if (parser_ && usbredirparser_get_bufferered_output_size(parser_) >= MAX_HELD) return;
    const EndpointDesc* e = endpoint(ep);
    const std::uint16_t mps = e && e->max_packet ? e->max_packet : 64;
    // Set before the call, so that it cannot overwrite the callback's reset, however soon the
    // callback runs.
    in_polling_[ep] = true;
    const std::uint64_t gen = gen_;
    host_.bulk_in(ep, mps, [this, ep, gen](Outcome o, const std::vector<std::uint8_t>& packet) {
        // A stale callback leaves in_polling_ alone, as the flag may by now belong to a poll of
        // the new generation.
        if (gen != gen_) return;
        in_polling_[ep] = false;
        in_packet(ep, static_cast<int>(o), packet);
    });
}

void UsbRedirServer::in_packet(std::uint8_t ep, int outcome, const std::vector<std::uint8_t>& packet)
{
    const auto o = static_cast<Outcome>(outcome);
    const EndpointDesc* e = endpoint(ep);
    const std::size_t mps = e && e->max_packet ? e->max_packet : 64;
    auto& q = in_q_[ep];
    if (o != Outcome::Data) {
        // A read that already holds bytes ends with them: the error waits for the next
        // read, as the client discards the data of a failed transfer.
        if (!q.empty())
            complete_in(ep, q.front().data.empty() ? status_of(o) : static_cast<std::uint8_t>(usb_redir_success));
        // complete_in may already have started a poll for the next read; in_polling_ then makes
        // this call return at once.
        return serve_in(ep);
    }
    in_bytes_ += packet.size();
    // A packet below the maximum size, an empty one included, ends a USB transfer. Two full
    // 64-byte packets do not end a 200-byte read, which goes on polling.
    const bool short_packet = packet.size() < mps;
    if (q.empty()) {
        // The read was cancelled while the packet was on the wire.
        Carry& c = carry_[ep];
        c.bytes.insert(c.bytes.end(), packet.begin(), packet.end());
        c.transfer_end = short_packet;
        return;
    }
    InRequest& r = q.front();
    const std::size_t room = r.length - r.data.size();
    // A read need not be a multiple of the packet size. For 100 bytes and 64-byte packets the
    // second packet finds room for 36, and its other 28 bytes go to the carry.
    if (packet.size() > room) {
        // More than the read asked for: the rest waits for the next read.
        r.data.insert(r.data.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(room));
        Carry& c = carry_[ep];
        c.bytes.insert(c.bytes.end(), packet.begin() + static_cast<std::ptrdiff_t>(room), packet.end());
        c.transfer_end = short_packet;
        return complete_in(ep, usb_redir_success);
    }
    r.data.insert(r.data.end(), packet.begin(), packet.end());
    if (short_packet || r.data.size() >= r.length) return complete_in(ep, usb_redir_success);
    serve_in(ep);
}

// Needs a queued read: it takes the front one without checking. The read leaves the queue even
// when the client can no longer be answered.
void UsbRedirServer::complete_in(std::uint8_t ep, int status)
{
    auto& q = in_q_[ep];
    InRequest r = std::move(q.front());
    q.pop_front();
    if (usable()) {
        usb_redir_bulk_packet_header h{};
        h.endpoint = ep;
        h.status = static_cast<std::uint8_t>(status);
        h.length = static_cast<std::uint16_t>(r.data.size() & 0xFFFF);
        h.length_high = static_cast<std::uint16_t>(r.data.size() >> 16);
        h.stream_id = r.stream_id;
        usbredirparser_send_bulk_packet(
            parser_, r.id, &h, r.data.empty() ? nullptr : r.data.data(), static_cast<int>(r.data.size()));
        flush();
    }
    // Another queued read means that the client is keeping up; the lockstep is considered only
    // when none is left.
    if (!q.empty()) return serve_in(ep);
    check_lockstep(ep);
}

void UsbRedirServer::answer_pending_reads()
{
    // What a read already took off the device goes to the client before the device
    // goes: nothing received is lost.
    for (auto& [ep, q] : in_q_) {
        for (auto& r : q) {
            usb_redir_bulk_packet_header h{};
            h.endpoint = ep;
            // A partly filled read counts as a success, because the client discards the data of a
            // failed transfer; an empty one gets the I/O error.
            h.status = r.data.empty() ? usb_redir_ioerror : usb_redir_success;
            h.length = static_cast<std::uint16_t>(r.data.size() & 0xFFFF);
            h.length_high = static_cast<std::uint16_t>(r.data.size() >> 16);
            h.stream_id = r.stream_id;
            if (parser_)
                usbredirparser_send_bulk_packet(
                    parser_, r.id, &h, r.data.empty() ? nullptr : r.data.data(), static_cast<int>(r.data.size()));
        }
    }
    // Every read has had its answer, so none may stay to be answered twice. With the poll flags
    // gone as well, later reads can start polls of their own.
    in_q_.clear();
    in_polling_.clear();
}

void UsbRedirServer::on_cancel(std::uint64_t id)
{
    for (auto& [ep, q] : in_q_) {
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (it->id != id) continue;
            // Bytes the read already has stay with the endpoint for the next read.
            Carry& c = carry_[ep];
            // Put in front to keep the order in which the device sent the bytes. A read still
            // waiting for its turn has none and adds nothing.
            c.bytes.insert(c.bytes.begin(), it->data.begin(), it->data.end());
            usb_redir_bulk_packet_header h{};
            h.endpoint = ep;
            h.status = usb_redir_cancelled;
            h.stream_id = it->stream_id;
            usbredirparser_send_bulk_packet(parser_, id, &h, nullptr, 0);
            // This invalidates the iterator, hence the return below. A poll already on the bus is
            // not called back: in_packet gives its packet to the next read, or to the carry if
            // there is none.
            q.erase(it);
            armed_[ep] = false;  // the reader stepped back: no holding for it
            flush();
            return;
        }
    }
    // Control and OUT transfers run to their end on the bus; their answers follow.
}

// --- the lockstep ----------------------------------------------------------------------

void UsbRedirServer::check_lockstep(std::uint8_t ep)
{
    // service, called from within a hold, can complete reads and so lead back here; holding_ keeps
    // holds from nesting.
    if (holding_ || !usable() || !announced_ || !armed_[ep]) return;
    // There is a reason to wait only if the device has a packet ready and the client has no read
    // queued for it.
    if (!in_q_[ep].empty() || !host_.in_waiting(ep)) return;
    hold(ep);
}

// Keeps simulated time still simply by not returning, while service goes on handling the client.
// It ends when a read for ep arrives, a cancel disarms ep, the client is gone or the time limit
// runs out.
void UsbRedirServer::hold(std::uint8_t ep)
{
    holding_ = true;
    // The client may need the answers still queued before it sends its next read, so they go out
    // before the wait.
    flush();
    const auto t0 = std::chrono::steady_clock::now();
    bool ended_by_bound = false;
    for (;;) {
        // A pass without waiting picks up a read that is already in the socket, so such a hold
        // ends almost at once.
        service(0);
        if (!usable() || !in_q_[ep].empty() || !armed_[ep]) break;
        const double left = opt_.hold_limit_ms - ms_since(t0);
        if (left <= 0) {
            ended_by_bound = true;
            break;
        }
        // Converts milliseconds to microseconds, with at least 1: a remainder of 0.0004 ms would
        // be cut to 0 and turn the wait into a busy loop.
        service(std::max(1, static_cast<int>(left * 1000)));
        if (!usable() || !in_q_[ep].empty() || !armed_[ep]) break;
    }
    const double held = ms_since(t0);
    ++stats_.holds;
    stats_.held_ms += held;
    stats_.longest_ms = std::max(stats_.longest_ms, held);
    if (ended_by_bound) {
        ++stats_.timeouts;
        // check_lockstep now returns early for this endpoint, so a client that has stopped reading
        // costs one time limit, 250 ms by default, and not one for each packet.
        armed_[ep] = false;  // until the client reads again
        if (stats_.timeouts <= 3) {
            char b[160];
            std::snprintf(b, sizeof b, "usbredir: endpoint %s left unread for %.0f ms; simulated time runs on%s",
                hex2(ep).c_str(), opt_.hold_limit_ms,
                stats_.timeouts == 3 ? " (further ones are counted in the summary)" : "");
            s_.log.info(b);
        }
    }
    holding_ = false;
}

}  // namespace sim
