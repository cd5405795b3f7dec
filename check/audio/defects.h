// What a listener hears in one output, judged from its samples and from
// where the blocks of the stream meet: loudness, true peak, DC offset and
// the defects of streaming speech (clicks at seams, dropped, repeated or
// garbled blocks, a cut end, an offset, audio too short for its text).
// Every threshold below is the tool's own, calibrated on the stand-in's
// real speech (bench/README.md gives the figures).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace checkaudio {

// One block of the stream: the fetch that brought it (counted from 1 over
// every fetch of the run, as TTSCLIENT_FAULTS counts TtsAudioGet@N) and
// its samples' place in the output.
struct Block {
    int fetch = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
};

struct Defect {
    QString kind;                // click, dropout, repeat, noise, dc_offset, truncated, rate
    std::optional<double> atS;   // where in the audio; nothing for the whole run
    std::optional<int> block;    // the fetch that brought it; nothing for the whole run
    QString detail;
};

struct Levels {
    std::optional<double> loudnessLufs;  // ITU-R BS.1770 integrated; nothing when gated out
    std::optional<double> truePeakDbtp;  // nothing for digital silence
    double dcOffset = 0;                 // mean of the voiced span, share of full scale
};

// Samples quieter than this (dBFS) are silence; the same as the output
// check's leading and trailing silence.
inline constexpr double kSilenceDbfs = -50;

// click: at a seam, the block's first sample is a spike: its steps from
// the sample before and to the sample after are both at least kClickStep
// of full scale and kClickRatio times the largest step within
// kClickWindowMs around it.
inline constexpr double kClickStep = 0.25;
inline constexpr double kClickRatio = 2;
inline constexpr double kClickWindowMs = 5;
// dropout: kDropoutMs or more of exact zeros with speech on both sides,
// entered and left abruptly: on each side, within kDropoutEdgeMs of the
// run a sample reaches kDropoutEdgeDbfs, or the samples next to the run
// both reach kDropoutNextDbfs. Natural pauses fade into their zeros: the
// samples next to them are a few steps of the last bit.
inline constexpr double kDropoutMs = 20;
inline constexpr double kDropoutEdgeMs = 0.25;
inline constexpr double kDropoutEdgeDbfs = -44;
inline constexpr double kDropoutNextDbfs = -58;
// repeat: a block of kRepeatMs or more, not silence, equal sample for
// sample to the block before it. Only that one: synthetic speech says a
// word the same way each time, so blocks a second apart can be alike.
inline constexpr double kRepeatMs = 20;
// noise: a block at least kNoiseDbfs RMS whose spectral flatness reaches
// kNoiseFlatness and kNoiseRatio times that of each neighbour. Garbled
// samples are loud noise; the flat bursts of speech (its onsets and
// fricatives) are quiet.
inline constexpr double kNoiseFlatness = 0.5;
inline constexpr double kNoiseRatio = 2;
inline constexpr double kNoiseDbfs = -20;
// dc_offset (step): a block whose mean departs from each neighbour's by
// more than kDcStep of full scale.
inline constexpr double kDcStep = 0.10;
// dc_offset (run): the voiced span's mean beyond kDcRun of full scale.
inline constexpr double kDcRun = 0.02;
// truncated: the last kTruncatedMs are at most kTruncatedDropDb below the
// run's median voiced level and less than kTruncatedMs of silence follows.
inline constexpr double kTruncatedMs = 20;
inline constexpr double kTruncatedDropDb = 12;
// rate: Chinese characters per voiced second (20 ms frames above
// kSilenceDbfs) outside kRateLow..kRateHigh, for texts of at least
// kRateMinChars Chinese characters that are at least kRateMinShare of the
// text's letters and digits.
inline constexpr double kRateLow = 1.5;
inline constexpr double kRateHigh = 12;
inline constexpr int kRateMinChars = 8;
inline constexpr double kRateMinShare = 0.9;

Levels MeasureLevels(const std::vector<int16_t> &samples, int rate);

// The defects of 16 kHz mono samples streamed in blocks (in order,
// covering the samples; blocks past the end are clipped), for the text
// they speak (UTF-8, as the run's case holds it).
std::vector<Defect> FindDefects(const std::vector<int16_t> &samples, int rate,
                                const std::vector<Block> &blocks, const QString &text);

// The Chinese characters of a text for the rate check, or nothing when
// the text does not qualify.
std::optional<int> RateCharacters(const QString &text);

// Blocks from the fetch lengths in bytes (16-bit samples), one entry per
// fetch in order, 0 for a fetch that brought no audio.
std::vector<Block> BlocksFromLengths(const std::vector<long long> &bytesPerFetch);

struct Analysis {
    bool readable = false;
    Levels levels;
    std::vector<Defect> defects;
};

// Reads the output (its first channel) with libsndfile and analyses it.
// Defects are looked for only in 16 kHz mono output.
Analysis AnalyseFile(const QString &path, const std::vector<Block> &blocks, const QString &text);

// The analysis as the report holds it: {"levels": {loudness_lufs,
// true_peak_dbtp, dc_offset}, "defects": [{kind, at_s, block, detail}]},
// and back (false for something else).
QJsonObject AnalysisJson(const Analysis &analysis);
bool AnalysisFromJson(const QJsonObject &json, Analysis *analysis);

QJsonArray DefectsJson(const std::vector<Defect> &defects);
// "click at 3.520 s, block 7: ..." or "rate: ...": the problem a defect is.
QString DefectProblem(const Defect &defect);

} // namespace checkaudio
