/*
 * Names run output files and repairs the size fields of WAV files whose writer stopped early.
 * OutputName keeps a case id readable and adds a SHA-256 suffix whenever it had to alter or cut
 * the id. CompleteWavHeader opens the file without following links and checks that everything but
 * the two size fields matches speech::MakeWavHeader. Only then does it rewrite those two fields
 * from the file's length, with positioned writes.
 */
#include "outputs.h"

#include "speech/wavwriter.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace check {

QString OutputName(const QString &caseId, const QString &voice, int repeat, bool fullHash) {
    QString readable;
    bool changed = false;
    for (const char32_t c : caseId.toUcs4()) {
        // Checked before appending, so an id of exactly kOutputIdChars kept characters is not
        // marked changed; only a longer one is cut and hashed.
        if (readable.size() == kOutputIdChars) {
            changed = true;
            break;
        }
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        readable += kept ? QChar(char16_t(c)) : QChar('_');
        changed = changed || !kept;
    }
    if (changed) {
        const QByteArray hash = QCryptographicHash::hash(caseId.toUtf8(), QCryptographicHash::Sha256).toHex();
        readable += '.' + QString::fromLatin1(fullHash ? hash : hash.left(8));
    }
    // A plain id "c1" with voice "v" and repeat 2 gives "c1-v-2.wav"; "c 1" gives "c_1." plus 8
    // hex digits, then "-v-2.wav".
    return QStringLiteral("%1-%2-%3.wav").arg(readable, voice).arg(repeat);
}

namespace {

std::uint32_t Le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool WriteLe32(int fd, off_t offset, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    // True only when all four bytes were written at offset; the file position is left alone.
    return ::pwrite(fd, b, 4, offset) == 4;
}

} // namespace

bool CompleteWavHeader(const QString &path) {
    // O_NOFOLLOW makes a symlink fail to open, and O_NONBLOCK keeps the open from waiting on a
    // FIFO; the S_ISREG test below then skips anything that is not a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool changed = false;
    struct stat st {};
    unsigned char h[sizeof(speech::TWavHeader)];
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t(sizeof h) &&
        ::pread(fd, h, sizeof h, 0) == ssize_t(sizeof h)) {
        const std::uint32_t riffNow = Le32(h + speech::kRiffSizeOffset);
        const std::uint32_t dataNow = Le32(h + speech::kDataSizeOffset);
        // Everything but the two sizes must be as the writer puts it.
        const speech::TWavHeader model = speech::MakeWavHeader();
        unsigned char expected[sizeof h];
        std::memcpy(expected, &model, sizeof expected);
        // The current sizes are saved above and then overwritten with the model's, so the memcmp
        // compares every other header byte.
        std::memcpy(h + speech::kRiffSizeOffset, expected + speech::kRiffSizeOffset, 4);
        std::memcpy(h + speech::kDataSizeOffset, expected + speech::kDataSizeOffset, 4);
        // A file of 44 + 32000 bytes gives data 32000 and RIFF 32036; data is capped at
        // kMaxDataSize so it fits the 32-bit field.
        const std::uint64_t after = std::uint64_t(st.st_size) - sizeof h;
        const std::uint32_t data = after > speech::kMaxDataSize ? speech::kMaxDataSize : std::uint32_t(after);
        // If the first write fails, the second is skipped and the function reports no change.
        if (std::memcmp(h, expected, sizeof h) == 0 && (riffNow != data + 36 || dataNow != data))
            changed = WriteLe32(fd, speech::kRiffSizeOffset, data + 36) && WriteLe32(fd, speech::kDataSizeOffset, data);
    }
    ::close(fd);
    return changed;
}

} // namespace check
