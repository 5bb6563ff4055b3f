// A COM handle on a tty: exclusive like a Windows port, settings through termios,
// modem lines through TIOCM ioctls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "winapi/serial_line.h"
#include "winapi/tty_settings.h"

namespace winapi_detail {
namespace {

class TtyLine final : public SerialLine {
public:
    explicit TtyLine(int fd) { fd_ = fd; }
    ~TtyLine() override { release(); }

    ssize_t write_some(const void* data, std::size_t length) override { return ::write(fd_, data, length); }

    bool sample_lines(DWORD& status) const override
    {
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) != 0) return false;
        status = 0;
        if (bits & TIOCM_CTS) status |= MS_CTS_ON;
        if (bits & TIOCM_DSR) status |= MS_DSR_ON;
        if (bits & TIOCM_RNG) status |= MS_RING_ON;
        if (bits & TIOCM_CAR) status |= MS_RLSD_ON;
        return true;
    }

    bool watch_lines(DWORD& lines, std::function<void(DWORD)>) override
    {
        DWORD status = 0;
        const bool has = sample_lines(status);
        lines = status;
        return has;
    }

    bool reports_line_changes() const override { return false; }

    DWORD read_settings(DCB& dcb) const override
    {
        const int e = tty_read_dcb(fd_, dcb);
        return e == 0 ? ERROR_SUCCESS : error_from_errno(e);
    }

    DWORD apply_settings(const DCB& dcb, bool dtr_on, bool rts_on) override
    {
        if (const int e = tty_apply_dcb(fd_, dcb); e != 0) return error_from_errno(e);
        int dtr = TIOCM_DTR;
        int rts = TIOCM_RTS;
        for (auto [bit, on] : {std::pair{&dtr, dtr_on}, std::pair{&rts, rts_on}}) {
            // A device without modem-control lines (a pty) has nothing to set.
            if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, bit) != 0 && errno != ENOTTY && errno != EINVAL) {
                return error_from_errno(errno);
            }
        }
        return ERROR_SUCCESS;
    }

    DWORD apply_timeouts(const COMMTIMEOUTS&) override { return ERROR_SUCCESS; }
    DWORD apply_mask(DWORD) override { return ERROR_SUCCESS; }

    DWORD discard_input() override { return ::tcflush(fd_, TCIFLUSH) == 0 ? ERROR_SUCCESS : error_from_errno(errno); }
    DWORD discard_output() override { return ::tcflush(fd_, TCOFLUSH) == 0 ? ERROR_SUCCESS : error_from_errno(errno); }

    void release() override
    {
        if (fd_ < 0) return;
        ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }
};

}  // namespace

LineOpen open_tty_line(const std::string& path, bool wants_io)
{
    // The probe opens and closes at once: no settings change, nothing kept.
    const int flags = (wants_io ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return LineOpen::refused(error_from_errno(errno));
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return LineOpen::refused(ERROR_FILE_NOT_FOUND);
    }
    if (!wants_io) {
        // A port another handle holds does not open, as on Windows; the
        // lock is only tested, and let go with the descriptor.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (held) return LineOpen::refused(ERROR_ACCESS_DENIED);
        return LineOpen::probed();
    }
    // No sharing, as on Windows: TIOCEXCL keeps other openers out (root
    // passes it), the lock keeps out every opener that asks for one.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        return LineOpen::refused(e == EWOULDBLOCK ? ERROR_ACCESS_DENIED : error_from_errno(e));
    }
    ioctl(fd, TIOCEXCL);
    return LineOpen::opened(std::make_unique<TtyLine>(fd));
}

// FIONREAD and TIOCOUTQ answer for a tty and for a socket alike (a socket's
// SIOCOUTQ is TIOCOUTQ).
DWORD SerialLine::input_waiting(DWORD& bytes) const
{
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) != 0) return error_from_errno(errno);
    bytes = n > 0 ? static_cast<DWORD>(n) : 0;
    return ERROR_SUCCESS;
}

DWORD SerialLine::output_waiting(DWORD& bytes) const
{
    int n = 0;
    if (ioctl(fd_, TIOCOUTQ, &n) != 0) return error_from_errno(errno);
    bytes = n > 0 ? static_cast<DWORD>(n) : 0;
    return ERROR_SUCCESS;
}

DWORD error_from_errno(int e)
{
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

}  // namespace winapi_detail
