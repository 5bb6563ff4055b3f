// COM port names: which names are ports, and the device each one resolves to
// through the ports directory.
#pragma once

#include <string>

namespace winapi_detail {

// "COMn" (n 1..63, no leading zero), or "\\.\COMn". 0 when the name is not one.
int port_number(const char* name);

// The ports directory's entry COMn when it exists, else the conventional tty for n.
std::string device_path(int n);

}  // namespace winapi_detail
