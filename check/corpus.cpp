/*
 * Reads conversion cases from a UTF-8 corpus of one case per line and finds the corpus shipped
 * beside the executable. LoadCorpus opens the file and hands its bytes to ParseCorpus, which
 * checks line by line and either replaces *cases with the whole list or stops at the first bad
 * line, leaving *cases as it was.
 */
#include "corpus.h"

#include <QFile>
#include <QSet>
#include <QStringDecoder>

#include <filesystem>

namespace check {

QString DefaultText() { return QStringLiteral("晓看天色暮看云，行也思君，坐也思君。"); }

QString BuiltinCorpusPath() {
    std::error_code ec;
    // /proc/self/exe is a Linux path; when it cannot be read the result is an empty path.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    // Two levels up from the executable, e.g. /opt/x/bin/tool gives
    // /opt/x/share/ttsprobe/corpus/zh-basic.tsv.
    return QString::fromStdString(
        (exe.parent_path().parent_path() / "share/ttsprobe/corpus/zh-basic.tsv").string());
}

bool ParseCorpus(const QByteArray &data, QList<Case> *cases, QString *error) {
    QList<Case> result;
    QSet<QString> ids;
    const QList<QByteArray> lines = data.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray raw = lines[i];
        // A UTF-8 byte order mark is removed on the first line alone.
        if (i == 0 && raw.startsWith("\xEF\xBB\xBF"))
            raw.remove(0, 3);
        // Files with CRLF line ends parse the same as those with LF.
        if (raw.endsWith('\r'))
            raw.chop(1);
        // A fresh stateless decoder per line, so an error on one line is not carried into the next
        // and the line number reported is that of the bad line.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = utf8.decode(raw);
        if (utf8.hasError()) {
            *error = QStringLiteral("line %1 is not UTF-8").arg(i + 1);
            return false;
        }
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        Case c;
        const qsizetype tab = line.indexOf('\t');
        if (tab < 0) {
            // Line numbers count from 1 and include blank and comment lines; e.g. a text alone on
            // the third line of the file gets the id "3".
            c.id = QString::number(i + 1);
            c.text = line;
        } else {
            // Only the first tab splits: later tabs stay in the text, and the text is not trimmed,
            // while the id is.
            c.id = line.left(tab).trimmed();
            c.text = line.mid(tab + 1);
            if (c.id.isEmpty()) {
                *error = QStringLiteral("line %1 has an empty id").arg(i + 1);
                return false;
            }
        }
        // An id names the run in every report: one with a control character
        // would read differently in each, or not at all.
        for (const QChar ch : c.id)
            if (ch.category() == QChar::Other_Control) {
                *error = QStringLiteral("line %1 has a control character in its id (U+%2)")
                             .arg(i + 1)
                             .arg(QString::number(ch.unicode(), 16).toUpper().rightJustified(4, '0'));
                return false;
            }
        if (ids.contains(c.id)) {
            *error = QStringLiteral("line %1 repeats the id %2").arg(i + 1).arg(c.id);
            return false;
        }
        ids.insert(c.id);
        result.append(c);
    }
    *cases = std::move(result);
    return true;
}

bool LoadCorpus(const QString &file, QList<Case> *cases, QString *error) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read corpus %1: %2").arg(file, in.errorString());
        return false;
    }
    QString why;
    if (!ParseCorpus(in.readAll(), cases, &why)) {
        *error = QStringLiteral("corpus %1: %2").arg(file, why);
        return false;
    }
    // A file that parses but holds only blank or comment lines is refused here, though ParseCorpus
    // accepts it.
    if (cases->isEmpty()) {
        *error = QStringLiteral("corpus %1 holds no case").arg(file);
        return false;
    }
    return true;
}

} // namespace check
