// Raster pictures of one output: the waveform and the spectrogram, drawn
// into 8-bit indexed QImages without any text, so they need
// no fonts and no QGuiApplication. Axis figures live in the page's text.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <vector>

namespace checkhtml {

// A decoded output: the first channel as 16-bit samples.
struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;
    double Seconds() const { return rate > 0 ? double(samples.size()) / rate : 0.0; }
};

// Reads a sound file with libsndfile. False and *error when it cannot.
bool ReadAudio(const QString &path, Audio *audio, QString *error);

// A sample counts as clipped at |x| >= 32767.
bool IsClipped(int16_t sample);

// Waveform palette indices, as drawn.
enum WaveIndex : uint8_t { kWaveBackground, kWaveSilence, kWaveAxis, kWaveSignal, kWaveClipped };
QRgb WaveColour(WaveIndex index);

// Min/max of each pixel column; a column holding a clipped sample is drawn
// in red; columns inside the leading and trailing silence are shaded.
QImage DrawWaveform(const Audio &audio, double leadSilenceS, double trailSilenceS, int width,
                    int height);

// Highest frequency the spectrogram shows.
inline constexpr double kSpectrogramTopHz = 8000.0;

// Log-magnitude spectrogram, 0 to 8 kHz bottom to top, one column per
// pixel (Hann-windowed FFT of 512 samples around the column's centre).
QImage DrawSpectrogram(const Audio &audio, int width, int height);

// The image as PNG bytes.
QByteArray PngBytes(const QImage &image);
// The image as JPEG bytes at `quality` (0 to 100); empty when Qt has no
// JPEG writer.
QByteArray JpegBytes(const QImage &image, int quality);

} // namespace checkhtml
