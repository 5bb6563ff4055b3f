#include "results_file.h"

#include <cerrno>
#include <cstring>

ResultsFile::ResultsFile(std::FILE* stream) : stream_(stream), buffer_(new char[BUFFER_SIZE]) { }

ResultsFile::~ResultsFile()
{
    if (stream_ != nullptr) {
        close();
    }
}

void ResultsFile::drain()
{
    if (used_ == 0) {
        return;
    }
    if (stream_ == nullptr || std::fwrite(buffer_.get(), 1, used_, stream_) != used_) {
        failed_ = true;
    }
    used_ = 0;
}

void ResultsFile::write(const char* text, std::size_t n)
{
    const char* end = text + n;
    while (text < end) {
        // Worst case every byte is a line feed and doubles.
        if (BUFFER_SIZE - used_ < 2) {
            drain();
        }
        char* out = buffer_.get() + used_;
        const std::size_t room = (BUFFER_SIZE - used_) / 2;
        const std::size_t take =
            static_cast<std::size_t>(end - text) < room ? static_cast<std::size_t>(end - text) : room;
        const char* stop = text + take;
        while (text < stop) {
            const void* lf = std::memchr(text, '\n', static_cast<std::size_t>(stop - text));
            const char* run_end = lf != nullptr ? static_cast<const char*>(lf) : stop;
            const auto run = static_cast<std::size_t>(run_end - text);
            std::memcpy(out, text, run);
            out += run;
            text = run_end;
            if (lf != nullptr) {
                *out++ = '\r';
                *out++ = '\n';
                ++text;
            }
        }
        used_ = static_cast<std::size_t>(out - buffer_.get());
    }
}

bool ResultsFile::flush()
{
    drain();
    if (stream_ != nullptr && std::fflush(stream_) != 0) {
        failed_ = true;
    }
    return !failed_;
}

bool ResultsFile::close()
{
    if (stream_ == nullptr) {
        return false;
    }
    drain();
    if (std::ferror(stream_) != 0) {
        failed_ = true;
    }
    if (std::fclose(stream_) != 0) {
        failed_ = true;
    }
    stream_ = nullptr;
    return !failed_;
}

ResultsFile* results_open(const char* name)
{
    // Binary: the line ends are translated by ResultsFile itself.
    std::FILE* stream = std::fopen(name, "wb");
    if (stream == nullptr) {
        return nullptr;
    }
    return new ResultsFile(stream);
}

namespace {

constexpr const char* WEEKDAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTH_NAMES[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::size_t format_results_header(char* out, const std::tm& t)
{
    const char* weekday = t.tm_wday >= 0 && t.tm_wday < 7 ? WEEKDAY_NAMES[t.tm_wday] : "???";
    const char* month = t.tm_mon >= 0 && t.tm_mon < 12 ? MONTH_NAMES[t.tm_mon] : "???";
    const int n = std::snprintf(out, RESULTS_HEADER_CAPACITY, "\"%s %s %02d %02d:%02d:%02d %lld\n\" LC\n", weekday,
        month, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900LL);
    if (n <= 0) {
        return 0;
    }
    return static_cast<std::size_t>(n) < RESULTS_HEADER_CAPACITY ? static_cast<std::size_t>(n)
                                                                 : RESULTS_HEADER_CAPACITY - 1;
}

void results_write_header(ResultsFile* file, const std::tm& local_time)
{
    if (file == nullptr) {
        return;
    }
    char text[RESULTS_HEADER_CAPACITY];
    file->write(text, format_results_header(text, local_time));
}

bool results_close(ResultsFile* file)
{
    if (file == nullptr) {
        return false;
    }
    const bool ok = file->close();
    delete file;
    return ok;
}
