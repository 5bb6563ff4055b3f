// The device behind an open COM handle: a tty, or the test seam's in-process
// device. The port's requests and its worker go through this one interface;
// which of the two a handle has is decided once, when CreateFileA opens it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "winapi/winapi.h"

namespace winapi_detail {

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // The non-blocking descriptor the worker polls and reads.
    int fd() const { return fd_; }
    virtual ssize_t write_some(const void* data, std::size_t length) = 0;

    // The modem status now; false when the device has no modem lines.
    virtual bool sample_lines(DWORD& status) const = 0;
    // Takes the first modem status into `lines` and says whether there are modem
    // lines. A line that reports its changes itself calls `on_change` with each.
    virtual bool watch_lines(DWORD& lines, std::function<void(DWORD after)> on_change) = 0;
    // True when changes arrive through watch_lines' callback; false when the
    // worker must sample the lines while a modem-status wait is posted.
    virtual bool reports_line_changes() const = 0;

    // The settings a handle reports before SetCommState; 0 or the Win32 error.
    virtual DWORD read_settings(DCB& dcb) const = 0;
    // Each 0 or the Win32 error that refuses the setting.
    virtual DWORD apply_settings(const DCB& dcb, bool dtr_on, bool rts_on) = 0;
    virtual DWORD apply_timeouts(const COMMTIMEOUTS& timeouts) = 0;
    virtual DWORD apply_mask(DWORD mask) = 0;
    virtual DWORD discard_input() = 0;
    virtual DWORD discard_output() = 0;
    // The bytes that have arrived and not been read, and those written and not
    // yet sent; each 0 or the Win32 error.
    virtual DWORD input_waiting(DWORD& bytes) const;
    virtual DWORD output_waiting(DWORD& bytes) const;

    // Seen by the test device only.
    virtual void read_started(DWORD /*length*/) { }
    virtual void modem_wait_posted() { }

    // The handle has closed: the line lets go of the device and its descriptor.
    virtual void release() = 0;

protected:
    int fd_ = -1;
};

// What opening a COM name gave: a line, a probe (no access asked: the port's
// presence only), or the Win32 error.
struct LineOpen {
    DWORD error = ERROR_SUCCESS;
    bool probe = false;
    std::unique_ptr<SerialLine> line;

    static LineOpen refused(DWORD error) { return {error, false, nullptr}; }
    static LineOpen probed() { return {ERROR_SUCCESS, true, nullptr}; }
    static LineOpen opened(std::unique_ptr<SerialLine> line) { return {ERROR_SUCCESS, false, std::move(line)}; }
};

LineOpen open_tty_line(const std::string& path, bool wants_io);
// The test device registered under `port_name` ("COM7"), when there is one.
std::optional<LineOpen> open_test_line(const std::string& port_name, bool wants_io);

DWORD error_from_errno(int e);

}  // namespace winapi_detail
