// The output file: a 44-byte RIFF/WAVE header (16 kHz, 16-bit, mono PCM)
// followed by the audio blocks exactly as they arrive.
#pragma once

#include "speech/fileerror.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace speech {

// Little-endian on disk; the struct is only ever filled and written on a
// little-endian host (checked at compile time in the writer).
#pragma pack(push, 1)
struct TWavHeader {
    char riffId[4];            // "RIFF"
    std::uint32_t riffSize;    // data size + 36, 0 until completed
    char waveId[4];            // "WAVE"
    char fmtId[4];             // "fmt "
    std::uint32_t fmtSize;     // 16
    std::uint16_t audioFormat; // 1 = linear PCM
    std::uint16_t channels;    // 1
    std::uint32_t sampleRate;  // 16000
    std::uint32_t byteRate;    // 32000
    std::uint16_t blockAlign;  // 2
    std::uint16_t bitsPerSample; // 16
    char dataId[4];            // "data"
    std::uint32_t dataSize;    // audio bytes after the header, 0 until completed
};
#pragma pack(pop)
static_assert(sizeof(TWavHeader) == 44);

inline constexpr std::uint32_t kRiffSizeOffset = 4;
inline constexpr std::uint32_t kDataSizeOffset = 40;

// The largest data size the header can state: the RIFF size, data size +
// 36, is 32 bits wide too.
inline constexpr std::uint32_t kMaxDataSize = 0xFFFFFFFFu - 36;

// The header with both size fields 0.
TWavHeader MakeWavHeader();

// Writes one output file: begin() creates it and writes the header,
// append() adds blocks, complete() writes both sizes and closes it. The
// destructor completes a file that was begun and not yet completed, so the
// sizes are right on every path, exceptions included.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    // Creates the file at path (or opens the one there, never following a
    // symlink), locks it exclusively without waiting, checks that the path
    // still names the file it opened, and only then empties it and writes
    // the header. A file locked by someone else is left as it is.
    // Throws FileCreateError when the file cannot be created or locked, and
    // StreamWriteError when the header cannot be written in full (the file
    // is then still completed).
    void begin(const TWavHeader &header, const std::string &path);

    // Appends one block; a block of length 0 writes nothing. Throws
    // StreamWriteError on a short write; the bytes of a short block are not
    // counted. A block that would take the data size past kMaxDataSize is
    // not written at all and throws StreamWriteError with the reason; the
    // file keeps what was appended before it.
    void append(const void *data, std::uint32_t length);

    // Writes the RIFF size at offset 4, then the data size at offset 40, then
    // closes the file. Raises nothing: these two writes are not checked.
    void complete() noexcept;

    bool isOpen() const { return fd_ >= 0; }
    std::uint32_t dataSize() const { return dataSize_; }

private:
    int fd_ = -1;
    std::uint32_t dataSize_ = 0;
};

// The absolute, lexically normalised form of path ("./tmp.wav" in /home/u
// gives "/home/u/tmp.wav").
std::string FullPath(const std::string &path);

} // namespace speech
