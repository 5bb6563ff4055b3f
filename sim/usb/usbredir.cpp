#include "usb/usbredir.h"

#include "usb/usb_host.h"

#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
using usb::GET_CONFIGURATION;
using usb::GET_DESCRIPTOR;
using usb::GET_INTERFACE;
using usb::SET_CONFIGURATION;
using usb::SET_INTERFACE;

unsigned ep_index(std::uint8_t ep)
{
    return ((ep & 0x80) ? 16u : 0u) | (ep & 0x0Fu);
}

std::string hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
    return b;
}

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

std::vector<std::uint8_t> take(usbredirparser* p, std::uint8_t* data, int len)
{
    std::vector<std::uint8_t> v;
    if (data) {
        if (len > 0) v.assign(data, data + len);
        usbredirparser_free_packet_data(p, data);
    }
    return v;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The parser's C callbacks; its priv is the server.
struct UsbRedirCallbacks {
    static UsbRedirServer& of(void* priv) { return *static_cast<UsbRedirServer*>(priv); }
    static int read(void* priv, std::uint8_t* data, int count);
    static int write(void* priv, std::uint8_t* data, int count);
    static void log(void* priv, int level, const char* msg);
    static void install(usbredirparser* p);
};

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

std::size_t UsbRedirServer::unanswered() const
{
    std::size_t n = deferred_.size() + controls_in_flight_ + pending_out_;
    for (const auto& [ep, q] : in_q_) n += q.size();
    return n;
}

std::uint64_t UsbRedirServer::held_bytes() const
{
    std::uint64_t n = parser_ ? usbredirparser_get_bufferered_output_size(parser_) : 0;
    for (const auto& [ep, q] : out_q_)
        for (const auto& t : q) n += t.data.size();
    return n;
}

bool UsbRedirServer::backlogged() const
{
    return unanswered() >= MAX_REQUESTS || held_bytes() >= MAX_HELD;
}

void UsbRedirServer::resume_reads()
{
    // Bulk reads that waited for the client to take its answers.
    if (!usable()) return;
    for (const auto& [ep, q] : in_q_)
        if (!q.empty() && !in_polling_[ep]) serve_in(ep);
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

int UsbRedirCallbacks::read(void* priv, std::uint8_t* data, int count)
{
    UsbRedirServer& srv = of(priv);
    if (srv.backlogged()) return 0;  // read again once the client has taken its answers
    const ssize_t n = ::recv(srv.fd_, data, static_cast<std::size_t>(count), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0 || errno == ECONNRESET) {  // a client that was killed resets the connection
        srv.eof_ = true;
        return -1;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

int UsbRedirCallbacks::write(void* priv, std::uint8_t* data, int count)
{
    UsbRedirServer& srv = of(priv);
    const ssize_t n = ::send(srv.fd_, data, static_cast<std::size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    srv.write_failed_ = true;  // dropped at the next tick, outside the parser's calls
    return -1;
}

void UsbRedirCallbacks::log(void* priv, int level, const char* msg)
{
    // The parser's first complaint goes into the server's one line; the rest is chatter.
    UsbRedirServer& srv = of(priv);
    if (level <= usbredirparser_warning && srv.parser_error_.empty()) srv.parser_error_ = msg;
}

void UsbRedirServer::open_parser()
{
    parser_ = usbredirparser_create();
    if (!parser_) {
        drop_client("out of memory for the protocol parser");
        return;
    }
    parser_->priv = this;
    parser_->log_func = UsbRedirCallbacks::log;
    parser_->read_func = UsbRedirCallbacks::read;
    parser_->write_func = UsbRedirCallbacks::write;
    UsbRedirCallbacks::install(parser_);
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {0};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_init(parser_, "melvorn-sim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    hello_ = eof_ = write_failed_ = false;
    announced_ = awaiting_ack_ = false;
    parser_error_.clear();
    flush();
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

void UsbRedirServer::send_device_info()
{
    usb_redir_interface_info_header ii{};
    ii.interface_count = static_cast<std::uint32_t>(interfaces_.size() / 4);
    for (std::size_t i = 0; i < ii.interface_count && i < 32; ++i) {
        ii.interface[i] = interfaces_[4 * i];
        ii.interface_class[i] = interfaces_[4 * i + 1];
        ii.interface_subclass[i] = interfaces_[4 * i + 2];
        ii.interface_protocol[i] = interfaces_[4 * i + 3];
    }
    usbredirparser_send_interface_info(parser_, &ii);
    usb_redir_ep_info_header ei{};
    for (unsigned i = 0; i < 32; ++i) {
        ei.type[i] = eps_[i].type;
        ei.interval[i] = eps_[i].interval;
        ei.interface[i] = eps_[i].interface;
        ei.max_packet_size[i] = eps_[i].max_packet;
    }
    usbredirparser_send_ep_info(parser_, &ei);
}

void UsbRedirServer::maybe_announce()
{
    if (!usable() || !prepared_ || announced_ || awaiting_ack_) return;
    const auto& d = device_descriptor_;
    usb_redir_device_connect_header dc{};
    dc.speed = usb_redir_speed_full;
    dc.device_class = d[4];
    dc.device_subclass = d[5];
    dc.device_protocol = d[6];
    dc.vendor_id = static_cast<std::uint16_t>(d[8] | d[9] << 8);
    dc.product_id = static_cast<std::uint16_t>(d[10] | d[11] << 8);
    dc.device_version_bcd = static_cast<std::uint16_t>(d[12] | d[13] << 8);
    send_device_info();
    usbredirparser_send_device_connect(parser_, &dc);
    announced_ = true;
    char b[96];
    std::snprintf(b, sizeof b, "usbredir: device %04x:%04x announced to the client", dc.vendor_id, dc.product_id);
    s_.log.info(b);
    flush();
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

// --- what the client asks --------------------------------------------------------------

void UsbRedirServer::on_hello()
{
    hello_ = true;
    maybe_announce();
}

void UsbRedirServer::on_disconnect_ack()
{
    awaiting_ack_ = false;
    maybe_announce();
}

void UsbRedirServer::unexpected(const std::string& what)
{
    s_.log.info("usbredir: " + what);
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

void UsbRedirServer::on_control(
    std::uint64_t id, const usb_redir_control_packet_header& hdr, std::vector<std::uint8_t> data)
{
    defer([this, id, hdr, data = std::move(data)]() mutable {
        const std::uint64_t gen = gen_;
        SetupPacket s{hdr.requesttype, hdr.request, hdr.value, hdr.index, hdr.length};
        ++controls_in_flight_;
        host_.control(s, std::move(data), [this, id, hdr, gen](const ControlResult& r) {
            if (gen == gen_) --controls_in_flight_;
            if (gen != gen_ || !usable()) return;
            usb_redir_control_packet_header h = hdr;
            h.status = status_of(r.outcome);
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
                usb_redir_configuration_status_header st{status_of(r.outcome), configuration_value_};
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
                usb_redir_alt_setting_status_header st{
                    status_of(r.outcome), interface, static_cast<std::uint8_t>(r.data.empty() ? 0 : r.data[0])};
                usbredirparser_send_alt_setting_status(parser_, id, &st);
                flush();
            });
    });
}

void UsbRedirServer::on_interrupt(
    std::uint64_t id, const usb_redir_interrupt_packet_header& hdr, std::vector<std::uint8_t>)
{
    // The board has no interrupt OUT endpoint and its notification endpoint is never
    // armed: interrupt transfers are refused, not carried out.
    ++requests_;
    unexpected("interrupt transfer on endpoint " + hex2(hdr.endpoint) + " refused");
    usb_redir_interrupt_packet_header h = hdr;
    h.status = usb_redir_inval;
    h.length = 0;
    usbredirparser_send_interrupt_packet(parser_, id, &h, nullptr, 0);
}

void UsbRedirServer::on_bulk(std::uint64_t id, const usb_redir_bulk_packet_header& hdr, std::vector<std::uint8_t> data)
{
    const std::uint32_t length = hdr.length | static_cast<std::uint32_t>(hdr.length_high) << 16;
    defer([this, id, hdr, length, data = std::move(data)]() mutable {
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
            in_q_[hdr.endpoint].push_back(InRequest{id, hdr.endpoint, length, hdr.stream_id, {}});
            armed_[hdr.endpoint] = true;
            serve_in(hdr.endpoint);
            return;
        }
        if (data.size() <= 16) {
            std::string text;
            for (std::uint8_t b : data) text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
            s_.log.info("usbredir: " + std::to_string(data.size()) + " byte(s) to endpoint " + hex2(hdr.endpoint) +
                " \"" + text + "\"");
        }
        ++pending_out_;
        auto& q = out_q_[hdr.endpoint];
        q.push_back(OutTransfer{id, hdr.stream_id, std::move(data)});
        if (q.size() == 1) start_out(hdr.endpoint);
    });
}

void UsbRedirServer::start_out(std::uint8_t ep)
{
    if (!out_q_[ep].empty()) bulk_out_next(ep, 0);
}

void UsbRedirServer::bulk_out_next(std::uint8_t ep, std::size_t pos)
{
    const OutTransfer& t = out_q_[ep].front();
    const EndpointDesc* e = endpoint(ep);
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
        const OutTransfer finished = std::move(q.front());
        q.pop_front();
        if (pending_out_) --pending_out_;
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
        start_out(ep);
    });
}

void UsbRedirServer::serve_in(std::uint8_t ep)
{
    auto& q = in_q_[ep];
    if (q.empty() || in_polling_[ep]) return;
    InRequest& r = q.front();
    Carry& c = carry_[ep];
    if (!c.bytes.empty()) {
        // Bytes of a read the client cancelled: they were taken off the device, so
        // they are the next read's.
        const std::size_t n = std::min<std::size_t>(r.length - r.data.size(), c.bytes.size());
        r.data.insert(r.data.end(), c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (r.data.size() >= r.length || (c.bytes.empty() && c.transfer_end)) {
            if (c.bytes.empty()) c.transfer_end = false;
            return complete_in(ep, usb_redir_success);
        }
    }
    if (r.length == 0) return complete_in(ep, usb_redir_success);
    // The device's data stays in the device while the client leaves its answers untaken.
    if (parser_ && usbredirparser_get_bufferered_output_size(parser_) >= MAX_HELD) return;
    const EndpointDesc* e = endpoint(ep);
    const std::uint16_t mps = e && e->max_packet ? e->max_packet : 64;
    in_polling_[ep] = true;
    const std::uint64_t gen = gen_;
    host_.bulk_in(ep, mps, [this, ep, gen](Outcome o, const std::vector<std::uint8_t>& packet) {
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
        return serve_in(ep);
    }
    in_bytes_ += packet.size();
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
            h.status = r.data.empty() ? usb_redir_ioerror : usb_redir_success;
            h.length = static_cast<std::uint16_t>(r.data.size() & 0xFFFF);
            h.length_high = static_cast<std::uint16_t>(r.data.size() >> 16);
            h.stream_id = r.stream_id;
            if (parser_)
                usbredirparser_send_bulk_packet(
                    parser_, r.id, &h, r.data.empty() ? nullptr : r.data.data(), static_cast<int>(r.data.size()));
        }
    }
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
            c.bytes.insert(c.bytes.begin(), it->data.begin(), it->data.end());
            usb_redir_bulk_packet_header h{};
            h.endpoint = ep;
            h.status = usb_redir_cancelled;
            h.stream_id = it->stream_id;
            usbredirparser_send_bulk_packet(parser_, id, &h, nullptr, 0);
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
    if (holding_ || !usable() || !announced_ || !armed_[ep]) return;
    if (!in_q_[ep].empty() || !host_.in_waiting(ep)) return;
    hold(ep);
}

void UsbRedirServer::hold(std::uint8_t ep)
{
    holding_ = true;
    flush();
    const auto t0 = std::chrono::steady_clock::now();
    bool ended_by_bound = false;
    for (;;) {
        service(0);
        if (!usable() || !in_q_[ep].empty() || !armed_[ep]) break;
        const double left = opt_.hold_limit_ms - ms_since(t0);
        if (left <= 0) {
            ended_by_bound = true;
            break;
        }
        service(std::max(1, static_cast<int>(left * 1000)));
        if (!usable() || !in_q_[ep].empty() || !armed_[ep]) break;
    }
    const double held = ms_since(t0);
    ++stats_.holds;
    stats_.held_ms += held;
    stats_.longest_ms = std::max(stats_.longest_ms, held);
    if (ended_by_bound) {
        ++stats_.timeouts;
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

// --- the parser's callbacks ------------------------------------------------------------

void UsbRedirCallbacks::install(usbredirparser* p)
{
    p->hello_func = [](void* v, usb_redir_hello_header*) { of(v).on_hello(); };
    p->reset_func = [](void* v) { of(v).on_reset(); };
    p->set_configuration_func = [](void* v, std::uint64_t id, usb_redir_set_configuration_header* h) {
        of(v).on_set_configuration(id, h->configuration);
    };
    p->get_configuration_func = [](void* v, std::uint64_t id) { of(v).on_get_configuration(id); };
    p->set_alt_setting_func = [](void* v, std::uint64_t id, usb_redir_set_alt_setting_header* h) {
        of(v).on_set_alt(id, h->interface, h->alt);
    };
    p->get_alt_setting_func = [](void* v, std::uint64_t id, usb_redir_get_alt_setting_header* h) {
        of(v).on_get_alt(id, h->interface);
    };
    p->start_interrupt_receiving_func = [](void* v, std::uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
        // Acknowledged, not polled: the board never arms its notification endpoint.
        UsbRedirServer& srv = of(v);
        usb_redir_interrupt_receiving_status_header st{
            static_cast<std::uint8_t>(srv.endpoint(h->endpoint) ? usb_redir_success : usb_redir_inval), h->endpoint};
        usbredirparser_send_interrupt_receiving_status(srv.parser_, id, &st);
    };
    p->stop_interrupt_receiving_func = [](void* v, std::uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
        usb_redir_interrupt_receiving_status_header st{usb_redir_success, h->endpoint};
        usbredirparser_send_interrupt_receiving_status(of(v).parser_, id, &st);
    };
    p->start_iso_stream_func = [](void* v, std::uint64_t id, usb_redir_start_iso_stream_header* h) {
        UsbRedirServer& srv = of(v);
        srv.unexpected("isochronous stream on endpoint " + hex2(h->endpoint) + " refused: the board has none");
        usb_redir_iso_stream_status_header st{usb_redir_inval, h->endpoint};
        usbredirparser_send_iso_stream_status(srv.parser_, id, &st);
    };
    p->stop_iso_stream_func = [](void* v, std::uint64_t id, usb_redir_stop_iso_stream_header* h) {
        usb_redir_iso_stream_status_header st{usb_redir_inval, h->endpoint};
        usbredirparser_send_iso_stream_status(of(v).parser_, id, &st);
    };
    p->alloc_bulk_streams_func = [](void* v, std::uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
        usb_redir_bulk_streams_status_header st{h->endpoints, 0, usb_redir_inval};
        usbredirparser_send_bulk_streams_status(of(v).parser_, id, &st);
    };
    p->free_bulk_streams_func = [](void* v, std::uint64_t id, usb_redir_free_bulk_streams_header* h) {
        usb_redir_bulk_streams_status_header st{h->endpoints, 0, usb_redir_inval};
        usbredirparser_send_bulk_streams_status(of(v).parser_, id, &st);
    };
    p->cancel_data_packet_func = [](void* v, std::uint64_t id) { of(v).on_cancel(id); };
    p->filter_reject_func = [](void* v) { of(v).unexpected("the client rejected the device by its filter"); };
    p->filter_filter_func = [](void* v, usbredirfilter_rule* rules, int) {
        (void)v;
        std::free(rules);  // the client's filter only matters to a server offering several devices
    };
    p->device_disconnect_ack_func = [](void* v) { of(v).on_disconnect_ack(); };
    p->control_packet_func = [](void* v, std::uint64_t id, usb_redir_control_packet_header* h, std::uint8_t* data,
                                 int len) {
        UsbRedirServer& srv = of(v);
        srv.on_control(id, *h, take(srv.parser_, data, len));
    };
    p->bulk_packet_func = [](void* v, std::uint64_t id, usb_redir_bulk_packet_header* h, std::uint8_t* data, int len) {
        UsbRedirServer& srv = of(v);
        srv.on_bulk(id, *h, take(srv.parser_, data, len));
    };
    p->interrupt_packet_func = [](void* v, std::uint64_t id, usb_redir_interrupt_packet_header* h, std::uint8_t* data,
                                   int len) {
        UsbRedirServer& srv = of(v);
        srv.on_interrupt(id, *h, take(srv.parser_, data, len));
    };
    p->iso_packet_func = [](void* v, std::uint64_t, usb_redir_iso_packet_header* h, std::uint8_t* data, int len) {
        UsbRedirServer& srv = of(v);
        take(srv.parser_, data, len);
        srv.unexpected("isochronous packet on endpoint " + hex2(h->endpoint) + " dropped");
    };
}

}  // namespace sim
