// Reading an output file back with libsndfile, an independent reader, and
// judging it.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace check {

struct AudioInfo {
    bool readable = false;  // libsndfile opened it
    QString error;          // why not, when it did not
    bool headerOk = false;  // the RIFF and data sizes agree with the file
    int rate = 0;
    int channels = 0;
    int bits = 0;           // 8, 16, 24 or 32; 0 for other encodings
    double seconds = 0;
    std::optional<double> rmsDbfs;   // nothing for digital silence
    std::optional<double> peakDbfs;  // nothing for digital silence
    double clipped = 0;              // share of samples with |x| >= 32767
    double leadSilenceS = 0;
    double trailSilenceS = 0;
};

// Samples quieter than this (dBFS) count as silence at either end.
inline constexpr double kEdgeSilenceDbfs = -50;

AudioInfo AnalyseWav(const QString &path);

// The problems of a file: header, format, silence, clipping. Each one
// fails the run.
QStringList AudioProblems(const AudioInfo &audio);

} // namespace check
