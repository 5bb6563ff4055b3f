// Tserial_event: the program's event-driven serial port. One object owns a COM
// port opened for overlapped I/O and an event thread that performs every read,
// write and modem-status wait, reporting completions to one handler as numbered
// notifications. The owner's thread only asks (open, queue a block, read size,
// close); the handler runs on the event thread and returns each received block
// with release_read().
#pragma once

#include <atomic>
#include <cstdint>

#include "winapi/winapi.h"

// Notification codes, the second argument of the handler.
enum : int {
    SN_CONNECTED = 0,
    SN_DISCONNECTED = 1,
    SN_SENT = 2,
    SN_RECEIVED = 3,
    SN_RING = 4,
    SN_CARRIER_ON = 5,
    SN_CARRIER_OFF = 6,
};

// open_port status codes: 0 or exactly one of these.
enum : int {
    OPEN_ERR_MASK = 1,
    OPEN_ERR_TIMEOUTS = 2,
    OPEN_ERR_STATE = 4,
    OPEN_ERR_CREATE = 8,
    OPEN_ERR_NO_NAME = 16,
    OPEN_ERR_EVENTS = 32,
    // Our own: the event thread could not be started (the port is closed again).
    OPEN_ERR_THREAD = 64,
    // Our own: the event thread of an earlier connection, which outlived
    // close_port, still runs; nothing was touched. A later call succeeds once
    // it has ended.
    OPEN_ERR_BUSY = 128,
};

// Indices of the event loop's wait objects, in their order of service.
enum : int {
    EVENT_STOP = 0,
    EVENT_READ_DONE = 1,
    EVENT_READ_REQUEST = 2,
    EVENT_WRITE_DONE = 3,
    EVENT_WRITE_REQUEST = 4,
    EVENT_MODEM_DONE = 5,
    EVENT_MODEM_REQUEST = 6,
    EVENT_COUNT = 7,
};

class Tserial_event;
using serial_handler = void (*)(Tserial_event* port, int code);

class Tserial_event {
public:
    // One read takes every whole block waiting, up to this many bytes.
    static constexpr int RX_CAPACITY = 4096;

    Tserial_event();
    ~Tserial_event();
    Tserial_event(const Tserial_event&) = delete;
    Tserial_event& operator=(const Tserial_event&) = delete;

    void set_handler(serial_handler handler);
    int open_port(const char* name, int baud_rate, int parity, std::uint8_t data_bits, std::uint8_t modem_events);
    void queue_send(const void* data, int length);
    // queue_send of a command whose answer has a block size of its own: when the
    // block is accepted, the reads start again from that answer. Just before
    // the block is written, the event thread ends a posted read, discards the
    // input waiting in the system and posts the next read with `size` bytes,
    // so that no read spans the bytes before the command and its answer.
    // A refused block changes only the read size.
    void queue_send_realigned(const void* data, int length, int size);
    void set_read_size(int size);
    // The block being handed over: received_data() holds received_count()
    // bytes, unchanged until release_read().
    int received_count() const;
    const char* received_data() const;
    void release_read();
    void close_port();

    // For tests and diagnostics: the state the owner may look at.
    bool is_running() const { return running.load(); }
    // An event thread that outlived close_port (held in the handler) has not
    // ended yet: open_port refuses until it has.
    bool earlier_thread_running();
    int current_read_size() const { return read_size.load(); }
    // Reads posted since construction: with the blocks handed over, how many
    // blocks a read took.
    unsigned long long reads_posted() const { return posted_reads.load(std::memory_order_relaxed); }
    const char* current_port_name() const { return port_name; }
    // One of the event loop's wait objects (EVENT_STOP ... EVENT_MODEM_REQUEST).
    HANDLE event_handle(int index) const { return events[index]; }

private:
    static unsigned __stdcall thread_entry(void* self);
    void event_loop();
    void check_modem_status(DWORD mask);
    void notify(int code);
    void accept_block(const void* data, int length, std::uint8_t realign_reads);
    bool reap_stale_thread(DWORD wait_ms);
    BOOL restart_reads(HANDLE port);
    BOOL serve_read_request(HANDLE port);
    enum class Handed { block, none, paused };
    Handed hand_over(int size, bool first);
    BOOL post_read(HANDLE port);

    // Fields in the order the port has always kept them. Those the owner's
    // thread and the event thread both touch are atomics with the same logic.
    std::atomic<std::uint8_t> running{0};
    std::uint8_t modem_events = 0;
    char port_name[10] = {};
    int baud_rate = 0;
    int parity = 0;
    HANDLE events[EVENT_COUNT] = {};
    unsigned thread_id = 0;
    std::atomic<HANDLE> port_handle{INVALID_HANDLE_VALUE};
    HANDLE thread_handle = nullptr;
    OVERLAPPED read_overlapped{};
    OVERLAPPED write_overlapped{};
    OVERLAPPED modem_overlapped{};
    std::atomic<std::uint8_t> sending{0};
    std::uint8_t reading = 0;
    std::uint8_t modem_waiting = 0;
    // Received bytes, cut into blocks of the read size as the handler takes
    // them: [rx_start, rx_start + rx_count) is the block handed over,
    // [rx_next, rx_end) what has been read and not yet handed over.
    char rx_buffer[RX_CAPACITY] = {};
    std::atomic<int> read_size{1};
    int rx_count = 0;
    int rx_start = 0;
    int rx_next = 0;
    int rx_end = 0;
    // The size the posted read was asked for with: its first block keeps it.
    int posted_size = 0;
    // A block is with the handler and has not been released.
    bool block_held = false;
    // release_read() called by the handler while it handles the block.
    bool released_inline = false;
    char tx_buffer[256] = {};
    std::atomic<int> tx_length{0};
    DWORD event_mask = 0;
    std::atomic<serial_handler> handler{nullptr};
    // Set by queue_send_realigned with the block it accepted; taken by the
    // event thread when it writes that block.
    std::atomic<std::uint8_t> realign{0};
    std::atomic<unsigned long long> posted_reads{0};

    // A thread that outlived close_port's 2000 ms: kept so that nothing it
    // uses is closed under it. open_port refuses while it runs; the
    // destructor waits for it at most 2000 ms and otherwise leaves the port
    // and the events to it.
    HANDLE stale_thread = nullptr;
};
