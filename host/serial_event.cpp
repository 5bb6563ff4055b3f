// Tserial_event: one port, one event thread, seven events served in index order.
#include "serial_event.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr DWORD CLOSE_WAIT_MS = 2000;
constexpr int BUFFER_SIZE = 256;
constexpr int MAX_SEND = 255;

bool holds_port(HANDLE h)
{
    return h != INVALID_HANDLE_VALUE;
}

// The port whose handler this thread is running for SN_RECEIVED: its
// release_read() needs no event, the loop goes on with the next block.
thread_local const Tserial_event* handing_over = nullptr;

}  // namespace

Tserial_event::Tserial_event()
{
    for (int i = 0; i < EVENT_COUNT; ++i) {
        const BOOL manual = (i == EVENT_READ_DONE || i == EVENT_WRITE_DONE || i == EVENT_MODEM_DONE) ? TRUE : FALSE;
        events[i] = CreateEvent(nullptr, manual, FALSE, nullptr);  // nullptr when it cannot be created
    }
}

Tserial_event::~Tserial_event()
{
    const bool waited = thread_handle != nullptr;
    if (waited) close_port();
    // A thread that outlived the close still uses the events and the port: the
    // owner waits at most CLOSE_WAIT_MS in all, then leaves them to it.
    if (!reap_stale_thread(waited ? 0 : CLOSE_WAIT_MS)) {
        // Only the handle goes (the thread runs on without it); the events
        // and the port stay the thread's.
        CloseHandle(stale_thread);
        stale_thread = nullptr;
        return;
    }
    for (HANDLE& e : events) {
        if (e != nullptr) {
            CloseHandle(e);
            e = nullptr;
        }
    }
    HANDLE port = port_handle.exchange(INVALID_HANDLE_VALUE);
    if (holds_port(port)) CloseHandle(port);
}

void Tserial_event::set_handler(serial_handler h)
{
    handler.store(h);
}

// True when no thread outlived a close, or it has ended within wait_ms (its
// handle is then released).
bool Tserial_event::reap_stale_thread(DWORD wait_ms)
{
    if (stale_thread == nullptr) return true;
    if (WaitForSingleObject(stale_thread, wait_ms) != WAIT_OBJECT_0) return false;
    CloseHandle(stale_thread);
    stale_thread = nullptr;
    return true;
}

bool Tserial_event::earlier_thread_running()
{
    return !reap_stale_thread(0);
}

int Tserial_event::open_port(const char* name, int rate, int parity_code, std::uint8_t data_bits, std::uint8_t modem)
{
    // A connection still running is ended in full first: its thread must not
    // share the object with a second one. One that does not end in time is
    // not waited for: the owner's thread blocks only in close_port.
    if (thread_handle != nullptr) close_port();
    if (!reap_stale_thread(0)) return OPEN_ERR_BUSY;

    HANDLE old = port_handle.exchange(INVALID_HANDLE_VALUE);
    if (holds_port(old)) CloseHandle(old);

    // Each connection starts clean: no stop, request or completion left over from
    // an earlier one, and no block queued while no port was open.
    for (HANDLE e : events) {
        if (e != nullptr) ResetEvent(e);
    }
    sending.store(0);
    realign.store(0);
    reading = 0;
    modem_waiting = 0;
    rx_count = rx_start = rx_next = rx_end = 0;
    block_held = false;

    int status = 0;
    if (name == nullptr) {
        status = OPEN_ERR_NO_NAME;
    } else if (std::strlen(name) >= sizeof port_name) {
        // Refused rather than cut: a cut name could be another port's.
        status = OPEN_ERR_CREATE;
    } else {
        std::strcpy(port_name, name);
        baud_rate = rate;
        parity = parity_code;
        modem_events = modem;

        std::memset(&read_overlapped, 0, sizeof read_overlapped);
        std::memset(&write_overlapped, 0, sizeof write_overlapped);
        std::memset(&modem_overlapped, 0, sizeof modem_overlapped);

        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = 28;
        dcb.BaudRate = static_cast<DWORD>(baud_rate);
        dcb.fBinary = 1;
        dcb.fParity = (parity == 1 || parity == 2) ? 1 : 0;
        dcb.fOutxCtsFlow = 0;
        dcb.fOutxDsrFlow = 0;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fDsrSensitivity = 0;
        dcb.fTXContinueOnXoff = 0;
        dcb.fOutX = 0;
        dcb.fInX = 0;
        dcb.fErrorChar = 0;
        dcb.fNull = 0;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fAbortOnError = 0;
        dcb.wReserved = 0;
        dcb.XonLim = 2;
        dcb.XoffLim = 4;
        dcb.ByteSize = data_bits;
        dcb.Parity = parity == 1 ? ODDPARITY : parity == 2 ? EVENPARITY : NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.XonChar = 0x13;
        dcb.XoffChar = 0x19;
        dcb.ErrorChar = 0;
        dcb.EofChar = 0;
        dcb.EvtChar = 0;

        HANDLE port = CreateFileA(
            port_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        port_handle.store(port);
        read_overlapped.hEvent = events[EVENT_READ_DONE];
        write_overlapped.hEvent = events[EVENT_WRITE_DONE];
        modem_overlapped.hEvent = events[EVENT_MODEM_DONE];

        if (!holds_port(port)) {
            status = OPEN_ERR_CREATE;
        } else {
            if (!SetCommMask(port, modem_events ? (EV_RING | EV_RLSD) : 0)) status = OPEN_ERR_MASK;
            COMMTIMEOUTS timeouts;
            std::memset(&timeouts, 0, sizeof timeouts);
            if (!SetCommTimeouts(port, &timeouts)) status = OPEN_ERR_TIMEOUTS;
            if (!SetCommState(port, &dcb)) status = OPEN_ERR_STATE;
            // Input from before this connection (the rest of a block a closed
            // connection's read had begun) would shift every block after it.
            if (status == 0) PurgeComm(port, PURGE_RXCLEAR);
        }
    }

    for (HANDLE e : events) {
        if (e == nullptr) status = OPEN_ERR_EVENTS;
    }

    if (status == 0) {
        const uintptr_t thread = _beginthreadex(nullptr, 0, &Tserial_event::thread_entry, this, 0, &thread_id);
        if (thread == 0) {
            status = OPEN_ERR_THREAD;
        } else {
            thread_handle = reinterpret_cast<HANDLE>(thread);
            return 0;
        }
    }
    HANDLE port = port_handle.exchange(INVALID_HANDLE_VALUE);
    if (holds_port(port)) CloseHandle(port);
    return status;
}

unsigned __stdcall Tserial_event::thread_entry(void* self)
{
    static_cast<Tserial_event*>(self)->event_loop();
    return 0;
}

void Tserial_event::notify(int code)
{
    if (serial_handler h = handler.load()) h(this, code);
}

void Tserial_event::event_loop()
{
    // `sending` was cleared by open_port before this thread began: clearing it
    // here could let a second block overwrite one queued just after the open.
    running.store(1);
    reading = 0;
    modem_waiting = 0;
    notify(SN_CONNECTED);
    SetEvent(events[EVENT_READ_REQUEST]);
    if (modem_events) SetEvent(events[EVENT_MODEM_REQUEST]);

    HANDLE port = port_handle.load();
    int served = EVENT_STOP;  // the event handled last
    for (;;) {
        // A wait takes the lowest event signalled, and a read that always finds data
        // waiting is signalled again at once: the events after the one just served
        // get their turn first, so that writes and modem lines are never starved by
        // a busy input. A stop still wins over everything.
        if (WaitForSingleObject(events[EVENT_STOP], 0) == WAIT_OBJECT_0) break;
        int index = -1;
        const int after = served + 1;
        if (after > EVENT_STOP + 1 && after < EVENT_COUNT) {
            const DWORD n = static_cast<DWORD>(EVENT_COUNT - after);
            const DWORD next = WaitForMultipleObjects(n, events + after, FALSE, 0);
            if (next < WAIT_OBJECT_0 + n) index = after + static_cast<int>(next - WAIT_OBJECT_0);
        }
        if (index < 0) {
            const DWORD result = WaitForMultipleObjects(EVENT_COUNT, events, FALSE, INFINITE);
            if (result >= WAIT_OBJECT_0 + EVENT_COUNT) break;
            index = static_cast<int>(result - WAIT_OBJECT_0);
        }
        if (index == EVENT_STOP) break;
        served = index;

        BOOL ok = TRUE;
        DWORD transferred = 0;
        switch (index) {
        case EVENT_READ_DONE:
            ok = GetOverlappedResult(port, &read_overlapped, &transferred, FALSE);
            if (ok) {
                ResetEvent(events[EVENT_READ_DONE]);
                reading = 0;
                // A read that brought nothing notifies nothing; the cycle
                // rests until the next release_read.
                rx_end += static_cast<int>(transferred);
                if (transferred != 0) {
                    const Handed h = hand_over(posted_size, true);
                    if (h == Handed::none || (h == Handed::block && !block_held)) ok = serve_read_request(port);
                }
            }
            break;
        case EVENT_READ_REQUEST:
            if (!reading) {
                block_held = false;  // the handler has released its block
                ok = serve_read_request(port);
            }
            break;
        case EVENT_WRITE_DONE:
            ok = GetOverlappedResult(port, &write_overlapped, &transferred, FALSE);
            if (ok) {
                ResetEvent(events[EVENT_WRITE_DONE]);
                sending.store(0);
                notify(SN_SENT);
            }
            break;
        case EVENT_WRITE_REQUEST:
            if (realign.exchange(0) != 0) ok = restart_reads(port);
            if (ok) ok = WriteFile(port, tx_buffer, static_cast<DWORD>(tx_length.load()), nullptr, &write_overlapped);
            break;
        case EVENT_MODEM_DONE:
            ok = GetOverlappedResult(port, &modem_overlapped, &transferred, FALSE);
            if (ok) {
                ResetEvent(events[EVENT_MODEM_DONE]);
                modem_waiting = 0;
                check_modem_status(event_mask);
                SetEvent(events[EVENT_MODEM_REQUEST]);
            }
            break;
        case EVENT_MODEM_REQUEST:
            if (!modem_waiting && modem_events) {
                modem_waiting = 1;
                ok = WaitCommEvent(port, &event_mask, &modem_overlapped);
            }
            break;
        default: break;
        }
        if (!ok && GetLastError() != ERROR_IO_PENDING) break;
    }

    running.store(0);
    HANDLE held = port_handle.exchange(INVALID_HANDLE_VALUE);
    if (holds_port(held)) CloseHandle(held);
    notify(SN_DISCONNECTED);
}

// Hands over the blocks already read, each cut with the read size of its
// moment (so that a new size takes effect at the next block), as long as the
// handler releases each while it handles it; then posts the next read.
BOOL Tserial_event::serve_read_request(HANDLE port)
{
    for (;;) {
        switch (hand_over(read_size.load(), false)) {
        case Handed::block:
            if (block_held) return TRUE;  // its release_read brings the next
            break;
        case Handed::none: return post_read(port);
        case Handed::paused: return TRUE;
        }
    }
}

// Hands the next block of `size` bytes to the handler. The first block of a
// completed read is what the read brought when that is less (a read ended
// before it was whole). Pauses, handing over and reading nothing, while the
// connection is ending or a realigning command waits to be written: the
// loop's wait serves those first, and the realignment drops these bytes, which
// came before its command.
Tserial_event::Handed Tserial_event::hand_over(int size, bool first)
{
    if (!running.load() || realign.load() != 0) return Handed::paused;
    const int waiting = rx_end - rx_next;
    if (waiting <= 0) return Handed::none;
    if (waiting < size) {
        if (!first) return Handed::none;
        size = waiting;
    }
    rx_start = rx_next;
    rx_count = size;
    rx_next += size;
    block_held = true;
    released_inline = false;
    handing_over = this;
    notify(SN_RECEIVED);
    handing_over = nullptr;
    if (released_inline) block_held = false;
    return Handed::block;
}

// Posts the next read: the rest of a block begun, and every whole block that
// is waiting already, up to the buffer's size. It never asks for more than is
// waiting beyond the one block it needs, so it waits, without a time-out,
// only for bytes of that block.
BOOL Tserial_event::post_read(HANDLE port)
{
    if (rx_next > 0) {
        std::memmove(rx_buffer, rx_buffer + rx_next, static_cast<std::size_t>(rx_end - rx_next));
        rx_end -= rx_next;
        rx_next = 0;
    }
    const int size = read_size.load();
    int ask = size - rx_end;
    COMSTAT queue{};
    DWORD errors = 0;
    // Only a hint: a port that cannot say reads one block at a time.
    if (ClearCommError(port, &errors, &queue)) {
        const long long room = RX_CAPACITY - rx_end - ask;
        const long long more = std::min<long long>(static_cast<long long>(queue.cbInQue) - ask, room);
        if (more >= size) ask += static_cast<int>(more / size * size);
    }
    reading = 1;
    posted_size = size;
    posted_reads.fetch_add(1, std::memory_order_relaxed);
    return ReadFile(port, rx_buffer + rx_end, static_cast<DWORD>(ask), nullptr, &read_overlapped);
}

// Before a command whose answer has another block size: the posted read (which
// may hold part of an earlier block) is ended, waiting input is discarded, and
// the next read, of the new size, is posted before the command goes out, so
// that it starts with the answer. A read that completed meanwhile is dropped
// with the rest: its bytes came before the command.
BOOL Tserial_event::restart_reads(HANDLE port)
{
    if (reading) {
        // Windows' PurgeComm ends the read as well; Wine's only discards input.
        CancelIoEx(port, &read_overlapped);
        DWORD transferred = 0;
        GetOverlappedResult(port, &read_overlapped, &transferred, TRUE);
        ResetEvent(events[EVENT_READ_DONE]);
        reading = 0;
    }
    if (!PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR)) return FALSE;
    // What was read and not handed over came before the command too. A block
    // the handler still holds stays as it is; its release posts the read.
    rx_next = rx_end = block_held ? rx_start + rx_count : 0;
    if (block_held) return TRUE;
    // A read request still signalled finds this read posted and is dropped.
    if (post_read(port)) return TRUE;
    return GetLastError() == ERROR_IO_PENDING;
}

void Tserial_event::check_modem_status(DWORD mask)
{
    DWORD status = 0;
    // A status that cannot be read raises nothing rather than a guessed level.
    if (!GetCommModemStatus(port_handle.load(), &status)) return;
    if ((mask & EV_RING) && (status & MS_RING_ON)) notify(SN_RING);
    if (mask & EV_RLSD) notify((status & MS_RLSD_ON) ? SN_CARRIER_ON : SN_CARRIER_OFF);
}

void Tserial_event::queue_send(const void* data, int length)
{
    accept_block(data, length, 0);
}

void Tserial_event::queue_send_realigned(const void* data, int length, int size)
{
    set_read_size(size);
    accept_block(data, length, 1);
}

void Tserial_event::accept_block(const void* data, int length, std::uint8_t realign_reads)
{
    if (data == nullptr || length < 0 || length > MAX_SEND) return;
    // Taken in one step: the owner and the handler (on SN_SENT) may both queue.
    std::uint8_t idle = 0;
    if (!sending.compare_exchange_strong(idle, 1)) return;
    std::memcpy(tx_buffer, data, static_cast<std::size_t>(length));
    tx_length.store(length);
    realign.store(realign_reads);
    SetEvent(events[EVENT_WRITE_REQUEST]);
}

void Tserial_event::set_read_size(int size)
{
    read_size.store(size > BUFFER_SIZE ? BUFFER_SIZE : size < 1 ? 1 : size);
}

int Tserial_event::received_count() const
{
    return rx_count;
}

const char* Tserial_event::received_data() const
{
    return rx_buffer + rx_start;
}

void Tserial_event::release_read()
{
    // From the handler, during its block: the loop hands over the next block
    // as soon as the handler returns, without a round through the wait.
    if (handing_over == this) {
        released_inline = true;
        return;
    }
    SetEvent(events[EVENT_READ_REQUEST]);
}

void Tserial_event::close_port()
{
    running.store(0);
    SetEvent(events[EVENT_STOP]);
    if (thread_handle != nullptr) {
        if (WaitForSingleObject(thread_handle, CLOSE_WAIT_MS) == WAIT_OBJECT_0) {
            CloseHandle(thread_handle);
        } else {
            // Still running: kept, so that nothing it uses is closed under it.
            stale_thread = thread_handle;
        }
    }
    thread_handle = nullptr;
}
