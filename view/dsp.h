// The display's signal processing: a mains notch and a band-pass (biquads, for
// what is drawn only; the file is never changed) and the spectrum (FFTW).
#pragma once

#include "results_format.h"

#include <array>
#include <vector>

namespace view {

class Biquad {
public:
    static Biquad notch(double f0, double q, double fs);
    static Biquad highpass(double f0, double fs);
    static Biquad lowpass(double f0, double fs);
    double step(double x)
    {
        const double y = b0_ * x + s1_;
        s1_ = b1_ * x - a1_ * y + s2_;
        s2_ = b2_ * x - a2_ * y;
        return y;
    }
    // The gain at frequency f (Hz), for tests and the legend.
    double gain(double f, double fs) const;

private:
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double s1_ = 0, s2_ = 0;
};

struct FilterSettings {
    double notch_hz = 0;  // 0: off
    double band_low_hz = 0, band_high_hz = 0;  // both 0: off
    bool any() const { return notch_hz > 0 || band_high_hz > 0; }
    // Lines to run through the filters before the first one shown, so that the
    // shown lines carry no start-up transient.
    long warmup_lines(double fs) const;
};

// The eight channels filtered in volts.
using Volts8 = std::array<double, CHANNELS>;
std::vector<Volts8> filter_lines(const std::vector<ResultLine>& lines, const FilterSettings& settings, double fs);

// Magnitude in dB of a 1 V amplitude sine (dBV) of the last n values of x (n a
// power of two is fastest), Hann window; n/2 + 1 bins from 0 to the Nyquist frequency.
std::vector<double> spectrum_db(const double* x, int n);

// The spectrum's horizontal axis: `columns` pixel columns from low_hz to the
// Nyquist frequency, in equal steps of frequency or, on a logarithmic axis, of
// its logarithm (from the decade below the first bin, so that mains hum and the
// slow signals of physiology are not squeezed into a few columns).
struct FrequencyAxis {
    double low_hz = 0, high_hz = 1;
    bool log = false;
    int columns = 1;
    double x_of(double hz) const;  // 0 at low_hz, `columns` at high_hz
    double hz_at(double x) const;
};
FrequencyAxis frequency_axis(double fs, int n, int columns, bool log);

// The bins (n/2 + 1 of them, from spectrum_db) as one value a column: the largest
// bin in the column, so that a narrow peak is never hidden; where a column is
// narrower than a bin, the bin nearest its centre (the first bin, not DC, on a
// logarithmic axis).
std::vector<double> spectrum_columns(const std::vector<double>& db, double fs, const FrequencyAxis& axis);

}  // namespace view
