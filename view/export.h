// A recording written as a standard file: BDF+ (EDFlib) or CSV.
#pragma once

#include "markers.h"
#include "rate.h"
#include "recording.h"

#include <functional>
#include <string>
#include <vector>

namespace view {

struct ExportResult {
    bool ok = false;
    std::string message;  // one line
    std::int64_t lines = 0;
    std::int64_t annotations = 0;
};

// Told how far the export is; false stops it, and the unfinished file is removed
// (a shorter file under the name asked for would pass for the whole recording).
using Progress = std::function<bool(std::int64_t done, std::int64_t total)>;

// 8 signals of 24 bits, +-5 V on +-8,388,607, in data records of a whole number
// of milliseconds holding a whole number of lines; markers, lost frames, new
// Starts and damaged lines as annotations. The last record, when the lines do
// not fill it, repeats the last line (an annotation says where the file ends).
ExportResult export_bdf(Source& source, const Rate& rate, const std::vector<Marker>& markers, const std::string& out,
    const Progress& progress = {});

// A header row, then the time in seconds and the eight channels' volts a line.
ExportResult export_csv(Source& source, const Rate& rate, const std::string& out, const Progress& progress = {});

// The BDF+ digital value of a value in the file's units.
std::int32_t bdf_digital(std::int32_t units);

}  // namespace view
