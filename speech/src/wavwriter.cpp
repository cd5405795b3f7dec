#include "speech/wavwriter.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace speech {

static_assert(std::endian::native == std::endian::little,
              "TWavHeader is written as it lies in memory");

FileCreateError::FileCreateError(const std::string &fullPath, int errnum)
    : FileError("Cannot create file \"" + fullPath + "\". " + std::strerror(errnum)) {}

StreamWriteError::StreamWriteError() : FileError("Stream write error") {}

std::string FullPath(const std::string &path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec)
        return path;
    return absolute.lexically_normal().string();
}

TWavHeader MakeWavHeader() {
    TWavHeader h{};
    std::memcpy(h.riffId, "RIFF", 4);
    h.riffSize = 0;
    std::memcpy(h.waveId, "WAVE", 4);
    std::memcpy(h.fmtId, "fmt ", 4);
    h.fmtSize = 16;
    h.audioFormat = 1;
    h.channels = 1;
    h.sampleRate = 16000;
    h.byteRate = 32000;
    h.blockAlign = 2;
    h.bitsPerSample = 16;
    std::memcpy(h.dataId, "data", 4);
    h.dataSize = 0;
    return h;
}

namespace {

// Writes all of data, retrying after interruptions and partial writes.
// Returns the number of bytes written, less than length on failure.
std::size_t WriteAll(int fd, const void *data, std::size_t length) {
    auto *p = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

WavWriter::~WavWriter() { complete(); }

void WavWriter::begin(const TWavHeader &header, const std::string &path) {
    complete();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throw FileCreateError(FullPath(path), errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        throw FileCreateError(FullPath(path), err);
    }
    fd_ = fd;
    dataSize_ = 0;
    if (WriteAll(fd_, &header, sizeof header) != sizeof header)
        throw StreamWriteError();
}

void WavWriter::append(const void *data, std::uint32_t length) {
    if (length == 0)
        return;
    if (WriteAll(fd_, data, length) != length)
        throw StreamWriteError();
    dataSize_ += length;
}

void WavWriter::complete() noexcept {
    if (fd_ < 0)
        return;
    const std::uint32_t riffSize = dataSize_ + 36;
    // Not checked: a short write here has nobody left to tell.
    (void)::pwrite(fd_, &riffSize, 4, kRiffSizeOffset);
    (void)::pwrite(fd_, &dataSize_, 4, kDataSizeOffset);
    ::close(fd_); // also releases the lock
    fd_ = -1;
}

} // namespace speech
