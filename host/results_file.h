// The results file "Vysledky.txt": two header lines written at connect, then
// two result lines per data frame.
//
// The file is text with CR LF line ends on every platform, so that a recording
// made on Linux is the same bytes as one made on Windows: the stream is opened
// in binary and every line feed written becomes CR LF here. Writes go through
// the stream's own buffer; the file is complete once it has been closed.
//
// Threads: the window's thread opens, heads and closes a stream; the event
// thread writes result lines to it in between (never at the same time as the
// window's thread uses it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

// The bare name, so that the file lies in the current working directory.
inline constexpr char RESULTS_FILE_NAME[] = "Vysledky.txt";

class ResultsFile {
public:
    explicit ResultsFile(std::FILE* stream);
    ~ResultsFile();
    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;

    // Writes n bytes of text, every '\n' as CR LF. A failure is remembered
    // (see take_first_failure): later writes still go out.
    void write(const char* text, std::size_t n);

    // Sends the buffered bytes to the stream; false once any write has failed.
    // After whole lines were written, the file then ends on a whole line.
    bool flush();

    // Flushes and closes the stream; false when anything written since the open
    // failed or the close itself failed.
    bool close();

    // Any thread.
    bool failed() const { return failed_.load(); }
    // True exactly once, at the first call after a write has failed: the
    // failure is to be said then, and only once. error() is its errno.
    bool take_first_failure();
    int error() const { return error_.load(); }

private:
    void drain();
    void fail(int error);

    std::FILE* stream_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> failure_taken_{false};
    std::atomic<int> error_{0};
    std::size_t used_ = 0;
    // Large enough that a recording at the device's rate reaches the system a
    // few times a second, not once per line.
    static constexpr std::size_t BUFFER_SIZE = 64 * 1024;
    std::unique_ptr<char[]> buffer_;
};

// Opens name for writing (created, or emptied if it exists). Returns the stream,
// or nullptr with errno telling why it could not be opened.
ResultsFile* results_open(const char* name = RESULTS_FILE_NAME);

// The two header lines, from one formatted write: a double quote, the time
// text, a double quote, a blank, "LC", a line feed. The time text is as
// "Tue Mar 04 09:05:03 2008" with a line feed, its names English whatever
// the locale. Does nothing without a stream.
void results_write_header(ResultsFile* file, const std::tm& local_time);

// The header's text (with '\n' line ends, as it is handed to the stream) into
// out, which holds at least RESULTS_HEADER_CAPACITY bytes; returns the length.
inline constexpr std::size_t RESULTS_HEADER_CAPACITY = 96;
std::size_t format_results_header(char* out, const std::tm& local_time);

// Flushes, closes and frees the stream. Returns false when the stream reported
// an error, and when there is none (never opened, or closed already).
bool results_close(ResultsFile* file);

// Whether any results file of this run failed: not opened, a write or a close
// failed (the program then ends with a failing status). Any thread.
bool results_failure_seen();
void results_failure_mark();
// A run starts with none.
void results_failure_clear();

// The log's line for a write that failed with errno `error` (UTF-8).
std::string results_write_failure_text(int error);

// Before "name" is emptied for a new recording: when it holds more than the
// two header lines, it is renamed after the local time it was last written,
// "Vysledky-20261220-093346.txt" ("-2", "-3", ... before the extension when
// that name is taken; an existing file is never replaced).
struct MoveAside {
    enum Outcome { nothing_to_keep, moved, failed } outcome = nothing_to_keep;
    std::string new_name;  // moved: the name it has now
    int error = 0;  // failed: errno
};
MoveAside results_move_aside(const char* name = RESULTS_FILE_NAME);

// The name of the kept file for a last write at `local_time` and the n-th
// try (1: no suffix).
std::string results_kept_name(const char* name, const std::tm& local_time, int attempt);
