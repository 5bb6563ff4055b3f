// Markers beside the results file, `<results name>.markers.txt`: one line each,
// the result line's number in the file, its local time (the header's start plus
// the line's time), the key 1-9.
#pragma once

#include "rate.h"
#include "recording.h"

#include <string>
#include <vector>

namespace view {

struct Marker {
    std::int64_t file_line = 0;
    std::string local_time;  // "2026-12-20 09:35:17.250"
    int key = 0;
};

// A file beside the results file: "dir/Vysledky.txt", ".bdf" -> "dir/Vysledky.bdf"
// (only the file name's extension is replaced, never a dot of a folder's name).
std::string beside_results(const std::string& results_path, const std::string& suffix);

// "Vysledky.txt" -> "Vysledky.markers.txt".
std::string markers_path(const std::string& results_path);

// The local time of result line `line`: the recording's start plus line / rate.
std::string line_local_time(const Header& header, const Rate& rate, std::int64_t line);

// The markers that belong to this recording: the file holds the markers of every
// recording made under the name, told apart by their time (those of an earlier
// "Spojit" lie before this one's start). Unreadable lines are counted.
struct MarkerFile {
    std::vector<Marker> markers;
    int unreadable = 0;
    int other_recordings = 0;
};
MarkerFile read_markers(const std::string& path, const Source& source);

// Appends one marker; false (and `error`) when the file cannot be written.
bool append_marker(const std::string& path, const Marker& marker, std::string& error);

}  // namespace view
