/*
 * Reads a sound file into 16-bit mono samples and turns them into pictures for the page: a
 * waveform and a spectrogram. Both are 8-bit indexed QImages, encoded to PNG or JPEG bytes in
 * memory. ReadAudio fills an Audio, which DrawWaveform and DrawSpectrogram then read without
 * changing; each pixel stores a palette index rather than a colour. The spectrogram runs one FFTW
 * transform per image column over a window centred on that column's samples.
 */
#include "pictures.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>

#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace checkhtml {
namespace {

struct SndfileCloser {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

struct FftwfFree {
    void operator()(void *p) const { fftwf_free(p); }
};

// Frames read per sf_readf_short call.
constexpr sf_count_t kReadFrames = 8192;

// Transform length in samples: at 16000 Hz each bin is 16000 / 512 = 31.25 Hz wide.
constexpr int kFftSize = 512;
// Magnitudes from kFloorDb to kTopDb (dB relative to full scale) span the palette.
constexpr float kFloorDb = -100.0f;
constexpr float kTopDb = -10.0f;
constexpr int kSpectrumLevels = 64;

// Dark blue through purple and orange to pale yellow.
QRgb SpectrumColour(int level) {
    struct Stop {
        float at;
        int r, g, b;
    };
    static const Stop stops[] = {{0.00f, 4, 4, 20},
                                 {0.30f, 60, 15, 110},
                                 {0.55f, 170, 45, 100},
                                 {0.80f, 245, 130, 40},
                                 {1.00f, 252, 252, 190}};
    // Linear blend between the two stops around t: level 50 gives t ≈ 0.794, between 0.55 and 0.80
    // with f ≈ 0.975, so red is about 170 + 0.975 × 75 ≈ 243.
    const float t = float(level) / float(kSpectrumLevels - 1);
    for (size_t i = 1; i < std::size(stops); ++i) {
        if (t <= stops[i].at) {
            const Stop &a = stops[i - 1];
            const Stop &b = stops[i];
            const float f = (t - a.at) / (b.at - a.at);
            auto mix = [f](int x, int y) { return int(std::lround(float(x) + f * float(y - x))); };
            return qRgb(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
        }
    }
    return qRgb(252, 252, 190);
}

} // namespace

// Fills audio with the file's rate, its channel count and the first channel of every frame,
// converted by libsndfile to 16-bit. On a read error the fields already set and the samples read
// so far stay in audio.
bool ReadAudio(const QString &path, Audio *audio, QString *error) {
    SF_INFO info{};
    // sf_open takes the file name in the file system's encoding.
    SndfileHandle file(sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    if (!file) {
        *error = QString::fromUtf8(sf_strerror(nullptr));
        return false;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        *error = QStringLiteral("no audio channels");
        return false;
    }
    audio->rate = info.samplerate;
    audio->channels = info.channels;
    audio->samples.clear();
    std::vector<int16_t> block(size_t(kReadFrames) * size_t(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_short(file.get(), block.data(), kReadFrames);
        if (got <= 0)
            break;
        // Frame i starts at i × channels in the interleaved block, so only channel 0 is kept.
        for (sf_count_t i = 0; i < got; ++i)
            audio->samples.push_back(block[size_t(i * info.channels)]);
    }
    // A zero read also happens at the end of the file, so this check tells a read error from a
    // normal end.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        *error = QString::fromUtf8(sf_strerror(file.get()));
        return false;
    }
    return true;
}

bool IsClipped(int16_t sample) {
    return sample >= 32767 || sample <= -32767;
}

QRgb WaveColour(WaveIndex index) {
    switch (index) {
    case kWaveBackground:
        return qRgb(255, 255, 255);
    case kWaveSilence:
        return qRgb(221, 221, 221);
    case kWaveAxis:
        return qRgb(190, 200, 215);
    case kWaveSignal:
        return qRgb(21, 101, 192);
    case kWaveClipped:
        return qRgb(211, 47, 47);
    }
    return qRgb(0, 0, 0);
}

QImage DrawWaveform(const Audio &audio, double leadSilenceS, double trailSilenceS, int width,
                    int height) {
    QImage image(width, height, QImage::Format_Indexed8);
    // Pixels hold WaveIndex values as palette indexes, so this list's order must match the enum's
    // numbering.
    image.setColorTable({WaveColour(kWaveBackground), WaveColour(kWaveSilence),
                         WaveColour(kWaveAxis), WaveColour(kWaveSignal), WaveColour(kWaveClipped)});
    image.fill(kWaveBackground);
    const size_t n = audio.samples.size();
    const double seconds = audio.Seconds();
    const int mid = height / 2;
    auto rowOf = [height](int sample) {
        // +32767 at the top row, -32768 at the bottom one.
        const double y = (32767.0 - sample) / 65535.0 * (height - 1);
        return std::clamp(int(std::lround(y)), 0, height - 1);
    };
    for (int x = 0; x < width; ++x) {
        const double t0 = seconds * x / width;
        const double t1 = seconds * (x + 1) / width;
        // A column is shaded when it lies wholly inside the leading silence or starts inside the
        // trailing silence.
        const bool silent = seconds > 0 && (t1 <= leadSilenceS || t0 >= seconds - trailSilenceS);
        if (silent)
            for (int y = 0; y < height; ++y)
                image.scanLine(y)[x] = kWaveSilence;
        image.scanLine(mid)[x] = kWaveAxis;
        if (n == 0)
            continue;
        // With fewer samples than columns, to is raised to from + 1 so each column draws at least
        // one sample, e.g. 100 samples over 400 columns give column 0 the range [0, 1).
        size_t from = size_t(double(n) * x / width);
        size_t to = size_t(double(n) * (x + 1) / width);
        from = std::min(from, n - 1);
        to = std::clamp(to, from + 1, n);
        int lo = audio.samples[from];
        int hi = lo;
        bool clipped = false;
        for (size_t i = from; i < to; ++i) {
            lo = std::min<int>(lo, audio.samples[i]);
            hi = std::max<int>(hi, audio.samples[i]);
            clipped = clipped || IsClipped(audio.samples[i]);
        }
        const uint8_t ink = clipped ? kWaveClipped : kWaveSignal;
        // rowOf puts higher samples on smaller rows, so the span runs from hi down to lo; one
        // clipped sample turns the whole column red.
        for (int y = rowOf(hi); y <= rowOf(lo); ++y)
            image.scanLine(y)[x] = ink;
    }
    return image;
}

QImage DrawSpectrogram(const Audio &audio, int width, int height) {
    QImage image(width, height, QImage::Format_Indexed8);
    QList<QRgb> palette;
    for (int i = 0; i < kSpectrumLevels; ++i)
        palette.push_back(SpectrumColour(i));
    image.setColorTable(palette);
    image.fill(0);
    const size_t n = audio.samples.size();
    // An empty file or a missing rate leaves the image at palette 0, the darkest colour.
    if (n == 0 || audio.rate <= 0)
        return image;

    std::unique_ptr<float, FftwfFree> in(fftwf_alloc_real(kFftSize));
    std::unique_ptr<fftwf_complex, FftwfFree> out(fftwf_alloc_complex(kFftSize / 2 + 1));
    // FFTW_ESTIMATE builds the plan without trial runs, so the buffers are not overwritten; the
    // plan is reused for every column and destroyed before the return.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kFftSize, in.get(), out.get(), FFTW_ESTIMATE);
    std::vector<float> window(kFftSize);
    float windowSum = 0;
    for (int i = 0; i < kFftSize; ++i) {
        // Periodic Hann window; over 512 points the weights sum to 256, making fullScale 32768 ×
        // 256 / 2 = 4194304.
        window[size_t(i)] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * float(i) / kFftSize);
        windowSum += window[size_t(i)];
    }
    // A full-scale sine gives |X| = windowSum / 2 in its bin: that is 0 dB.
    const float fullScale = 32768.0f * windowSum / 2.0f;
    const double binHz = double(audio.rate) / kFftSize;

    // Bins of each row (row 0 at the bottom), [first, last].
    std::vector<std::pair<int, int>> rows(static_cast<size_t>(height));
    for (int r = 0; r < height; ++r) {
        const double f0 = kSpectrogramTopHz * r / height;
        const double f1 = kSpectrogramTopHz * (r + 1) / height;
        // A row takes the bins whose centre lies in [f0, f1); a row narrower than a bin takes the
        // bin nearest its middle, e.g. 10 to 20 Hz at 31.25 Hz per bin gives first 1, last 0, so
        // bin lround(0.48) = 0.
        int first = int(std::ceil(f0 / binHz));
        int last = int(std::ceil(f1 / binHz)) - 1;
        if (last < first)
            last = first = int(std::lround((f0 + f1) / 2 / binHz));
        rows[size_t(r)] = {first, std::min(last, kFftSize / 2)};
    }

    std::vector<float> levels(kFftSize / 2 + 1);
    for (int x = 0; x < width; ++x) {
        // Window centred on the column's middle sample; positions before the start or past the end
        // of the file count as 0.
        const long centre = long(double(n) * (x + 0.5) / width);
        const long start = centre - kFftSize / 2;
        for (int i = 0; i < kFftSize; ++i) {
            const long at = start + i;
            const float s = (at >= 0 && size_t(at) < n) ? float(audio.samples[size_t(at)]) : 0.0f;
            in.get()[i] = s * window[size_t(i)];
        }
        fftwf_execute(plan);
        for (int k = 0; k <= kFftSize / 2; ++k) {
            const float re = out.get()[k][0];
            const float im = out.get()[k][1];
            levels[size_t(k)] = std::sqrt(re * re + im * im) / fullScale;
        }
        for (int r = 0; r < height; ++r) {
            const auto [first, last] = rows[size_t(r)];
            if (first > kFftSize / 2)
                continue; // above the file's Nyquist frequency
            float peak = 0;
            for (int k = first; k <= last; ++k)
                peak = std::max(peak, levels[size_t(k)]);
            // Each row shows the loudest of its bins, and the 1e-12 keeps log10 finite for
            // silence. -100 to -10 dB map onto indexes 0 to 63, e.g. -55 dB gives t 0.5 and index
            // 32.
            const float db = 20.0f * std::log10(peak + 1e-12f);
            const float t = std::clamp((db - kFloorDb) / (kTopDb - kFloorDb), 0.0f, 1.0f);
            image.scanLine(height - 1 - r)[x] = uint8_t(std::lround(t * (kSpectrumLevels - 1)));
        }
    }
    fftwf_destroy_plan(plan);
    return image;
}

QByteArray PngBytes(const QImage &image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.write(image);
    return bytes;
}

QByteArray JpegBytes(const QImage &image, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    // Converted to 32-bit RGB before encoding; a failed write returns an empty array.
    if (!writer.write(image.convertToFormat(QImage::Format_RGB32)))
        return {};
    return bytes;
}

} // namespace checkhtml
