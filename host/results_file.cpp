#include "results_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

namespace {

std::atomic<bool> any_failure{false};

}  // namespace

bool results_failure_seen()
{
    return any_failure.load();
}

void results_failure_mark()
{
    any_failure = true;
}

void results_failure_clear()
{
    any_failure = false;
}

void ResultsFile::fail(int error)
{
    if (!failed_.exchange(true)) {
        error_ = error;
    }
    results_failure_mark();
}

bool ResultsFile::take_first_failure()
{
    return failed_.load() && !failure_taken_.exchange(true);
}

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
        fail(errno);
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
        fail(errno);
    }
    return !failed();
}

bool ResultsFile::close()
{
    if (stream_ == nullptr) {
        return false;
    }
    drain();
    if (std::ferror(stream_) != 0) {
        fail(errno);
    }
    if (std::fclose(stream_) != 0) {
        fail(errno);
    }
    stream_ = nullptr;
    return !failed();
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

std::string results_write_failure_text(int error)
{
    char text[160];
    if (error == ENOSPC) {
        std::snprintf(
            text, sizeof text, "Zápis do souboru %s selhal: disk je plný, záznam se neukládá", RESULTS_FILE_NAME);
    } else {
        std::snprintf(
            text, sizeof text, "Zápis do souboru %s selhal (chyba %d), záznam se neukládá", RESULTS_FILE_NAME, error);
    }
    return text;
}

std::string results_kept_name(const char* name, const std::tm& t, int attempt)
{
    const std::string path = name;
    const std::size_t folder = path.find_last_of("/\\");
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (folder != std::string::npos && dot < folder)) {
        dot = path.size();
    }
    char stamp[48];
    if (attempt > 1) {
        std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d-%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
            t.tm_hour, t.tm_min, t.tm_sec, attempt);
    } else {
        std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
            t.tm_hour, t.tm_min, t.tm_sec);
    }
    std::string kept = path;
    kept.insert(dot, stamp);
    return kept;
}

namespace {

// Renames from to to unless to exists; false with errno set otherwise.
bool rename_no_replace(const char* from, const char* to)
{
#ifdef _WIN32
    // The C library's rename on Windows never replaces an existing file.
    return std::rename(from, to) == 0;
#else
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without that kind of rename: a new link fails as well
    // when the name exists.
    if (::link(from, to) != 0) {
        return false;
    }
    return ::unlink(from) == 0;
#endif
}

// Whether the file holds anything after its second line end (or more than a
// header ever could, whatever it holds).
bool holds_more_than_header(const char* name, long long size)
{
    constexpr long long HEADER_MAX = static_cast<long long>(RESULTS_HEADER_CAPACITY) + 2;
    if (size > HEADER_MAX) {
        return true;
    }
    std::FILE* in = std::fopen(name, "rb");
    if (in == nullptr) {
        return size > 0;
    }
    char text[RESULTS_HEADER_CAPACITY + 8];
    const std::size_t n = std::fread(text, 1, sizeof text, in);
    std::fclose(in);
    int line_ends = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (line_ends == 2) {
            return true;
        }
        line_ends += text[i] == '\n';
    }
    return false;
}

}  // namespace

MoveAside results_move_aside(const char* name)
{
    MoveAside result;
    struct stat info { };
    if (::stat(name, &info) != 0) {
        // Nothing there (or nothing that can be looked at: the open says why).
        return result;
    }
    if ((info.st_mode & S_IFMT) != S_IFREG || !holds_more_than_header(name, static_cast<long long>(info.st_size))) {
        return result;
    }
    const std::time_t written = info.st_mtime;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &written);
#else
    localtime_r(&written, &local);
#endif
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string kept = results_kept_name(name, local, attempt);
        struct stat taken { };
        if (::stat(kept.c_str(), &taken) == 0) {
            continue;
        }
        if (rename_no_replace(name, kept.c_str())) {
            result.outcome = MoveAside::moved;
            result.new_name = kept;
            return result;
        }
        // Taken meanwhile (Windows says so as EACCES): the next name.
        if (errno != EEXIST && errno != EACCES) {
            break;
        }
    }
    result.outcome = MoveAside::failed;
    result.error = errno;
    return result;
}
