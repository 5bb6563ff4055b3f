// DCB to and from the kernel's tty settings. Kept apart because the kernel's
// termios2 header, needed for arbitrary bit rates, cannot live beside <termios.h>.
#pragma once

#include "winapi/winapi.h"

namespace winapi_detail {

// Applies the line settings of `dcb` (rate, data bits, parity, stop bits, flow
// control) to the tty in raw mode. Returns 0 or an errno value.
int tty_apply_dcb(int fd, const DCB& dcb);

// Fills the line settings of `dcb` from the tty. Returns 0 or an errno value.
int tty_read_dcb(int fd, DCB& dcb);

}  // namespace winapi_detail
