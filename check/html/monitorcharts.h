// The page's sections for a capacity ramp (p95 first audio and failures
// against the level, with the levels as a table) and for a soak (resident
// memory after each conversion, with the growth figures).
#pragma once

#include <QJsonObject>
#include <QXmlStreamWriter>

namespace checkhtml {

// Writes nothing for a report without a ramp, or without a soak.
void WriteRampSection(QXmlStreamWriter &xml, const QJsonObject &report);
void WriteSoakSection(QXmlStreamWriter &xml, const QJsonObject &report);

} // namespace checkhtml
