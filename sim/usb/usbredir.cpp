#include "usb/usbredir.h"

#include "usb/usb_host.h"

#include <usbredirparser.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr Picos TICK = 1'000'000'000;  // the socket is looked at every 1 ms of simulated time
using usb::DT_CONFIGURATION;
using usb::DT_DEVICE;
using usb::DT_ENDPOINT;
using usb::DT_INTERFACE;
using usb::GET_DESCRIPTOR;

unsigned ep_index(std::uint8_t ep)
{
    return ((ep & 0x80) ? 16u : 0u) | (ep & 0x0Fu);
}

}  // namespace

UsbRedirServer::UsbRedirServer(Services& s, UsbHost& host, UsbRedirOptions opt)
    : s_(s), host_(host), opt_(std::move(opt))
{
    const std::string& path = opt_.socket_path;
    sockaddr_un addr{};
    if (path.empty()) throw std::runtime_error("empty socket path for --usbredir");
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("cannot serve usbredir at " + path + ": something else is there");
        // A socket nobody listens at is a stale one of an earlier run; a live one is not ours to take.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) throw std::runtime_error("cannot serve usbredir at " + path + ": another program listens there");
        ::unlink(path.c_str());
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("cannot make a Unix socket: ") + std::strerror(errno));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
        const std::string e = std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("cannot listen at " + path + ": " + e);
    }
    on_port_ready_ = host_.on_port_ready([this] { port_ready(); });
    on_detach_ = host_.on_detach([this] { detached(); });
    on_in_ready_ = host_.on_in_ready([this](unsigned ep) {
        // Looked at from the scheduler, not from inside the port's register write.
        const auto a = static_cast<std::uint8_t>(ep | 0x80);
        const std::uint64_t check = next_check_++;
        checks_[check] = s_.sched.after(0, [this, check, a] {
            checks_.erase(check);
            check_lockstep(a);
        });
    });
    s_.log.info("usbredir: serving the board's USB port at " + path);
    chip_reset();
}

UsbRedirServer::~UsbRedirServer()
{
    close();
    for (const auto& c : checks_) s_.sched.cancel(c.second);
}

void UsbRedirServer::chip_reset()
{
    if (closing_) return;
    if (ticking_) s_.sched.cancel(tick_id_);
    ticking_ = true;
    tick_id_ = s_.sched.after(TICK, [this] { tick(); });
}

void UsbRedirServer::close()
{
    if (closing_) return;
    closing_ = true;
    if (ticking_) s_.sched.cancel(tick_id_);
    ticking_ = false;
    if (usable()) {
        answer_pending_reads();
        if (announced_) usbredirparser_send_device_disconnect(parser_);
        flush();
    }
    if (parser_) usbredirparser_destroy(parser_);
    parser_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(opt_.socket_path.c_str());
    }
    listen_fd_ = -1;
}

std::string UsbRedirServer::summary() const
{
    char b[320];
    std::snprintf(b, sizeof b,
        "usbredir: %llu client(s), %llu request(s), %llu bytes in, %llu bytes out; lockstep held simulated "
        "time %llu time(s), %.1f ms in all (longest %.1f ms), %llu ended by the %.0f ms bound",
        static_cast<unsigned long long>(clients_), static_cast<unsigned long long>(requests_),
        static_cast<unsigned long long>(in_bytes_), static_cast<unsigned long long>(out_bytes_),
        static_cast<unsigned long long>(stats_.holds), stats_.held_ms, stats_.longest_ms,
        static_cast<unsigned long long>(stats_.timeouts), opt_.hold_limit_ms);
    return b;
}

// --- the socket ------------------------------------------------------------------------

void UsbRedirServer::tick()
{
    tick_id_ = s_.sched.after(TICK, [this] { tick(); });
    accept_clients();
    service(0);
    // Not read from, a client that left would not be noticed by its end of file.
    if (fd_ >= 0 && !write_failed_ && backlogged() && hung_up()) write_failed_ = true;
    if (fd_ >= 0 && write_failed_) {
        drop_client("client disconnected with " + std::to_string(unanswered()) + " request(s) unanswered");
        return;
    }
    resume_reads();
}

bool UsbRedirServer::hung_up() const
{
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void UsbRedirServer::accept_clients()
{
    for (;;) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        if (fd_ >= 0 && hung_up()) {
            // The one served left just before: what it sent last is read, then it goes.
            service(0);
            if (fd_ >= 0) drop_client("client disconnected");
        }
        if (fd_ >= 0) {
            s_.log.info("usbredir: a second client connected while one is served; refused");
            ::close(c);
            continue;
        }
        fd_ = c;
        ++clients_;
        s_.log.info("usbredir: client connected");
        open_parser();
    }
}

void UsbRedirServer::flush()
{
    if (!parser_ || fd_ < 0) return;
    while (usbredirparser_has_data_to_write(parser_)) {
        if (usbredirparser_do_write(parser_) != 0) return;  // kept queued; tried again on the next tick
        pollfd p{fd_, POLLOUT, 0};
        if (usbredirparser_has_data_to_write(parser_) && ::poll(&p, 1, 0) <= 0) return;
    }
}

void UsbRedirServer::service(int timeout_us)
{
    if (fd_ < 0 || !parser_) return;
    if (timeout_us > 0) {
        pollfd p{fd_, POLLIN, 0};
        timespec ts{timeout_us / 1'000'000, static_cast<long>(timeout_us % 1'000'000) * 1000};
        if (::ppoll(&p, 1, &ts, nullptr) <= 0) return;
    }
    parser_error_.clear();
    const int r = usbredirparser_do_read(parser_);
    if (r == usbredirparser_read_parse_error) {
        drop_client("malformed or unexpected message from the client (" +
            (parser_error_.empty() ? std::string("the parser gave no reason") : parser_error_) + ")");
        return;
    }
    if (r == usbredirparser_read_io_error) {
        std::size_t pending = pending_out_ + deferred_.size();
        for (const auto& [ep, q] : in_q_) pending += q.size();
        if (eof_)
            drop_client("client disconnected" +
                (pending ? " with " + std::to_string(pending) + " transfer(s) pending" : std::string()));
        else
            drop_client(std::string("read error on the socket: ") + std::strerror(errno));
        return;
    }
    flush();
}

void UsbRedirServer::drop_client(const std::string& why)
{
    s_.log.info("usbredir: " + why + "; client dropped, the board runs on as unplugged");
    if (parser_) usbredirparser_destroy(parser_);
    parser_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    hello_ = announced_ = awaiting_ack_ = false;
    in_q_.clear();
    in_polling_.clear();
    carry_.clear();
    armed_.clear();
    deferred_.clear();
    out_q_.clear();
    pending_out_ = 0;
    // The guest's configuration goes with it: the next client finds the device as
    // a host finds one that was just plugged in.
    ++gen_;
    controls_in_flight_ = 0;  // what was on the bus is answered no more
    prepared_ = preparing_ = false;
    if (host_.attached()) host_.reset_port([this] { port_ready(); });
}

// --- the device ------------------------------------------------------------------------

void UsbRedirServer::port_ready()
{
    if (closing_) return;
    if (announced_ && usable()) {
        // A reset the board's side made (SIGUSR2): the guest's view of the device is
        // gone with it.
        answer_pending_reads();
        usbredirparser_send_device_disconnect(parser_);
        announced_ = false;
        awaiting_ack_ = usbredirparser_peer_has_cap(parser_, usb_redir_cap_device_disconnect_ack) != 0;
        flush();
    }
    prepare([this] { maybe_announce(); });
}

void UsbRedirServer::detached()
{
    ++gen_;
    controls_in_flight_ = 0;  // what was on the bus is answered no more
    prepared_ = preparing_ = false;
    configuration_value_ = 0;
    if (!usable()) return;
    answer_pending_reads();
    deferred_.clear();
    if (announced_) {
        usbredirparser_send_device_disconnect(parser_);
        announced_ = false;
        awaiting_ack_ = usbredirparser_peer_has_cap(parser_, usb_redir_cap_device_disconnect_ack) != 0;
    }
    flush();
}

void UsbRedirServer::prepare(std::function<void()> done)
{
    const std::uint64_t gen = ++gen_;
    controls_in_flight_ = 0;  // what was on the bus is answered no more
    preparing_ = true;
    prepared_ = false;
    configuration_value_ = 0;
    in_q_.clear();
    in_polling_.clear();
    carry_.clear();
    out_q_.clear();
    pending_out_ = 0;
    // Host-side steps of an enumeration that usbredir leaves out: what the guest
    // later reads and configures goes to an addressed device of known EP0 size.
    auto fail = [this, gen](const std::string& step, Outcome o) {
        if (gen != gen_) return;
        preparing_ = false;
        if (o != Outcome::Gone) s_.log.info("usbredir: the device did not answer " + step + ": " + to_string(o));
        while (!deferred_.empty()) release();
    };
    auto get = [this](std::uint8_t type, std::uint16_t length, std::function<void(const ControlResult&)> then) {
        host_.control(
            SetupPacket{0x80, GET_DESCRIPTOR, static_cast<std::uint16_t>(type << 8), 0, length}, {}, std::move(then));
    };
    get(DT_DEVICE, 8, [=, this, done = std::move(done)](const ControlResult& r) {
        if (gen != gen_) return;
        if (r.outcome != Outcome::Data || r.data.size() < 8) return fail("the first device descriptor read", r.outcome);
        host_.set_ep0_size(r.data[7]);
        host_.set_address(opt_.address, [=, this](Outcome o) {
            if (gen != gen_) return;
            if (o != Outcome::Ack) return fail("SET_ADDRESS", o);
            get(DT_DEVICE, 18, [=, this](const ControlResult& d) {
                if (gen != gen_) return;
                if (d.outcome != Outcome::Data || d.data.size() < 18)
                    return fail("the device descriptor read", d.outcome);
                device_descriptor_ = d.data;
                get(DT_CONFIGURATION, 9, [=, this](const ControlResult& c9) {
                    if (gen != gen_) return;
                    if (c9.outcome != Outcome::Data || c9.data.size() < 9)
                        return fail("the configuration read", c9.outcome);
                    const std::uint16_t total = usb::le16(c9.data, 2);
                    get(DT_CONFIGURATION, total, [=, this](const ControlResult& c) {
                        if (gen != gen_) return;
                        if (c.outcome != Outcome::Data || c.data.size() < 9)
                            return fail("the configuration read", c.outcome);
                        configuration_ = c.data;
                        parse_configuration(0);
                        preparing_ = false;
                        prepared_ = true;
                        done();
                    });
                });
            });
        });
    });
}

void UsbRedirServer::parse_configuration(std::uint8_t value)
{
    configuration_value_ = value;
    for (auto& e : eps_) e = EndpointDesc{};
    const std::uint8_t ep0 = device_descriptor_.size() > 7 ? device_descriptor_[7] : 8;
    eps_[0] = eps_[16] = EndpointDesc{usb_redir_type_control, 0, 0, ep0};
    interfaces_.clear();
    const auto& c = configuration_;
    if (value == 0 || c.size() < 9 || c[5] != value) return;
    std::uint8_t iface = 0;
    bool alt0 = false;
    usb::for_each_descriptor(c, [&](std::size_t p) {
        if (c[p + 1] == DT_INTERFACE && c[p] >= 9) {
            iface = c[p + 2];
            alt0 = c[p + 3] == 0;
            if (alt0) interfaces_.insert(interfaces_.end(), {c[p + 2], c[p + 5], c[p + 6], c[p + 7]});
        } else if (c[p + 1] == DT_ENDPOINT && c[p] >= 7 && alt0) {
            eps_[ep_index(c[p + 2])] = EndpointDesc{static_cast<std::uint8_t>(c[p + 3] & 3), c[p + 6], iface,
                static_cast<std::uint16_t>(usb::le16(c, p + 4) & 0x7FF)};
        }
    });
}

const UsbRedirServer::EndpointDesc* UsbRedirServer::endpoint(std::uint8_t ep) const
{
    const EndpointDesc& e = eps_[ep_index(ep)];
    return e.type == 255 ? nullptr : &e;
}

void UsbRedirServer::defer(std::function<void()> fn)
{
    ++requests_;
    if (preparing_) {
        deferred_.push_back(std::move(fn));
        return;
    }
    fn();
}

void UsbRedirServer::release()
{
    auto fn = std::move(deferred_.front());
    deferred_.pop_front();
    fn();
}

void UsbRedirServer::on_reset()
{
    ++requests_;
    if (!host_.attached()) return;
    answer_pending_reads();
    const std::uint64_t gen = ++gen_;
    controls_in_flight_ = 0;  // what was on the bus is answered no more
    preparing_ = true;
    host_.reset_port([this, gen] {
        if (gen != gen_) return;
        prepare([this] {
            if (!usable()) return;
            send_device_info();
            flush();
            while (!deferred_.empty() && !preparing_) release();
        });
    });
}

}  // namespace sim
