// termios2 (TCGETS2/TCSETS2 with BOTHER) gives any bit rate, not only the B* list.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "winapi/tty_settings.h"

namespace winapi_detail {

int tty_apply_dcb(int fd, const DCB& dcb)
{
    struct termios2 t { };
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;

    // Raw bytes in both directions: no line editing, echo, signals or translation.
    t.c_iflag &= ~static_cast<tcflag_t>(
        IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    t.c_cflag |= CREAD | CLOCAL;

    switch (dcb.ByteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: return EINVAL;
    }
    switch (dcb.Parity) {
    case NOPARITY: break;
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: return EINVAL;
    }
    if (dcb.fParity) t.c_iflag |= INPCK;
    switch (dcb.StopBits) {
    case ONESTOPBIT: break;
    case ONE5STOPBITS:  // 1.5 stop bits: the UART gives them for 5-bit words with CSTOPB
    case TWOSTOPBITS: t.c_cflag |= CSTOPB; break;
    default: return EINVAL;
    }
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
    if (dcb.fOutX) t.c_iflag |= IXON;
    if (dcb.fInX) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);

    // Non-blocking reads with VMIN 1 report "no data" as EAGAIN; VMIN 0 would
    // make them return 0, which reads as a hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    t.c_cflag |= BOTHER;  // input rate follows the output rate (CIBAUD left 0)
    t.c_ospeed = dcb.BaudRate;
    t.c_ispeed = dcb.BaudRate;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

int tty_read_dcb(int fd, DCB& dcb)
{
    struct termios2 t { };
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    dcb.BaudRate = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) {
        dcb.Parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    if (t.c_iflag & INPCK) {
        dcb.fParity = 1;
    } else {
        dcb.fParity = 0;
    }
    dcb.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    if (t.c_cflag & CRTSCTS) {
        dcb.fOutxCtsFlow = 1;
    } else {
        dcb.fOutxCtsFlow = 0;
    }
    if (t.c_iflag & IXON) {
        dcb.fOutX = 1;
    } else {
        dcb.fOutX = 0;
    }
    if (t.c_iflag & IXOFF) {
        dcb.fInX = 1;
    } else {
        dcb.fInX = 0;
    }
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    return 0;
}

}  // namespace winapi_detail
