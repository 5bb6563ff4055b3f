// melvorn-sim's command line: a table of options, each with its own handler.
// The board parts add their options to the table in options.cpp (one entry each)
// and read their values from Config::settings when the chip builds them.
#pragma once

#include "chip/chip.h"

#include <functional>
#include <string>
#include <vector>

namespace sim::cli {

struct RunSettings {
    std::string image;
    double seconds = 0;  // 0: until stopped (signal, program exit)
    bool realtime = false;
    std::string console_path;
    int gdb_port = -1;  // --gdb: the GDB server's port (0: any free one), -1: none
    bool gdb_nowait = false;  // --gdb-nowait: run until the debugger interrupts
    Config config;
};

struct Option {
    std::string name;  // without the leading "--"
    std::string value;  // the value's placeholder for the usage text, empty for a flag
    std::string help;
    // Checks the value and stores it; returns an error text, empty when the value is good.
    std::function<std::string(const std::string& value, RunSettings& out)> apply;
};

// Every option melvorn-sim knows.
const std::vector<Option>& options();
// Options of the command-line contract that this build does not provide.
const std::vector<std::string>& unavailable_options();

// Parses argv; false with a one-line `error` on a bad command line.
bool parse(int argc, const char* const* argv, RunSettings& out, std::string& error);
std::string usage();

}  // namespace sim::cli
