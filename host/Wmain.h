// The unit Wmain: the program's module state and the serial port's notification
// handler. The form TFmain (Wmain_form.h) drives the state from the window's
// thread; on_serial_event runs on the port's event thread.
//
// Who touches what:
//   block_mode      written by the window (Start: 64, Test: 52), read per block by the handler
//   results_file    stored by the window once the file is open and headed, exchanged for
//                   nullptr before it is closed (only after close_port has returned, so that
//                   no write is in flight); written by the handler, which drops the lines of
//                   a block that finds none
//   channel_volts, set_number
//                   the handler's decoding state, event thread only
//   selected_port   window only
//   log_sink        appended by the handler, drained by the window (see log_sink.h)
//   serial_port     the one port, constructed before main and destroyed after it
#pragma once

#include <atomic>
#include <cstdint>

#include "frame_decoder.h"
#include "log_sink.h"
#include "results_file.h"

class Tserial_event;

// Read size and mode: 52 is test mode, any other value data mode.
inline constexpr std::int32_t DATA_BLOCK_SIZE = 64;
inline constexpr std::int32_t TEST_BLOCK_SIZE = 52;

extern std::atomic<std::int32_t> block_mode;
extern double channel_volts[CHANNEL_COUNT];
extern std::int32_t set_number;
extern std::atomic<ResultsFile*> results_file;
extern std::int32_t selected_port;
extern LogSink log_sink;
extern Tserial_event serial_port;

// The log texts of the notifications (UTF-8).
inline constexpr char LOG_CONNECTED[] = "Spojeno !";
inline constexpr char LOG_DISCONNECTED[] = "Odpojeno !";
inline constexpr char LOG_SENT[] = "Příkaz odeslán";

// The handler installed with set_handler: one call per notification, on the
// event thread. A call without a port does nothing.
void on_serial_event(Tserial_event* port, int code);

// The three calls the handler makes on the port for a received block; lets
// the handler's work be driven without a serial port.
class ReceivedBlockPort {
public:
    virtual int received_count() const = 0;
    virtual const char* received_data() const = 0;
    virtual void release_read() = 0;

protected:
    ~ReceivedBlockPort() = default;
};

// The body of on_serial_event: the same handling, with the port's calls through
// port (nullptr: nothing happens).
void handle_serial_event(ReceivedBlockPort* port, int code);
