#include "options.h"

#include "usb/pty_bridge.h"

#include "board/converter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim::cli {

namespace {

// 2^64 picoseconds, less a margin for the time the run has already used at reset.
constexpr double MAX_SECONDS = 18446744.0;

std::string set_seconds(const std::string& v, RunSettings& out)
{
    char* end = nullptr;
    errno = 0;
    const double s = std::strtod(v.c_str(), &end);
    // 1e-400 underflows to 0 with ERANGE: positive, only too small.
    if (v.empty() || *end != '\0' || std::isnan(s) || s < 0 || v[0] == '-' || (s == 0 && errno != ERANGE))
        return "bad value for --seconds: '" + v + "' (a positive number of seconds)";
    // Simulated time counts picoseconds in 64 bits.
    if (!std::isfinite(s) || s < 1e-12 || s > MAX_SECONDS)
        return "bad value for --seconds: '" + v + "' (from 1e-12, the simulated clock's picosecond, to " +
            std::to_string(static_cast<long long>(MAX_SECONDS)) + ", its range of about 213 days)";
    out.seconds = s;
    return {};
}

std::string set_speed(const std::string& v, RunSettings& out)
{
    if (v == "realtime")
        out.realtime = true;
    else if (v == "max")
        out.realtime = false;
    else
        return "bad value for --speed: '" + v + "' (realtime or max)";
    out.config.settings["speed"] = v;  // chosen: a pty no longer makes it realtime
    return {};
}

// --port and --pty-link: a client on the other side of a pty lives in real time,
// so the run follows the wall clock unless --speed says otherwise.
std::string set_pty(const char* name, const std::string& v, RunSettings& out)
{
    if (v.empty()) return std::string("empty value for --") + name;
    if (std::string(name) == "port") {
        unsigned n = 0;
        if (!parse_com_name(v, n)) return "bad value for --port: '" + v + "' (COM1 to COM63)";
    }
    out.config.settings[name] = v;
    if (!out.config.settings.count("speed")) out.realtime = true;
    return {};
}

std::string set_path(std::string RunSettings::*field, const char* what, const std::string& v, RunSettings& out)
{
    if (v.empty()) return std::string("empty path for --") + what;
    out.*field = v;
    return {};
}

}  // namespace

const std::vector<Option>& options()
{
    static const std::vector<Option> table = {
        {"image", "FILE", "the firmware image (.bin; symbols from the .elf beside it)",
            [](const std::string& v, RunSettings& o) { return set_path(&RunSettings::image, "image", v, o); }},
        {"seconds", "N", "stop after N simulated seconds", set_seconds},
        {"speed", "realtime|max", "pace the run to the wall clock, or run as fast as possible", set_speed},
        {"console", "FILE", "write the text the debug unit transmits to FILE",
            [](const std::string& v, RunSettings& o) { return set_path(&RunSettings::console_path, "console", v, o); }},
        {"trace", "FILE", "write every peripheral register access to FILE",
            [](const std::string& v, RunSettings& o) {
                if (v.empty()) return std::string("empty path for --trace");
                o.config.trace_path = v;
                return std::string();
            }},
        {"signal", "sine|ramp|const:V1,...,V8|file:PATH", "the converter's input (default sine)",
            [](const std::string& v, RunSettings& o) {
                std::string error;
                if (!parse_signal(v, error)) return error;
                o.config.settings["signal"] = v;
                return std::string();
            }},
        {"port", "COMn", "the CDC data pipe as a pty, registered as COMn in the ports directory",
            [](const std::string& v, RunSettings& o) { return set_pty("port", v, o); }},
        {"pty-link", "PATH", "the CDC data pipe as a pty, with a symlink at PATH",
            [](const std::string& v, RunSettings& o) { return set_pty("pty-link", v, o); }},
        {"vbus", "on|off", "bus power at start (default on)",
            [](const std::string& v, RunSettings& o) {
                if (v != "on" && v != "off") return "bad value for --vbus: '" + v + "' (on or off)";
                o.config.settings["vbus"] = v;
                return std::string();
            }},
        {"usb-log", "FILE", "write one line per USB control transfer to FILE",
            [](const std::string& v, RunSettings& o) {
                if (v.empty()) return std::string("empty path for --usb-log");
                o.config.settings["usb-log"] = v;
                return std::string();
            }},
        {"usbredir", "SOCKET",
            "serve the board's USB port over usbredir on the Unix socket SOCKET (QEMU's usb-redir connects)",
            [](const std::string& v, RunSettings& o) {
                if (v.empty()) return std::string("empty path for --usbredir");
                o.config.settings["usbredir"] = v;
                return std::string();
            }},
        {"usbredir-hold", "MS", "longest the board waits for the usbredir client's next read (default 250 ms)",
            [](const std::string& v, RunSettings& o) {
                char* end = nullptr;
                errno = 0;
                const double ms = std::strtod(v.c_str(), &end);
                if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(ms) || ms < 0 || ms > 60000)
                    return "bad value for --usbredir-hold: '" + v + "' (milliseconds, 0 to 60000)";
                o.config.settings["usbredir-hold"] = v;
                return std::string();
            }},
        {"gdb", "PORT", "a GDB server on 127.0.0.1:PORT (0: a free port, printed); the board waits halted for GDB",
            [](const std::string& v, RunSettings& o) {
                char* end = nullptr;
                errno = 0;
                const long port = std::strtol(v.c_str(), &end, 10);
                if (v.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
                    return "bad value for --gdb: '" + v + "' (a TCP port, 0 to 65535)";
                o.gdb_port = static_cast<int>(port);
                return std::string();
            }},
        {"gdb-nowait", "", "with --gdb: the board runs at once, until GDB attaches or interrupts it",
            [](const std::string&, RunSettings& o) {
                o.gdb_nowait = true;
                return std::string();
            }},
        {"profile", "FILE",
            "write the master-clock cycles per function of the run (from the image's ELF symbols) to FILE",
            [](const std::string& v, RunSettings& o) {
                if (v.empty()) return std::string("empty path for --profile");
                o.config.settings["profile"] = v;
                // Every cycle counted: skipping an idle polling loop would leave its passes out.
                o.config.fast_forward_idle = false;
                return std::string();
            }},
        // The board parts' options go here.
    };
    return table;
}

const std::vector<std::string>& unavailable_options()
{
    static const std::vector<std::string> names = {};
    return names;
}

std::string usage()
{
    std::string u = "usage: melvorn-sim --image FILE [options]\n";
    for (const auto& o : options())
        u += "  --" + o.name + (o.value.empty() ? "" : " " + o.value) + "\n      " + o.help + "\n";
    return u;
}

bool parse(int argc, const char* const* argv, RunSettings& out, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
        std::string name = arg.substr(2), value;
        bool inline_value = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inline_value = true;
        }
        const auto& table = options();
        auto it = std::find_if(table.begin(), table.end(), [&](const Option& o) { return o.name == name; });
        if (it == table.end()) {
            const auto& na = unavailable_options();
            if (std::find(na.begin(), na.end(), name) != na.end())
                error = "option --" + name + " is not available in this build";
            else
                error = "unknown option --" + name;
            return false;
        }
        if (!it->value.empty() && !inline_value) {
            if (i + 1 >= argc) {
                error = "option --" + name + " needs a value (" + it->value + ")";
                return false;
            }
            value = argv[++i];
        } else if (it->value.empty() && inline_value) {
            error = "option --" + name + " takes no value";
            return false;
        }
        error = it->apply(value, out);
        if (!error.empty()) return false;
    }
    if (out.image.empty()) {
        error = "no firmware image given (--image FILE)";
        return false;
    }
    // One USB port, one host: with --usbredir the virtual machine's guest enumerates the
    // board, and the pty needs the simulator's own host to have done that.
    const auto& set = out.config.settings;
    if (set.count("usbredir") && (set.count("port") || set.count("pty-link"))) {
        error = std::string("--usbredir cannot go with --") + (set.count("port") ? "port" : "pty-link") +
            ": the board has one USB port, and with --usbredir the virtual machine's guest is its host";
        return false;
    }
    if (out.gdb_nowait && out.gdb_port < 0) {
        error = "--gdb-nowait needs --gdb PORT";
        return false;
    }
    return true;
}

}  // namespace sim::cli
