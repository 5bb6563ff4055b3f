/*
 * Keeps markers in a text file beside the results file. A marker is appended as one line with the
 * file's line number, a local time and a key; reading parses the lines back and uses the time to
 * drop those made before the current recording started. The stored times must therefore keep the
 * layout of format_start.
 */
#include "markers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace view {

std::string beside_results(const std::string& results_path, const std::string& suffix)
{
    const auto slash = results_path.find_last_of('/');
    const auto dot = results_path.find_last_of('.');
    // After a folder, a dot that starts the name is no extension: "dir/.notes" keeps its whole
    // name and gets the suffix added.
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_ext ? results_path.substr(0, dot) : results_path) + suffix;
}

std::string markers_path(const std::string& results_path)
{
    return beside_results(results_path, ".markers.txt");
}

std::string line_local_time(const Header& header, const Rate& rate, std::int64_t line)
{
    std::tm start = header.start;
    // Lets mktime work out whether daylight saving time applies.
    start.tm_isdst = -1;
    const std::time_t t0 = std::mktime(&start);
    const double offset = rate.seconds(static_cast<double>(line));
    const auto whole = static_cast<std::time_t>(std::floor(offset));
    // Rounding can reach 1000: an offset of 12.9996 s gives 12 s and 1000 ms, carried below into
    // 13.000.
    int ms = static_cast<int>(std::lround((offset - std::floor(offset)) * 1000));
    std::time_t t = t0 + whole;
    if (ms >= 1000) {
        ms -= 1000;
        ++t;
    }
    std::tm local{};
    localtime_r(&t, &local);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03d", format_start(local).c_str(), ms);
    return text;
}

MarkerFile read_markers(const std::string& path, const Source& source)
{
    MarkerFile mf;
    std::ifstream in(path);
    std::string text;
    const Header header = source.header();
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        std::istringstream fields(text);
        Marker m;
        std::string date, time;
        // Two header lines come first, so no result line has a number below 3.
        if (!(fields >> m.file_line >> date >> time >> m.key) || m.key < 1 || m.key > 9 || m.file_line < 3) {
            ++mf.unreadable;
            continue;
        }
        // The date runs from year to second in fixed width, so comparing text compares times. The
        // 19 characters leave out the milliseconds, which the header's start lacks.
        m.local_time = date + " " + time;
        // Markers of earlier recordings under this name were made before it started.
        if (m.local_time.compare(0, 19, format_start(header.start)) < 0) {
            ++mf.other_recordings;
            continue;
        }
        // A marker past what is indexed so far is kept: the index may not have got there yet.
        mf.markers.push_back(m);
    }
    return mf;
}

bool append_marker(const std::string& path, const Marker& marker, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const int n = std::fprintf(
        f, "%lld  %s  %d\n", static_cast<long long>(marker.file_line), marker.local_time.c_str(), marker.key);
    const bool ok = n > 0 && std::fclose(f) == 0;
    if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

}  // namespace view
