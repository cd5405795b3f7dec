/*
 * Reads a WAV file back twice. A hand-written walk over the RIFF chunks checks that the declared
 * sizes fit the file's length. libsndfile then decodes every frame as 16-bit samples to gather RMS
 * and peak level, the share of full-scale samples, and the silence before the first and after the
 * last frame where any channel reaches kEdgeSilenceDbfs. AnalyseWav fills an AudioInfo, and
 * AudioProblems turns that result into failure messages. A file libsndfile cannot open yields only
 * its error and the header flag.
 */
#include "audio.h"

#include <QFile>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace check {

namespace {

// Each byte is cast to uint8_t before shifting, so a negative char does not sign-extend into the
// upper bits.
std::uint32_t Le32(const char *p) {
    return std::uint32_t(std::uint8_t(p[0])) | std::uint32_t(std::uint8_t(p[1])) << 8 |
           std::uint32_t(std::uint8_t(p[2])) << 16 | std::uint32_t(std::uint8_t(p[3])) << 24;
}

// Whether the RIFF size and the data chunk's size agree with the file's
// length: RIFF size + 8 is the file, and the data chunk ends inside it.
bool HeaderSizesAgree(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    char head[12];
    if (file.read(head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    // The RIFF size counts everything after its own 8-byte prefix, so a 1044-byte file must
    // declare 1036.
    if (qint64(Le32(head + 4)) + 8 != size)
        return false;
    qint64 pos = 12;
    // Every chunk has an 8-byte id and length header. Returns true at the first data chunk that
    // fits. A chunk that overruns the file, or no data chunk at all, gives false.
    while (pos + 8 <= size) {
        char chunk[8];
        if (!file.seek(pos) || file.read(chunk, 8) != 8)
            return false;
        const qint64 length = Le32(chunk + 4);
        const qint64 end = pos + 8 + length;
        if (end > size)
            return false;
        if (std::memcmp(chunk, "data", 4) == 0)
            return true;
        // Chunk bodies are padded to an even length, so a 3-byte chunk advances by 4.
        pos = end + (length & 1);
    }
    return false;
}

// Only the subformat bits count. Float reports 32, and any other encoding gives 0, which
// AudioProblems reports as a format mismatch.
int Bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 32;
    default:
        return 0;
    }
}

// Measured against 32768, so 32767 gives about -0.0003 dBFS; a level of 0 would give minus
// infinity.
double Dbfs(double level) { return 20 * std::log10(level / 32768.0); }

QString Figure(double value, int decimals = 1) { return QString::number(value, 'f', decimals); }

} // namespace

AudioInfo AnalyseWav(const QString &path) {
    AudioInfo info;
    info.headerOk = HeaderSizesAgree(path);

    SF_INFO sf{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &sf);
    if (!file) {
        info.error = QString::fromUtf8(sf_strerror(nullptr));
        return info;
    }
    info.readable = true;
    info.rate = sf.samplerate;
    info.channels = sf.channels;
    info.bits = Bits(sf.format);
    info.seconds = sf.samplerate > 0 ? double(sf.frames) / sf.samplerate : 0;

    // The channel count is clamped to at least 1 so the read buffer is never empty.
    const int channels = std::max(1, sf.channels);
    std::vector<short> block(std::size_t(4096) * channels);
    double sumSquares = 0;
    int peak = 0;
    sf_count_t samples = 0, clipped = 0, frame = 0;
    sf_count_t firstLoud = -1, lastLoud = -1;
    // At -50 dBFS this is about 103.6, so a frame counts as loud once any channel's magnitude
    // reaches 104.
    const double edge = 32768.0 * std::pow(10.0, kEdgeSilenceDbfs / 20);
    for (;;) {
        const sf_count_t got = sf_readf_short(file, block.data(), 4096);
        if (got <= 0)
            break;
        for (sf_count_t f = 0; f < got; ++f, ++frame) {
            bool loud = false;
            for (int c = 0; c < channels; ++c) {
                const int x = block[std::size_t(f * channels + c)];
                // The magnitude is taken in int, so -32768 becomes 32768 without overflow; it
                // counts as clipped along with 32767.
                const int mag = x < 0 ? -x : x;
                sumSquares += double(x) * x;
                peak = std::max(peak, mag);
                if (mag >= 32767)
                    ++clipped;
                if (mag >= edge)
                    loud = true;
                ++samples;
            }
            if (loud) {
                if (firstLoud < 0)
                    firstLoud = frame;
                lastLoud = frame;
            }
        }
    }
    sf_close(file);

    // Both levels stay empty for all-zero audio or no samples, so Dbfs is never given zero.
    if (samples > 0 && peak > 0) {
        info.rmsDbfs = Dbfs(std::sqrt(sumSquares / double(samples)));
        info.peakDbfs = Dbfs(peak);
    }
    info.clipped = samples > 0 ? double(clipped) / double(samples) : 0;
    // With no loud frame, lead and trail silence both equal the whole duration. Otherwise, 16000
    // frames with the last loud one at 15199 give a trail of (16000-1-15199)/16000 = 0.05 s.
    if (sf.samplerate > 0) {
        if (firstLoud < 0) {
            info.leadSilenceS = info.trailSilenceS = info.seconds;
        } else {
            info.leadSilenceS = double(firstLoud) / sf.samplerate;
            info.trailSilenceS = double(frame - 1 - lastLoud) / sf.samplerate;
        }
    }
    return info;
}

QStringList AudioProblems(const AudioInfo &audio) {
    QStringList problems;
    // An unreadable file returns this one problem only, since the other fields hold defaults.
    if (!audio.readable) {
        problems << QStringLiteral("output not readable as audio: ") + audio.error;
        return problems;
    }
    if (!audio.headerOk)
        problems << QStringLiteral("WAV header sizes disagree with the file");
    if (audio.rate != 16000 || audio.bits != 16 || audio.channels != 1)
        problems << QStringLiteral("format %1 Hz/%2-bit/%3 ch, expected 16000 Hz/16-bit/mono")
                        .arg(audio.rate)
                        .arg(audio.bits)
                        .arg(audio.channels);
    // An empty RMS means digital silence and is reported apart from quiet audio below -60 dBFS.
    if (!audio.rmsDbfs)
        problems << QStringLiteral("silent: no signal at all");
    else if (*audio.rmsDbfs < -60)
        problems << QStringLiteral("silent: RMS %1 dBFS, below -60 dBFS").arg(Figure(*audio.rmsDbfs));
    if (audio.clipped > 0.01)
        problems << QStringLiteral("clipped: %1 % of samples at full scale, over 1 %")
                        .arg(Figure(audio.clipped * 100, 2));
    return problems;
}

} // namespace check
