/*
 * Writes the call waterfall of one run and the per-speaker p50/p95 bar charts as SVG elements
 * through a caller's QXmlStreamWriter. Figures read from JSON pass through Number, which drops
 * anything that is not a usable number, and missing figures mostly fall back to zero. Each chart
 * opens with StartSvg and ends with one writeEndElement that closes that svg; in between, Line,
 * Rect and Text emit elements whose coordinates are written with one decimal. Axis ticks come from
 * TickStep and are labelled with StepDecimals so neighbouring ticks read differently.
 * ClassifyFetch and the name and colour helpers decide how each TtsAudioGet bar is drawn.
 */
#include "svgcharts.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>

namespace checkhtml {
namespace {

const QString kSvgNs = QStringLiteral("http://www.w3.org/2000/svg");
// The status value that ClassifyFetch reads as the last block of a fetch.
constexpr int kStatusLastBlock = 2;

// Figures beyond this are treated as missing: no chart scale can show them.
constexpr double kLargest = 1e12;

// The negated comparison rejects NaN as well as magnitudes above 1e12, so strings, booleans, null,
// missing keys and out-of-range figures all come back as nullopt rather than as 0.
std::optional<double> Number(const QJsonValue &value) {
    if (!value.isDouble() || !(std::abs(value.toDouble()) <= kLargest))
        return std::nullopt;
    return value.toDouble();
}

QString Fixed(double v, int decimals) {
    return QString::number(v, 'f', decimals);
}

// A round step (1, 2 or 5 times a power of ten) giving about `count` ticks up to `span`.
double TickStep(double span, int count) {
    // The negated test also catches NaN and negative spans, where log10 below would have no
    // meaning.
    if (!(span > 0))
        return 1;
    // Example: span 1234 and count 8 give raw 154.25 and power 100; 1 × 100 is too small, so 200
    // is returned.
    const double raw = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * power)
            return m * power;
    // Reached when raw is above 5 × power, e.g. raw 7 gives power 1 and a step of 10.
    return 10 * power;
}

// Every numeric attribute goes through here, so all coordinates carry exactly one decimal.
void Attr(QXmlStreamWriter &xml, const char *name, double value) {
    xml.writeAttribute(QLatin1String(name), Fixed(value, 1));
}

// Opens the svg element but does not close it; each caller must write the matching end element.
// The width and height equal the viewBox, so one user unit is one pixel, and the title is written
// as the first child.
void StartSvg(QXmlStreamWriter &xml, int width, int height, const QString &title,
              const QString &cssClass) {
    xml.writeStartElement(QStringLiteral("svg"));
    xml.writeAttribute(QStringLiteral("xmlns"), kSvgNs);
    xml.writeAttribute(QStringLiteral("class"), cssClass);
    xml.writeAttribute(QStringLiteral("viewBox"),
                       QStringLiteral("0 0 %1 %2").arg(width).arg(height));
    xml.writeAttribute(QStringLiteral("width"), QString::number(width));
    xml.writeAttribute(QStringLiteral("height"), QString::number(height));
    xml.writeAttribute(QStringLiteral("role"), QStringLiteral("img"));
    xml.writeTextElement(QStringLiteral("title"), title);
}

// text-anchor is left out for "start" because that is the SVG default.
void Text(QXmlStreamWriter &xml, double x, double y, const QString &text,
          const QString &anchor = QStringLiteral("start")) {
    xml.writeStartElement(QStringLiteral("text"));
    Attr(xml, "x", x);
    Attr(xml, "y", y);
    if (anchor != QLatin1String("start"))
        xml.writeAttribute(QStringLiteral("text-anchor"), anchor);
    xml.writeCharacters(text);
    xml.writeEndElement();
}

// A non-empty title becomes a child element, which browsers show as the bar's tooltip; an empty
// class or title is omitted.
void Rect(QXmlStreamWriter &xml, double x, double y, double w, double h, const QString &fill,
          const QString &cssClass, const QString &title) {
    xml.writeStartElement(QStringLiteral("rect"));
    Attr(xml, "x", x);
    Attr(xml, "y", y);
    Attr(xml, "width", w);
    Attr(xml, "height", h);
    xml.writeAttribute(QStringLiteral("fill"), fill);
    if (!cssClass.isEmpty())
        xml.writeAttribute(QStringLiteral("class"), cssClass);
    if (!title.isEmpty())
        xml.writeTextElement(QStringLiteral("title"), title);
    xml.writeEndElement();
}

// Stroke colour only. Lines use the renderer's default stroke width.
void Line(QXmlStreamWriter &xml, double x1, double y1, double x2, double y2,
          const QString &colour) {
    xml.writeStartElement(QStringLiteral("line"));
    Attr(xml, "x1", x1);
    Attr(xml, "y1", y1);
    Attr(xml, "x2", x2);
    Attr(xml, "y2", y2);
    xml.writeAttribute(QStringLiteral("stroke"), colour);
    xml.writeEndElement();
}

// A bar's value in three significant digits, without an exponent for
// the figures a chart shows.
QString Short(double v) {
    // At 100 and above, 'g' with 3 digits would switch to an exponent (1234 would become
    // "1.23e+03"), so whole numbers are used there: 1234.5 gives "1235", 12.345 gives "12.3" and
    // 0.04567 gives "0.0457".
    if (std::abs(v) >= 100)
        return Fixed(v, 0);
    if (v == 0)
        return QStringLiteral("0");
    return QString::number(v, 'g', 3);
}

// Decimals that show each tick of a 1, 2 or 5 x 10^k step apart.
int StepDecimals(double step) {
    // The step must be positive. A step of 0.2 gives 1 decimal, 0.05 gives 2, and 50 gives 0. The
    // 1e-9 keeps a log10 that lands a hair below a whole number from adding an extra decimal.
    return std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
}

// A tick of an axis in steps of `step` ms, with the decimals that keep
// neighbouring ticks apart.
QString MsText(double ms, double step) {
    // Seconds are used only when the tick is at least 1000 ms and the step is at least 100 ms.
    // With a 500 ms step, 1500 prints as "1.5 s", while 0 and 500 on the same axis stay in ms.
    if (ms >= 1000 && step >= 100)
        return Fixed(ms / 1000, StepDecimals(step / 1000)) + QStringLiteral(" s");
    return Fixed(ms, StepDecimals(step)) + QStringLiteral(" ms");
}

// About how wide a label of 12 px sans-serif digits is.
double LabelWidth(const QString &text) { return 7.0 * double(text.size()); }

} // namespace

// The order decides ties: a non-zero code wins over the status, and status 2 wins over the length,
// so a last fetch carrying bytes is "last". Missing fields count as 0, so a call with none of them
// is kEmpty.
FetchOutcome ClassifyFetch(const QJsonObject &call) {
    if (Number(call.value(QStringLiteral("code"))).value_or(0) != 0)
        return FetchOutcome::kError;
    if (Number(call.value(QStringLiteral("status"))).value_or(0) == kStatusLastBlock)
        return FetchOutcome::kLast;
    if (Number(call.value(QStringLiteral("length"))).value_or(0) <= 0)
        return FetchOutcome::kEmpty;
    return FetchOutcome::kBlock;
}

// The final empty return is reached only for a value outside the enum.
QString OutcomeName(FetchOutcome outcome) {
    switch (outcome) {
    case FetchOutcome::kBlock:
        return QStringLiteral("block");
    case FetchOutcome::kEmpty:
        return QStringLiteral("empty");
    case FetchOutcome::kLast:
        return QStringLiteral("last");
    case FetchOutcome::kError:
        return QStringLiteral("error");
    case FetchOutcome::kNeverReturned:
        return QStringLiteral("never returned");
    }
    return {};
}

// A space in a class attribute would split "never returned" into two class names, so the single
// word "never" is used instead.
QString OutcomeClass(FetchOutcome outcome) {
    return outcome == FetchOutcome::kNeverReturned ? QStringLiteral("never") : OutcomeName(outcome);
}

// kNeverReturned delegates to NeverReturnedColour, so fetch and non-fetch calls that never
// returned share one fill. The error red matches the failed colour of other calls and the stall
// colour.
QString OutcomeColour(FetchOutcome outcome) {
    switch (outcome) {
    case FetchOutcome::kBlock:
        return QStringLiteral("#2e7d32");
    case FetchOutcome::kEmpty:
        return QStringLiteral("#767676");
    case FetchOutcome::kLast:
        return QStringLiteral("#1565c0");
    case FetchOutcome::kError:
        return QStringLiteral("#d32f2f");
    case FetchOutcome::kNeverReturned:
        return NeverReturnedColour();
    }
    return {};
}

QString NeverReturnedColour() { return QStringLiteral("#e65100"); }

// A failed call uses the same red as a fetch error.
QString OtherCallColour(bool failed) {
    return failed ? QStringLiteral("#d32f2f") : QStringLiteral("#6d5b97");
}

void WriteWaterfall(QXmlStreamWriter &xml, const QJsonArray &calls, const QString &title,
                    std::optional<double> endMs, const PlayerRow *player) {
    // kLeft holds the right-aligned row names, kRight leaves room for byte labels and the player's
    // "to N s" note, and kTop leaves room for the tick labels.
    constexpr int kWidth = 960;
    constexpr double kLeft = 120, kRight = 70, kTop = 22, kPlayerRow = 14;
    const int count = int(calls.size());
    // Rows shrink for long runs so the chart stays about 600 px high at most.
    const double rowHeight = std::clamp(600.0 / std::max(count, 1), 2.0, 14.0);
    // Row names and byte labels are drawn only when rows are at least 10 px high, which is at most
    // 60 calls.
    const bool labels = rowHeight >= 10;
    // The height is the tick area, the rows and a 6 px bottom margin, plus the player row and a 4
    // px gap when a player is given.
    const int height = int(std::ceil(kTop + rowHeight * count + 6 + (player ? kPlayerRow + 4 : 0)));

    // The span is the latest call end: a missing start counts as 0, and a negative duration counts
    // as 0.
    double span = 0;
    for (const QJsonValue &v : calls) {
        const QJsonObject c = v.toObject();
        span = std::max(span, Number(c.value(QStringLiteral("start_ms"))).value_or(0) +
                                  std::max(0.0, Number(c.value(QStringLiteral("ms"))).value_or(0)));
    }
    // A call that never returned lasted until the run ended.
    if (endMs && *endMs <= kLargest)
        span = std::max(span, *endMs);
    // The floor of 1 ms keeps every later division by span finite for an empty or all-zero run.
    span = std::max(span, 1.0);
    // 770 px of plot between the margins.
    const double plot = kWidth - kLeft - kRight;

    StartSvg(xml, kWidth, height, title, QStringLiteral("waterfall"));
    const double step = TickStep(span, 8);
    // The tolerance keeps a tick that falls exactly on the span from being lost to rounding in i ×
    // step. With span 1234 and step 200, ticks are drawn at 0 to 1200, and the last one is short
    // of the right edge.
    for (int i = 0; i * step <= span * (1 + 1e-9); ++i) {
        const double t = i * step;
        const double x = kLeft + t / span * plot;
        Line(xml, x, kTop - 4, x, height - 4, QStringLiteral("#e3e3e3"));
        Text(xml, x, kTop - 8, MsText(t, step), QStringLiteral("middle"));
    }
    // Counts only TtsAudioGet rows, so fetch rows are numbered 1, 2, … regardless of the other
    // calls between them.
    int fetch = 0;
    for (int i = 0; i < count; ++i) {
        const QJsonObject c = calls.at(i).toObject();
        const QString name = c.value(QStringLiteral("call")).toString(QStringLiteral("?"));
        // The clamp keeps a bar from starting left of the plot. The span is at least every start
        // plus duration, so x stays within the plot.
        const double start = std::max(0.0, Number(c.value(QStringLiteral("start_ms"))).value_or(0));
        const double ms = std::max(0.0, Number(c.value(QStringLiteral("ms"))).value_or(0));
        const std::optional<double> code = Number(c.value(QStringLiteral("code")));
        const bool isFetch = name == QLatin1String("TtsAudioGet");
        // A call that never returned (a crash or a hang) runs to the chart's end.
        const bool returned = c.value(QStringLiteral("returned")).toBool(true);
        const double y = kTop + rowHeight * i;
        const double x = kLeft + start / span * plot;
        // A returned bar is at least 1.5 px, so a 2 ms call on a 1000 ms span (1.54 px) stays
        // visible. An unreturned bar reaches the plot's right edge and is at least 8 px, even when
        // that runs into the right margin.
        const double w =
            returned ? std::max(1.5, ms / span * plot) : std::max(8.0, kLeft + plot - x);

        // These facts become the bar's tooltip: the start, then the duration or "never returned",
        // then the code when it is a number.
        QStringList facts{QStringLiteral("start %1 ms").arg(Fixed(start, 1)),
                          returned ? QStringLiteral("%1 ms").arg(Fixed(ms, 1))
                                   : QStringLiteral("never returned")};
        if (code)
            facts << QStringLiteral("code %1").arg(Fixed(*code, 0));
        QString fill, cssClass, label, rowName = name;
        if (isFetch) {
            ++fetch;
            // An unreturned fetch is not classified from its fields; it always takes
            // kNeverReturned.
            const FetchOutcome outcome = returned ? ClassifyFetch(c) : FetchOutcome::kNeverReturned;
            fill = OutcomeColour(outcome);
            cssClass = QStringLiteral("fetch ") + OutcomeClass(outcome);
            const std::optional<double> length = Number(c.value(QStringLiteral("length")));
            const std::optional<double> status = Number(c.value(QStringLiteral("status")));
            // The byte count goes into the tooltip even when it is 0, but the label beside the bar
            // appears only for a positive length.
            if (length) {
                facts << QStringLiteral("%1 bytes").arg(Fixed(*length, 0));
                if (*length > 0)
                    label = QStringLiteral("%1 B").arg(Fixed(*length, 0));
            }
            if (status)
                facts << QStringLiteral("status %1").arg(Fixed(*status, 0));
            facts << OutcomeName(outcome);
            rowName = QStringLiteral("fetch %1").arg(fetch);
        } else {
            // Only a numeric, non-zero code counts as a failure; a missing code counts as success.
            const bool failed = code.value_or(0) != 0;
            fill = !returned ? NeverReturnedColour() : OtherCallColour(failed);
            cssClass = !returned ? QStringLiteral("call never")
                       : failed  ? QStringLiteral("call error")
                                 : QStringLiteral("call");
        }
        // Names are right-aligned 6 px left of the plot, with the baseline 3 px above the row's
        // bottom.
        if (labels)
            Text(xml, kLeft - 6, y + rowHeight - 3, rowName, QStringLiteral("end"));
        // The bar is inset 1 px at the top and bottom, which leaves a 2 px gap between
        // neighbouring rows.
        Rect(xml, x, y + 1, w, rowHeight - 2, fill, cssClass,
             QStringLiteral("%1: %2").arg(rowName, facts.join(QStringLiteral(", "))));
        // The byte label sits 4 px past the bar's end.
        if (labels && !label.isEmpty())
            Text(xml, x + w + 4, y + rowHeight - 3, label);
    }
    if (player) {
        const double y = kTop + rowHeight * count + 4;
        // Clamping to [0, span] cuts playback beyond the axis at the right edge and draws negative
        // times at the left edge.
        auto at = [&](double ms) { return kLeft + std::clamp(ms, 0.0, span) / span * plot; };
        Text(xml, kLeft - 6, y + kPlayerRow - 3, QStringLiteral("player"), QStringLiteral("end"));
        const double x = at(player->startMs);
        Rect(xml, x, y + 1, std::max(1.5, at(player->endMs) - x), kPlayerRow - 2, PlayerColour(false),
             QStringLiteral("player"),
             QStringLiteral("player: plays from %1 ms to %2 ms, %3 stalls")
                 .arg(Fixed(player->startMs, 1), Fixed(player->endMs, 1))
                 .arg(player->stalls.size()));
        // Stalls are written after the playing bar, and SVG paints in document order, so each
        // stall covers the playing colour under it.
        for (const auto &[start, ms] : player->stalls) {
            const double sx = at(start);
            Rect(xml, sx, y + 1, std::max(1.5, at(start + ms) - sx), kPlayerRow - 2, PlayerColour(true),
                 QStringLiteral("stall"),
                 QStringLiteral("stall at %1 ms: %2 ms without sound to play").arg(Fixed(start, 1), Fixed(ms, 1)));
        }
        // When playback runs past the axis, the note shows the true end in seconds; an endMs of
        // 12345 reads "to 12.3 s".
        if (player->endMs > span)
            Text(xml, kLeft + plot + 4, y + kPlayerRow - 3, QStringLiteral("to %1 s").arg(Fixed(player->endMs / 1000, 1)));
    }
    // Closes the svg element opened by StartSvg.
    xml.writeEndElement(); // svg
}

QString PlayerColour(bool stall) { return stall ? QStringLiteral("#d32f2f") : QStringLiteral("#00796b"); }

void WriteSpeakerChart(QXmlStreamWriter &xml, const QJsonObject &voices, const QString &metric,
                       const QString &title, const QString &unit) {
    // QJsonObject keys come sorted, so speakers appear in key order.
    const QStringList names = voices.keys();
    // kPlot is the bar area's height; kGap separates the speakers' bar pairs.
    constexpr double kLeft = 56, kTop = 24, kPlot = 170, kGap = 24;
    // Each bar is as wide as its neighbour's value label needs, so the
    // labels over two bars of the same height never run into each other.
    double bar = 30;
    // Each bar is widened to its widest value label plus 6 px. "12345" estimates 35 px, so the bar
    // becomes 41 px; the floor is 30.
    for (const QString &name : names) {
        const QJsonObject m = voices.value(name).toObject().value(metric).toObject();
        for (const char *q : {"p50", "p95"})
            if (const std::optional<double> v = Number(m.value(QLatin1String(q))))
                bar = std::max(bar, std::ceil(LabelWidth(Short(*v))) + 6);
    }
    // With one speaker and 30 px bars this gives 150, which is raised to 200 wherever the width is
    // used.
    const int width = int(kLeft + double(names.size()) * (2 * bar + kGap) + 10);
    // The 40 px below the plot hold the speaker names.
    const int height = int(kTop + kPlot + 40);

    // The top starts at 0, so missing or negative values never lower the scale.
    double top = 0;
    for (const QString &name : names) {
        const QJsonObject m = voices.value(name).toObject().value(metric).toObject();
        for (const char *q : {"p50", "p95"})
            top = std::max(top, Number(m.value(QLatin1String(q))).value_or(0));
    }
    const double step = TickStep(top > 0 ? top : 1, 4);
    // The scale rounds the top up to a whole step. A top of 437 gives step 200 and scale 600, with
    // ticks at 0, 200, 400 and 600. With no positive value the chart falls back to a 0.5 step and
    // a scale of 1.
    const double scale = std::ceil((top > 0 ? top : 1) / step) * step;

    StartSvg(xml, std::max(width, 200), height, title, QStringLiteral("chart"));
    const double base = kTop + kPlot;
    // The same tolerance as in the waterfall keeps the tick at the scale's top.
    for (int i = 0; i * step <= scale * (1 + 1e-9); ++i) {
        const double v = i * step;
        const double y = base - v / scale * kPlot;
        Line(xml, kLeft, y, std::max(width, 200) - 4, y, QStringLiteral("#e3e3e3"));
        Text(xml, kLeft - 6, y + 4, Fixed(v, StepDecimals(step)), QStringLiteral("end"));
    }
    double x = kLeft + kGap / 2;
    for (const QString &name : names) {
        const QJsonObject m = voices.value(name).toObject().value(metric).toObject();
        int k = 0;
        for (const char *q : {"p50", "p95"}) {
            const std::optional<double> v = Number(m.value(QLatin1String(q)));
            // k is 0 for p50 and 1 for p95, so the two bars sit side by side; the width of bar − 2
            // leaves a 2 px gap.
            const double bx = x + k * bar;
            const QString quantile = QLatin1String(q);
            if (v) {
                // A negative value is drawn with zero height, but its label still shows the
                // figure.
                const double h = std::max(0.0, *v) / scale * kPlot;
                // p50 is the lighter blue and p95 the darker. The quantile name is the bar's
                // class.
                Rect(xml, bx, base - h, bar - 2, h,
                     k ? QStringLiteral("#1565c0") : QStringLiteral("#4a8fe0"), quantile,
                     QStringLiteral("%1 %2: %3 %4").arg(name, quantile, Short(*v), unit));
                Text(xml, bx + bar / 2 - 1, base - h - 4, Short(*v), QStringLiteral("middle"));
            } else {
                // A missing quantile leaves a dash on the baseline instead of a bar.
                Text(xml, bx + bar / 2 - 1, base - 4, QStringLiteral("–"),
                     QStringLiteral("middle"));
            }
            ++k;
        }
        // x + bar is the midpoint of the pair, so the name is centred under both bars.
        Text(xml, x + bar, base + 18, name, QStringLiteral("middle"));
        x += 2 * bar + kGap;
    }
    // The baseline is drawn last, over the bars' bottom edges.
    Line(xml, kLeft, base, std::max(width, 200) - 4, base, QStringLiteral("#777777"));
    xml.writeEndElement(); // svg
}

} // namespace checkhtml
