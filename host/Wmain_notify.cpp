#include <algorithm>
#include <cstring>

#include "Wmain.h"
#include "serial_event.h"

std::atomic<std::int32_t> block_mode{DATA_BLOCK_SIZE};
double channel_volts[CHANNEL_COUNT] = {};
std::int32_t set_number = 0;
std::atomic<ResultsFile*> results_file{nullptr};
std::int32_t selected_port = 0;
LogSink log_sink;
// Defined after everything the handler uses: globals of one file are destroyed
// in reverse order, so a notification raised while the port shuts down at
// program end still finds the log and the results stream alive.
Tserial_event serial_port;

namespace {

// A data frame into its two result lines; the frame's bytes beyond what was
// received are zeros already. The module's decoding state holds each half
// while its line is written.
void record_frame(const unsigned char* frame)
{
    ResultsFile* file = results_file.load(std::memory_order_acquire);
    for (std::size_t half = 0; half < 2; ++half) {
        const ResultLine decoded = decode_half(frame + half * WORDS_PER_HALF * SAMPLE_WORD_SIZE);
        set_number = decoded.set_number;
        std::copy(std::begin(decoded.channel_volts), std::end(decoded.channel_volts), std::begin(channel_volts));
        // No file open (before the connect has opened it, or after the
        // disconnect has closed it): the lines have nowhere to go and are dropped.
        if (file != nullptr) {
            char line[RESULT_LINE_CAPACITY];
            file->write(line, format_result_line(line, set_number, channel_volts));
        }
        std::fill(std::begin(channel_volts), std::end(channel_volts), 0.0);
    }
    // A full disk (or any failed write) is said once, when it happens; the
    // lines go on being written, as before.
    if (file != nullptr && file->take_first_failure()) {
        log_sink.append(results_write_failure_text(file->error()));
    }
}

void receive_block(ReceivedBlockPort& port)
{
    const int count = port.received_count();
    const char* data = port.received_data();
    std::size_t n = 0;
    if (count > 0 && data != nullptr) {
        n = std::min(static_cast<std::size_t>(count), BLOCK_COPY_MAX);
    }
    char copy[BLOCK_COPY_SIZE];
    if (n > 0) {
        std::memcpy(copy, data, n);
    }
    copy[n] = '\0';
    // From here on only the copy is used: the port may post its next read
    // while this block is being decoded.
    port.release_read();

    if (block_mode.load(std::memory_order_relaxed) == TEST_BLOCK_SIZE) {
        log_sink.append(test_display_line(copy));
        return;
    }
    // A block shorter than a frame (a read posted with another size): the
    // bytes it lacks count as zeros.
    if (n < FRAME_SIZE) {
        std::memset(copy + n, 0, FRAME_SIZE - n);
    }
    record_frame(reinterpret_cast<const unsigned char*>(copy));
}

class SerialPortBlocks final : public ReceivedBlockPort {
public:
    explicit SerialPortBlocks(Tserial_event& port) : port_(port) { }
    int received_count() const override { return port_.received_count(); }
    const char* received_data() const override { return port_.received_data(); }
    void release_read() override { port_.release_read(); }

private:
    Tserial_event& port_;
};

}  // namespace

void handle_serial_event(ReceivedBlockPort* port, int code)
{
    if (port == nullptr) {
        return;
    }
    switch (code) {
    case SN_CONNECTED: log_sink.append(LOG_CONNECTED); break;
    case SN_DISCONNECTED: log_sink.append(LOG_DISCONNECTED); break;
    case SN_SENT: log_sink.append(LOG_SENT); break;
    case SN_RECEIVED: receive_block(*port); break;
    default:
        // Ring and carrier changes, and anything unknown: nothing to show.
        break;
    }
}

void on_serial_event(Tserial_event* port, int code)
{
    if (port == nullptr) {
        return;
    }
    SerialPortBlocks blocks(*port);
    handle_serial_event(&blocks, code);
}
