// Looking into a parsed report page: elements by tag and class, pictures
// and sound from their data URIs.
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

namespace pagequery {

inline QList<QDomElement> All(const QDomNode &root, const QString &tag) {
    QList<QDomElement> out;
    const QDomNodeList nodes = root.toDocument().isNull()
                                   ? root.toElement().elementsByTagName(tag)
                                   : root.toDocument().elementsByTagName(tag);
    for (int i = 0; i < nodes.size(); ++i)
        out << nodes.at(i).toElement();
    return out;
}

inline QList<QDomElement> WithClass(const QDomNode &root, const QString &tag, const QString &cls) {
    QList<QDomElement> out;
    for (const QDomElement &e : All(root, tag))
        if (e.attribute("class").split(' ').contains(cls))
            out << e;
    return out;
}

// The bytes of a base64 data URI of type `mime`; empty for anything else.
inline QByteArray DataUri(const QString &src, const QString &mime) {
    const QString prefix = "data:" + mime + ";base64,";
    if (!src.startsWith(prefix))
        return {};
    return QByteArray::fromBase64(src.mid(prefix.size()).toLatin1(),
                                  QByteArray::AbortOnBase64DecodingErrors);
}

// A picture from its data URI: the waveform is a PNG, the spectrogram a JPEG.
inline QImage Picture(const QDomElement &img, const QString &mime) {
    return QImage::fromData(DataUri(img.attribute("src"), mime))
        .convertToFormat(QImage::Format_RGB32);
}

} // namespace pagequery
