// The orders of the buttons a user may press, from "Spojit" on, that the
// end-to-end tests run (natively and under Wine) against the simulated board.
#pragma once

#include <vector>

namespace support {

enum class Press { spojit, odpojit, start, stop, test };

struct ButtonOrder {
    const char* name;
    std::vector<Press> presses;
    // A "Test" while the board sends frames: every block becomes a line of
    // the log, thousands a second.
    bool test_while_sending = false;
};

inline const ButtonOrder BUTTON_ORDERS[] = {
    {"Spojit Start Stop", {Press::spojit, Press::start, Press::stop}},
    {"Spojit Test Start Stop", {Press::spojit, Press::test, Press::start, Press::stop}},
    // A connect after a "Test" reads 52-byte blocks until the next "Start".
    {"Spojit Test Odpojit Spojit Start Stop",
        {Press::spojit, Press::test, Press::odpojit, Press::spojit, Press::start, Press::stop}},
    {"Spojit Test Odpojit Spojit Test Start Stop",
        {Press::spojit, Press::test, Press::odpojit, Press::spojit, Press::test, Press::start, Press::stop}},
    {"Spojit Start Stop Test Start Stop",
        {Press::spojit, Press::start, Press::stop, Press::test, Press::start, Press::stop}},
    {"Spojit Start Stop Start Stop", {Press::spojit, Press::start, Press::stop, Press::start, Press::stop}},
    {"Spojit Test Test Start Stop", {Press::spojit, Press::test, Press::test, Press::start, Press::stop}},
    // "Test" while the board sends frames: the log shows what comes, the file
    // takes nothing until the next "Start".
    {"Spojit Start Test Stop Test Start Stop",
        {Press::spojit, Press::start, Press::test, Press::stop, Press::test, Press::start, Press::stop}, true},
    // "Odpojit" cuts its "E" off: the board goes on sending into the next connection.
    {"Spojit Start Odpojit Spojit Start Stop",
        {Press::spojit, Press::start, Press::odpojit, Press::spojit, Press::start, Press::stop}},
};

}  // namespace support
