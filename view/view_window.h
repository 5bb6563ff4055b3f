// The FLTK window of dravelin-view: the drawing only; what it draws comes from
// the toolkit-free data path (recording, decimate, dsp, markers, export).
#pragma once

#include "dsp.h"
#include "rate.h"

#include <string>

namespace view {

struct WindowOptions {
    std::string path;
    Rate rate;
    FilterSettings filters{50, 1, 100};  // what the notch and band-pass keys switch on
    std::string dump_path;  // DRAVELIN_VIEW_DUMP: the shown range after every redraw
    std::string report_path;  // DRAVELIN_VIEW_REPORT: redraws and CPU time, for the benchmark
    int x = -1, y = -1, w = 1100, h = 700;  // --geometry WxH+X+Y; x -1: where the window system puts it
};

// Runs the window until it is closed; the program's exit status.
int run_window(const WindowOptions& options);

}  // namespace view
