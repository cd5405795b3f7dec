// The output files of runs: their names in --out-dir, and a header left
// incomplete by a child that did not finish.
#pragma once

#include <QString>

namespace check {

// The readable part of a case id in a file name is at most this long.
inline constexpr int kOutputIdChars = 64;

// "<case>-<voice>-<repeat>.wav". The case part is the id when it holds
// only ASCII letters, digits and '_', and at most kOutputIdChars of them;
// otherwise it is the id with every other character replaced by '_', cut
// to kOutputIdChars, then '.' and the first 8 hexadecimal digits of the
// SHA-256 of the id's UTF-8 (all 64 with fullHash). A case part holds no
// '-' and a plain one no '.', so distinct runs get distinct names unless
// two ids share the short hash, and the name stays below 200 bytes for
// speaker ids of up to 32 bytes.
QString OutputName(const QString &caseId, const QString &voice, int repeat, bool fullHash = false);

// A WAV file begun by the window's writer and never completed (its writer
// was killed or stopped) has both size fields 0. This writes them from the
// file's length, as the writer would have on completing it: data size the
// bytes after the 44-byte header, RIFF size that plus 36. Returns true when
// it changed the file; false for a file whose sizes already agree with its
// length, one that is not laid out as the writer lays out its files, or
// one that cannot be opened for writing.
bool CompleteWavHeader(const QString &path);

} // namespace check
