/*
 * Reads error-code catalogues from JSON files, looks entries up by library version and code, and
 * formats them. LoadCatalogue checks the root and every entry and builds into a local Catalogue,
 * so the caller's object changes only when the whole file is valid. Catalogues keeps the files in
 * load order, and every lookup returns the first match. LoadInstalled adds the user's directory
 * before the one beside the executable. NameCodeIn extracts a trailing code from a message and
 * passes it to find with the version.
 */
#include "catalogue.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <filesystem>

namespace check {

// Linear search: when a file lists the same code twice, the first entry wins.
const CodeEntry *Catalogue::find(int code) const {
    for (const CodeEntry &e : codes)
        if (e.code == code)
            return &e;
    return nullptr;
}

// error must point to a string, since it is written without a check on every failure.
bool LoadCatalogue(const QString &file, Catalogue *catalogue, QString *error) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = file + QStringLiteral(": ") + in.errorString();
        return false;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1: %2 at offset %3").arg(file, parse.errorString()).arg(parse.offset);
        return false;
    }
    // A root that is not an object reads as an empty object, so it fails the "library" and "codes"
    // check below.
    const QJsonObject root = doc.object();
    const QJsonValue codes = root.value(QStringLiteral("codes"));
    if (!root.value(QStringLiteral("library")).isString() || !codes.isArray()) {
        *error = file + QStringLiteral(": needs a \"library\" text and a \"codes\" list");
        return false;
    }
    Catalogue result;
    result.file = file;
    result.library = root.value(QStringLiteral("library")).toString();
    for (const QJsonValue &v : codes.toArray()) {
        const QJsonObject o = v.toObject();
        // One malformed entry rejects the whole file. The optional fields read as empty strings
        // when they are absent.
        if (!o.value(QStringLiteral("code")).isDouble() || !o.value(QStringLiteral("name")).isString()) {
            *error = file + QStringLiteral(": every code needs a number \"code\" and a text \"name\"");
            return false;
        }
        CodeEntry e;
        e.code = o.value(QStringLiteral("code")).toInt();
        e.symbol = o.value(QStringLiteral("symbol")).toString();
        e.name = o.value(QStringLiteral("name")).toString();
        e.nameZh = o.value(QStringLiteral("name_zh")).toString();
        e.meaning = o.value(QStringLiteral("meaning")).toString();
        e.meaningZh = o.value(QStringLiteral("meaning_zh")).toString();
        e.fix = o.value(QStringLiteral("fix")).toString();
        e.fixZh = o.value(QStringLiteral("fix_zh")).toString();
        result.codes.append(e);
    }
    *catalogue = std::move(result);
    return true;
}

// warnings may be null, and then unreadable files are dropped silently. Name order fixes which
// file's entry wins for the same library.
void Catalogues::addDirectory(const QString &dir, QStringList *warnings) {
    const QDir d(dir);
    for (const QString &name : d.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        Catalogue c;
        QString error;
        if (LoadCatalogue(d.filePath(name), &c, &error))
            catalogues_.append(std::move(c));
        else if (warnings)
            warnings->append(error);
    }
}

Catalogues Catalogues::LoadInstalled(QStringList *warnings) {
    Catalogues result;
    // XDG_CONFIG_HOME wins over HOME/.config. With neither set, no user directory is read.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() && !qEnvironmentVariable("HOME").isEmpty())
        config = qEnvironmentVariable("HOME") + QStringLiteral("/.config");
    if (!config.isEmpty())
        result.addDirectory(config + QStringLiteral("/ttsprobe/codes"), warnings);
    std::error_code ec;
    // Two parent steps lead from the binary to its prefix: /usr/bin/ttsprobe gives
    // /usr/share/ttsprobe/codes. When the link cannot be read, that directory is skipped without a
    // warning.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        result.addDirectory(
            QString::fromStdString((exe.parent_path().parent_path() / "share/ttsprobe/codes").string()),
            warnings);
    return result;
}

// An empty version never matches. A catalogue with an empty library name is passed over, since
// every version starts with an empty string. A catalogue that matches the version but lacks the
// code lets the search go on.
const CodeEntry *Catalogues::find(const QString &version, int code) const {
    if (version.isEmpty())
        return nullptr;
    for (const Catalogue &c : catalogues_)
        if (!c.library.isEmpty() && version.startsWith(c.library))
            if (const CodeEntry *e = c.find(code))
                return e;
    return nullptr;
}

// Ignores the version: every catalogue that knows the code is listed, in load order.
QList<QPair<const Catalogue *, const CodeEntry *>> Catalogues::findAll(int code) const {
    QList<QPair<const Catalogue *, const CodeEntry *>> found;
    for (const Catalogue &c : catalogues_)
        if (const CodeEntry *e = c.find(code))
            found.append({&c, e});
    return found;
}

QString NameCodeIn(const QString &message, const Catalogues &catalogues, const QString &version) {
    // The code must end the message right after a colon and may be negative: "x:10125" matches,
    // "x: 10125" does not. Digits that overflow int fail toInt, and the message comes back
    // unchanged.
    static const QRegularExpression trailingCode(QStringLiteral(":(-?\\d+)$"));
    const QRegularExpressionMatch m = trailingCode.match(message);
    if (!m.hasMatch())
        return message;
    bool ok = false;
    const int code = m.captured(1).toInt(&ok);
    const CodeEntry *e = ok ? catalogues.find(version, code) : nullptr;
    return e ? message + QStringLiteral(" (") + e->name + ')' : message;
}

QString ExplainEntry(const Catalogue &catalogue, const CodeEntry &entry) {
    // arg(entry.code) fills %1 first, so the three-string arg fills %2 to %4 with symbol, name and
    // library.
    QString text = QStringLiteral("%1 %2 (%3, %4)\n").arg(entry.code).arg(entry.symbol, entry.name, catalogue.library);
    text += QStringLiteral("  meaning: ") + entry.meaning + '\n';
    text += QStringLiteral("  fix:     ") + entry.fix + '\n';
    text += QStringLiteral("  名称: ") + entry.nameZh + '\n';
    text += QStringLiteral("  含义: ") + entry.meaningZh + '\n';
    text += QStringLiteral("  处理: ") + entry.fixZh + '\n';
    return text;
}

} // namespace check
