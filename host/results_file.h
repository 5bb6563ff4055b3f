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

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <memory>

// The bare name, so that the file lies in the current working directory.
inline constexpr char RESULTS_FILE_NAME[] = "Vysledky.txt";

class ResultsFile {
public:
    explicit ResultsFile(std::FILE* stream);
    ~ResultsFile();
    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;

    // Writes n bytes of text, every '\n' as CR LF. A failure is remembered,
    // not reported: later writes still go out.
    void write(const char* text, std::size_t n);

    // Sends the buffered bytes to the stream; false once any write has failed.
    bool flush();

    // Flushes and closes the stream; false when anything written since the open
    // failed or the close itself failed.
    bool close();

    bool failed() const { return failed_; }

private:
    void drain();

    std::FILE* stream_;
    bool failed_ = false;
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
