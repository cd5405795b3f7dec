#include "speech/wavwriter.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace speech {

static_assert(std::endian::native == std::endian::little,
              "TWavHeader is written as it lies in memory");

FileCreateError::FileCreateError(const std::string &fullPath, int errnum)
    : FileError("Cannot create file \"" + fullPath + "\". " + std::strerror(errnum)) {}

FileCreateError::FileCreateError(const std::string &fullPath, const std::string &reason)
    : FileError("Cannot create file \"" + fullPath + "\". " + reason) {}

StreamWriteError::StreamWriteError() : FileError("Stream write error") {}

StreamWriteError::StreamWriteError(const std::string &reason)
    : FileError("Stream write error: " + reason) {}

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
    // Not truncated on opening: a file that another conversion holds locked
    // must keep its bytes. O_NONBLOCK keeps a FIFO put there from hanging
    // the open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666);
    if (fd < 0)
        throw FileCreateError(FullPath(path), errno);
    auto fail = [&](auto reason) {
        ::close(fd);
        throw FileCreateError(FullPath(path), reason);
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        fail(errno);
    // Between the open and the lock the name may have been deleted or
    // replaced (the file's previous holder does that): the locked file must
    // still be the one at path.
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0)
        fail(errno);
    if (!S_ISREG(opened.st_mode))
        fail(std::string("Not a regular file"));
    if (::lstat(path.c_str(), &named) != 0)
        fail(errno);
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        fail(std::string("The file was replaced while it was being opened"));
    if (::ftruncate(fd, 0) != 0)
        fail(errno);
    fd_ = fd;
    dataSize_ = 0;
    if (WriteAll(fd_, &header, sizeof header) != sizeof header)
        throw StreamWriteError();
}

void WavWriter::append(const void *data, std::uint32_t length) {
    if (length == 0)
        return;
    if (std::uint64_t{dataSize_} + length > kMaxDataSize)
        throw StreamWriteError("the WAV file would pass 4 GiB");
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
