#include "winapi/serial_worker.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace winapi_detail {
namespace {

// How often a tty's modem lines are sampled while a modem-status wait is posted:
// the kernel's own wait (TIOCMIWAIT) cannot be abandoned when the handle closes.
constexpr int MODEM_SAMPLE_MS = 10;

DWORD events_for_change(DWORD before, DWORD after)
{
    const DWORD changed = before ^ after;
    DWORD events = 0;
    if (changed & MS_CTS_ON) events |= EV_CTS;
    if (changed & MS_DSR_ON) events |= EV_DSR;
    if (changed & MS_RING_ON) events |= EV_RING;
    if (changed & MS_RLSD_ON) events |= EV_RLSD;
    return events;
}

// Moves bytes with `io` (a non-blocking read or write) until the transfer is
// whole, the device has no more for now, or it fails.
template <class Io> Progress pump(Transfer& t, DWORD& error, Io io)
{
    while (t.got < t.want) {
        const ssize_t n = io(t.buffer + t.got, t.want - t.got);
        if (n > 0) {
            t.got += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::more;
        // End of file on a tty or a socket: the device has gone.
        error = n == 0 ? ERROR_DEVICE_NOT_CONNECTED : error_from_errno(errno);
        return Progress::failed;
    }
    return Progress::done;
}

}  // namespace

void set_status(OVERLAPPED* ov, ULONG_PTR status)
{
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(status, std::memory_order_release);
}

ULONG_PTR get_status(OVERLAPPED* ov)
{
    return std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
}

void Port::shut_down()
{
    {
        std::lock_guard lock(m);
        if (closing) return;
        closing = true;
        if (read) complete(*read->ov, ERROR_OPERATION_ABORTED, read->got), read.reset();
        if (write) complete(*write->ov, ERROR_OPERATION_ABORTED, write->got), write.reset();
        if (modem) {
            *modem->mask_out = 0;
            complete(*modem->ov, ERROR_OPERATION_ABORTED, 0);
            modem.reset();
        }
        wake();
    }
    if (worker.joinable()) worker.join();
    if (line) line->release();
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = -1;
}

void Port::complete(OVERLAPPED& ov, DWORD error, DWORD bytes)
{
    ov.InternalHigh = bytes;
    set_status(&ov, error == ERROR_SUCCESS ? 0 : (STATUS_ERROR_BIT | error));
    if (ov.hEvent != nullptr) SetEvent(ov.hEvent);
    changed.notify_all();
}

void Port::wake()
{
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
}

Progress Port::pump_read(Transfer& t, DWORD& error)
{
    return pump(t, error, [&](unsigned char* p, std::size_t n) { return ::read(line->fd(), p, n); });
}

Progress Port::pump_write(Transfer& t, DWORD& error)
{
    return pump(t, error, [&](unsigned char* p, std::size_t n) { return line->write_some(p, n); });
}

bool Port::read_satisfied(const Transfer& t, Clock::time_point now) const
{
    if (t.got == t.want) return true;
    if (t.any_byte_ends && t.got > 0) return true;
    if (t.deadline && now >= *t.deadline) return true;
    if (t.interval_end && now >= *t.interval_end) return true;
    return false;
}

void Port::lines_now(DWORD status)
{
    pending_events |= events_for_change(lines, status) & mask;
    lines = status;
    if (modem && pending_events != 0) {
        *modem->mask_out = pending_events;
        pending_events = 0;
        complete(*modem->ov, ERROR_SUCCESS, 0);
        modem.reset();
    }
}

void Port::run_worker()
{
    std::unique_lock lock(m);
    while (!closing) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {line->fd(), 0, 0}};
        if (read) fds[1].events |= POLLIN;
        if (write) fds[1].events |= POLLOUT;
        std::optional<Clock::time_point> next;
        auto earliest = [&](const std::optional<Clock::time_point>& t) {
            if (t && (!next || *t < *next)) next = t;
        };
        if (read) {
            earliest(read->deadline);
            earliest(read->interval_end);
        }
        if (write) earliest(write->deadline);
        const bool sample = modem && samples_lines();
        int timeout_ms = -1;
        if (next) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        if (sample && (timeout_ms < 0 || timeout_ms > MODEM_SAMPLE_MS)) timeout_ms = MODEM_SAMPLE_MS;

        lock.unlock();
        const int ready = ::poll(fds, fds[1].events ? 2 : 1, timeout_ms);
        lock.lock();
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!::read(wake_fd, &count, sizeof count);
        }
        if (closing) break;
        const auto now = Clock::now();
        const bool hung_up = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
        if (read && (fds[1].revents || read->deadline || read->interval_end)) {
            DWORD error = 0;
            const DWORD before = read->got;
            Progress p = fds[1].revents ? pump_read(*read, error) : Progress::more;
            if (read->got > before && read->interval_ms != 0) {
                read->interval_end = now + std::chrono::milliseconds(read->interval_ms);
            }
            if (p == Progress::more && hung_up) {
                p = Progress::failed;
                error = ERROR_DEVICE_NOT_CONNECTED;
            }
            if (p == Progress::failed) {
                complete(*read->ov, error, read->got);
                read.reset();
            } else if (read_satisfied(*read, now)) {
                complete(*read->ov, ERROR_SUCCESS, read->got);
                read.reset();
            }
        }
        if (write && (fds[1].revents || write->deadline)) {
            DWORD error = 0;
            Progress p = fds[1].revents ? pump_write(*write, error) : Progress::more;
            if (p == Progress::more && hung_up) {
                p = Progress::failed;
                error = ERROR_DEVICE_NOT_CONNECTED;
            }
            if (p == Progress::failed) {
                complete(*write->ov, error, write->got);
                write.reset();
            } else if (p == Progress::done || (write->deadline && now >= *write->deadline)) {
                complete(*write->ov, ERROR_SUCCESS, write->got);
                write.reset();
            }
        }
        if (modem && samples_lines()) {
            DWORD status = 0;
            if (line->sample_lines(status)) lines_now(status);
        }
    }
}

}  // namespace winapi_detail
