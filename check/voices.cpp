/*
 * Checks speaker ids character by character and reads the --voice list into an ordered list
 * without repeats, expanding "all" to the library's voice names.
 */
#include "voices.h"

#include "speech/voices.h"

namespace check {

bool IsSpeakerId(const QString &id) {
    // size() counts UTF-16 units, and any non-ASCII unit fails the ranges below.
    if (id.isEmpty() || id.size() > 32)
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool ParseVoiceList(const QString &text, QStringList *voices, QString *error) {
    QStringList result;
    // Empty pieces between commas are skipped, but a piece of only blanks trims to empty and is
    // refused as not a speaker id.
    for (const QString &piece : text.split(',', Qt::SkipEmptyParts)) {
        const QString id = piece.trimmed();
        QStringList ids;
        if (id == QLatin1String("all")) {
            for (const auto &name : speech::VoiceNames)
                ids << QString::fromLatin1(name.data(), qsizetype(name.size()));
        } else if (IsSpeakerId(id)) {
            ids << id;
        } else {
            *error = QStringLiteral("--voice takes speaker ids of 1 to 32 ASCII letters, digits, '_' and '-', "
                                    "or all; not \"%1\"")
                         .arg(id);
            return false;
        }
        // The first occurrence wins: "b,all" keeps b in front of the other voices.
        for (const QString &v : ids)
            if (!result.contains(v))
                result << v;
    }
    // Only reached for text with no pieces at all, such as "" or ",,".
    if (result.isEmpty()) {
        *error = QStringLiteral("--voice names no speaker");
        return false;
    }
    *voices = result;
    return true;
}

} // namespace check
