/*
 * Writes the report page's ramp and soak sections as HTML with inline SVG charts into a
 * QXmlStreamWriter the caller already has open, reading every figure straight from the report
 * JSON. Helpers in the unnamed namespace each emit a single SVG element. StartSvg opens an svg
 * element that the section function closes itself, so each function ends every element it starts.
 * Values pass through Number, so a missing or invalid figure shows as a dash in text and is left
 * out of a chart. Each section function writes nothing when its part of the report is absent.
 */
#include "monitorcharts.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>

namespace checkhtml {

namespace {

const QString kSvgNs = QStringLiteral("http://www.w3.org/2000/svg");
const QString kFirstColour = QStringLiteral("#1565c0");
const QString kFailColour = QStringLiteral("#c62828");

// Only a finite JSON number no larger than 1e12 in size counts; strings, null, missing keys, NaN,
// infinities and huge values all come back empty.
std::optional<double> Number(const QJsonValue &v) {
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || std::abs(v.toDouble()) > 1e12)
        return std::nullopt;
    return v.toDouble();
}

QString Fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

// A round scale top (1, 2 or 5 times a power of ten) at or above top.
double ScaleTop(double top) {
    // The negated test also sends NaN to 1, as it does a zero top when no level has data.
    if (!(top > 0))
        return 1;
    // Largest power of ten not above top: 340 gives 100 and the loop picks 500; 700 also gives 100
    // and reaches 10 × 100 = 1000.
    const double power = std::pow(10.0, std::floor(std::log10(top)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (top <= m * power)
            return m * power;
    return 10 * power;
}

// Opens the svg element and leaves it open for the caller's shapes; the title child names the
// picture for its img role.
void StartSvg(QXmlStreamWriter &xml, int width, int height, const QString &title) {
    xml.writeStartElement(QStringLiteral("svg"));
    xml.writeAttribute(QStringLiteral("xmlns"), kSvgNs);
    xml.writeAttribute(QStringLiteral("class"), QStringLiteral("chart"));
    xml.writeAttribute(QStringLiteral("viewBox"), QStringLiteral("0 0 %1 %2").arg(width).arg(height));
    xml.writeAttribute(QStringLiteral("width"), QString::number(width));
    xml.writeAttribute(QStringLiteral("height"), QString::number(height));
    xml.writeAttribute(QStringLiteral("role"), QStringLiteral("img"));
    xml.writeTextElement(QStringLiteral("title"), title);
}

// anchor is an SVG text-anchor value saying which edge of the text sits at x; without fill the
// text keeps its inherited colour.
void Text(QXmlStreamWriter &xml, double x, double y, const QString &text, const QString &anchor,
          const QString &fill = QString()) {
    xml.writeStartElement(QStringLiteral("text"));
    xml.writeAttribute(QStringLiteral("x"), Fixed(x, 1));
    xml.writeAttribute(QStringLiteral("y"), Fixed(y, 1));
    xml.writeAttribute(QStringLiteral("text-anchor"), anchor);
    if (!fill.isEmpty())
        xml.writeAttribute(QStringLiteral("fill"), fill);
    xml.writeCharacters(text);
    xml.writeEndElement();
}

void Line(QXmlStreamWriter &xml, double x1, double y1, double x2, double y2, const QString &stroke) {
    xml.writeEmptyElement(QStringLiteral("line"));
    xml.writeAttribute(QStringLiteral("x1"), Fixed(x1, 1));
    xml.writeAttribute(QStringLiteral("y1"), Fixed(y1, 1));
    xml.writeAttribute(QStringLiteral("x2"), Fixed(x2, 1));
    xml.writeAttribute(QStringLiteral("y2"), Fixed(y2, 1));
    xml.writeAttribute(QStringLiteral("stroke"), stroke);
}

void Polyline(QXmlStreamWriter &xml, const QStringList &points, const QString &stroke, const QString &cssClass) {
    // One point draws no segment, so fewer than two write nothing.
    if (points.size() < 2)
        return;
    xml.writeEmptyElement(QStringLiteral("polyline"));
    xml.writeAttribute(QStringLiteral("points"), points.join(' '));
    xml.writeAttribute(QStringLiteral("fill"), QStringLiteral("none"));
    xml.writeAttribute(QStringLiteral("stroke"), stroke);
    xml.writeAttribute(QStringLiteral("stroke-width"), QStringLiteral("2"));
    xml.writeAttribute(QStringLiteral("class"), cssClass);
}

void Cell(QXmlStreamWriter &xml, const QString &tag, const QString &text, const QString &cssClass = QString()) {
    xml.writeStartElement(tag);
    if (!cssClass.isEmpty())
        xml.writeAttribute(QStringLiteral("class"), cssClass);
    xml.writeCharacters(text);
    xml.writeEndElement();
}

// E.g. 412.6 with 0 decimals and " ms" gives "413 ms"; an invalid value gives an en dash without
// the unit.
QString Figure(const QJsonValue &v, int decimals, const QString &unit = QString()) {
    const std::optional<double> n = Number(v);
    return n ? Fixed(*n, decimals) + unit : QStringLiteral("–");
}

} // namespace

// Uses report.ramp, one object per concurrency level in report order, and report.summary for the
// capacity sentence. It writes the chart of p95 first audio and failure share against level, then
// a table of the levels.
void WriteRampSection(QXmlStreamWriter &xml, const QJsonObject &report) {
    const QJsonArray levels = report.value(QStringLiteral("ramp")).toArray();
    if (levels.isEmpty())
        return;
    const QJsonObject summary = report.value(QStringLiteral("summary")).toObject();
    xml.writeStartElement(QStringLiteral("section"));
    xml.writeAttribute(QStringLiteral("id"), QStringLiteral("ramp"));
    Cell(xml, QStringLiteral("h2"), QStringLiteral("Capacity ramp"));
    // Capacity counts as known only when it is a JSON number; a missing min_capacity then prints
    // as 0.
    const QJsonValue capacity = summary.value(QStringLiteral("capacity"));
    Cell(xml, QStringLiteral("p"),
         capacity.isDouble() ? QStringLiteral("Capacity: %1 sessions at once (minimum %2).")
                                   .arg(capacity.toInt())
                                   .arg(summary.value(QStringLiteral("min_capacity")).toInt())
                             : QStringLiteral("Capacity: none, the first level failed."),
         QStringLiteral("capacity"));

    // p95 first audio as a line on the left scale; the share of failed
    // runs as red bars, labelled with their count.
    constexpr double kLeft = 56, kTop = 24, kPlot = 170, kStep = 64;
    // A 56 px margin for the scale labels, 64 px per level and 16 px spare: 3 levels give 264 px.
    // One or two levels would be narrower, so every use below widens it to 240.
    const int width = int(kLeft + double(levels.size()) * kStep + 16);
    const int height = int(kTop + kPlot + 44);
    double top = 0;
    // The scale tops the highest p95 of any level; levels without one count as 0.
    for (const QJsonValue &l : levels)
        top = std::max(top, Number(l[QLatin1String("first_audio_ms")][QLatin1String("p95")]).value_or(0));
    const double scale = ScaleTop(top);
    const double base = kTop + kPlot;
    const QString title = QStringLiteral("p95 first audio (ms) and failed runs against the level");
    xml.writeStartElement(QStringLiteral("figure"));
    StartSvg(xml, std::max(width, 240), height, title);
    for (int i = 0; i <= 4; ++i) {
        const double y = base - i * kPlot / 4;
        Line(xml, kLeft, y, std::max(width, 240) - 4, y, QStringLiteral("#e3e3e3"));
        Text(xml, kLeft - 6, y + 4, Fixed(scale * i / 4, scale >= 4 ? 0 : 2), QStringLiteral("end"));
    }
    QStringList points;
    for (qsizetype i = 0; i < levels.size(); ++i) {
        const QJsonObject l = levels[i].toObject();
        // Column centres: the first level at 56 + 32 = 88, each next one 64 px on.
        const double x = kLeft + (double(i) + 0.5) * kStep;
        const int runs = l.value(QStringLiteral("runs")).toInt(), failed = l.value(QStringLiteral("failed")).toInt();
        if (failed > 0 && runs > 0) {
            // Height is the failed share of the full plot, not of the p95 scale: 3 of 12 runs
            // gives 0.25 × 170 = 42.5 px. runs > 0 above keeps this from dividing by zero.
            const double h = double(failed) / runs * kPlot;
            xml.writeStartElement(QStringLiteral("rect"));
            xml.writeAttribute(QStringLiteral("x"), Fixed(x - 14, 1));
            xml.writeAttribute(QStringLiteral("y"), Fixed(base - h, 1));
            xml.writeAttribute(QStringLiteral("width"), QStringLiteral("28"));
            xml.writeAttribute(QStringLiteral("height"), Fixed(h, 1));
            xml.writeAttribute(QStringLiteral("fill"), kFailColour);
            xml.writeAttribute(QStringLiteral("fill-opacity"), QStringLiteral("0.6"));
            xml.writeAttribute(QStringLiteral("class"), QStringLiteral("failed"));
            xml.writeTextElement(QStringLiteral("title"),
                                 QStringLiteral("level %1: %2 of %3 runs failed").arg(l.value(QStringLiteral("level")).toInt()).arg(failed).arg(runs));
            xml.writeEndElement();
            Text(xml, x, base - h - 4, QStringLiteral("%1 failed").arg(failed), QStringLiteral("middle"), kFailColour);
        }
        // A level without a usable p95 gets no dot and no point, so the line joins its neighbours
        // across it.
        if (const std::optional<double> p95 = Number(l[QLatin1String("first_audio_ms")][QLatin1String("p95")])) {
            // Negative values sit on the base, and since the scale is at least the largest p95 no
            // dot rises above the plot: 340 ms on a scale of 500 is 0.68 × 170 = 115.6 px up, at y
            // 78.4.
            const double y = base - std::max(0.0, *p95) / scale * kPlot;
            points << Fixed(x, 1) + ',' + Fixed(y, 1);
            xml.writeStartElement(QStringLiteral("circle"));
            xml.writeAttribute(QStringLiteral("cx"), Fixed(x, 1));
            xml.writeAttribute(QStringLiteral("cy"), Fixed(y, 1));
            xml.writeAttribute(QStringLiteral("r"), QStringLiteral("3.5"));
            xml.writeAttribute(QStringLiteral("fill"), kFirstColour);
            xml.writeAttribute(QStringLiteral("class"), QStringLiteral("p95"));
            xml.writeTextElement(QStringLiteral("title"), QStringLiteral("level %1: p95 first audio %2 ms")
                                                               .arg(l.value(QStringLiteral("level")).toInt())
                                                               .arg(Fixed(*p95, 0)));
            xml.writeEndElement();
        }
        Text(xml, x, base + 18, QString::number(l.value(QStringLiteral("level")).toInt()), QStringLiteral("middle"));
    }
    Polyline(xml, points, kFirstColour, QStringLiteral("p95"));
    Line(xml, kLeft, base, std::max(width, 240) - 4, base, QStringLiteral("#777777"));
    Text(xml, kLeft + (std::max(width, 240) - kLeft) / 2, base + 38, QStringLiteral("sessions at once"),
         QStringLiteral("middle"));
    // Closes the svg from StartSvg; the caption has to come after it, still inside the figure.
    xml.writeEndElement(); // svg
    Cell(xml, QStringLiteral("figcaption"), title + QStringLiteral(": the blue line is p95 first audio, red bars the share of failed runs."));
    xml.writeEndElement(); // figure

    xml.writeStartElement(QStringLiteral("div"));
    xml.writeAttribute(QStringLiteral("class"), QStringLiteral("scroll"));
    xml.writeStartElement(QStringLiteral("table"));
    Cell(xml, QStringLiteral("caption"), QStringLiteral("The ramp's levels"));
    xml.writeStartElement(QStringLiteral("thead"));
    xml.writeStartElement(QStringLiteral("tr"));
    for (const char *h : {"Level", "Runs", "Passed", "Failed", "First audio p50", "First audio p95", "RTF p95",
                          "Audio s per s", "Codes"})
        Cell(xml, QStringLiteral("th"), QLatin1String(h));
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeStartElement(QStringLiteral("tbody"));
    for (const QJsonValue &v : levels) {
        const QJsonObject l = v.toObject();
        xml.writeStartElement(QStringLiteral("tr"));
        // The row class follows the past_capacity flag, not the failed count, so a level with some
        // failures can still be marked passed.
        xml.writeAttribute(QStringLiteral("class"), l.value(QStringLiteral("past_capacity")).toBool()
                                                        ? QStringLiteral("failed")
                                                        : QStringLiteral("passed"));
        Cell(xml, QStringLiteral("th"), QString::number(l.value(QStringLiteral("level")).toInt()));
        for (const char *k : {"runs", "passed", "failed"})
            Cell(xml, QStringLiteral("td"), QString::number(l.value(QLatin1String(k)).toInt()), QStringLiteral("num"));
        Cell(xml, QStringLiteral("td"), Figure(l[QLatin1String("first_audio_ms")][QLatin1String("p50")], 0, QStringLiteral(" ms")), QStringLiteral("num"));
        Cell(xml, QStringLiteral("td"), Figure(l[QLatin1String("first_audio_ms")][QLatin1String("p95")], 0, QStringLiteral(" ms")), QStringLiteral("num"));
        Cell(xml, QStringLiteral("td"), Figure(l[QLatin1String("rtf")][QLatin1String("p95")], 3), QStringLiteral("num"));
        Cell(xml, QStringLiteral("td"), Figure(l.value(QStringLiteral("audio_per_s")), 1), QStringLiteral("num"));
        QStringList codes;
        for (const QJsonValue &c : l.value(QStringLiteral("codes")).toArray()) {
            // Each entry reads call=code, then the name in brackets when it is a string, then
            // ×count, e.g. "open=2 ×5"; no codes leaves the cell empty.
            QString code = QStringLiteral("%1=%2").arg(c[QLatin1String("call")].toString()).arg(c[QLatin1String("code")].toInt());
            if (c[QLatin1String("name")].isString())
                code += QStringLiteral(" (%1)").arg(c[QLatin1String("name")].toString());
            codes << QStringLiteral("%1 ×%2").arg(code).arg(c[QLatin1String("count")].toInt());
        }
        Cell(xml, QStringLiteral("td"), codes.join(QStringLiteral(", ")));
        xml.writeEndElement();
    }
    xml.writeEndElement(); // tbody
    xml.writeEndElement(); // table
    xml.writeEndElement(); // div
    xml.writeEndElement(); // section
}

// Uses report.soak for the summary sentence, any problems and, with two or more samples, a chart
// of resident memory after each conversion.
void WriteSoakSection(QXmlStreamWriter &xml, const QJsonObject &report) {
    const QJsonObject soak = report.value(QStringLiteral("soak")).toObject();
    if (soak.isEmpty())
        return;
    const QJsonArray samples = soak.value(QStringLiteral("samples")).toArray();
    xml.writeStartElement(QStringLiteral("section"));
    xml.writeAttribute(QStringLiteral("id"), QStringLiteral("soak"));
    Cell(xml, QStringLiteral("h2"), QStringLiteral("Soak"));
    // Growth prints with an explicit sign, e.g. +3, -1 or +0, or a dash when not a number; ok
    // picks both the closing word and the paragraph's class.
    const QJsonValue fds = soak.value(QStringLiteral("fd_growth")), threads = soak.value(QStringLiteral("thread_growth"));
    Cell(xml, QStringLiteral("p"),
         QStringLiteral("%1 conversions in one process: memory %2 KB per conversion over the second half, "
                        "descriptors %3, threads %4 after the last conversion against the first. %5")
             .arg(soak.value(QStringLiteral("conversions")).toInt())
             .arg(Figure(soak.value(QStringLiteral("rss_kb_per_conversion")), 1))
             .arg(fds.isDouble() ? QString::asprintf("%+d", fds.toInt()) : QStringLiteral("–"))
             .arg(threads.isDouble() ? QString::asprintf("%+d", threads.toInt()) : QStringLiteral("–"))
             .arg(soak.value(QStringLiteral("ok")).toBool() ? QStringLiteral("Passed.") : QStringLiteral("Failed.")),
         soak.value(QStringLiteral("ok")).toBool() ? QStringLiteral("passed") : QStringLiteral("failed"));
    // Written only when problems exist; a non-string entry shows as empty text.
    if (const QJsonArray problems = soak.value(QStringLiteral("problems")).toArray(); !problems.isEmpty()) {
        xml.writeStartElement(QStringLiteral("ul"));
        xml.writeAttribute(QStringLiteral("class"), QStringLiteral("problems"));
        for (const QJsonValue &p : problems)
            Cell(xml, QStringLiteral("li"), p.toString());
        xml.writeEndElement();
    }
    // x positions divide by the sample count less one, so a single sample would divide by zero.
    if (samples.size() >= 2) {
        constexpr double kLeft = 64, kTop = 16, kPlot = 120, kWidth = 480;
        // A missing rss_kb counts as 0 here, pulling low to 0.
        double low = 1e18, high = 0;
        for (const QJsonValue &s : samples) {
            const double v = Number(s[QLatin1String("rss_kb")]).value_or(0);
            low = std::min(low, v);
            high = std::max(high, v);
        }
        // A flat series would make high − low zero below; with all samples at 50000 the range
        // becomes 50000 to 50001 and the line runs along the base.
        if (high <= low)
            high = low + 1;
        const double base = kTop + kPlot;
        const QString title = QStringLiteral("Resident memory (KB) after each conversion");
        xml.writeStartElement(QStringLiteral("figure"));
        // 556 × 172 px: 64 px for the memory labels, 480 px of plot, 12 px spare, and 36 px under
        // the base for the end numbers and axis title.
        StartSvg(xml, int(kLeft + kWidth + 12), int(base + 36), title);
        Text(xml, kLeft - 6, kTop + 4, Fixed(high, 0), QStringLiteral("end"));
        Text(xml, kLeft - 6, base + 4, Fixed(low, 0), QStringLiteral("end"));
        Line(xml, kLeft, kTop, kLeft + kWidth, kTop, QStringLiteral("#e3e3e3"));
        Line(xml, kLeft, base, kLeft + kWidth, base, QStringLiteral("#777777"));
        QStringList points;
        const double n = double(samples.size() - 1);
        for (qsizetype i = 0; i < samples.size(); ++i) {
            // A missing sample is drawn at low, which the range pass has already dropped to 0 in
            // that case; sample i sits at i / (count − 1) of the width, from x 64 to 544.
            const double v = Number(samples[i][QLatin1String("rss_kb")]).value_or(low);
            points << Fixed(kLeft + double(i) / n * kWidth, 1) + ',' + Fixed(base - (v - low) / (high - low) * kPlot, 1);
        }
        Polyline(xml, points, kFirstColour, QStringLiteral("rss"));
        Text(xml, kLeft, base + 18, QStringLiteral("1"), QStringLiteral("middle"));
        Text(xml, kLeft + kWidth, base + 18, QString::number(samples.size()), QStringLiteral("middle"));
        Text(xml, kLeft + kWidth / 2, base + 30, QStringLiteral("conversion"), QStringLiteral("middle"));
        xml.writeEndElement(); // svg
        Cell(xml, QStringLiteral("figcaption"), title + '.');
        xml.writeEndElement(); // figure
    }
    xml.writeEndElement(); // section
}

} // namespace checkhtml
