#include "winapi/com_names.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace winapi_detail {

int port_number(const char* name)
{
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

std::string device_path(int n)
{
    const std::string entry = "COM" + std::to_string(n);
    std::string dir;
    if (const char* ports = std::getenv("TRASKEN_PORTS"); ports != nullptr && *ports != '\0') {
        dir = ports;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dir = std::string(home) + "/.trasken/ports";
    }
    if (!dir.empty()) {
        const std::string path = dir + "/" + entry;
        struct stat st { };
        if (::lstat(path.c_str(), &st) == 0) return path;
    }
    if (n <= 16) return "/dev/ttyACM" + std::to_string(n - 1);
    if (n <= 32) return "/dev/ttyUSB" + std::to_string(n - 17);
    return "/dev/ttyS" + std::to_string(n - 33);
}

}  // namespace winapi_detail
