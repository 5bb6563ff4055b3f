// Decode + format + buffered write of data frames: the handler's data path
// (block copy, release, decoding, result lines into the results stream)
// against the straightforward fprintf of each line into a FILE*, and against
// the device's rate. The frames carry every one of the 2^24 readings once, and
// some frames lose a channel; both outputs are compared byte for byte.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Wmain.h"
#include "board_rate.h"
#include "frame_decoder.h"
#include "frames.h"
#include "results_file.h"
#include "scratch_dir.h"
#include "serial_event.h"

namespace fs = std::filesystem;

namespace {

// The simulated board's rate (its 18.432 MHz crystal), the device these figures are set against.
constexpr double DEVICE_FRAMES_PER_SECOND = support::SIMULATED_FRAMES_PER_SECOND;
constexpr double TARGET_VS_BASELINE = 2.0;
constexpr double TARGET_VS_DEVICE = 100.0;
constexpr std::size_t READING_COUNT = std::size_t{1} << 24;
constexpr std::size_t FRAMES_WITH_EVERY_READING = READING_COUNT / 16;
constexpr std::size_t FRAMES_LOSING_A_CHANNEL = 4096;

// Frames as the device tags them (11 frames a cycle), reading k*16+i in word i
// of frame k; then frames in which one word's tag carries channel 9 or 0.
std::vector<unsigned char> make_frames()
{
    const std::size_t total = FRAMES_WITH_EVERY_READING + FRAMES_LOSING_A_CHANNEL;
    std::vector<unsigned char> frames;
    frames.reserve(total * FRAME_SIZE);
    std::mt19937 random(1);
    for (std::size_t k = 0; k < total; ++k) {
        support::Readings halves[2];
        for (unsigned i = 0; i < 16; ++i) {
            halves[i / 8][i % 8] =
                static_cast<std::int32_t>(k < FRAMES_WITH_EVERY_READING ? k * 16 + i : random() & 0xFFFFFF);
        }
        auto words = support::device_words(10 + 20 * static_cast<int>(k % 11), halves[0], halves[1]);
        if (k >= FRAMES_WITH_EVERY_READING) {
            support::SampleWord& lost = words[random() % 16];
            lost.tag = lost.tag / 10 * 10 + (random() % 2 == 0 ? 9 : 0);
        }
        const auto frame = support::data_frame(words);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

// The port as the handler sees it: one frame of the recording at a time.
class FramePort final : public ReceivedBlockPort {
public:
    const unsigned char* frame = nullptr;
    int received_count() const override { return static_cast<int>(FRAME_SIZE); }
    const char* received_data() const override { return reinterpret_cast<const char*>(frame); }
    void release_read() override { }
};

// Our path: every frame through the notification handler into a results stream.
bool run_ours(const std::vector<unsigned char>& frames, const char* path)
{
    ResultsFile* file = results_open(path);
    if (file == nullptr) {
        std::fprintf(stderr, "bench_decode: cannot open %s\n", path);
        return false;
    }
    results_file.store(file);
    block_mode.store(DATA_BLOCK_SIZE);
    FramePort port;
    for (std::size_t k = 0; k < frames.size(); k += FRAME_SIZE) {
        port.frame = frames.data() + k;
        handle_serial_event(&port, SN_RECEIVED);
    }
    return results_close(results_file.exchange(nullptr));
}

// The baseline: the same copy and decoding, each line by fprintf.
bool run_baseline(const std::vector<unsigned char>& frames, const char* path)
{
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
        std::fprintf(stderr, "bench_decode: cannot open %s\n", path);
        return false;
    }
    double volts[CHANNEL_COUNT] = {};
    std::int32_t number = 0;
    for (std::size_t k = 0; k < frames.size(); k += FRAME_SIZE) {
        char copy[BLOCK_COPY_SIZE];
        std::memcpy(copy, frames.data() + k, FRAME_SIZE);
        copy[FRAME_SIZE] = '\0';
        const auto* words = reinterpret_cast<const unsigned char*>(copy);
        for (std::size_t half = 0; half < 2; ++half) {
            for (std::size_t i = 0; i < WORDS_PER_HALF; ++i) {
                decode_word(words + (half * WORDS_PER_HALF + i) * SAMPLE_WORD_SIZE, volts, number);
            }
            std::fprintf(out, RESULT_LINE_FORMAT, number, volts[0], volts[1], volts[2], volts[3], volts[4], volts[5],
                volts[6], volts[7]);
            for (double& v : volts) v = 0.0;
        }
    }
    return std::fclose(out) == 0;
}

struct Timing {
    double seconds = 0;
    double cpu_seconds = 0;
};

template <typename Run> Timing timed(Run run)
{
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    run();
    Timing t;
    t.cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
}

// Our file against the baseline's with each LF as CR LF; returns the offset of
// the first difference, or -1.
long long first_difference(const std::string& ours_path, const std::string& baseline_path)
{
    std::FILE* a = std::fopen(ours_path.c_str(), "rb");
    std::FILE* b = std::fopen(baseline_path.c_str(), "rb");
    long long offset = 0;
    long long result = a == nullptr || b == nullptr ? 0 : -1;
    if (result == -1) {
        for (;;) {
            const int cb = std::fgetc(b);
            if (cb == '\n') {
                if (std::fgetc(a) != '\r') {
                    result = offset;
                    break;
                }
                ++offset;
            }
            const int ca = std::fgetc(a);
            if (ca != cb) {
                result = offset;
                break;
            }
            if (ca == EOF) break;
            ++offset;
        }
    }
    if (a != nullptr) std::fclose(a);
    if (b != nullptr) std::fclose(b);
    return result;
}

}  // namespace

int main()
{
    const std::vector<unsigned char> frames = make_frames();
    const double frame_count = static_cast<double>(frames.size() / FRAME_SIZE);
    const char* sink = "/dev/null";

    // The best of three rounds each, writing to the null device, so that the
    // figures are the program's work and not the disk's.
    Timing ours{1e30, 1e30};
    Timing baseline{1e30, 1e30};
    for (int round = 0; round < 3; ++round) {
        const Timing o = timed([&] { run_ours(frames, sink); });
        const Timing b = timed([&] { run_baseline(frames, sink); });
        if (o.seconds < ours.seconds) ours = o;
        if (b.seconds < baseline.seconds) baseline = b;
    }

    // Byte identity over files.
    const fs::path dir = support::unique_temp_dir("dravelin-bench-decode");
    const std::string ours_path = (dir / "ours.txt").string();
    const std::string baseline_path = (dir / "baseline.txt").string();
    const bool written = run_ours(frames, ours_path.c_str()) && run_baseline(frames, baseline_path.c_str());
    const long long difference = written ? first_difference(ours_path, baseline_path) : 0;
    std::error_code ec;
    const auto bytes = fs::file_size(ours_path, ec);
    fs::remove_all(dir, ec);

    const double ours_rate = frame_count / ours.seconds;
    const double baseline_rate = frame_count / baseline.seconds;
    const double vs_baseline = ours_rate / baseline_rate;
    const double vs_device = ours_rate / DEVICE_FRAMES_PER_SECOND;
    std::printf("decode + format + buffered write, %.0f data frames (all %zu readings, %zu frames losing a channel), "
                "one core\n",
        frame_count, READING_COUNT, FRAMES_LOSING_A_CHANNEL);
    std::printf("  ours     : %12.0f frames/s  %8.1f ns/frame  %8.1f ns CPU/frame\n", ours_rate,
        1e9 * ours.seconds / frame_count, 1e9 * ours.cpu_seconds / frame_count);
    std::printf("  baseline : %12.0f frames/s  %8.1f ns/frame  %8.1f ns CPU/frame  (fprintf \"%%d  %%1.5f ...\")\n",
        baseline_rate, 1e9 * baseline.seconds / frame_count, 1e9 * baseline.cpu_seconds / frame_count);
    std::printf("  ours / baseline : %8.2fx   target >= %.0fx   %s\n", vs_baseline, TARGET_VS_BASELINE,
        vs_baseline >= TARGET_VS_BASELINE ? "met" : "NOT MET");
    std::printf("  ours / device   : %8.1fx   target >= %.0fx (the simulated board: %.2f frames/s)   %s\n", vs_device,
        TARGET_VS_DEVICE, DEVICE_FRAMES_PER_SECOND, vs_device >= TARGET_VS_DEVICE ? "met" : "NOT MET");
    if (difference < 0) {
        std::printf("  output   : byte-identical to the baseline (CR LF for LF), %llu bytes\n",
            static_cast<unsigned long long>(bytes));
        return 0;
    }
    std::printf("  output   : DIFFERS from the baseline at byte %lld\n", difference);
    return 1;
}
