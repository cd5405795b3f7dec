// Error-code catalogues: for each code of a speech library its name,
// meaning and likely fix, in English and Chinese. One JSON file per
// library:
//   {"library": "<start of SpGetVersion's answer>",
//    "codes": [{"code": 10125, "symbol": "TTS_ERR_UNKNOWN_VOICE",
//               "name": "unknown voice", "name_zh": "...",
//               "meaning": "...", "meaning_zh": "...",
//               "fix": "...", "fix_zh": "..."}, ...]}
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace check {

struct CodeEntry {
    int code = 0;
    QString symbol, name, nameZh, meaning, meaningZh, fix, fixZh;
};

struct Catalogue {
    QString library;  // matched against the start of SpGetVersion's answer
    QString file;
    QList<CodeEntry> codes;
    const CodeEntry *find(int code) const;
};

// Reads one catalogue file; false with *error set when it is not one.
bool LoadCatalogue(const QString &file, Catalogue *catalogue, QString *error);

class Catalogues {
public:
    // The shipped catalogues (share/ttsprobe/codes beside bin/), then the
    // user's ($XDG_CONFIG_HOME/ttsprobe/codes, ~/.config when unset); a
    // user's file for the same library is asked first. Files that cannot be
    // read are left out and named in *warnings.
    static Catalogues LoadInstalled(QStringList *warnings);
    // Reads every *.json in dir, in name order.
    void addDirectory(const QString &dir, QStringList *warnings);

    // The entry for code in the catalogue of the library whose version
    // answer starts with that catalogue's library name; nothing when the
    // version is unknown or no catalogue knows the code.
    const CodeEntry *find(const QString &version, int code) const;
    // Every catalogue's entry for code, with its catalogue.
    QList<QPair<const Catalogue *, const CodeEntry *>> findAll(int code) const;

    const QList<Catalogue> &all() const { return catalogues_; }

private:
    QList<Catalogue> catalogues_;  // first match wins
};

// A message that ends in a code ("启动合成,错误码:10125") gains the code's
// name when the catalogue knows it: "启动合成,错误码:10125 (unknown voice)".
// Anything else comes back unchanged.
QString NameCodeIn(const QString &message, const Catalogues &catalogues, const QString &version);

// The entry as --explain prints it.
QString ExplainEntry(const Catalogue &catalogue, const CodeEntry &entry);

} // namespace check
