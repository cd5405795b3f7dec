// Cases of conversion runs: a corpus file, the command line's texts, or the
// window's default text.
#pragma once

#include <QList>
#include <QString>

namespace check {

struct Case {
    QString id;
    QString text;  // UTF-8 text as the user wrote it
};

// The window's default text.
QString DefaultText();

// The shipped corpus, share/ttsprobe/corpus/zh-basic.tsv beside bin/.
QString BuiltinCorpusPath();

// Parses a corpus: UTF-8, one case a line, "id<TAB>text" or the text alone
// (its id is then its line number); blank lines and lines starting with '#'
// are skipped. False with *error for text that is not UTF-8, an empty id,
// an id with a control character or an id given twice.
bool ParseCorpus(const QByteArray &data, QList<Case> *cases, QString *error);

// Reads and parses a corpus file; *error names the file.
bool LoadCorpus(const QString &file, QList<Case> *cases, QString *error);

} // namespace check
