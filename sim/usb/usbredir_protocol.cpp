/*
 * Connects the usbredir parser library to the server object: the parser moves bytes over the
 * client's non-blocking socket through read and write, and its message callbacks lead into the
 * server's methods. open_parser creates the parser and queues the hello; maybe_announce then needs
 * both the client's hello and a prepared device before it sends the interface and endpoint tables,
 * followed by the connect message. Control and bulk requests are passed on with their data copied,
 * while streams and interrupt polling are answered on the spot. The socket callbacks run inside
 * parser calls, so on a lost connection they only set eof_ or write_failed_ and leave the dropping
 * to later.
 */
#include "usb/usbredir.h"
#include "usb/usbredir_text.h"

#include <usbredirparser.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>

namespace sim {

namespace {

using usbredir_text::hex2;

// Copies a packet buffer into a vector and frees the buffer through the parser, because packet
// data belongs to the callback that receives it. A null pointer gives an empty vector; a non-null
// buffer is freed even when len is 0.
std::vector<std::uint8_t> take(usbredirparser* p, std::uint8_t* data, int len)
{
    std::vector<std::uint8_t> v;
    if (data) {
        if (len > 0) v.assign(data, data + len);
        usbredirparser_free_packet_data(p, data);
    }
    return v;
}

}  // namespace

// The parser's C callbacks; its priv is the server.
struct UsbRedirCallbacks {
    // Relies on open_parser having stored the server in priv before the parser makes its first
    // callback.
    static UsbRedirServer& of(void* priv) { return *static_cast<UsbRedirServer*>(priv); }
    static int read(void* priv, std::uint8_t* data, int count);
    static int write(void* priv, std::uint8_t* data, int count);
    static void log(void* priv, int level, const char* msg);
    static void install(usbredirparser* p);
};

// --- the socket's bytes ----------------------------------------------------------------

int UsbRedirCallbacks::read(void* priv, std::uint8_t* data, int count)
{
    UsbRedirServer& srv = of(priv);
    // To the parser 0 means nothing to read for now, not the end. The bytes stay in the kernel's
    // buffer, and once that is full the client's own sends stall.
    if (srv.backlogged()) return 0;  // read again once the client has taken its answers
    const ssize_t n = ::recv(srv.fd_, data, static_cast<std::size_t>(count), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    // recv gives 0 when the peer closed in an orderly way. errno is consulted only for a negative
    // n, as a successful call does not set it.
    if (n == 0 || errno == ECONNRESET) {  // a client that was killed resets the connection
        srv.eof_ = true;
        return -1;
    }
    // An empty socket or an interrupted call is no failure: 0 keeps the session open, while -1
    // makes the parser report a read error.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// May send fewer bytes than offered. The parser keeps the rest in its queue and offers it again at
// a later write, and held_bytes counts what is waiting there.
int UsbRedirCallbacks::write(void* priv, std::uint8_t* data, int count)
{
    UsbRedirServer& srv = of(priv);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole process.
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
    // Lower levels are the graver ones, so this takes errors and warnings. open_parser empties the
    // string, so a complaint is not carried over to the next client.
    if (level <= usbredirparser_warning && srv.parser_error_.empty()) srv.parser_error_ = msg;
}

void UsbRedirServer::open_parser()
{
    parser_ = usbredirparser_create();
    if (!parser_) {
        drop_client("out of memory for the protocol parser");
        return;
    }
    // The server pointer and the callbacks must be in place before usbredirparser_init, which
    // already uses the parser and may log.
    parser_->priv = this;
    parser_->log_func = UsbRedirCallbacks::log;
    parser_->read_func = UsbRedirCallbacks::read;
    parser_->write_func = UsbRedirCallbacks::write;
    UsbRedirCallbacks::install(parser_);
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {0};
    // A capability takes effect only when both sides declare it. The 32-bit bulk length is what
    // gives length_high a meaning in bulk headers, and the disconnect ack is what
    // on_disconnect_ack waits for.
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    // The usb_host flag marks this end as the one that has the device, which decides the message
    // directions the parser accepts. The call also queues the hello, which the flush below hands
    // to the socket.
    usbredirparser_init(parser_, "melvorn-sim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    // Flags left by a former client would make usable() true, or suppress the announcement, before
    // this client has said hello.
    hello_ = eof_ = write_failed_ = false;
    announced_ = awaiting_ack_ = false;
    parser_error_.clear();
    flush();
}

// --- the device as the client is told of it --------------------------------------------

void UsbRedirServer::send_device_info()
{
    usb_redir_interface_info_header ii{};
    // interfaces_ is a flat list with four bytes per interface. Two interfaces make 8 bytes and a
    // count of 2, and the second one's class is at index 4 * 1 + 1 = 5.
    ii.interface_count = static_cast<std::uint32_t>(interfaces_.size() / 4);
    for (std::size_t i = 0; i < ii.interface_count && i < 32; ++i) {
        ii.interface[i] = interfaces_[4 * i];
        ii.interface_class[i] = interfaces_[4 * i + 1];
        ii.interface_subclass[i] = interfaces_[4 * i + 2];
        ii.interface_protocol[i] = interfaces_[4 * i + 3];
    }
    usbredirparser_send_interface_info(parser_, &ii);
    usb_redir_ep_info_header ei{};
    // The protocol's 32 slots hold OUT endpoints 0 to 15 first and IN endpoints from 16 on, so
    // 0x81 is slot 17. eps_ is copied index for index and must keep that layout; an unused slot
    // keeps type 255, the protocol's mark for an invalid endpoint.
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
    // Called whenever one of the conditions may have come true, in whatever order they do;
    // announced_ keeps a device from being announced twice. While awaiting_ack_ is set, the client
    // has not yet confirmed that the former device is gone, and a new one must wait.
    if (!usable() || !prepared_ || announced_ || awaiting_ack_) return;
    const auto& d = device_descriptor_;
    usb_redir_device_connect_header dc{};
    dc.speed = usb_redir_speed_full;
    dc.device_class = d[4];
    dc.device_subclass = d[5];
    dc.device_protocol = d[6];
    // Descriptor fields are little-endian: the bytes 0x34, 0x12 at offsets 8 and 9 give the vendor
    // 0x1234.
    dc.vendor_id = static_cast<std::uint16_t>(d[8] | d[9] << 8);
    dc.product_id = static_cast<std::uint16_t>(d[10] | d[11] << 8);
    dc.device_version_bcd = static_cast<std::uint16_t>(d[12] | d[13] << 8);
    // The protocol wants the interface and endpoint tables ahead of the connect message, so that
    // the client knows them when the device appears.
    send_device_info();
    usbredirparser_send_device_connect(parser_, &dc);
    announced_ = true;
    char b[96];
    std::snprintf(b, sizeof b, "usbredir: device %04x:%04x announced to the client", dc.vendor_id, dc.product_id);
    s_.log.info(b);
    flush();
}

// --- the client's side of the session --------------------------------------------------

void UsbRedirServer::on_hello()
{
    // This makes usable() true. A device prepared before the client came is announced right here;
    // otherwise maybe_announce returns and has to be called again after the preparation.
    hello_ = true;
    maybe_announce();
}

void UsbRedirServer::on_disconnect_ack()
{
    // A device that became ready while the ack was outstanding was held back by maybe_announce, so
    // it is tried again here.
    awaiting_ack_ = false;
    maybe_announce();
}

void UsbRedirServer::unexpected(const std::string& what)
{
    // Only logs: the session goes on, and any refusal has to be sent by the caller.
    s_.log.info("usbredir: " + what);
}

// --- the parser's callbacks ------------------------------------------------------------

void UsbRedirCallbacks::install(usbredirparser* p)
{
    // The parser takes plain C function pointers, so these lambdas capture nothing and find the
    // server through the priv argument.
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
        // Success is reported only for an endpoint that endpoint() finds; any other gets
        // usb_redir_inval.
        usb_redir_interrupt_receiving_status_header st{
            static_cast<std::uint8_t>(srv.endpoint(h->endpoint) ? usb_redir_success : usb_redir_inval), h->endpoint};
        usbredirparser_send_interrupt_receiving_status(srv.parser_, id, &st);
    };
    p->stop_interrupt_receiving_func = [](void* v, std::uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
        // No polling was started, so there is nothing to stop and the answer is success for any
        // endpoint.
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
        // Zero streams with an invalid status: bulk streams belong to USB 3, and this device is
        // announced at full speed.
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
        // take copies and frees the buffer before the handler runs, so the handler may keep the
        // data for a request that is carried out later.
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
        // Called only to free the buffer, which would otherwise leak with each such packet; the
        // returned bytes are discarded.
        take(srv.parser_, data, len);
        srv.unexpected("isochronous packet on endpoint " + hex2(h->endpoint) + " dropped");
    };
}

}  // namespace sim
