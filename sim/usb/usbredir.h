// The board's USB port served over the usbredir protocol on a Unix socket: a
// virtual machine's usb-redir device (QEMU's chardev client) connects and its guest
// drives the board as if the cable were plugged into it. The modelled host keeps the
// bus (SOF, bit-timed transactions, NAKs, toggles, the frame's packet limit) and
// carries out the client's requests on it.
//
// usbredir carries neither SET_ADDRESS (the client answers it itself) nor the EP0
// size and endpoint list, so after every reset the server resets the bus, addresses
// the device, reads its descriptors and tells the client the interfaces and
// endpoints before it lets the client's requests through; again after
// SET_CONFIGURATION.
//
// The board's own bus reset (SIGUSR2) reaches the client as the device leaving and
// coming back: usbredir has no reset from the device's side.
//
// Pacing: a virtual machine's reads come with hiccups, and the device tolerates
// about one buffer time of its IN endpoint going unread. While the client has no
// read queued on a bulk IN endpoint that holds a packet, simulated time waits for
// the client (the lockstep), up to a bound; a client that keeps a read queued never
// holds it.
//
// Backlog: a client that sends requests faster than it takes their answers is not
// read from while it has MAX_REQUESTS requests unanswered or MAX_HELD bytes of
// answers unsent and OUT data untaken, as a socket peer stops reading a writer it
// cannot keep up with; its bulk IN endpoints are not polled either while its answers
// pile up. The server's memory for a client stays bounded whatever it does.
//
// In three files: usbredir.cpp the socket, the client and the device as the server
// prepares it; usbredir_protocol.cpp the parser's callbacks, the hello and the
// messages that tell the client of the device; usbredir_transfers.cpp the client's
// transfers on the bus, the backlog's bounds and the lockstep.
#pragma once

#include "chip/listeners.h"
#include "chip/model.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct usbredirparser;
struct usb_redir_control_packet_header;
struct usb_redir_bulk_packet_header;
struct usb_redir_interrupt_packet_header;

namespace sim {

class UsbHost;

struct UsbRedirOptions {
    std::string socket_path;
    double hold_limit_ms = 250;  // longest the lockstep holds simulated time for the client
    std::uint8_t address = 1;  // the device's address on the modelled bus
};

struct LockstepStats {
    std::uint64_t holds = 0;  // times simulated time waited for the client
    std::uint64_t timeouts = 0;  // of those, the ones the bound ended
    double held_ms = 0;  // wall time held in all
    double longest_ms = 0;
};

struct UsbRedirCallbacks;

class UsbRedirServer {
public:
    // Listens at opt.socket_path (a stale socket there is replaced; anything else
    // there is an error). Throws std::runtime_error with a one-line message.
    UsbRedirServer(Services& s, UsbHost& host, UsbRedirOptions opt);
    ~UsbRedirServer();
    UsbRedirServer(const UsbRedirServer&) = delete;
    UsbRedirServer& operator=(const UsbRedirServer&) = delete;

    // The chip was reset: its scheduler dropped the server's tick.
    void chip_reset();
    // End of the run: the client is told the device goes, the socket is removed.
    void close();

    const LockstepStats& lockstep() const { return stats_; }
    std::uint64_t clients() const { return clients_; }
    bool client_connected() const { return fd_ >= 0; }
    // The device is announced to the current client.
    bool announced() const { return announced_; }
    std::string summary() const;

    static constexpr std::size_t MAX_REQUESTS = 256;
    static constexpr std::uint64_t MAX_HELD = 256 * 1024;
    // Requests of the current client not answered yet.
    std::size_t unanswered() const;
    // Bytes held for the current client: answers not sent, OUT data not taken by the device.
    std::uint64_t held_bytes() const;

private:
    friend struct UsbRedirCallbacks;
    struct InRequest {
        std::uint64_t id;
        std::uint8_t ep;
        std::uint32_t length;
        std::uint32_t stream_id;
        std::vector<std::uint8_t> data;
    };
    struct Carry {
        std::vector<std::uint8_t> bytes;
        bool transfer_end = false;  // they end with a short packet
    };
    struct EndpointDesc {
        std::uint8_t type = 255, interval = 0, interface = 0;
        std::uint16_t max_packet = 0;
    };

    void tick();
    void service(int timeout_us);
    void accept_clients();
    void open_parser();
    void drop_client(const std::string& why);
    void flush();
    // The client's backlog is full: its requests wait in the socket.
    bool backlogged() const;
    bool hung_up() const;  // the client closed its end
    void resume_reads();
    bool usable() const { return fd_ >= 0 && hello_; }

    void port_ready();
    void detached();
    void prepare(std::function<void()> done);
    void prepared(std::uint64_t gen);
    void maybe_announce();
    void send_device_info();
    void parse_configuration(std::uint8_t value);
    void defer(std::function<void()> fn);
    void release();

    void on_hello();
    void on_reset();
    void on_control(std::uint64_t id, const usb_redir_control_packet_header& h, std::vector<std::uint8_t> data);
    void on_bulk(std::uint64_t id, const usb_redir_bulk_packet_header& h, std::vector<std::uint8_t> data);
    void on_interrupt(std::uint64_t id, const usb_redir_interrupt_packet_header& h, std::vector<std::uint8_t> data);
    void on_set_configuration(std::uint64_t id, std::uint8_t value);
    void on_get_configuration(std::uint64_t id);
    void on_set_alt(std::uint64_t id, std::uint8_t interface, std::uint8_t alt);
    void on_get_alt(std::uint64_t id, std::uint8_t interface);
    void on_cancel(std::uint64_t id);
    void on_disconnect_ack();
    void unexpected(const std::string& what);

    struct OutTransfer {
        std::uint64_t id;
        std::uint32_t stream_id;
        std::vector<std::uint8_t> data;
    };
    void start_out(std::uint8_t ep);
    void bulk_out_next(std::uint8_t ep, std::size_t pos);
    void serve_in(std::uint8_t ep);
    void in_packet(std::uint8_t ep, int outcome, const std::vector<std::uint8_t>& packet);
    void complete_in(std::uint8_t ep, int status);
    void answer_pending_reads();
    void check_lockstep(std::uint8_t ep);
    void hold(std::uint8_t ep);
    const EndpointDesc* endpoint(std::uint8_t ep) const;

    Services& s_;
    UsbHost& host_;
    UsbRedirOptions opt_;
    int listen_fd_ = -1;
    int fd_ = -1;
    usbredirparser* parser_ = nullptr;
    bool hello_ = false;
    bool eof_ = false;
    bool closing_ = false;
    bool write_failed_ = false;  // the client is gone: what is queued for it goes nowhere
    std::size_t controls_in_flight_ = 0;  // the client's control requests on the bus
    std::string parser_error_;  // the parser's last complaint, for the one-line report
    std::uint64_t clients_ = 0;
    Scheduler::Id tick_id_ = 0;
    bool ticking_ = false;

    // The device as this server left it.
    bool prepared_ = false;
    bool preparing_ = false;
    std::uint64_t gen_ = 0;  // bumps on every reset and detach; stale callbacks check it
    bool announced_ = false;
    bool awaiting_ack_ = false;
    std::deque<std::function<void()>> deferred_;
    std::vector<std::uint8_t> device_descriptor_, configuration_;
    std::uint8_t configuration_value_ = 0;
    EndpointDesc eps_[32];
    std::vector<std::uint8_t> interfaces_;  // (number, class, subclass, protocol) of the active configuration

    std::map<std::uint8_t, std::deque<InRequest>> in_q_;
    std::map<std::uint8_t, bool> in_polling_;
    std::map<std::uint8_t, Carry> carry_;
    std::map<std::uint8_t, bool> armed_;  // the client reads this endpoint: the lockstep may hold for it
    // OUT transfers one after another per endpoint: their packets must not interleave.
    std::map<std::uint8_t, std::deque<OutTransfer>> out_q_;
    std::uint64_t pending_out_ = 0;
    bool holding_ = false;
    LockstepStats stats_;
    std::uint64_t requests_ = 0, in_bytes_ = 0, out_bytes_ = 0;
    // The lockstep checks the port's word of a ready IN endpoint has scheduled, until
    // they run (a chip reset drops some unrun: cancelling those does nothing).
    std::map<std::uint64_t, Scheduler::Id> checks_;
    std::uint64_t next_check_ = 0;
    // Last: they go first.
    Subscription on_port_ready_, on_detach_, on_in_ready_;
};

}  // namespace sim
