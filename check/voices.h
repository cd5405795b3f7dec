// The speakers of a check: the --voice list, read and refused as a whole.
#pragma once

#include <QString>
#include <QStringList>

namespace check {

// A speaker id the tool passes to the library: 1 to 32 ASCII letters,
// digits, '_' and '-'. Nothing else may reach the session parameters,
// where a ',' or '=' would add parameters of its own.
bool IsSpeakerId(const QString &id);

// Reads a comma-separated list of speaker ids; "all" stands for the
// window's five speakers. Blanks around an id are dropped, and an id
// named again (directly or through "all") runs once, where it first came.
// False with *error for an id that is not a speaker id, or a list that
// names none.
bool ParseVoiceList(const QString &text, QStringList *voices, QString *error);

} // namespace check
