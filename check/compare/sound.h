// How the sound of two outputs differs: length, loudness and the spectral
// envelope (mel-cepstral distortion after dynamic time warping).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace compare {

// One channel of a sound file, samples in [-1, 1].
struct Sound {
    int rate = 0;
    std::vector<float> samples;
    double Seconds() const { return rate > 0 ? double(samples.size()) / rate : 0.0; }
};

// Reads a sound file with libsndfile, keeping the first channel. False
// and *error when it cannot.
bool ReadSound(const std::string &path, Sound *sound, std::string *error);

// Integrated loudness (ITU-R BS.1770 with its gating, through libebur128)
// in LUFS; nothing when the sound is too short or too quiet to have one.
std::optional<double> IntegratedLoudness(const Sound &sound);

// Mel-frequency cepstra: 25 ms Hamming-windowed frames every 10 ms, the
// power spectrum through a triangular mel filterbank, the natural log of
// each band (floored) and its orthonormal DCT-II; coefficients 1 to 13,
// c0 (the frame's level) left out.
inline constexpr int kCepstra = 13;
inline constexpr int kMelBands = 26;
struct Cepstrum {
    float c[kCepstra];
};
std::vector<Cepstrum> MelCepstra(const Sound &sound);

// The triangular filters of kMelBands bands between 0 Hz and rate / 2 on
// the mel scale (2595 log10(1 + f / 700)), as weights over the bins 0 to
// fftSize / 2 of each band: weights[band * (fftSize / 2 + 1) + bin].
std::vector<float> MelFilterbank(int rate, int fftSize);

// Frame distortion in dB: (10 / ln 10) * sqrt(2 * sum of squared
// differences of the coefficients).
double FrameDistortion(const Cepstrum &a, const Cepstrum &b);

// The mean frame distortion along the cheapest warping path from the
// first frames to the last, kept within a band of 10 % of the longer side
// around the straight line between them (steps right, down and diagonal).
// 0 for two empty sequences; nothing when only one is empty.
std::optional<double> WarpedDistortion(const std::vector<Cepstrum> &a, const std::vector<Cepstrum> &b);

struct SoundChange {
    std::optional<double> durationRatio;     // newer / older seconds; none for an empty older one
    std::optional<double> loudnessLu;        // newer - older integrated loudness
    std::optional<double> spectralDistanceDb; // WarpedDistortion of the two
    std::optional<double> olderLufs, newerLufs; // each one's IntegratedLoudness
};

SoundChange CompareSounds(const Sound &older, const Sound &newer);

} // namespace compare
