// libFuzzer target for the decoding behind the Play command: each input is
// put in an in-memory file and decoded through sound::DecodeFile, the same
// opening and reading PlaySoundFile does, minus the output.
#include "sound.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// One memory-backed file, reopened by path for every input like a file on
// disk: /proc/self/fd/N is a regular file to stat() and to libsndfile.
struct MemoryFile {
    MemoryFile() : fd(::memfd_create("fuzz.wav", 0)) {
        if (fd < 0)
            std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void fill(const std::uint8_t *data, std::size_t size) const {
        if (::ftruncate(fd, 0) != 0)
            std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0)
                std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    int fd;
    std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const MemoryFile file;
    file.fill(data, size);
    (void)sound::DecodeFile(file.path);
    return 0;
}
