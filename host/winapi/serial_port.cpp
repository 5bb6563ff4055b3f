// Serial ports: COMn names resolved through the ports directory, overlapped
// reads, writes and modem-status waits completed by one worker per open handle.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "winapi/internal.h"
#include "winapi/tty_settings.h"
#include "winapi/winapi_fake.h"

using Clock = std::chrono::steady_clock;

static_assert(sizeof(DCB) == 28, "DCB must keep the Win32 layout");

namespace winapi_fake {

struct Device::State {
    mutable std::mutex m;
    mutable std::condition_variable changed;  // a read or modem wait was started
    std::vector<DWORD> read_sizes;
    int host_end = -1;    // the end a host handle reads and writes (dup'ed per open)
    int device_end = -1;  // the device's end, used by send/receive
    bool open = false;
    int opens = 0;
    bool fail_mask = false;
    bool fail_timeouts = false;
    bool fail_state = false;
    bool has_dcb = false;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD mask = 0;
    bool dtr = false;
    bool rts = false;
    DWORD modem_status = 0;
    int waits_posted = 0;
    // Called (without State::m held) when the modem status changes while open.
    std::function<void(DWORD before, DWORD after)> on_modem_change;

    ~State() {
        if (host_end >= 0) ::close(host_end);
        if (device_end >= 0) ::close(device_end);
    }
};

}  // namespace winapi_fake

namespace winapi_detail {
namespace {

using FakeState = winapi_fake::Device::State;

// OVERLAPPED.Internal: 0 done, STATUS_PENDING while running, otherwise the
// Win32 error of the failed operation tagged with this bit.
constexpr ULONG_PTR STATUS_PENDING = 0x103;
constexpr ULONG_PTR STATUS_ERROR_BIT = ULONG_PTR{1} << 31;

// How often a tty's modem lines are sampled while a modem-status wait is posted:
// the kernel's own wait (TIOCMIWAIT) cannot be abandoned when the handle closes.
constexpr int MODEM_SAMPLE_MS = 10;

std::mutex& fake_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::map<std::string, std::shared_ptr<FakeState>>& fakes() {
    static auto* f = new std::map<std::string, std::shared_ptr<FakeState>>;
    return *f;
}

std::shared_ptr<FakeState> find_fake(const std::string& name) {
    std::lock_guard lock(fake_mutex());
    auto it = fakes().find(name);
    return it == fakes().end() ? nullptr : it->second;
}

void set_status(OVERLAPPED* ov, ULONG_PTR status) {
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(status, std::memory_order_release);
}

ULONG_PTR get_status(OVERLAPPED* ov) {
    return std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
}

DWORD error_from_errno(int e) {
    switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
    case ELOOP: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO:
    case EPIPE:
    case ECONNRESET: return ERROR_DEVICE_NOT_CONNECTED;
    default: return ERROR_GEN_FAILURE;
    }
}

DWORD events_for_change(DWORD before, DWORD after) {
    const DWORD changed = before ^ after;
    DWORD events = 0;
    if (changed & MS_CTS_ON) events |= EV_CTS;
    if (changed & MS_DSR_ON) events |= EV_DSR;
    if (changed & MS_RING_ON) events |= EV_RING;
    if (changed & MS_RLSD_ON) events |= EV_RLSD;
    return events;
}

enum class Progress { done, more, failed };

struct Transfer {
    OVERLAPPED* ov = nullptr;
    unsigned char* buffer = nullptr;
    DWORD want = 0;
    DWORD got = 0;
    std::optional<Clock::time_point> deadline;     // total time-out
    std::optional<Clock::time_point> interval_end;  // read interval time-out, once a byte came
    DWORD interval_ms = 0;
    bool any_byte_ends = false;  // MAXDWORD interval with a total: first bytes complete the read
};

struct ModemWait {
    OVERLAPPED* ov = nullptr;
    DWORD* mask_out = nullptr;
};

struct Probe : Object {};

struct Port : Object {
    std::mutex m;
    std::condition_variable changed;  // a posted operation has completed
    int fd = -1;
    int wake_fd = -1;
    bool is_socket = false;
    bool has_modem_lines = false;
    bool overlapped_mode = false;
    bool closing = false;
    std::shared_ptr<FakeState> fake;
    COMMTIMEOUTS timeouts{};
    DWORD mask = 0;
    DWORD lines = 0;     // modem status last seen, for change detection
    DWORD pending_events = 0;  // events seen while no modem-status wait was posted
    bool has_dcb = false;
    DCB dcb{};
    std::optional<Transfer> read;
    std::optional<Transfer> write;
    std::optional<ModemWait> modem;
    std::thread worker;

    ~Port() override { shut_down(); }

    void on_close() override { shut_down(); }

    void shut_down() {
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
        if (fake) {
            std::lock_guard lock(fake->m);
            fake->open = false;
            fake->on_modem_change = nullptr;
        } else if (fd >= 0) {
            ioctl(fd, TIOCNXCL);
        }
        if (fd >= 0) ::close(fd);
        if (wake_fd >= 0) ::close(wake_fd);
        fd = wake_fd = -1;
    }

    // m held.
    void complete(OVERLAPPED& ov, DWORD error, DWORD bytes) {
        ov.InternalHigh = bytes;
        set_status(&ov, error == ERROR_SUCCESS ? 0 : (STATUS_ERROR_BIT | error));
        if (ov.hEvent != nullptr) SetEvent(ov.hEvent);
        changed.notify_all();
    }

    void wake() {
        const uint64_t one = 1;
        if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
    }

    // Moves bytes between the device and a transfer without blocking; m held.
    Progress pump_read(Transfer& t, DWORD& error) {
        while (t.got < t.want) {
            const ssize_t n = ::read(fd, t.buffer + t.got, t.want - t.got);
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

    Progress pump_write(Transfer& t, DWORD& error) {
        while (t.got < t.want) {
            const ssize_t n = is_socket ? ::send(fd, t.buffer + t.got, t.want - t.got, MSG_NOSIGNAL)
                                        : ::write(fd, t.buffer + t.got, t.want - t.got);
            if (n > 0) {
                t.got += static_cast<DWORD>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::more;
            error = n == 0 ? ERROR_DEVICE_NOT_CONNECTED : error_from_errno(errno);
            return Progress::failed;
        }
        return Progress::done;
    }

    // Whether a read with the bytes it has so far is complete by the time-outs.
    bool read_satisfied(const Transfer& t, Clock::time_point now) const {
        if (t.got == t.want) return true;
        if (t.any_byte_ends && t.got > 0) return true;
        if (t.deadline && now >= *t.deadline) return true;
        if (t.interval_end && now >= *t.interval_end) return true;
        return false;
    }

    // Reads the modem lines of a tty; false when it has none. m held.
    bool sample_lines(DWORD& status) const {
        if (fake) {
            std::lock_guard lock(fake->m);
            status = fake->modem_status;
            return true;
        }
        int bits = 0;
        if (ioctl(fd, TIOCMGET, &bits) != 0) return false;
        status = 0;
        if (bits & TIOCM_CTS) status |= MS_CTS_ON;
        if (bits & TIOCM_DSR) status |= MS_DSR_ON;
        if (bits & TIOCM_RNG) status |= MS_RING_ON;
        if (bits & TIOCM_CAR) status |= MS_RLSD_ON;
        return true;
    }

    // A new modem status: record the events the mask asks for and complete a
    // posted wait with them. m held.
    void lines_now(DWORD status) {
        pending_events |= events_for_change(lines, status) & mask;
        lines = status;
        if (modem && pending_events != 0) {
            *modem->mask_out = pending_events;
            pending_events = 0;
            complete(*modem->ov, ERROR_SUCCESS, 0);
            modem.reset();
        }
    }

    void run_worker() {
        std::unique_lock lock(m);
        while (!closing) {
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, 0, 0}};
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
            const bool sample = modem && has_modem_lines && !fake;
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
            if (modem && has_modem_lines && !fake) {
                DWORD status = 0;
                if (sample_lines(status)) lines_now(status);
            }
        }
    }
};

// "COMn" (n 1..63, no leading zero), or "\\.\COMn". 0 when the name is not one.
int port_number(const char* name) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    if (std::strncmp(name, "COM", 3) != 0) return 0;
    const char* digits = name + 3;
    const std::size_t len = std::strlen(digits);
    if (len < 1 || len > 2 || digits[0] == '0') return 0;
    int n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return 0;
        n = n * 10 + (digits[i] - '0');
    }
    return n >= 1 && n <= 63 ? n : 0;
}

std::string device_path(int n) {
    const std::string entry = "COM" + std::to_string(n);
    std::string dir;
    if (const char* ports = std::getenv("TRASKEN_PORTS"); ports != nullptr && *ports != '\0') {
        dir = ports;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dir = std::string(home) + "/.trasken/ports";
    }
    if (!dir.empty()) {
        const std::string path = dir + "/" + entry;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return path;
    }
    if (n <= 16) return "/dev/ttyACM" + std::to_string(n - 1);
    if (n <= 32) return "/dev/ttyUSB" + std::to_string(n - 17);
    return "/dev/ttyS" + std::to_string(n - 33);
}

HANDLE fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL fail_bool(DWORD error) {
    SetLastError(error);
    return FALSE;
}

std::shared_ptr<Port> find_port(HANDLE handle) {
    auto port = find<Port>(handle);
    if (!port) SetLastError(find<Probe>(handle) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return port;
}

// Waits for an operation on a handle opened without FILE_FLAG_OVERLAPPED.
BOOL finish_synchronous(Port& port, OVERLAPPED& ov, LPDWORD bytes) {
    std::unique_lock lock(port.m);
    port.changed.wait(lock, [&] { return get_status(&ov) != STATUS_PENDING; });
    const ULONG_PTR status = get_status(&ov);
    if (bytes != nullptr) *bytes = static_cast<DWORD>(ov.InternalHigh);
    if (status == 0) return TRUE;
    return fail_bool(static_cast<DWORD>(status & ~STATUS_ERROR_BIT));
}

enum class Direction { in, out };

BOOL start_transfer(HANDLE handle, void* buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED ov, Direction dir) {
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

    if (dir == Direction::in && port->fake) {
        std::lock_guard fake_lock(port->fake->m);
        port->fake->read_sizes.push_back(length);
        port->fake->changed.notify_all();
    }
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
            t.deadline = now + std::chrono::milliseconds(uint64_t{to.WriteTotalTimeoutMultiplier} * length +
                                                         to.WriteTotalTimeoutConstant);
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
                   DWORD flags_and_attributes, HANDLE) {
    if (name == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const int n = port_number(name);
    if (n == 0) return fail(ERROR_FILE_NOT_FOUND);
    if (creation_disposition != OPEN_EXISTING) return fail(ERROR_INVALID_PARAMETER);
    const bool wants_io = (access & (GENERIC_READ | GENERIC_WRITE)) != 0;

    auto port = std::make_shared<Port>();
    port->overlapped_mode = (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0;
    if (auto fake = find_fake("COM" + std::to_string(n))) {
        std::lock_guard lock(fake->m);
        if (fake->open) return fail(ERROR_ACCESS_DENIED);
        if (!wants_io) {
            SetLastError(ERROR_SUCCESS);
            return register_object(std::make_shared<Probe>());
        }
        port->fd = ::fcntl(fake->host_end, F_DUPFD_CLOEXEC, 0);
        if (port->fd < 0) return fail(error_from_errno(errno));
        port->fake = fake;
        port->is_socket = true;
        port->has_modem_lines = true;
        port->lines = fake->modem_status;
        fake->open = true;
        ++fake->opens;
        fake->on_modem_change = [weak = std::weak_ptr<Port>(port)](DWORD, DWORD after) {
            if (auto p = weak.lock()) {
                std::lock_guard port_lock(p->m);
                if (!p->closing) p->lines_now(after);
            }
        };
    } else {
        const std::string path = device_path(n);
        // The probe opens and closes at once: no settings change, nothing kept.
        const int flags = (wants_io ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0) return fail(error_from_errno(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
            ::close(fd);
            return fail(ERROR_FILE_NOT_FOUND);
        }
        if (!wants_io) {
            // A port another handle holds does not open, as on Windows; the
            // lock is only tested, and let go with the descriptor.
            const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
            if (held) return fail(ERROR_ACCESS_DENIED);
            SetLastError(ERROR_SUCCESS);
            return register_object(std::make_shared<Probe>());
        }
        port->fd = fd;
        // No sharing, as on Windows: TIOCEXCL keeps other openers out (root
        // passes it), the lock keeps out every opener that asks for one.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            port->fd = -1;
            return fail(e == EWOULDBLOCK ? ERROR_ACCESS_DENIED : error_from_errno(e));
        }
        ioctl(fd, TIOCEXCL);
        DWORD status = 0;
        port->has_modem_lines = port->sample_lines(status);
        port->lines = status;
    }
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

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped) {
    return start_transfer(file, buffer, bytes_to_read, bytes_read, overlapped, Direction::in);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written, LPOVERLAPPED overlapped) {
    // The buffer is only read from; the transfer record is shared with reads.
    return start_transfer(file, const_cast<void*>(buffer), bytes_to_write, bytes_written, overlapped, Direction::out);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD bytes_transferred, BOOL wait) {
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

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ov) {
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

BOOL PurgeComm(HANDLE file, DWORD flags) {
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
        if (port->is_socket) {
            // The fake device's stream: what has arrived and not been read.
            unsigned char sink[512];
            while (::recv(port->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        } else if (::tcflush(port->fd, TCIFLUSH) != 0) {
            return fail_bool(error_from_errno(errno));
        }
    }
    if ((flags & PURGE_TXCLEAR) && !port->is_socket && ::tcflush(port->fd, TCOFLUSH) != 0) {
        return fail_bool(error_from_errno(errno));
    }
    port->wake();
    return TRUE;
}

BOOL GetCommState(HANDLE file, LPDCB dcb) {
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
    if (!port->fake) {
        if (const int e = tty_read_dcb(port->fd, d); e != 0) return fail_bool(error_from_errno(e));
    } else {
        d.BaudRate = 9600;
    }
    *dcb = d;
    return TRUE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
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
    if (port->fake) {
        std::lock_guard fake_lock(port->fake->m);
        if (port->fake->fail_state) return fail_bool(ERROR_GEN_FAILURE);
        port->fake->dcb = *dcb;
        port->fake->has_dcb = true;
        port->fake->dtr = dtr_on;
        port->fake->rts = rts_on;
    } else {
        if (const int e = tty_apply_dcb(port->fd, *dcb); e != 0) return fail_bool(error_from_errno(e));
        int dtr = TIOCM_DTR;
        int rts = TIOCM_RTS;
        for (auto [bit, on] : {std::pair{&dtr, dtr_on}, std::pair{&rts, rts_on}}) {
            // A device without modem-control lines (a pty) has nothing to set.
            if (ioctl(port->fd, on ? TIOCMBIS : TIOCMBIC, bit) != 0 && errno != ENOTTY && errno != EINVAL) {
                return fail_bool(error_from_errno(errno));
            }
        }
    }
    port->dcb = *dcb;
    port->has_dcb = true;
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    auto port = find_port(file);
    if (!port) return FALSE;
    if (timeouts == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    *timeouts = port->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    auto port = find_port(file);
    if (!port) return FALSE;
    if (timeouts == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    if (port->fake) {
        std::lock_guard fake_lock(port->fake->m);
        if (port->fake->fail_timeouts) return fail_bool(ERROR_GEN_FAILURE);
        port->fake->timeouts = *timeouts;
    }
    port->timeouts = *timeouts;
    return TRUE;
}

BOOL GetCommMask(HANDLE file, LPDWORD mask) {
    auto port = find_port(file);
    if (!port) return FALSE;
    if (mask == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    *mask = port->mask;
    return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD mask) {
    auto port = find_port(file);
    if (!port) return FALSE;
    // Only modem-line changes are reported; a wait for anything else would never end.
    if ((mask & ~(EV_CTS | EV_DSR | EV_RLSD | EV_RING)) != 0) return fail_bool(ERROR_NOT_SUPPORTED);
    std::lock_guard lock(port->m);
    if (port->fake) {
        std::lock_guard fake_lock(port->fake->m);
        if (port->fake->fail_mask) return fail_bool(ERROR_GEN_FAILURE);
        port->fake->mask = mask;
    }
    port->mask = mask;
    port->pending_events = 0;
    DWORD status = 0;
    if (port->has_modem_lines && port->sample_lines(status)) port->lines = status;
    // A new mask ends a posted wait, which reports no event.
    if (port->modem) {
        *port->modem->mask_out = 0;
        port->complete(*port->modem->ov, ERROR_SUCCESS, 0);
        port->modem.reset();
    }
    return TRUE;
}

BOOL WaitCommEvent(HANDLE file, LPDWORD event_mask, LPOVERLAPPED ov) {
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
    if (port->has_modem_lines && !port->fake && port->sample_lines(status)) port->lines_now(status);
    if (port->pending_events != 0) {
        *event_mask = port->pending_events;
        port->pending_events = 0;
        port->complete(*ov, ERROR_SUCCESS, 0);
        return TRUE;
    }
    port->modem = ModemWait{ov, event_mask};
    if (port->fake) {
        std::lock_guard fake_lock(port->fake->m);
        ++port->fake->waits_posted;
        port->fake->changed.notify_all();
    }
    port->wake();
    if (!port->overlapped_mode) {
        lock.unlock();
        return finish_synchronous(*port, *ov, nullptr);
    }
    return fail_bool(ERROR_IO_PENDING);
}

BOOL GetCommModemStatus(HANDLE file, LPDWORD modem_status) {
    auto port = find_port(file);
    if (!port) return FALSE;
    if (modem_status == nullptr) return fail_bool(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    DWORD status = 0;
    if (port->has_modem_lines && !port->sample_lines(status)) return fail_bool(error_from_errno(errno));
    *modem_status = status;  // a device without modem lines reports none on
    return TRUE;
}

// The test seam's devices.
namespace winapi_fake {

std::string port_path(const char* port_name) {
    const int n = port_name == nullptr ? 0 : port_number(port_name);
    return n == 0 ? std::string() : device_path(n);
}

Device::Device(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Device> add_device(const std::string& port_name) {
    auto state = std::make_shared<Device::State>();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    state->host_end = ends[0];
    state->device_end = ends[1];
    // Non-blocking on the host's side, as a port's descriptor is.
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(fake_mutex());
    fakes()[port_name] = state;
    return std::make_shared<Device>(state);
}

void remove_device(const std::string& port_name) {
    std::lock_guard lock(fake_mutex());
    fakes().erase(port_name);
}

void Device::send(const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = ::send(state_->device_end, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::vector<unsigned char> Device::receive(std::size_t limit, int timeout_ms) {
    std::vector<unsigned char> out(limit);
    pollfd pfd{state_->device_end, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return {};
    const ssize_t n = ::recv(state_->device_end, out.data(), limit, MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

void Device::set_modem_status(DWORD status) {
    std::function<void(DWORD, DWORD)> notify;
    DWORD before;
    {
        std::lock_guard lock(state_->m);
        before = state_->modem_status;
        state_->modem_status = status;
        notify = state_->on_modem_change;
    }
    if (notify) notify(before, status);
}

void Device::fail_set_comm_mask(bool f) {
    std::lock_guard lock(state_->m);
    state_->fail_mask = f;
}
void Device::fail_set_comm_timeouts(bool f) {
    std::lock_guard lock(state_->m);
    state_->fail_timeouts = f;
}
void Device::fail_set_comm_state(bool f) {
    std::lock_guard lock(state_->m);
    state_->fail_state = f;
}
bool Device::is_open() const {
    std::lock_guard lock(state_->m);
    return state_->open;
}
int Device::open_count() const {
    std::lock_guard lock(state_->m);
    return state_->opens;
}
bool Device::has_dcb() const {
    std::lock_guard lock(state_->m);
    return state_->has_dcb;
}
DCB Device::last_dcb() const {
    std::lock_guard lock(state_->m);
    return state_->dcb;
}
COMMTIMEOUTS Device::last_timeouts() const {
    std::lock_guard lock(state_->m);
    return state_->timeouts;
}
DWORD Device::comm_mask() const {
    std::lock_guard lock(state_->m);
    return state_->mask;
}
bool Device::dtr() const {
    std::lock_guard lock(state_->m);
    return state_->dtr;
}
bool Device::rts() const {
    std::lock_guard lock(state_->m);
    return state_->rts;
}
int Device::modem_waits_posted() const {
    std::lock_guard lock(state_->m);
    return state_->waits_posted;
}
std::vector<DWORD> Device::read_sizes() const {
    std::lock_guard lock(state_->m);
    return state_->read_sizes;
}
bool Device::wait_reads(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(state_->m);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return state_->read_sizes.size() >= count; });
}
bool Device::wait_modem_waits(int count, int timeout_ms) const {
    std::unique_lock lock(state_->m);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return state_->waits_posted >= count; });
}

}  // namespace winapi_fake
