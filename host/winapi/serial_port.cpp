// Serial ports: the Win32 calls on a COM handle. The handle's device (a tty or
// the test seam's) is its SerialLine; its worker completes what is posted.
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "winapi/com_names.h"
#include "winapi/internal.h"
#include "winapi/serial_line.h"
#include "winapi/serial_worker.h"

static_assert(sizeof(DCB) == 28, "DCB must keep the Win32 layout");

namespace winapi_detail {
namespace {

HANDLE fail(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL fail_bool(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::shared_ptr<Port> find_port(HANDLE handle)
{
    auto port = find<Port>(handle);
    if (!port) SetLastError(find<Probe>(handle) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return port;
}

// Waits for an operation on a handle opened without FILE_FLAG_OVERLAPPED.
BOOL finish_synchronous(Port& port, OVERLAPPED& ov, LPDWORD bytes)
{
    std::unique_lock lock(port.m);
    port.changed.wait(lock, [&] { return get_status(&ov) != STATUS_PENDING; });
    const ULONG_PTR status = get_status(&ov);
    if (bytes != nullptr) *bytes = static_cast<DWORD>(ov.InternalHigh);
    if (status == 0) return TRUE;
    return fail_bool(static_cast<DWORD>(status & ~STATUS_ERROR_BIT));
}

enum class Direction { in, out };

BOOL start_transfer(HANDLE handle, void* buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED ov, Direction dir)
{
    auto port = find_port(handle);
    if (!port) return FALSE;
    if (buffer == nullptr && length != 0) return fail_bool(ERROR_INVALID_PARAMETER);
    OVERLAPPED own{};
    if (ov == nullptr) {
        // An overlapped handle needs the caller's record; a plain one waits here.
        if (port->overlapped_mode) return fail_bool(ERROR_INVALID_PARAMETER);
        ov = &own;
    }
    std::unique_lock lock(port->m);
    if (port->closing) return fail_bool(ERROR_INVALID_HANDLE);
    auto& slot = dir == Direction::in ? port->read : port->write;
    if (slot) return fail_bool(ERROR_INVALID_PARAMETER);  // one of each kind at a time
    if (ov->hEvent != nullptr) ResetEvent(ov->hEvent);
    ov->InternalHigh = 0;
    set_status(ov, STATUS_PENDING);

    if (dir == Direction::in) port->line->read_started(length);
    Transfer t;
    t.ov = ov;
    t.buffer = static_cast<unsigned char*>(buffer);
    t.want = length;
    const COMMTIMEOUTS& to = port->timeouts;
    const auto now = Clock::now();
    DWORD error = 0;
    Progress p;
    bool done;
    if (dir == Direction::in) {
        // Bytes already waiting complete the read here, without the worker.
        p = port->pump_read(t, error);
        const bool totals = to.ReadTotalTimeoutMultiplier != 0 || to.ReadTotalTimeoutConstant != 0;
        const bool interval_max = to.ReadIntervalTimeout == MAXDWORD;
        if (interval_max && !totals) {
            done = true;  // return at once with whatever is there
        } else {
            if (totals) {
                const DWORD mul = to.ReadTotalTimeoutMultiplier == MAXDWORD ? 0 : to.ReadTotalTimeoutMultiplier;
                t.deadline = now + std::chrono::milliseconds(uint64_t{mul} * length + to.ReadTotalTimeoutConstant);
            }
            t.any_byte_ends = interval_max;
            if (!interval_max && to.ReadIntervalTimeout != 0) {
                t.interval_ms = to.ReadIntervalTimeout;
                if (t.got > 0) t.interval_end = now + std::chrono::milliseconds(t.interval_ms);
            }
            done = port->read_satisfied(t, now);
        }
    } else {
        p = port->pump_write(t, error);
        if (to.WriteTotalTimeoutMultiplier != 0 || to.WriteTotalTimeoutConstant != 0) {
            t.deadline = now +
                std::chrono::milliseconds(
                    uint64_t{to.WriteTotalTimeoutMultiplier} * length + to.WriteTotalTimeoutConstant);
        }
        done = p == Progress::done;
    }
    if (p == Progress::failed) {
        port->complete(*ov, error, t.got);
        return fail_bool(error);
    }
    if (done || p == Progress::done) {
        port->complete(*ov, ERROR_SUCCESS, t.got);
        if (bytes != nullptr) *bytes = t.got;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    slot = t;
    port->wake();
    if (!port->overlapped_mode) {
        lock.unlock();
        return finish_synchronous(*port, *ov, bytes);
    }
    return fail_bool(ERROR_IO_PENDING);
}

}  // namespace
}  // namespace winapi_detail

using namespace winapi_detail;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation_disposition,
    DWORD flags_and_attributes, HANDLE)
{
    if (name == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const int n = port_number(name);
    if (n == 0) return fail(ERROR_FILE_NOT_FOUND);
    if (creation_disposition != OPEN_EXISTING) return fail(ERROR_INVALID_PARAMETER);
    const bool wants_io = (access & (GENERIC_READ | GENERIC_WRITE)) != 0;

    auto port = std::make_shared<Port>();
    port->overlapped_mode = (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0;
    std::optional<LineOpen> opened = open_test_line("COM" + std::to_string(n), wants_io);
    if (!opened) opened = open_tty_line(device_path(n), wants_io);
    if (opened->error != ERROR_SUCCESS) return fail(opened->error);
    if (opened->probe) {
        SetLastError(ERROR_SUCCESS);
        return register_object(std::make_shared<Probe>());
    }
    port->line = std::move(opened->line);
    port->has_modem_lines = port->line->watch_lines(port->lines, [weak = std::weak_ptr<Port>(port)](DWORD after) {
        if (auto p = weak.lock()) {
            std::lock_guard port_lock(p->m);
            if (!p->closing) p->lines_now(after);
        }
    });
    port->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (port->wake_fd < 0) {
        const DWORD e = error_from_errno(errno);
        port->shut_down();
        return fail(e);
    }
    try {
        port->worker = std::thread([p = port.get()] { p->run_worker(); });
    } catch (const std::system_error&) {
        port->shut_down();
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    SetLastError(ERROR_SUCCESS);
    return register_object(std::move(port));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped)
{
    return start_transfer(file, buffer, bytes_to_read, bytes_read, overlapped, Direction::in);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written, LPOVERLAPPED overlapped)
{
    // The buffer is only read from; the transfer record is shared with reads.
    return start_transfer(file, const_cast<void*>(buffer), bytes_to_write, bytes_written, overlapped, Direction::out);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD bytes_transferred, BOOL wait)
{
    if (ov == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    ULONG_PTR status = get_status(ov);
    if (status == STATUS_PENDING) {
        if (!wait) return fail_bool(ERROR_IO_INCOMPLETE);
        auto port = find_port(file);
        if (!port) return FALSE;
        std::unique_lock lock(port->m);
        port->changed.wait(lock, [&] { return get_status(ov) != STATUS_PENDING; });
        status = get_status(ov);
    }
    if (bytes_transferred != nullptr) *bytes_transferred = static_cast<DWORD>(ov->InternalHigh);
    if (status == 0) return TRUE;
    return fail_bool(static_cast<DWORD>(status & ~STATUS_ERROR_BIT));
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ov)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    std::lock_guard lock(port->m);
    bool found = false;
    if (port->read && (ov == nullptr || port->read->ov == ov)) {
        port->complete(*port->read->ov, ERROR_OPERATION_ABORTED, port->read->got);
        port->read.reset();
        found = true;
    }
    if (port->write && (ov == nullptr || port->write->ov == ov)) {
        port->complete(*port->write->ov, ERROR_OPERATION_ABORTED, port->write->got);
        port->write.reset();
        found = true;
    }
    if (port->modem && (ov == nullptr || port->modem->ov == ov)) {
        *port->modem->mask_out = 0;
        port->complete(*port->modem->ov, ERROR_OPERATION_ABORTED, 0);
        port->modem.reset();
        found = true;
    }
    if (!found) return fail_bool(ERROR_NOT_FOUND);
    port->wake();
    return TRUE;
}

BOOL PurgeComm(HANDLE file, DWORD flags)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    if ((flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) != 0) {
        return fail_bool(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard lock(port->m);
    if (port->closing) return fail_bool(ERROR_INVALID_HANDLE);
    if ((flags & PURGE_RXABORT) && port->read) {
        port->complete(*port->read->ov, ERROR_OPERATION_ABORTED, port->read->got);
        port->read.reset();
    }
    if ((flags & PURGE_TXABORT) && port->write) {
        port->complete(*port->write->ov, ERROR_OPERATION_ABORTED, port->write->got);
        port->write.reset();
    }
    if (flags & PURGE_RXCLEAR) {
        if (const DWORD e = port->line->discard_input(); e != ERROR_SUCCESS) return fail_bool(e);
    }
    if (flags & PURGE_TXCLEAR) {
        if (const DWORD e = port->line->discard_output(); e != ERROR_SUCCESS) return fail_bool(e);
    }
    port->wake();
    return TRUE;
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    std::lock_guard lock(port->m);
    if (port->closing) return fail_bool(ERROR_INVALID_HANDLE);
    COMSTAT s{};
    // What a posted read has taken is the read's, no longer the queue's; what a
    // posted write has not yet handed to the device still waits to be sent.
    if (const DWORD e = port->line->input_waiting(s.cbInQue); e != ERROR_SUCCESS) return fail_bool(e);
    if (const DWORD e = port->line->output_waiting(s.cbOutQue); e != ERROR_SUCCESS) return fail_bool(e);
    if (port->write) s.cbOutQue += port->write->want - port->write->got;
    if (errors != nullptr) *errors = 0;
    if (status != nullptr) *status = s;
    return TRUE;
}

BOOL GetCommState(HANDLE file, LPDCB dcb)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    if (dcb == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    if (port->has_dcb) {
        *dcb = port->dcb;
        return TRUE;
    }
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.fBinary = 1;
    d.ByteSize = 8;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    if (const DWORD e = port->line->read_settings(d); e != ERROR_SUCCESS) return fail_bool(e);
    *dcb = d;
    return TRUE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    if (dcb == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    // What the serial driver refuses on Windows.
    const bool valid = dcb->BaudRate != 0 && dcb->ByteSize >= 5 && dcb->ByteSize <= 8 && dcb->Parity <= SPACEPARITY &&
        dcb->StopBits <= TWOSTOPBITS && !(dcb->StopBits == ONE5STOPBITS && dcb->ByteSize != 5) &&
        !(dcb->StopBits == TWOSTOPBITS && dcb->ByteSize == 5) && dcb->XonChar != dcb->XoffChar;
    if (!valid) return fail_bool(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    const bool dtr_on = dcb->fDtrControl != DTR_CONTROL_DISABLE;
    const bool rts_on = dcb->fRtsControl != RTS_CONTROL_DISABLE;
    if (const DWORD e = port->line->apply_settings(*dcb, dtr_on, rts_on); e != ERROR_SUCCESS) return fail_bool(e);
    port->dcb = *dcb;
    port->has_dcb = true;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    if (timeouts == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    if (const DWORD e = port->line->apply_timeouts(*timeouts); e != ERROR_SUCCESS) return fail_bool(e);
    port->timeouts = *timeouts;
    return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD mask)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    // Only modem-line changes are reported; a wait for anything else would never end.
    if ((mask & ~(EV_CTS | EV_DSR | EV_RLSD | EV_RING)) != 0) return fail_bool(ERROR_NOT_SUPPORTED);
    std::lock_guard lock(port->m);
    if (const DWORD e = port->line->apply_mask(mask); e != ERROR_SUCCESS) return fail_bool(e);
    port->mask = mask;
    port->pending_events = 0;
    DWORD status = 0;
    if (port->has_modem_lines && port->line->sample_lines(status)) port->lines = status;
    // A new mask ends a posted wait, which reports no event.
    if (port->modem) {
        *port->modem->mask_out = 0;
        port->complete(*port->modem->ov, ERROR_SUCCESS, 0);
        port->modem.reset();
    }
    return TRUE;
}

BOOL WaitCommEvent(HANDLE file, LPDWORD event_mask, LPOVERLAPPED ov)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    if (event_mask == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    OVERLAPPED own{};
    if (ov == nullptr) {
        if (port->overlapped_mode) return fail_bool(ERROR_INVALID_PARAMETER);
        ov = &own;
    }
    std::unique_lock lock(port->m);
    if (port->closing) return fail_bool(ERROR_INVALID_HANDLE);
    if (port->mask == 0 || port->modem) return fail_bool(ERROR_INVALID_PARAMETER);
    if (ov->hEvent != nullptr) ResetEvent(ov->hEvent);
    ov->InternalHigh = 0;
    set_status(ov, STATUS_PENDING);
    DWORD status = 0;
    if (port->samples_lines() && port->line->sample_lines(status)) port->lines_now(status);
    if (port->pending_events != 0) {
        *event_mask = port->pending_events;
        port->pending_events = 0;
        port->complete(*ov, ERROR_SUCCESS, 0);
        return TRUE;
    }
    port->modem = ModemWait{ov, event_mask};
    port->line->modem_wait_posted();
    port->wake();
    if (!port->overlapped_mode) {
        lock.unlock();
        return finish_synchronous(*port, *ov, nullptr);
    }
    return fail_bool(ERROR_IO_PENDING);
}

BOOL GetCommModemStatus(HANDLE file, LPDWORD modem_status)
{
    auto port = find_port(file);
    if (!port) return FALSE;
    if (modem_status == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    DWORD status = 0;
    if (port->has_modem_lines && !port->line->sample_lines(status)) return fail_bool(error_from_errno(errno));
    *modem_status = status;  // a device without modem lines reports none on
    return TRUE;
}
