/*
 * Filters recorded channels and turns a stretch of samples into a spectrum ready to draw.
 * Filtering runs every channel through its own chain of second-order sections, and the warm-up
 * length tells a caller how many earlier lines to feed in first. For spectra, spectrum_db gives
 * decibels per frequency bin, frequency_axis fixes the scale, and spectrum_columns reduces the
 * bins to one value per pixel column on that axis. FFT plans and their buffers are shared state,
 * cached by length under one lock.
 */
#include "dsp.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <fftw3.h>
#include <map>
#include <mutex>
#include <numbers>

namespace view {

namespace {

struct Coefficients {
    double b0, b1, b2, a0, a1, a2;
};

}  // namespace

// Coefficients after the well-known audio-EQ cookbook (R. Bristow-Johnson).
Biquad Biquad::notch(double f0, double q, double fs)
{
    const double w = 2 * std::numbers::pi * f0 / fs;
    const double alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha;
    Biquad b;
    // Everything is divided by a0, so the stored a0 is 1 and gain can write it as the constant
    // 1.0. The b terms cancel at f0, while at 0 Hz numerator and denominator are equal and the
    // gain is 1.
    b.b0_ = 1 / a0;
    b.b1_ = -2 * std::cos(w) / a0;
    b.b2_ = 1 / a0;
    b.a1_ = -2 * std::cos(w) / a0;
    b.a2_ = (1 - alpha) / a0;
    return b;
}

Biquad Biquad::highpass(double f0, double fs)
{
    const double w = 2 * std::numbers::pi * f0 / fs;
    // The divisor is 2 * Q with Q = sqrt(2) / 2, the Butterworth case: flat in the pass band and 3
    // dB down at f0.
    const double alpha = std::sin(w) / (2 * std::numbers::sqrt2 / 2);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    Biquad b;
    // The three b terms sum to zero, so a constant offset is removed entirely.
    b.b0_ = (1 + c) / 2 / a0;
    b.b1_ = -(1 + c) / a0;
    b.b2_ = (1 + c) / 2 / a0;
    b.a1_ = -2 * c / a0;
    b.a2_ = (1 - alpha) / a0;
    return b;
}

Biquad Biquad::lowpass(double f0, double fs)
{
    const double w = 2 * std::numbers::pi * f0 / fs;
    const double alpha = std::sin(w) / (2 * std::numbers::sqrt2 / 2);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    Biquad b;
    // The b terms sum to 2 * (1 - c) / a0, as the denominator does at 0 Hz, so slow signals pass
    // at gain 1.
    b.b0_ = (1 - c) / 2 / a0;
    b.b1_ = (1 - c) / a0;
    b.b2_ = (1 - c) / 2 / a0;
    b.a1_ = -2 * c / a0;
    b.a2_ = (1 - alpha) / a0;
    return b;
}

double Biquad::gain(double f, double fs) const
{
    // This is the one-sample delay at frequency f, hence the minus sign and the rising powers
    // below.
    const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * f / fs);
    const std::complex<double> num = b0_ + b1_ * z + b2_ * z * z;
    const std::complex<double> den = 1.0 + a1_ * z + a2_ * z * z;
    return std::abs(num / den);
}

long FilterSettings::warmup_lines(double fs) const
{
    if (!any()) return 0;
    // About seven time constants of the slowest pole.
    double slowest = 1e9;
    if (notch_hz > 0) slowest = std::min(slowest, notch_hz / 30.0);  // the notch's width at Q 30
    // These conditions mirror those in filter_lines, where the low corner counts only when a high
    // corner is set; change both together.
    if (band_high_hz > 0 && band_low_hz > 0) slowest = std::min(slowest, band_low_hz);
    if (band_high_hz > 0) slowest = std::min(slowest, band_high_hz);
    // A 50 Hz notch alone at fs 1000 gives 50 / 30 = 1.67 Hz, and 7000 / (2 * pi * 1.67) rounds up
    // to 669 lines.
    return static_cast<long>(std::ceil(fs * 7.0 / (2 * std::numbers::pi * slowest)));
}

std::vector<Volts8> filter_lines(const std::vector<ResultLine>& lines, const FilterSettings& s, double fs)
{
    std::vector<Volts8> out(lines.size());
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        // Built afresh for each channel, since a section carries its past samples from step to
        // step and would mix channels if shared.
        std::vector<Biquad> chain;
        if (s.notch_hz > 0) chain.push_back(Biquad::notch(s.notch_hz, 30, fs));
        if (s.band_high_hz > 0) {
            if (s.band_low_hz > 0) chain.push_back(Biquad::highpass(s.band_low_hz, fs));
            chain.push_back(Biquad::lowpass(s.band_high_hz, fs));
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            double v = volts(lines[i].units[c]);
            for (Biquad& b : chain) v = b.step(v);
            out[i][c] = v;
        }
    }
    return out;
}

namespace {

// FFTW's planner is not thread-safe: plans are made and run under one lock.
struct Plan {
    // The plan is bound to the two buffers it was made with, so input must be copied into `in` and
    // the result read from `out` before the lock is released.
    fftw_plan plan;
    double* in;
    fftw_complex* out;
};
std::mutex fft_mutex;
// Kept for the program's life, and given back at its end.
struct PlanCache {
    std::map<int, Plan> plans;
    ~PlanCache()
    {
        for (auto& [n, p] : plans) {
            fftw_destroy_plan(p.plan);
            fftw_free(p.in);
            fftw_free(p.out);
        }
        // Must follow the destruction of every plan, as FFTW leaves existing plans undefined after
        // it.
        fftw_cleanup();
    }
};
std::map<int, Plan>& plans()
{
    static PlanCache cache;
    return cache.plans;
}

}  // namespace

// Returns n / 2 + 1 levels, or none for fewer than two samples. The lock is held to the end
// because the buffers are shared by all calls of the same length.
std::vector<double> spectrum_db(const double* x, int n)
{
    std::vector<double> db;
    if (n < 2) return db;
    std::lock_guard lock(fft_mutex);
    auto it = plans().find(n);
    if (it == plans().end()) {
        Plan p;
        p.in = fftw_alloc_real(static_cast<std::size_t>(n));
        p.out = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
        p.plan = fftw_plan_dft_r2c_1d(n, p.in, p.out, FFTW_ESTIMATE);
        it = plans().emplace(n, p).first;
    }
    Plan& p = it->second;
    double wsum = 0;
    for (int i = 0; i < n; ++i) {
        // A Hann window, periodic in n, which tapers the ends to limit leakage between bins.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n);
        wsum += w;
        p.in[i] = x[i] * w;
    }
    fftw_execute(p.plan);
    db.resize(static_cast<std::size_t>(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k) {
        // A sine of amplitude 1 centred on a bin reads 0 dB: for n = 1024 wsum is 512 and the raw
        // magnitude 256, and 256 * 2 / 512 = 1. The doubling restores the half held by the
        // mirrored negative frequency, which bin 0 lacks.
        const double mag = std::hypot(p.out[k][0], p.out[k][1]) * (k == 0 || k == n / 2 ? 1.0 : 2.0) / wsum;
        // The floor gives silence -180 dB instead of minus infinity.
        db[static_cast<std::size_t>(k)] = 20 * std::log10(std::max(mag, 1e-9));
    }
    return db;
}

FrequencyAxis frequency_axis(double fs, int n, int columns, bool log)
{
    FrequencyAxis a;
    a.high_hz = fs / 2;
    a.log = log;
    a.columns = std::max(columns, 1);
    // Starts at the power of ten at or below the bin spacing: fs 1000 and n 4096 give 0.244 Hz, so
    // 0.1 Hz. It is above zero, as the logarithms in x_of need.
    if (log) a.low_hz = std::pow(10.0, std::floor(std::log10(fs / std::max(n, 2))));
    return a;
}

double FrequencyAxis::x_of(double hz) const
{
    if (!log) return (hz - low_hz) / (high_hz - low_hz) * columns;
    // Zero has no place on a logarithmic axis, so it lands left of column 0.
    if (hz <= 0) return -1;
    return std::log(hz / low_hz) / std::log(high_hz / low_hz) * columns;
}

// The inverse of x_of: x = 0 gives low_hz and x = columns gives high_hz.
double FrequencyAxis::hz_at(double x) const
{
    if (!log) return low_hz + x / columns * (high_hz - low_hz);
    return low_hz * std::pow(high_hz / low_hz, x / columns);
}

std::vector<double> spectrum_columns(const std::vector<double>& db, double fs, const FrequencyAxis& axis)
{
    std::vector<double> out(static_cast<std::size_t>(axis.columns), 0.0);
    if (db.size() < 2) return out;
    const auto last = static_cast<std::int64_t>(db.size()) - 1;
    const double bin_hz = fs / 2 / static_cast<double>(last);
    for (int c = 0; c < axis.columns; ++c) {
        // Bins k with hz_at(c) <= k * bin_hz < hz_at(c + 1); the last column takes the Nyquist bin too.
        const auto k0 = static_cast<std::int64_t>(std::ceil(axis.hz_at(c) / bin_hz - 1e-9));
        // The small allowance absorbs rounding: an edge computed as 3.0000000001 bins still gives
        // 3, not 4. Both edges use the same formula, so neighbouring columns neither share nor
        // lose a bin.
        auto k1 = static_cast<std::int64_t>(std::ceil(axis.hz_at(c + 1) / bin_hz - 1e-9));
        if (c == axis.columns - 1) k1 = last + 1;
        double v = 0;
        if (k1 > k0) {
            v = db[static_cast<std::size_t>(std::clamp<std::int64_t>(k0, 0, last))];
            // Keeps the highest bin, so a narrow peak survives when many bins share a column.
            for (std::int64_t k = std::max<std::int64_t>(k0, 0); k < std::min(k1, last + 1); ++k)
                v = std::max(v, db[static_cast<std::size_t>(k)]);
        } else {
            // No bin starts in this column, so it takes the one nearest its centre: a column from
            // 2.2 to 2.4 bins shows bin 2. On a logarithmic axis bin 0 is kept out, being 0 Hz.
            const auto k = std::llround(axis.hz_at(c + 0.5) / bin_hz);
            v = db[static_cast<std::size_t>(std::clamp<std::int64_t>(k, axis.log ? 1 : 0, last))];
        }
        out[static_cast<std::size_t>(c)] = v;
    }
    return out;
}

}  // namespace view
