/*
 * Measures how two sounds differ. ReadSound loads the first channel of a file, and CompareSounds
 * combines the duration ratio, the integrated loudness difference from libebur128 and a spectral
 * distance. For the spectral distance, MelCepstra turns each sound into per-frame cepstra (Hamming
 * window, FFTW real transform, MelFilterbank, log, DCT). WarpedDistortion then aligns the two
 * sequences by banded dynamic time warping and averages the frame distortion along the cheapest
 * path. The only state shared between calls is the lock around FFTW plan creation and destruction.
 */
#include "sound.h"

#include <ebur128.h>
#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace compare {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Band energies below this (a frame far below the quietest speech) count
// as this, so that silence compares equal to silence.
constexpr double kEnergyFloor = 1e-8;

// The common mel formula; MelToHz is its inverse, so MelToHz(HzToMel(f)) gives f back up to
// rounding.
double HzToMel(double hz) { return 2595 * std::log10(1 + hz / 700); }
double MelToHz(double mel) { return 700 * (std::pow(10, mel / 2595) - 1); }

// FFTW's planner is not thread-safe; plans are made under this lock.
std::mutex &PlannerLock() {
    // A function-local static is built once, thread-safely, on first use; only planning and
    // destroying need it, since executing an existing plan is thread-safe in FFTW.
    static std::mutex lock;
    return lock;
}

} // namespace

bool ReadSound(const std::string &path, Sound *sound, std::string *error) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = sf_strerror(nullptr);
        return false;
    }
    // Closes the file on every return below, the early error included.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> closer(file, sf_close);
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        *error = "no channels or no sample rate";
        return false;
    }
    // Interleaved buffer of 4096 frames, used only for files with more than one channel.
    std::vector<float> frames(std::size_t(info.channels) * 4096);
    sound->rate = info.samplerate;
    sound->samples.clear();
    if (info.channels == 1) {
        sound->samples.resize(std::size_t(info.frames));
        // A mono file is read straight into place in one call; the vector is then shrunk to what
        // was actually read, and a negative count leaves it empty.
        const sf_count_t got = sf_readf_float(file, sound->samples.data(), info.frames);
        sound->samples.resize(std::size_t(std::max<sf_count_t>(got, 0)));
        return true;
    }
    // Multi-channel files are read in blocks of 4096 frames until a read yields nothing; each
    // frame's first sample, at index i * channels, is kept.
    for (;;) {
        const sf_count_t got = sf_readf_float(file, frames.data(), 4096);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; ++i)
            sound->samples.push_back(frames[std::size_t(i) * std::size_t(info.channels)]);
    }
    return true;
}

std::optional<double> IntegratedLoudness(const Sound &sound) {
    if (sound.rate <= 0 || sound.samples.empty())
        return std::nullopt;
    // One channel at the sound's rate, integrated mode only; the deleter passes the state's
    // address because ebur128_destroy takes a pointer to the pointer.
    std::unique_ptr<ebur128_state, void (*)(ebur128_state *)> state(
        ebur128_init(1, unsigned(sound.rate), EBUR128_MODE_I), [](ebur128_state *s) { ebur128_destroy(&s); });
    if (!state)
        return std::nullopt;
    if (ebur128_add_frames_float(state.get(), sound.samples.data(), sound.samples.size()) != EBUR128_SUCCESS)
        return std::nullopt;
    double lufs = 0;
    // A result that is not finite gives nothing, so CompareSounds never subtracts an infinite
    // loudness.
    if (ebur128_loudness_global(state.get(), &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs))
        return std::nullopt;
    return lufs;
}

std::vector<float> MelFilterbank(int rate, int fftSize) {
    const int bins = fftSize / 2 + 1;
    std::vector<float> weights(std::size_t(kMelBands) * std::size_t(bins), 0.0f);
    // The top of the scale is the Nyquist frequency in mel: at 16000 Hz that is about 2840 mel, so
    // the 28 edges lie about 105 mel apart and edge 1 sits near 68 Hz.
    const double top = HzToMel(rate / 2.0);
    // kMelBands + 2 edges equally spaced in mel: band b rises from edge b
    // to b + 1 and falls to b + 2.
    std::vector<double> edges(kMelBands + 2);
    for (int e = 0; e < kMelBands + 2; ++e)
        edges[std::size_t(e)] = MelToHz(top * e / (kMelBands + 1));
    for (int b = 0; b < kMelBands; ++b) {
        const double low = edges[std::size_t(b)], mid = edges[std::size_t(b) + 1], high = edges[std::size_t(b) + 2];
        for (int k = 0; k < bins; ++k) {
            // Centre frequency of bin k; with rate 16000 and fftSize 512 the bins are 31.25 Hz
            // apart.
            const double hz = double(k) * rate / fftSize;
            double w = 0;
            // A bin exactly at low or high weighs 0 and one at mid weighs 1; bin 0 (0 Hz) gets no
            // weight in band 0, whose low edge is 0 Hz.
            if (hz > low && hz <= mid)
                w = (hz - low) / (mid - low);
            else if (hz > mid && hz < high)
                w = (high - hz) / (high - mid);
            weights[std::size_t(b) * std::size_t(bins) + std::size_t(k)] = float(w);
        }
    }
    return weights;
}

std::vector<Cepstrum> MelCepstra(const Sound &sound) {
    std::vector<Cepstrum> cepstra;
    if (sound.rate <= 0)
        return cepstra;
    // At 16000 Hz a frame is 400 samples and a hop 160; the FFT size is the next power of two,
    // 512, and each frame is zero-padded to it.
    const int frame = std::max(1, int(std::lround(sound.rate * 0.025)));
    const int hop = std::max(1, int(std::lround(sound.rate * 0.010)));
    int fftSize = 1;
    while (fftSize < frame)
        fftSize *= 2;
    const int bins = fftSize / 2 + 1;
    const std::size_t count = sound.samples.size();
    // A sound shorter than one frame yields no cepstra, which WarpedDistortion treats as an empty
    // sequence.
    if (count < std::size_t(frame))
        return cepstra;
    // Only whole frames are taken: 16000 samples at 16000 Hz give 1 + 15600 / 160 = 98 frames, and
    // the tail after the last whole frame is dropped.
    const std::size_t frames = 1 + (count - std::size_t(frame)) / std::size_t(hop);

    std::vector<double> window(static_cast<std::size_t>(frame));
    for (int i = 0; i < frame; ++i)
        window[std::size_t(i)] = frame > 1 ? 0.54 - 0.46 * std::cos(2 * kPi * i / (frame - 1)) : 1.0;
    const std::vector<float> bank = MelFilterbank(sound.rate, fftSize);
    // Each band's first and last bin with a weight, so that the sums skip zeros.
    std::vector<std::pair<int, int>> span(kMelBands, {bins, -1});
    for (int b = 0; b < kMelBands; ++b)
        for (int k = 0; k < bins; ++k)
            if (bank[std::size_t(b) * std::size_t(bins) + std::size_t(k)] > 0) {
                span[std::size_t(b)].first = std::min(span[std::size_t(b)].first, k);
                span[std::size_t(b)].second = k;
            }
    // DCT-II, orthonormal: c_n = sqrt(2 / M) sum_m x_m cos(pi n (m + 1/2) / M).
    std::vector<double> dct(std::size_t(kCepstra) * kMelBands);
    // Rows start at n = 1, so row 0 of the table is coefficient 1 and c0 is never computed.
    for (int n = 1; n <= kCepstra; ++n)
        for (int m = 0; m < kMelBands; ++m)
            dct[std::size_t(n - 1) * kMelBands + std::size_t(m)] =
                std::sqrt(2.0 / kMelBands) * std::cos(kPi * n * (m + 0.5) / kMelBands);

    // FFTW's allocator gives the buffers its alignment, and they must go back through fftw_free;
    // FFTW_ESTIMATE plans without touching the contents of in.
    double *in = fftw_alloc_real(std::size_t(fftSize));
    fftw_complex *out = fftw_alloc_complex(std::size_t(bins));
    fftw_plan plan;
    {
        std::lock_guard<std::mutex> lock(PlannerLock());
        plan = fftw_plan_dft_r2c_1d(fftSize, in, out, FFTW_ESTIMATE);
    }
    cepstra.resize(frames);
    std::vector<double> power(static_cast<std::size_t>(bins)), logBand(kMelBands);
    for (std::size_t f = 0; f < frames; ++f) {
        const float *x = sound.samples.data() + f * std::size_t(hop);
        for (int i = 0; i < frame; ++i)
            in[i] = x[i] * window[std::size_t(i)];
        for (int i = frame; i < fftSize; ++i)
            in[i] = 0;
        fftw_execute(plan);
        for (int k = 0; k < bins; ++k)
            power[std::size_t(k)] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
        for (int b = 0; b < kMelBands; ++b) {
            double energy = 0;
            const float *w = bank.data() + std::size_t(b) * std::size_t(bins);
            for (int k = span[std::size_t(b)].first; k <= span[std::size_t(b)].second; ++k)
                energy += w[k] * power[std::size_t(k)];
            // The floor keeps the log finite and makes every silent band the same value.
            logBand[std::size_t(b)] = std::log(std::max(energy, kEnergyFloor));
        }
        for (int n = 0; n < kCepstra; ++n) {
            double c = 0;
            for (int m = 0; m < kMelBands; ++m)
                c += dct[std::size_t(n) * kMelBands + std::size_t(m)] * logBand[std::size_t(m)];
            // cepstra[f].c[n] holds coefficient n + 1.
            cepstra[f].c[n] = float(c);
        }
    }
    {
        // Destroyed under the same lock as the planning, as FFTW requires for everything but
        // execution.
        std::lock_guard<std::mutex> lock(PlannerLock());
        fftw_destroy_plan(plan);
    }
    fftw_free(in);
    fftw_free(out);
    return cepstra;
}

double FrameDistortion(const Cepstrum &a, const Cepstrum &b) {
    float sum = 0;
    for (int n = 0; n < kCepstra; ++n) {
        const float d = a.c[n] - b.c[n];
        sum += d * d;
    }
    // A difference of 1 in a single coefficient gives about 6.14 dB.
    return 10 / std::log(10.0) * std::sqrt(2.0 * double(sum));
}

std::optional<double> WarpedDistortion(const std::vector<Cepstrum> &a, const std::vector<Cepstrum> &b) {
    if (a.empty() && b.empty())
        return 0.0;
    if (a.empty() || b.empty())
        return std::nullopt;
    const std::size_t n = a.size(), m = b.size();
    // For 100 frames against 80 the band is 10: row 50 centres on column 39.9 and spans columns 30
    // to 49.
    const double band = std::ceil(0.1 * double(std::max(n, m)));
    // Row i's columns: within `band` of the line from (0, 0) to (n-1, m-1);
    // each row reaches at least to the column before the next row's first,
    // so that a path always exists.
    std::vector<std::size_t> lo(n), hi(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double centre = n > 1 ? double(i) * double(m - 1) / double(n - 1) : 0.0;
        lo[i] = std::size_t(std::max(0.0, std::ceil(centre - band)));
        hi[i] = std::size_t(std::min(double(m - 1), std::floor(centre + band)));
    }
    // The path must start at (0, 0) and end at (n-1, m-1), so these cells are put in the band
    // whatever the rounding.
    lo[0] = 0;
    hi[n - 1] = m - 1;
    for (std::size_t i = 0; i + 1 < n; ++i)
        hi[i] = std::max(hi[i], lo[i + 1] > 0 ? lo[i + 1] - 1 : 0);
    // A single row has to cross every column on its own.
    if (n == 1)
        hi[0] = m - 1;

    // The coefficients in rows of 16 floats (zero-padded), so that a row's
    // frame distortions are computed together in vector registers.
    constexpr std::size_t kStride = 16;
    // kStride is at least kCepstra, and the zero padding adds nothing to a sum of squared
    // differences.
    auto packed = [](const std::vector<Cepstrum> &frames) {
        std::vector<float> out(frames.size() * kStride, 0.0f);
        for (std::size_t f = 0; f < frames.size(); ++f)
            std::copy(frames[f].c, frames[f].c + kCepstra, out.begin() + std::ptrdiff_t(f * kStride));
        return out;
    };
    const std::vector<float> pa = packed(a), pb = packed(b);
    // scale * sqrt(sum) equals FrameDistortion of the two frames, with sqrt(2) folded into the
    // constant.
    const float scale = float(10 / std::log(10.0) * std::sqrt(2.0));

    // Cost and steps of the cheapest path to each cell of the previous and
    // the current row, at column + 1: index 0 stays infinite, so the first
    // column needs no test, and so does every cell outside a row's band.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> prevCost(m + 1, inf), cost(m + 1, inf);
    std::vector<std::uint32_t> prevSteps(m + 1, 0), steps(m + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // cost holds the row two back: its band is all that is finite
        if (i >= 2)
            std::fill(cost.begin() + std::ptrdiff_t(lo[i - 2] + 1), cost.begin() + std::ptrdiff_t(hi[i - 2] + 2), inf);
        const float *x = pa.data() + i * kStride;
        for (std::size_t j = lo[i]; j <= hi[i]; ++j) {
            const float *y = pb.data() + j * kStride;
            float sum = 0;
            for (std::size_t k = 0; k < kStride; ++k)
                sum += (x[k] - y[k]) * (x[k] - y[k]);
            const double d = scale * std::sqrt(sum);
            const std::size_t o = j + 1;
            double best = prevCost[o];
            std::uint32_t bestSteps = prevSteps[o];
            // Predecessors are above (prevCost[o]), diagonal (prevCost[o - 1]) and left (cost[o -
            // 1]); on equal cost the one tested first wins, and its step count with it.
            if (prevCost[o - 1] < best) {
                best = prevCost[o - 1];
                bestSteps = prevSteps[o - 1];
            }
            if (cost[o - 1] < best) {
                best = cost[o - 1];
                bestSteps = steps[o - 1];
            }
            // The start cell has no predecessor; its cost is its own distortion, and it counts as
            // one step.
            if (i == 0 && j == 0) {
                best = 0;
                bestSteps = 0;
            }
            cost[o] = best + d;
            // Steps counts the cells on the path, so the result is a mean per visited cell; a pure
            // diagonal over n = m frames has n steps.
            steps[o] = bestSteps + 1;
        }
        // No swap after the last row, so cost still holds that row when it is read below.
        if (i + 1 < n) {
            std::swap(prevCost, cost);
            std::swap(prevSteps, steps);
        }
    }
    // cost[m] is the last row's last column, the end cell (n-1, m-1).
    if (!std::isfinite(cost[m]))
        return std::nullopt;
    return cost[m] / steps[m];
}

SoundChange CompareSounds(const Sound &older, const Sound &newer) {
    SoundChange change;
    if (older.Seconds() > 0)
        change.durationRatio = newer.Seconds() / older.Seconds();
    change.olderLufs = IntegratedLoudness(older);
    change.newerLufs = IntegratedLoudness(newer);
    // The difference needs both loudnesses; if one is missing, the difference stays unset and the
    // other loudness is still recorded.
    if (change.olderLufs && change.newerLufs)
        change.loudnessLu = *change.newerLufs - *change.olderLufs;
    // The distance is unset when one sound yields cepstra and the other none.
    change.spectralDistanceDb = WarpedDistortion(MelCepstra(older), MelCepstra(newer));
    return change;
}

} // namespace compare
