/*
 * Loads an audio file through libsndfile, keeping the first channel of each frame, and measures
 * its loudness, true peak and DC offset. For 16 kHz mono files it also searches the audio for
 * defects tied to the fetch blocks it arrived in. Block boundaries come from each fetch's byte
 * count laid end to end as 16-bit samples. Finder clips those blocks to the audio and runs its
 * detectors in a fixed order, each appending Defects with a time, a fetch number and a
 * description. FindDefects then removes dropouts that fall inside noisy blocks and orders the list
 * by time; the JSON functions write an Analysis out and read it back.
 */
#include "defects.h"

#include <QFile>

#include <ebur128.h>
#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace checkaudio {

namespace {

constexpr double kFullScale = 32768.0;

// Converts dBFS to a sample amplitude, e.g. -20 dBFS gives 3276.8.
double Amplitude(double dbfs) { return kFullScale * std::pow(10.0, dbfs / 20); }

// Converts milliseconds to a rounded sample count, e.g. 20 ms at 16000 Hz gives 320.
std::size_t Samples(double ms, int rate) { return std::size_t(std::lround(ms * rate / 1000)); }

QString Fixed(double x, int decimals) { return QString::number(x, 'f', decimals); }

double Mean(const int16_t *x, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += x[i];
    // An empty stretch has mean 0 rather than a division by zero.
    return n ? sum / double(n) : 0;
}

// The RMS around a level: the run's baseline, or the stretch's own mean.
double Rms(const int16_t *x, std::size_t n, double around = 0) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += (x[i] - around) * (x[i] - around);
    // An empty stretch gives 0.
    return n ? std::sqrt(sum / double(n)) : 0;
}

// The largest departure from the stretch's own mean: what can be heard of
// it. A constant stretch is silence, whatever its level.
double Swing(const int16_t *x, std::size_t n) {
    const double mean = Mean(x, n);
    double swing = 0;
    for (std::size_t i = 0; i < n; ++i)
        swing = std::max(swing, std::abs(x[i] - mean));
    return swing;
}

// The median sample: the level silence sits at (0, or a constant offset
// under the whole output).
double Baseline(const std::vector<int16_t> &x) {
    // Finds the median with a 65536-bin histogram indexed by value + 32768 instead of sorting. The
    // lowest value whose running count reaches half is returned, e.g. {0, 0, 5, 7} gives 0.
    if (x.empty())
        return 0;
    std::vector<std::uint32_t> counts(65536, 0);
    for (int16_t v : x)
        ++counts[std::size_t(int(v) + 32768)];
    std::size_t seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        seen += counts[i];
        if (2 * seen >= x.size())
            return double(i) - 32768;
    }
    return 0;
}

int PeakOf(const int16_t *x, std::size_t n) {
    int peak = 0;
    // The magnitude is taken in int so -32768 yields 32768.
    for (std::size_t i = 0; i < n; ++i)
        peak = std::max(peak, std::abs(int(x[i])));
    return peak;
}

// The absolute difference from the previous sample; i must be at least 1.
double Step(const std::vector<int16_t> &x, std::size_t i) { return std::abs(double(x[i]) - x[i - 1]); }

// The first and one past the last sample at or above the silence level.
// The samples' baseline is where silence sits.
std::pair<std::size_t, std::size_t> VoicedSpan(const std::vector<int16_t> &x, double baseline) {
    const double edge = Amplitude(kSilenceDbfs);
    std::size_t first = x.size(), last = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::abs(x[i] - baseline) >= edge) {
            first = std::min(first, i);
            last = i + 1;
        }
    // With no sample above the level, the result is {0, 0}, and callers' means over it come out as
    // 0.
    return first < last ? std::pair{first, last} : std::pair{std::size_t(0), std::size_t(0)};
}

// Spectral flatness of a stretch: the geometric over the arithmetic mean
// of its power spectrum (bins 1 to N/2 - 1), averaged over Hann-windowed
// frames of kFrame samples, hop kFrame / 2. A stretch shorter than a frame
// is one frame, zero-padded.
class Flatness {
public:
    static constexpr int kFrame = 128;
    // The FFTW buffers and plan are made once and reused for every stretch. FFTW_ESTIMATE plans
    // without timing trials, so the buffers are not overwritten while planning.
    Flatness()
        : in_(fftw_alloc_real(kFrame)), out_(fftw_alloc_complex(kFrame / 2 + 1)),
          plan_(fftw_plan_dft_r2c_1d(kFrame, in_, out_, FFTW_ESTIMATE)), window_(Hann(kFrame)) {}
    ~Flatness() {
        fftw_destroy_plan(plan_);
        fftw_free(in_);
        fftw_free(out_);
    }
    // Copying is deleted because the object owns raw FFTW buffers and a plan that the destructor
    // frees.
    Flatness(const Flatness &) = delete;
    Flatness &operator=(const Flatness &) = delete;

    double of(const int16_t *x, std::size_t n) {
        std::vector<double> power(kFrame / 2 + 1, 0.0);
        const std::size_t frame = std::min<std::size_t>(n, kFrame);
        int frames = 0;
        const std::vector<double> shortWindow = frame < std::size_t(kFrame) ? Hann(frame) : std::vector<double>();
        const std::vector<double> &window = frame < std::size_t(kFrame) ? shortWindow : window_;
        // Frames step by half their length, at least 1. For example, n = 300 gives frames at 0, 64
        // and 128; n = 50 gives one 50-sample frame with its own Hann window and zeros after.
        for (std::size_t at = 0; at + frame <= n; at += std::max<std::size_t>(1, frame / 2)) {
            for (std::size_t i = 0; i < std::size_t(kFrame); ++i)
                in_[i] = i < frame ? window[i] * x[at + i] / kFullScale : 0.0;
            fftw_execute(plan_);
            for (int k = 0; k <= kFrame / 2; ++k)
                power[std::size_t(k)] += out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
            ++frames;
        }
        if (frames == 0)
            return 0;
        double logSum = 0, sum = 0;
        // The DC and Nyquist bins are left out. The 1e-20 keeps the log finite for empty bins, and
        // the result is near 1 for white noise and near 0 for a tone.
        const int bins = kFrame / 2 - 1;
        for (int k = 1; k <= bins; ++k) {
            const double p = power[std::size_t(k)] / frames + 1e-20;
            logSum += std::log(p);
            sum += p;
        }
        return sum > 0 ? std::exp(logSum / bins) / (sum / bins) : 0;
    }

private:
    static std::vector<double> Hann(std::size_t n) {
        std::vector<double> w(n, 1.0);
        // A one-sample window stays at 1.0, since the formula would divide by zero.
        for (std::size_t i = 0; n > 1 && i < n; ++i)
            w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
        return w;
    }

    double *in_;
    fftw_complex *out_;
    fftw_plan plan_;
    std::vector<double> window_;
};

// Holds a reference to the samples, which must outlive it. Blocks of zero length or starting past
// the end are dropped, and a block running past the end is shortened. Each detector reads the
// clipped blocks and appends to defects.
class Finder {
public:
    Finder(const std::vector<int16_t> &x, int rate, const std::vector<Block> &blocks)
        : x_(x), rate_(rate), baseline_(Baseline(x)) {
        for (Block b : blocks) {
            if (b.length == 0 || b.offset >= x.size())
                continue;
            b.length = std::min(b.length, x.size() - b.offset);
            blocks_.push_back(b);
        }
    }

    double seconds(std::size_t i) const { return double(i) / rate_; }

    // The block that holds most of [from, to), or nothing.
    std::optional<int> blockOf(std::size_t from, std::size_t to) const {
        std::optional<int> best;
        std::size_t most = 0;
        for (const Block &b : blocks_) {
            const std::size_t lo = std::max(from, b.offset), hi = std::min(to, b.offset + b.length);
            // Strict comparison keeps the earlier block on a tie.
            if (hi > lo && hi - lo > most) {
                most = hi - lo;
                best = b.fetch;
            }
        }
        return best;
    }

    // For each seam after the first block, s is the new block's first sample. Taking the smaller
    // of the steps into and out of s flags only a lone spike, not a single jump. For example,
    // steps of 0.5 full scale against a largest nearby step of 0.05 give the ratio 10 that is
    // checked against kClickRatio.
    void clicks() {
        const std::size_t w = Samples(kClickWindowMs, rate_);
        for (std::size_t k = 1; k < blocks_.size(); ++k) {
            const std::size_t s = blocks_[k].offset;
            if (s < 1 || s + 1 >= x_.size())
                continue;
            // The block's first sample departs from the samples on both sides.
            const double seam = std::min(Step(x_, s), Step(x_, s + 1));
            if (seam < kClickStep * kFullScale)
                continue;
            double local = 0;
            for (std::size_t i = s > w ? s - w : 1; i <= std::min(x_.size() - 1, s + w); ++i)
                if (i != s && i != s + 1)
                    local = std::max(local, Step(x_, i));
            if (seam >= kClickRatio * local)
                add("click", s, blocks_[k].fetch,
                    QStringLiteral("a spike of %1 of full scale where two blocks meet, %2 times the largest step "
                                   "within %3 ms")
                        .arg(Fixed(seam / kFullScale, 2), local > 0 ? Fixed(seam / local, 1) : QStringLiteral("many"))
                        .arg(kClickWindowMs));
        }
    }

    // Looks for runs of exact zeros at least kDropoutMs long that neither start nor end the audio.
    // Such a run counts as a cut when loud audio lies within the edge samples on both sides, or
    // when both adjacent samples are still at kDropoutNextDbfs level. A fade into silence matches
    // neither.
    void dropouts() {
        const std::size_t least = Samples(kDropoutMs, rate_), edge = std::max<std::size_t>(1, Samples(kDropoutEdgeMs, rate_));
        const int loud = int(Amplitude(kDropoutEdgeDbfs)), next = int(Amplitude(kDropoutNextDbfs));
        std::size_t i = 0;
        while (i < x_.size()) {
            if (x_[i] != 0) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < x_.size() && x_[end] == 0)
                ++end;
            if (end - i >= least && i > 0 && end < x_.size()) {
                const std::size_t before = std::min(i, edge), after = std::min(x_.size() - end, edge);
                const bool cut = (PeakOf(&x_[i - before], before) >= loud && PeakOf(&x_[end], after) >= loud) ||
                                 std::min(std::abs(int(x_[i - 1])), std::abs(int(x_[end]))) >= next;
                if (cut)
                    add("dropout", i, blockOf(i, end),
                        QStringLiteral("%1 ms of exact zeros cutting into speech").arg(Fixed(seconds(end - i) * 1000, 0)));
            }
            i = end;
        }
    }

    void repeats() {
        const std::size_t least = Samples(kRepeatMs, rate_);
        const int quiet = int(Amplitude(kSilenceDbfs));
        for (std::size_t k = 1; k < blocks_.size(); ++k) {
            const Block &b = blocks_[k], &e = blocks_[k - 1];
            // The pair must have equal lengths of at least kRepeatMs and identical bytes. An
            // audible swing is also required, so repeated constant pauses are not reported.
            if (b.length < least || e.length != b.length ||
                std::memcmp(&x_[e.offset], &x_[b.offset], b.length * sizeof(int16_t)) != 0 ||
                Swing(&x_[b.offset], b.length) < quiet)
                continue;
            add("repeat", b.offset, b.fetch,
                QStringLiteral("%1 ms identical to the block before it (fetch %2)")
                    .arg(Fixed(seconds(b.length) * 1000, 0))
                    .arg(e.fetch));
        }
    }

    void noise() {
        Flatness flatness;
        const std::size_t least = Samples(kRepeatMs, rate_);
        const double loud = Amplitude(kNoiseDbfs);
        std::vector<std::optional<double>> f(blocks_.size());
        // Flatness is measured only for long blocks whose RMS about their own mean reaches
        // kNoiseDbfs; quiet blocks stay empty and count as 0 when they are neighbours.
        for (std::size_t k = 0; k < blocks_.size(); ++k) {
            const Block &b = blocks_[k];
            if (b.length >= least && Rms(&x_[b.offset], b.length, Mean(&x_[b.offset], b.length)) >= loud)
                f[k] = flatness.of(&x_[b.offset], b.length);
        }
        for (std::size_t k = 0; k < blocks_.size(); ++k) {
            if (!f[k] || *f[k] < kNoiseFlatness)
                continue;
            double around = 0;
            // For the first block k - 1 wraps to the largest size_t, which the bound check then
            // skips.
            for (std::size_t n : {k - 1, k + 1})
                if (n < blocks_.size())
                    around = std::max(around, f[n].value_or(0.0));
            // A block is flagged when its flatness exceeds both kNoiseFlatness and kNoiseRatio
            // times its flatter neighbour's.
            if (*f[k] >= kNoiseRatio * around)
                add("noise", blocks_[k].offset, blocks_[k].fetch,
                    QStringLiteral("spectral flatness %1 at a loud level, its neighbours' at most %2: garbled samples")
                        .arg(Fixed(*f[k], 2), Fixed(around, 2)));
        }
    }

    void dcSteps() {
        std::vector<double> mean(blocks_.size());
        for (std::size_t k = 0; k < blocks_.size(); ++k)
            mean[k] = Mean(&x_[blocks_[k].offset], blocks_[k].length) / kFullScale;
        // A block is flagged only when its mean differs by more than kDcStep from every neighbour
        // it has. A lone block has no neighbours and is never flagged; the smallest gap is what
        // gets reported.
        for (std::size_t k = 0; k < blocks_.size(); ++k) {
            int neighbours = 0;
            bool departs = true;
            double least = 1e9;
            for (std::size_t n : {k - 1, k + 1})
                if (n < blocks_.size()) {
                    ++neighbours;
                    const double d = std::abs(mean[k] - mean[n]);
                    departs = departs && d > kDcStep;
                    least = std::min(least, d);
                }
            if (neighbours > 0 && departs)
                add("dc_offset", blocks_[k].offset, blocks_[k].fetch,
                    QStringLiteral("the block's mean %1 % of full scale, %2 % from its neighbours'")
                        .arg(Fixed(mean[k] * 100, 1), Fixed(least * 100, 1)));
        }
    }

    void truncation() {
        const std::size_t tail = Samples(kTruncatedMs, rate_);
        const auto [first, last] = VoicedSpan(x_, baseline_);
        // Skips when nothing is voiced, when the audio is shorter than two tails, or when at least
        // one tail of silence follows the last voiced sample.
        if (last <= first || x_.size() < 2 * tail || x_.size() - last >= tail)
            return;
        std::vector<double> levels;
        for (std::size_t at = first; at + tail <= last; at += tail) {
            const double r = Rms(&x_[at], tail, baseline_);
            if (r >= Amplitude(kSilenceDbfs))
                levels.push_back(r);
        }
        if (levels.empty())
            return;
        std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
        const double median = levels[levels.size() / 2];
        const double end = Rms(&x_[x_.size() - tail], tail, baseline_);
        // The end's level is compared with the median of the voiced tail-long windows. With a
        // median of 3000 and an end of 1500 the drop is -6.0 dB, flagged when kTruncatedDropDb is
        // 6 or more. The end > 0 check keeps log10 away from zero.
        if (end > 0 && 20 * std::log10(end / median) >= -kTruncatedDropDb) {
            std::optional<int> block = blocks_.empty() ? std::nullopt : std::optional(blocks_.back().fetch);
            // The position is the end of the audio, and the block is the last one when there is
            // any.
            add("truncated", x_.size(), block,
                QStringLiteral("the audio stops in speech: its last %1 ms %2 dB from the median level, no silence after")
                    .arg(kTruncatedMs)
                    .arg(Fixed(20 * std::log10(end / median), 1)));
        }
    }

    void runOffset() {
        const auto [first, last] = VoicedSpan(x_, baseline_);
        // With nothing voiced the span is empty and the mean is 0, so no defect is added.
        const double dc = Mean(x_.data() + first, last - first) / kFullScale;
        if (std::abs(dc) > kDcRun)
            add("dc_offset", std::nullopt, std::nullopt,
                QStringLiteral("the voiced audio's mean is %1 % of full scale, beyond %2 %")
                    .arg(Fixed(dc * 100, 1))
                    .arg(kDcRun * 100));
    }

    void rate(const QString &text) {
        const std::optional<int> chars = RateCharacters(text);
        if (!chars)
            return;
        // Counts 20 ms frames (320 samples at 16 kHz) whose RMS about the baseline reaches the
        // silence level; a trailing partial frame is ignored. For example, 30 characters in 6 s of
        // voiced audio gives 5 a second.
        const std::size_t frame = Samples(20, rate_);
        std::size_t voiced = 0;
        for (std::size_t at = 0; at + frame <= x_.size(); at += frame)
            if (Rms(&x_[at], frame, baseline_) >= Amplitude(kSilenceDbfs))
                voiced += frame;
        const double s = seconds(voiced);
        // No voiced audio makes the rate 1e9, which is reported as infinitely many.
        const double perSecond = s > 0 ? *chars / s : 1e9;
        if (perSecond < kRateLow || perSecond > kRateHigh)
            add("rate", std::nullopt, std::nullopt,
                QStringLiteral("%1 Chinese characters in %2 s of voiced audio: %3 a second, outside %4 to %5")
                    .arg(*chars)
                    .arg(Fixed(s, 2), s > 0 ? Fixed(perSecond, 1) : QStringLiteral("infinitely many"))
                    .arg(kRateLow)
                    .arg(kRateHigh));
    }

    std::vector<Defect> defects;

private:
    void add(const char *kind, std::optional<std::size_t> at, std::optional<int> block, const QString &detail) {
        // The sample index becomes seconds; an empty position marks a defect of the whole run.
        defects.push_back({QLatin1String(kind), at ? std::optional(seconds(*at)) : std::nullopt, block, detail});
    }

    const std::vector<int16_t> &x_;
    int rate_;
    double baseline_;
    std::vector<Block> blocks_;
};

QJsonValue Nullable(const std::optional<double> &v, double scale) {
    // Rounds to 1/scale, e.g. -23.456 with scale 100 gives -23.46; an empty value becomes JSON
    // null.
    return v ? QJsonValue(std::round(*v * scale) / scale) : QJsonValue(QJsonValue::Null);
}

} // namespace

namespace {

using State = std::unique_ptr<ebur128_state, void (*)(ebur128_state *)>;

State NewState(int rate, int mode) {
    // The deleter wraps ebur128_destroy, which takes a pointer to the pointer, and skips a null
    // state from a failed init.
    return State(ebur128_init(1, static_cast<unsigned long>(rate), mode), [](ebur128_state *s) {
        if (s)
            ebur128_destroy(&s);
    });
}

// The true peak with libebur128, fed only the stretches around samples
// within 6 dB of the sample peak: the oversampled peak lies next to them,
// and its filter reaches a dozen samples either way. Each stretch keeps
// kTruePeakContext samples of context on both sides, the outer half faded
// in and out, and silence between stretches, so that no seam of the
// feeding adds an overshoot of its own. The rest of the signal cannot
// reach the peak, and skipping it saves most of the oversampling's work.
std::optional<double> TruePeak(const std::vector<int16_t> &x, int rate) {
    constexpr std::size_t kTruePeakContext = 32, kFade = kTruePeakContext / 2;
    int peak = 0;
    for (int16_t v : x)
        peak = std::max(peak, std::abs(int(v)));
    if (peak == 0)
        return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Keeps samples within 6 dB of the peak: with a peak of 20000, those of magnitude 10000 or
        // more. Spans that overlap or touch are merged.
        if (2 * std::abs(int(x[i])) < peak)
            continue;
        const std::size_t from = i > kTruePeakContext ? i - kTruePeakContext : 0;
        const std::size_t to = std::min(x.size(), i + kTruePeakContext + 1);
        if (!spans.empty() && from <= spans.back().second)
            spans.back().second = to;
        else
            spans.emplace_back(from, to);
    }
    State st = NewState(rate, EBUR128_MODE_TRUE_PEAK);
    if (!st)
        return std::nullopt;
    std::vector<int16_t> feed;
    for (const auto &[from, to] : spans) {
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t edge = std::min(i - from, to - 1 - i);
            // A raised-cosine ramp over the first and last 16 samples of each span: gain 0 at the
            // edge, 0.5 eight samples in, 1 from sixteen on.
            const double gain = edge >= kFade ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * double(edge) / kFade);
            feed.push_back(int16_t(std::lround(x[i] * gain)));
        }
        feed.resize(feed.size() + kTruePeakContext, 0);
    }
    double truePeak = 0;
    if (ebur128_add_frames_short(st.get(), feed.data(), feed.size()) != EBUR128_SUCCESS ||
        ebur128_true_peak(st.get(), 0, &truePeak) != EBUR128_SUCCESS || truePeak <= 0)
        return std::nullopt;
    // libebur128 gives the peak linearly with 1.0 as full scale, converted here to dBTP.
    return 20 * std::log10(truePeak);
}

} // namespace

Levels MeasureLevels(const std::vector<int16_t> &samples, int rate) {
    Levels levels;
    const auto [first, last] = VoicedSpan(samples, Baseline(samples));
    // The DC offset is computed from the voiced span even when rate or samples rule out the other
    // measures.
    levels.dcOffset = Mean(samples.data() + first, last - first) / kFullScale;
    if (rate <= 0 || samples.empty())
        return levels;
    State st = NewState(rate, EBUR128_MODE_I);
    double lufs = 0;
    // Integrated loudness of silence is not finite and leaves loudness empty.
    if (st && ebur128_add_frames_short(st.get(), samples.data(), samples.size()) == EBUR128_SUCCESS &&
        ebur128_loudness_global(st.get(), &lufs) == EBUR128_SUCCESS && std::isfinite(lufs))
        levels.loudnessLufs = lufs;
    levels.truePeakDbtp = TruePeak(samples, rate);
    return levels;
}

std::optional<int> RateCharacters(const QString &text) {
    int chinese = 0, others = 0;
    for (const char32_t c : text.toUcs4()) {
        // Counts CJK ideographs in the basic block, Extension A and the supplementary-plane range
        // as Chinese, and other letters and digits as others; punctuation counts as neither. A
        // text with too few Chinese characters, or too small a share of them, gives nothing.
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2FA1F))
            ++chinese;
        else if (QChar::isLetterOrNumber(c))
            ++others;
    }
    if (chinese < kRateMinChars || chinese < kRateMinShare * (chinese + others))
        return std::nullopt;
    return chinese;
}

std::vector<Defect> FindDefects(const std::vector<int16_t> &samples, int rate, const std::vector<Block> &blocks,
                                const QString &text) {
    if (rate <= 0 || samples.empty())
        return {};
    // The detectors' order decides the order of defects at equal times, since the sort below is
    // stable.
    Finder find(samples, rate, blocks);
    find.clicks();
    find.dropouts();
    find.repeats();
    find.noise();
    find.dcSteps();
    find.truncation();
    find.runOffset();
    find.rate(text);
    // Garbled samples keep the zeros of a pause as zeros: those are part of
    // the noise, not dropouts of their own.
    std::vector<int> garbled;
    for (const Defect &d : find.defects)
        if (d.kind == QLatin1String("noise") && d.block)
            garbled.push_back(*d.block);
    std::erase_if(find.defects, [&](const Defect &d) {
        return d.kind == QLatin1String("dropout") && d.block &&
               std::find(garbled.begin(), garbled.end(), *d.block) != garbled.end();
    });
    std::stable_sort(find.defects.begin(), find.defects.end(), [](const Defect &a, const Defect &b) {
        return a.atS.value_or(1e300) < b.atS.value_or(1e300);
    });
    return find.defects;
}

std::vector<Block> BlocksFromLengths(const std::vector<long long> &bytesPerFetch) {
    std::vector<Block> blocks;
    std::size_t offset = 0;
    // Fetch numbers are 1-based positions in the list, so skipped empty fetches keep the
    // numbering. An odd trailing byte is dropped, e.g. {0, 640, 0, 320} gives fetch 2 at 0 for 320
    // samples and fetch 4 at 320 for 160.
    for (std::size_t i = 0; i < bytesPerFetch.size(); ++i) {
        if (bytesPerFetch[i] <= 0)
            continue;
        const auto length = std::size_t(bytesPerFetch[i] / 2);
        blocks.push_back({int(i + 1), offset, length});
        offset += length;
    }
    return blocks;
}

Analysis AnalyseFile(const QString &path, const std::vector<Block> &blocks, const QString &text) {
    Analysis a;
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    // An unopenable file returns a default Analysis with readable false.
    if (!file)
        return a;
    const int channels = std::max(1, info.channels);
    std::vector<int16_t> samples;
    // The reservation is capped at 2^28 samples however many frames the header claims.
    samples.reserve(std::size_t(std::max<sf_count_t>(0, std::min<sf_count_t>(info.frames, 1 << 28))));
    std::vector<int16_t> chunk(std::size_t(4096) * std::size_t(channels));
    for (;;) {
        const sf_count_t got = sf_readf_short(file, chunk.data(), 4096);
        if (got <= 0)
            break;
        for (sf_count_t f = 0; f < got; ++f)
            samples.push_back(chunk[std::size_t(f * channels)]);
    }
    sf_close(file);
    a.readable = true;
    a.levels = MeasureLevels(samples, info.samplerate);
    // Levels are measured at any rate, but defects are searched only in 16 kHz mono audio.
    if (info.samplerate == 16000 && info.channels == 1)
        a.defects = FindDefects(samples, info.samplerate, blocks, text);
    return a;
}

QJsonArray DefectsJson(const std::vector<Defect> &defects) {
    QJsonArray out;
    for (const Defect &d : defects)
        out.append(QJsonObject{{"kind", d.kind},
                               {"at_s", Nullable(d.atS, 1000)},
                               {"block", d.block ? QJsonValue(*d.block) : QJsonValue(QJsonValue::Null)},
                               {"detail", d.detail}});
    return out;
}

QJsonObject AnalysisJson(const Analysis &a) {
    return QJsonObject{{"readable", a.readable},
                       {"levels", QJsonObject{{"loudness_lufs", Nullable(a.levels.loudnessLufs, 100)},
                                              {"true_peak_dbtp", Nullable(a.levels.truePeakDbtp, 100)},
                                              {"dc_offset", std::round(a.levels.dcOffset * 1e6) / 1e6}}},
                       {"defects", DefectsJson(a.defects)}};
}

bool AnalysisFromJson(const QJsonObject &json, Analysis *a) {
    // Without a levels object and a defects array, false is returned and *a is left untouched.
    if (!json.value(QLatin1String("levels")).isObject() || !json.value(QLatin1String("defects")).isArray())
        return false;
    *a = Analysis{};
    a->readable = json.value(QLatin1String("readable")).toBool();
    const QJsonObject l = json.value(QLatin1String("levels")).toObject();
    // Missing or non-numeric values become empty optionals, matching the nulls AnalysisJson
    // writes.
    auto number = [](const QJsonValue &v) { return v.isDouble() ? std::optional(v.toDouble()) : std::nullopt; };
    a->levels.loudnessLufs = number(l.value(QLatin1String("loudness_lufs")));
    a->levels.truePeakDbtp = number(l.value(QLatin1String("true_peak_dbtp")));
    a->levels.dcOffset = l.value(QLatin1String("dc_offset")).toDouble();
    for (const QJsonValue &v : json.value(QLatin1String("defects")).toArray()) {
        const QJsonObject d = v.toObject();
        const QJsonValue block = d.value(QLatin1String("block"));
        a->defects.push_back({d.value(QLatin1String("kind")).toString(), number(d.value(QLatin1String("at_s"))),
                              block.isDouble() ? std::optional(block.toInt()) : std::nullopt,
                              d.value(QLatin1String("detail")).toString()});
    }
    return true;
}

QString DefectProblem(const Defect &d) {
    QString where;
    if (d.atS)
        where += QStringLiteral(" at %1 s").arg(Fixed(*d.atS, 3));
    if (d.block)
        where += QStringLiteral("%1 block %2").arg(d.atS ? QStringLiteral(",") : QString()).arg(*d.block);
    return d.kind + where + QStringLiteral(": ") + d.detail;
}

} // namespace checkaudio
