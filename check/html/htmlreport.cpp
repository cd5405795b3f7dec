/*
 * Turns a report object into one self-contained HTML page written with Qt's XML stream writer.
 * WriteHtmlReport first loads a Media per run, with its pictures, seams and defects, plus a
 * baseline Media for runs whose sound regressed. It renders once to measure the page, then reads
 * output files into memory in run order while the estimated size stays within kPageBudget, and
 * renders again with those sounds embedded as data URLs. Page writes top-down: a head whose
 * security policy carries the style and script hashes, the header with totals and failures,
 * speaker charts, ramp and soak sections, runs and contract checks. The media vector must hold one
 * entry per run, in run order, since Write indexes it by run position.
 */
#include "htmlreport.h"
#include "monitorcharts.h"

#include "stream/player.h"

#include "pictures.h"
#include "svgcharts.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStringList>
#include <QUrl>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace checkhtml {
namespace {

// An output is played from inside the page when it is smaller than this ...
constexpr qint64 kInlineAudioLimit = 2 * 1024 * 1024;
// ... and while the page stays within this size; later outputs get a link.
constexpr qint64 kPageBudget = 4 * 1024 * 1024 + 768 * 1024;

// Both pictures share one width, so their time axes line up. The
// spectrogram is a JPEG: its speckled texture makes a PNG three times
// larger, and no one reads it by the pixel.
constexpr int kPictureWidth = 640;
// Also the height of the viewBox Marks lays over the waveform, so marks and picture share one
// scale.
constexpr int kWaveHeight = 100;
constexpr int kSpectrogramHeight = 100;
// The quality handed to JpegBytes for the spectrogram.
constexpr int kSpectrogramQuality = 50;

// The page's style and script. Both are raw text in HTML, where entities
// are not decoded: neither may hold < > & or a double quote, which the XML
// writer would escape. Their hashes go into the page's security policy.
const char kStyle[] =
    ":root{color-scheme:light}"
    "body{font:15px/1.45 system-ui,sans-serif;margin:0;color:#1b1b1b;background:#f7f7f7}"
    "header.top{background:#263238;color:#fff;padding:16px 20px}"
    "header.top h1{margin:0 0 6px;font-size:24px}"
    ".totals{margin:4px 0 10px}"
    "ul.failures{margin:0 0 10px;padding-left:20px;color:#ffcdd2;overflow-wrap:anywhere}"
    "ul.failures a{color:#ff8a80}"
    ".totals span{display:inline-block;margin-right:16px;font-weight:600;font-size:18px}"
    ".totals .passed{color:#a5d6a7}.totals .failed{color:#ff8a80}"
    ".regressions{background:#b71c1c;color:#fff;padding:8px 14px;border-radius:4px;margin:10px 0}"
    ".regressions h2{font-size:17px;margin:0 0 4px}"
    ".regressions ul{margin:0;padding-left:20px}"
    ".pair{display:flex;gap:12px;flex-wrap:wrap}.pair div{flex:1 1 300px;min-width:0}"
    ".pair img{max-width:100%;height:auto}p.change span{margin-right:14px}"
    "p.change .beyond{color:#b71c1c;font-weight:600}"
    "dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 14px;margin:0}"
    "dl.facts dt{color:#b0bec5}dl.facts dd{margin:0;overflow-wrap:anywhere}"
    "main{padding:4px 20px 40px;max-width:1000px}"
    "h2{font-size:20px;margin:24px 0 8px}"
    "h4{font-size:15px;margin:14px 0 4px}"
    ".charts{display:flex;flex-wrap:wrap;gap:8px 24px}"
    "figure{margin:6px 0}figcaption{font-size:13px;color:#444}"
    "svg,img{max-width:100%;height:auto}"
    "img.waveform,img.spectrogram{display:block;width:100%;border:1px solid #ccc}"
    "svg text{font:12px sans-serif;fill:#333}"
    "details.run{border:1px solid #ccc;border-left:6px solid #2e7d32;background:#fff;"
    "margin:8px 0;border-radius:4px}"
    "details.run.failed{border-left-color:#d32f2f}"
    "summary{cursor:pointer;padding:8px 12px;overflow-wrap:anywhere}"
    "summary h3{display:inline;font-size:16px;margin:0;font-weight:normal}"
    ".verdict{font-weight:700}.failed .verdict{color:#c62828}.passed .verdict{color:#2e7d32}"
    ".run-body{padding:0 12px 12px}"
    ".problems li{color:#b71c1c}"
    ".note{color:#555;font-style:italic}"
    ".scroll{overflow-x:auto}"
    "table{border-collapse:collapse;font-size:14px;background:#fff}"
    "th,td{border:1px solid #ddd;padding:3px 8px;text-align:left;vertical-align:top}"
    "th{background:#eceff1}td.num{text-align:right;font-variant-numeric:tabular-nums}"
    "tr.failed td{color:#b71c1c}"
    ".legend span{display:inline-block;margin-right:12px}"
    ".sw{display:inline-block;width:12px;height:12px;vertical-align:-1px;margin-right:4px}"
    ".sw-call{background:#6d5b97}.sw-block{background:#2e7d32}.sw-empty{background:#767676}"
    ".sw-last{background:#1565c0}.sw-error{background:#d32f2f}.sw-clip{background:#d32f2f}"
    ".sw-silence{background:#ddd;border:1px solid #767676}.sw-p50{background:#4a8fe0}"
    ".sw-never{background:#e65100}.sw-player{background:#00796b}.sw-stall{background:#d32f2f}"
    ".sw-seam{background:#555;width:2px}.sw-defect{background:#d32f2f;width:3px}"
    ".wave{position:relative}"
    ".wave svg.marks{position:absolute;left:0;top:0;width:100%;height:100%}"
    "svg.marks text{fill:#c62828;font-size:11px;font-weight:700}"
    ".sw-p95{background:#1565c0}"
    "audio{width:100%;max-width:560px}"
    "@media (max-width:640px){body{font-size:14px}main{padding:4px 10px 30px}"
    "header.top{padding:12px}header.top h1{font-size:20px}"
    "dl.facts{grid-template-columns:1fr}dl.facts dd{margin-bottom:4px}}"
    "@media print{body{background:#fff}header.top{background:none;color:#000;"
    "border-bottom:2px solid #000}dl.facts dt{color:#444}.totals .passed,.totals "
    ".failed{color:#000}"
    ".regressions{background:none;color:#b71c1c;border:2px solid #b71c1c}"
    "ul.failures,ul.failures a{color:#b71c1c}"
    "details.run{break-inside:avoid-page}audio{display:none}"
    "details::details-content{content-visibility:visible;display:contents}}";

// Printing shows every run's section, then closes again what was closed.
const char kScript[] = "window.addEventListener('beforeprint',function(){"
                       "document.querySelectorAll('details').forEach(function(d){"
                       "d.dataset.closed=d.open?'':'1';d.open=true;});});"
                       "window.addEventListener('afterprint',function(){"
                       "document.querySelectorAll('details').forEach(function(d){"
                       "if(d.dataset.closed)d.open=false;});});";

QString Hash(const char *text) {
    // A source expression for the security policy: the base64 SHA-256 of the exact bytes, in
    // quotes. The style and script elements must hold these bytes unchanged or the browser ignores
    // them, which is why their text may hold nothing the writer escapes.
    return QStringLiteral("'sha256-%1'")
        .arg(QString::fromLatin1(
            QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256).toBase64()));
}

std::optional<double> Number(const QJsonValue &value) {
    // Anything that is not a finite number gives nullopt, and callers fall back to Describe or a
    // dash.
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

// Any JSON value as a line of text: strings as they are, the rest compact.
QString Describe(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double v = value.toDouble();
        // Whole numbers below 1e15 in magnitude print without a decimal point, e.g. 3.0 as "3";
        // others get six significant digits, e.g. 0.1234567 as "0.123457".
        return v == std::floor(v) && std::abs(v) < 1e15 ? QString::number(qint64(v))
                                                        : QString::number(v, 'g', 6);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        // A missing or null value shows as an en dash.
        return QStringLiteral("–");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return {};
}

QString Figure(const QJsonValue &value, int decimals, const QString &unit = QString()) {
    // Numbers get fixed decimals and the unit, e.g. 1234.56 with 1 decimal and " ms" gives "1234.6
    // ms"; missing or null give the dash, and any other value is shown as text without the unit.
    const std::optional<double> v = Number(value);
    if (!v)
        return value.isUndefined() || value.isNull() ? QStringLiteral("–") : Describe(value);
    return QString::number(*v, 'f', decimals) + unit;
}

// A share (0 to 1) as a percentage.
QString Share(const QJsonValue &value) {
    const std::optional<double> v = Number(value);
    if (!v)
        return Describe(value);
    // Zero prints as "0 %", anything else with three decimals, e.g. 0.00012 gives "0.012 %".
    return QString::number(*v * 100, 'f', *v == 0 ? 0 : 3) + QStringLiteral(" %");
}

// Whether text holds Han characters or CJK punctuation and full-width forms.
bool HasChinese(const QString &text) {
    // Works on UTF-16 code units, so Han characters outside the Basic Multilingual Plane, stored
    // as surrogate pairs, do not count.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x3000 && u <= 0x303F) || (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) ||
            (u >= 0xFF00 && u <= 0xFFEF))
            return true;
    }
    return false;
}

QString Seconds(double s) {
    // Two decimals below 10 s and one from 10 s on, e.g. 3.456 as "3.46 s" and 12.34 as "12.3 s".
    return QString::number(s, 'f', s < 10 ? 2 : 1) + QStringLiteral(" s");
}

QString Size(qint64 bytes) {
    // From 1 MiB on in MiB with one decimal, below in whole KiB, e.g. 3072 bytes as "3 KiB".
    if (bytes >= 1024 * 1024)
        return QString::number(double(bytes) / (1024 * 1024), 'f', 1) + " MiB";
    return QString::number(double(bytes) / 1024, 'f', 0) + QStringLiteral(" KiB");
}

// What the page shows of one run's output file.
struct Media {
    QString note;        // why pictures or sound are missing, when they are
    QString path;        // the output's absolute path, when it was found
    QString name;        // its file name
    QByteArray wave;     // PNG
    QByteArray spectrum; // JPEG, or PNG where Qt cannot write JPEG
    // The MIME type of spectrum, used in its data URL.
    QString spectrumType;
    double seconds = 0;
    // The sample rate read from the output, shown in the waveform caption.
    int rate = 0;
    // How many samples IsClipped counts as clipped, shown in the waveform's alt text.
    qint64 clipped = 0;
    // The file's size on disk in bytes, used for the link text and the page budget.
    qint64 size = 0;
    QByteArray sound; // the file itself, when it is played from the page
    // Decided from the size on disk: 2 MiB and up is linked from the page and never embedded.
    bool tooBigToInline = false;
    std::vector<double> seamsS;                      // where two blocks meet
    std::vector<std::pair<double, QString>> defects; // where, and the kind
    // Set by WriteHtmlReport alone; Page::Run shows the change section only when it is set.
    std::shared_ptr<Media> before; // the baseline's output of a run whose sound changed
};

// Where the blocks of a run's fetches meet in its output, in seconds.
std::vector<double> Seams(const QJsonArray &calls) {
    // Only TtsAudioGet calls with code 0 and a positive length count; a call without a code reads
    // as -1 and is skipped, and one without a block field counts as a block. The byte total is
    // divided by 32000 to give seconds, and a seam goes before every block but the first; e.g.
    // blocks of 16000, 32000 and 8000 bytes give seams at 0.5 s and 1.5 s.
    std::vector<double> seams;
    double bytes = 0;
    for (const QJsonValue &v : calls) {
        const QJsonObject c = v.toObject();
        if (c.value(QStringLiteral("call")).toString() != QLatin1String("TtsAudioGet") ||
            c.value(QStringLiteral("code")).toInt(-1) != 0 || !c.value(QStringLiteral("block")).toBool(true))
            continue;
        const double length = c.value(QStringLiteral("length")).toDouble();
        if (length <= 0)
            continue;
        if (bytes > 0)
            seams.push_back(bytes / 32000);
        bytes += length;
    }
    return seams;
}

// The model player of a run on its calls' time axis, when a block came.
std::optional<PlayerRow> Player(const QJsonObject &run) {
    // No timeline from TimelineOfRun means no player row under the waterfall.
    const std::optional<checkstream::Timeline> t = checkstream::TimelineOfRun(run);
    if (!t)
        return std::nullopt;
    // The row WriteWaterfall draws: the player's start and end in ms and, for each stall, its time
    // and length.
    PlayerRow row{t->startMs, t->endMs, {}};
    for (const checkstream::Stall &stall : t->stalls)
        row.stalls.emplace_back(stall.atMs, stall.ms);
    return row;
}

bool PlainFileName(const QString &name) {
    // A bare name only, with no separator, NUL, "." or "..", so QDir::filePath below joins it as
    // one entry of the out-dir.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QChar(0));
}

Media LoadMedia(const QJsonObject &run, const QJsonValue &outDir) {
    // The tests run in order and the first that fails returns the Media holding only its note,
    // which Page::Run shows where the pictures would be.
    Media m;
    const QJsonValue output = run.value(QStringLiteral("output"));
    if (!outDir.isString() || outDir.toString().isEmpty()) {
        m.note = QStringLiteral("The outputs were not kept (no --out-dir), so there is no "
                                "waveform, spectrogram or sound.");
        return m;
    }
    const QString dir = outDir.toString();
    // A relative out-dir is refused rather than resolved against the current directory.
    if (!QDir::isAbsolutePath(dir) || dir.contains(QChar(0))) {
        m.note =
            QStringLiteral("The out-dir \"%1\" is not an absolute path; the outputs were not read.")
                .arg(dir);
        return m;
    }
    if (!output.isString()) {
        m.note = QStringLiteral("This run wrote no output.");
        return m;
    }
    m.name = output.toString();
    if (!PlainFileName(m.name)) {
        m.note = QStringLiteral(
                     "The output name \"%1\" is not a file name in the out-dir; it was not read.")
                     .arg(m.name);
        return m;
    }
    const QString path = QDir(dir).filePath(m.name);
    const QFileInfo info(path);
    // isFile is false for a missing path and for a directory alike.
    if (!info.isFile()) {
        m.note = QStringLiteral("The output %1 is no longer there, so there is no waveform, "
                                "spectrogram or sound.")
                     .arg(QDir::toNativeSeparators(path));
        return m;
    }
    // path is set before the file is read as sound, so an unreadable output still gets a link from
    // Sound.
    m.path = info.absoluteFilePath();
    m.size = info.size();
    m.tooBigToInline = m.size >= kInlineAudioLimit;
    Audio audio;
    QString reason;
    if (!ReadAudio(m.path, &audio, &reason)) {
        m.note = QStringLiteral("The output %1 cannot be read as sound: %2").arg(m.path, reason);
        return m;
    }
    m.seconds = audio.Seconds();
    m.rate = audio.rate;
    // Counts the clipped samples of the whole output.
    for (int16_t s : audio.samples)
        m.clipped += IsClipped(s);
    const QJsonObject measured = run.value(QStringLiteral("audio")).toObject();
    const double lead = Number(measured.value(QStringLiteral("lead_silence_s"))).value_or(0);
    const double trail = Number(measured.value(QStringLiteral("trail_silence_s"))).value_or(0);
    // The silence lengths come from the run's measured figures, 0 when the report has none.
    m.wave = PngBytes(DrawWaveform(audio, lead, trail, kPictureWidth, kWaveHeight));
    m.seamsS = Seams(run.value(QStringLiteral("calls")).toArray());
    // Defects without a numeric at_s are left out.
    for (const QJsonValue &d : run.value(QStringLiteral("defects")).toArray())
        if (const std::optional<double> at = Number(d.toObject().value(QStringLiteral("at_s"))))
            m.defects.emplace_back(*at, d.toObject().value(QStringLiteral("kind")).toString());
    const QImage spectrum = DrawSpectrogram(audio, kPictureWidth, kSpectrogramHeight);
    m.spectrum = JpegBytes(spectrum, kSpectrogramQuality);
    m.spectrumType = QStringLiteral("image/jpeg");
    // Falls back to PNG when JpegBytes gives nothing, and the MIME type follows so the data URL
    // matches its bytes.
    if (m.spectrum.isEmpty()) {
        m.spectrum = PngBytes(spectrum);
        m.spectrumType = QStringLiteral("image/png");
    }
    return m;
}

class Page {
public:
    // buffer_ is declared before xml_, so it is built first and the writer can take its address;
    // the QBuffer writes straight into the caller's array.
    explicit Page(QByteArray *out) : buffer_(out), xml_(&buffer_) {
        buffer_.open(QIODevice::WriteOnly);
        // No auto formatting, so the writer adds no whitespace between elements.
        xml_.setAutoFormatting(false);
    }

    // Writes the whole document in one pass; a Page is meant for a single Write.
    void Write(const QJsonObject &report, const std::vector<Media> &media);

private:
    void Start(const QString &tag, const QString &cssClass = QString()) {
        // Each Start must be paired with an End in the same method, since the writer closes
        // elements in the order they were opened.
        xml_.writeStartElement(tag);
        if (!cssClass.isEmpty())
            xml_.writeAttribute(QStringLiteral("class"), cssClass);
    }
    void End() { xml_.writeEndElement(); }
    // An element with text only; never self-closed, which HTML would misread.
    void Element(const QString &tag, const QString &text, const QString &cssClass = QString()) {
        Start(tag, cssClass);
        // The lang attribute has to come before the text, while the start tag is still open.
        if (HasChinese(text))
            Attr(QStringLiteral("lang"), QStringLiteral("zh"));
        xml_.writeCharacters(text);
        End();
    }
    void Attr(const QString &name, const QString &value) { xml_.writeAttribute(name, value); }
    // Text inside an element that has other content: Chinese text gets a
    // span of its own language, for screen readers and fonts.
    void Words(const QString &text) {
        // Text without Chinese is written bare, with no span around it.
        if (!HasChinese(text)) {
            xml_.writeCharacters(text);
            return;
        }
        Start(QStringLiteral("span"));
        Attr(QStringLiteral("lang"), QStringLiteral("zh"));
        xml_.writeCharacters(text);
        End();
    }
    // Self-closed, for HTML void elements such as meta, link and img; Attr calls made right after
    // it attach to this element.
    void Void(const QString &tag) { xml_.writeEmptyElement(tag); }
    // A coloured box, an empty span with classes "sw sw-" plus the kind, followed by its label,
    // both inside one span; Element gives the empty box an end tag, which HTML needs.
    void Swatch(const QString &kind, const QString &text) {
        Start(QStringLiteral("span"));
        Element(QStringLiteral("span"), QString(), QStringLiteral("sw sw-") + kind);
        xml_.writeCharacters(text);
        End();
    }
    void List(const QJsonArray &items, const QString &cssClass, const QString &none);
    void Head(const QJsonObject &report);
    void Header(const QJsonObject &report);
    void Speakers(const QJsonObject &summary);
    void Run(const QJsonObject &run, int index, const Media &media);
    void Figures(const QJsonObject &run);
    void Pictures(const Media &media);
    void Marks(const Media &media);
    void Sound(const Media &media);
    void Change(const QJsonObject &run, const Media &media);
    void Contract(const QJsonArray &checks);
    void CheckTotals(const QJsonArray &checks);

    QBuffer buffer_;
    QXmlStreamWriter xml_;
};

void Page::List(const QJsonArray &items, const QString &cssClass, const QString &none) {
    // An empty array shows the none text as a note paragraph instead of an empty list.
    if (items.isEmpty()) {
        Element(QStringLiteral("p"), none, QStringLiteral("note"));
        return;
    }
    Start(QStringLiteral("ul"), cssClass);
    for (const QJsonValue &item : items)
        Element(QStringLiteral("li"), Describe(item));
    End();
}

void Page::Head(const QJsonObject &report) {
    Start(QStringLiteral("head"));
    // The charset declaration comes first in the head.
    Void(QStringLiteral("meta"));
    Attr(QStringLiteral("charset"), QStringLiteral("utf-8"));
    Void(QStringLiteral("meta"));
    Attr(QStringLiteral("name"), QStringLiteral("viewport"));
    Attr(QStringLiteral("content"), QStringLiteral("width=device-width, initial-scale=1"));
    // Nothing may be fetched: pictures and sound are inline, style and script are these.
    Void(QStringLiteral("meta"));
    Attr(QStringLiteral("http-equiv"), QStringLiteral("Content-Security-Policy"));
    // Blocks every source but data URLs for pictures and sound and the two hashed inline blocks,
    // so anything added that loads from elsewhere will not show.
    Attr(QStringLiteral("content"),
         QStringLiteral("default-src 'none'; img-src data:; media-src data:; style-src %1; "
                        "script-src %2; base-uri 'none'; form-action 'none'")
             .arg(Hash(kStyle), Hash(kScript)));
    Void(QStringLiteral("link"));
    Attr(QStringLiteral("rel"), QStringLiteral("icon"));
    // An empty data URL as the icon, so the browser does not request a default icon.
    Attr(QStringLiteral("href"), QStringLiteral("data:,"));
    // The library path, when the report has one, goes into the page title.
    const QString library =
        report.value(QStringLiteral("library")).toObject().value(QStringLiteral("path")).toString();
    Element(QStringLiteral("title"),
            library.isEmpty() ? QStringLiteral("ttsprobe-check report")
                              : QStringLiteral("ttsprobe-check report: %1").arg(library));
    // The text must equal kStyle byte for byte for the hash in the policy to match.
    Element(QStringLiteral("style"), QString::fromLatin1(kStyle));
    Element(QStringLiteral("script"), QString::fromLatin1(kScript));
    End();
}

void Page::Header(const QJsonObject &report) {
    const QJsonObject library = report.value(QStringLiteral("library")).toObject();
    const QJsonObject summary = report.value(QStringLiteral("summary")).toObject();
    Start(QStringLiteral("header"), QStringLiteral("top"));
    Element(QStringLiteral("h1"), QStringLiteral("ttsprobe-check report"));

    const QJsonArray regressions = summary.value(QStringLiteral("regressions")).toArray();
    // Regressions get an alert section only when there are some.
    if (!regressions.isEmpty()) {
        Start(QStringLiteral("section"), QStringLiteral("regressions"));
        Attr(QStringLiteral("role"), QStringLiteral("alert"));
        Element(QStringLiteral("h2"),
                QStringLiteral("Regressions against the baseline: %1").arg(regressions.size()));
        List(regressions, QString(), QString());
        End();
    }
    // Why the baseline was not compared, or what too few runs cannot show.
    const QJsonArray notes = summary.value(QStringLiteral("baseline_notes")).toArray();
    if (!notes.isEmpty())
        List(notes, QStringLiteral("baseline-notes"), QString());

    // A string in merge.partial means some shards were not merged; it shows in its own alert and
    // again among the facts.
    const QJsonValue partial =
        report.value(QStringLiteral("merge")).toObject().value(QStringLiteral("partial"));
    if (partial.isString()) {
        Start(QStringLiteral("section"), QStringLiteral("regressions"));
        Attr(QStringLiteral("role"), QStringLiteral("alert"));
        Element(QStringLiteral("h2"), QStringLiteral("Shards missing from this merge"));
        Element(QStringLiteral("p"), partial.toString());
        End();
    }

    const QJsonArray runs = report.value(QStringLiteral("runs")).toArray();
    qint64 failedRuns = 0;
    // A run without an ok field counts as failed.
    for (const QJsonValue &r : runs)
        failedRuns += !r.toObject().value(QStringLiteral("ok")).toBool();
    // The summary's counts are shown when they are numbers; otherwise they are counted from the
    // runs.
    const QJsonValue total = summary.value(QStringLiteral("runs"));
    const QJsonValue passed = summary.value(QStringLiteral("passed"));
    const QJsonValue failed = summary.value(QStringLiteral("failed"));
    const QJsonArray checks = report.value(QStringLiteral("contract")).toArray();
    // Run totals appear when there are runs, or when there are no contract checks either, so a
    // report of checks alone shows only the check totals.
    if (!runs.isEmpty() || checks.isEmpty()) {
    Start(QStringLiteral("p"), QStringLiteral("totals"));
    Element(QStringLiteral("span"),
            QStringLiteral("%1 runs").arg(total.isDouble() ? Describe(total)
                                                           : QString::number(runs.size())));
    Element(
        QStringLiteral("span"),
        QStringLiteral("%1 passed")
            .arg(passed.isDouble() ? Describe(passed) : QString::number(runs.size() - failedRuns)),
        QStringLiteral("passed"));
    Element(QStringLiteral("span"),
            QStringLiteral("%1 failed")
                .arg(failed.isDouble() ? Describe(failed) : QString::number(failedRuns)),
            QStringLiteral("failed"));
    End();
    }

    // The failed runs first of all, each a link to its open section.
    constexpr int kListedFailures = 10;
    // Indexes of the failed runs, kept as strings and converted back below.
    QStringList failures;
    for (int i = 0; i < runs.size(); ++i) {
        const QJsonObject run = runs.at(i).toObject();
        if (run.value(QStringLiteral("ok")).toBool())
            continue;
        failures << QString::number(i);
    }
    if (!failures.isEmpty()) {
        Start(QStringLiteral("ul"), QStringLiteral("failures"));
        // At most kListedFailures links; e.g. 13 failed runs list 10, then "and 3 more failed runs
        // below".
        for (int k = 0; k < std::min<int>(kListedFailures, int(failures.size())); ++k) {
            const int i = failures[k].toInt();
            const QJsonObject run = runs.at(i).toObject();
            Start(QStringLiteral("li"));
            Start(QStringLiteral("a"));
            // #run-N matches the id Run gives the run's section, counting from 1.
            Attr(QStringLiteral("href"), QStringLiteral("#run-%1").arg(i + 1));
            Words(Describe(run.value(QStringLiteral("case"))));
            xml_.writeCharacters(QStringLiteral(" · %1 · repeat %2")
                                     .arg(Describe(run.value(QStringLiteral("voice"))),
                                          Describe(run.value(QStringLiteral("repeat")))));
            End();
            const QJsonArray problems = run.value(QStringLiteral("problems")).toArray();
            if (!problems.isEmpty()) {
                xml_.writeCharacters(QStringLiteral(": "));
                // Only the first problem is shown after the link.
                Words(Describe(problems.first()));
            }
            End();
        }
        if (failures.size() > kListedFailures)
            Element(QStringLiteral("li"), QStringLiteral("and %1 more failed runs below")
                                              .arg(failures.size() - kListedFailures));
        End();
    }
    // The check totals come after the run totals and failures, inside the header.
    CheckTotals(checks);

    Start(QStringLiteral("dl"), QStringLiteral("facts"));
    auto fact = [this](const QString &term, const QString &value) {
        Element(QStringLiteral("dt"), term);
        Element(QStringLiteral("dd"), value);
    };
    fact(QStringLiteral("Library"), Describe(library.value(QStringLiteral("path"))));
    fact(QStringLiteral("Version"), library.value(QStringLiteral("version")).isString()
                                        ? library.value(QStringLiteral("version")).toString()
                                        : QStringLiteral("not answered"));
    // Takes the first non-empty string among the keys the report may use for its date.
    QString date;
    for (const char *key : {"date", "started", "started_at", "time"})
        if (date.isEmpty())
            date = report.value(QLatin1String(key)).toString();
    fact(QStringLiteral("Date"), date.isEmpty() ? QStringLiteral("not recorded") : date);
    if (report.value(QStringLiteral("host")).isString())
        fact(QStringLiteral("Host"), report.value(QStringLiteral("host")).toString());
    fact(QStringLiteral("Poll interval"),
         Figure(report.value(QStringLiteral("poll_ms")), 0, " ms"));
    const QJsonValue outDir = report.value(QStringLiteral("out_dir"));
    const QJsonObject merge = report.value(QStringLiteral("merge")).toObject();
    // A merged report has no single out-dir: each run's comes from its from object.
    if (!merge.isEmpty()) {
        fact(QStringLiteral("Shards"),
             partial.isString()
                 ? partial.toString()
                 : QStringLiteral("%1 merged").arg(Describe(merge.value(QStringLiteral("count")))));
        fact(QStringLiteral("Out-dir"), QStringLiteral("each shard's own"));
    } else
        fact(QStringLiteral("Out-dir"),
             outDir.isString() ? outDir.toString() : QStringLiteral("none (outputs not kept)"));
    fact(QStringLiteral("Tool"),
         QStringLiteral("%1 %2").arg(
             report.value(QStringLiteral("tool")).toString(QStringLiteral("ttsprobe-check")),
             report.value(QStringLiteral("version")).toString()));
    // The current UTC time, so two renders of the same report differ here.
    fact(QStringLiteral("Page drawn"),
         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")));
    End(); // dl
    End(); // header
}

void Page::Speakers(const QJsonObject &summary) {
    const QJsonObject voices = summary.value(QStringLiteral("voices")).toObject();
    Start(QStringLiteral("section"));
    Element(QStringLiteral("h2"), QStringLiteral("Per speaker"));
    // Without speaker figures the section holds only a note and is closed at once.
    if (voices.isEmpty()) {
        Element(QStringLiteral("p"), QStringLiteral("No speaker figures in this report."),
                QStringLiteral("note"));
        End();
        return;
    }
    Start(QStringLiteral("div"), QStringLiteral("charts"));
    // The three charts: the metric key in the summary, its title, and its unit, empty for the
    // real-time factor.
    const struct {
        const char *metric, *title, *unit;
    } charts[] = {{"first_audio_ms", "First audio (ms), p50 and p95 per speaker", "ms"},
                  {"first_sound_ms", "First sound (ms), p50 and p95 per speaker", "ms"},
                  {"rtf", "Real-time factor, p50 and p95 per speaker", ""}};
    for (const auto &c : charts) {
        Start(QStringLiteral("figure"));
        // WriteSpeakerChart draws into the same writer, inside the figure opened above.
        WriteSpeakerChart(xml_, voices, QLatin1String(c.metric), QLatin1String(c.title),
                          QLatin1String(c.unit));
        Start(QStringLiteral("figcaption"));
        xml_.writeCharacters(QLatin1String(c.title) + QStringLiteral(". "));
        Swatch(QStringLiteral("p50"), QStringLiteral("p50"));
        Swatch(QStringLiteral("p95"), QStringLiteral("p95"));
        End();
        End();
    }
    End(); // charts

    // The same figures as a table, for reading aloud and for copying.
    Start(QStringLiteral("div"), QStringLiteral("scroll"));
    Start(QStringLiteral("table"));
    Element(QStringLiteral("caption"),
            QStringLiteral("First audio and real-time factor per speaker"));
    Start(QStringLiteral("thead"));
    Start(QStringLiteral("tr"));
    for (const char *h : {"Speaker", "First audio p50", "First audio p95", "RTF p50", "RTF p95",
                          "Runs", "Passed", "Failed"}) {
        Element(QStringLiteral("th"), QLatin1String(h));
    }
    End();
    End();
    Start(QStringLiteral("tbody"));
    for (const QString &name : voices.keys()) {
        const QJsonObject v = voices.value(name).toObject();
        const QJsonObject fa = v.value(QStringLiteral("first_audio_ms")).toObject();
        const QJsonObject rtf = v.value(QStringLiteral("rtf")).toObject();
        Start(QStringLiteral("tr"));
        // The speaker's name is a row header, so screen readers announce it with each cell.
        Start(QStringLiteral("th"));
        Attr(QStringLiteral("scope"), QStringLiteral("row"));
        xml_.writeCharacters(name);
        End();
        Element(QStringLiteral("td"), Figure(fa.value(QStringLiteral("p50")), 0, " ms"),
                QStringLiteral("num"));
        Element(QStringLiteral("td"), Figure(fa.value(QStringLiteral("p95")), 0, " ms"),
                QStringLiteral("num"));
        Element(QStringLiteral("td"), Figure(rtf.value(QStringLiteral("p50")), 3),
                QStringLiteral("num"));
        Element(QStringLiteral("td"), Figure(rtf.value(QStringLiteral("p95")), 3),
                QStringLiteral("num"));
        // Counts go through Describe, so a missing count shows the dash.
        for (const char *count : {"runs", "passed", "failed"})
            Element(QStringLiteral("td"), Describe(v.value(QLatin1String(count))),
                    QStringLiteral("num"));
        End();
    }
    End(); // tbody
    End(); // table
    End(); // scroll
    End(); // section
}

void Page::Figures(const QJsonObject &run) {
    const QJsonObject m = run.value(QStringLiteral("metrics")).toObject();
    const QJsonObject a = run.value(QStringLiteral("audio")).toObject();
    const QJsonObject st = run.value(QStringLiteral("stream")).toObject();
    // Without metrics or audio figures there is no table, even when stream figures exist.
    if (m.isEmpty() && a.isEmpty())
        return;
    const QString ms = QStringLiteral(" ms");
    const QString s = QStringLiteral(" s");
    const QString db = QStringLiteral(" dBFS");
    // Rate, channels and bits joined by " / ", each through Describe, so a missing one shows the
    // dash; e.g. "16000 / 1 / 16".
    auto format = [&a](const char *rate) {
        QStringList parts;
        for (const char *k : {"rate", "channels", "bits"})
            parts << Describe(a.value(QLatin1String(k)));
        return parts.join(QStringLiteral(" / ")) + QLatin1String(rate);
    };
    const std::pair<QString, QString> rows[] = {
        {QStringLiteral("Login"), Figure(m.value(QStringLiteral("login_ms")), 1, ms)},
        {QStringLiteral("First audio"), Figure(m.value(QStringLiteral("first_audio_ms")), 1, ms)},
        {QStringLiteral("Total"), Figure(m.value(QStringLiteral("total_ms")), 1, ms)},
        {QStringLiteral("Audio"), Figure(m.value(QStringLiteral("audio_s")), 2, s)},
        {QStringLiteral("RTF"), Figure(m.value(QStringLiteral("rtf")), 3)},
        {QStringLiteral("Fetches (empty)"),
         QStringLiteral("%1 (%2)").arg(Describe(m.value(QStringLiteral("fetches"))),
                                       Describe(m.value(QStringLiteral("empty_fetches"))))},
        {QStringLiteral("Bytes"), Describe(m.value(QStringLiteral("bytes")))},
        {QStringLiteral("Header agrees"), Describe(a.value(QStringLiteral("header_ok")))},
        {QStringLiteral("Rate / channels / bits"), format("")},
        {QStringLiteral("RMS / peak"), Figure(a.value(QStringLiteral("rms_dbfs")), 1, db) +
                                           QStringLiteral(" / ") +
                                           Figure(a.value(QStringLiteral("peak_dbfs")), 1, db)},
        {QStringLiteral("Clipped"), Share(a.value(QStringLiteral("clipped")))},
        {QStringLiteral("Silence lead / trail"),
         Figure(a.value(QStringLiteral("lead_silence_s")), 2, s) + QStringLiteral(" / ") +
             Figure(a.value(QStringLiteral("trail_silence_s")), 2, s)},
        {QStringLiteral("First sound"), Figure(st.value(QStringLiteral("first_sound_ms")), 1, ms)},
        {QStringLiteral("Stalls: count / in all / worst"),
         Describe(st.value(QStringLiteral("stalls"))) + QStringLiteral(" / ") +
             Figure(st.value(QStringLiteral("stall_ms")), 1, ms) + QStringLiteral(" / ") +
             Figure(st.value(QStringLiteral("worst_stall_ms")), 1, ms)},
        {QStringLiteral("Start delay for no stall"), Figure(st.value(QStringLiteral("start_delay_ms")), 1, ms)},
        {QStringLiteral("Poll wait before first audio"), Figure(st.value(QStringLiteral("poll_wait_ms")), 1, ms)},
        {QStringLiteral("Loudness / true peak"),
         Figure(a.value(QStringLiteral("loudness_lufs")), 1, QStringLiteral(" LUFS")) + QStringLiteral(" / ") +
             Figure(a.value(QStringLiteral("true_peak_dbtp")), 1, QStringLiteral(" dBTP"))},
        {QStringLiteral("DC offset"), Share(a.value(QStringLiteral("dc_offset")))},
    };
    Element(QStringLiteral("h4"), QStringLiteral("Figures"));
    Start(QStringLiteral("div"), QStringLiteral("scroll"));
    Start(QStringLiteral("table"), QStringLiteral("figures"));
    Start(QStringLiteral("tbody"));
    // One row per pair, in the order listed above.
    for (const auto &[name, value] : rows) {
        Start(QStringLiteral("tr"));
        Start(QStringLiteral("th"));
        Attr(QStringLiteral("scope"), QStringLiteral("row"));
        xml_.writeCharacters(name);
        End();
        Element(QStringLiteral("td"), value, QStringLiteral("num"));
        End();
    }
    End();
    End();
    End();
}

void Page::Pictures(const Media &media) {
    // The span of the output, e.g. "0 s to 3.46 s", used in the alt texts and captions.
    const QString span = QStringLiteral("0 s to %1").arg(Seconds(media.seconds));
    Element(QStringLiteral("h4"), QStringLiteral("Waveform"));
    Start(QStringLiteral("figure"));
    // The wave div is the positioned box that the marks overlay covers.
    Start(QStringLiteral("div"), QStringLiteral("wave"));
    Void(QStringLiteral("img"));
    Attr(QStringLiteral("class"), QStringLiteral("waveform"));
    Attr(QStringLiteral("width"), QString::number(kPictureWidth));
    Attr(QStringLiteral("height"), QString::number(kWaveHeight));
    Attr(QStringLiteral("alt"), QStringLiteral("Waveform of %1, %2, %3 clipped samples")
                                    .arg(media.name, span)
                                    .arg(media.clipped));
    Attr(QStringLiteral("src"),
         QStringLiteral("data:image/png;base64,") + QString::fromLatin1(media.wave.toBase64()));
    // Written after the img, inside the same div, so the absolutely placed SVG lies over the
    // picture.
    Marks(media);
    End(); // wave
    Start(QStringLiteral("figcaption"), QStringLiteral("legend"));
    xml_.writeCharacters(QStringLiteral("%1, %2 Hz. ").arg(span).arg(media.rate));
    Swatch(QStringLiteral("clip"), QStringLiteral("clipped"));
    Swatch(QStringLiteral("silence"), QStringLiteral("leading and trailing silence"));
    // The seam and defect swatches appear only when there is something of that kind to mark.
    if (!media.seamsS.empty())
        Swatch(QStringLiteral("seam"), QStringLiteral("%1 seams between blocks").arg(media.seamsS.size()));
    if (!media.defects.empty())
        Swatch(QStringLiteral("defect"), QStringLiteral("defects"));
    End();
    End();

    Element(QStringLiteral("h4"), QStringLiteral("Spectrogram"));
    Start(QStringLiteral("figure"));
    Void(QStringLiteral("img"));
    Attr(QStringLiteral("class"), QStringLiteral("spectrogram"));
    Attr(QStringLiteral("width"), QString::number(kPictureWidth));
    Attr(QStringLiteral("height"), QString::number(kSpectrogramHeight));
    // The alt text and caption state 0 to 8 kHz as the picture's range.
    Attr(QStringLiteral("alt"),
         QStringLiteral("Spectrogram of %1, %2, 0 to 8 kHz").arg(media.name, span));
    Attr(QStringLiteral("src"), QStringLiteral("data:%1;base64,").arg(media.spectrumType) +
                                    QString::fromLatin1(media.spectrum.toBase64()));
    Element(QStringLiteral("figcaption"),
            QStringLiteral("%1; 0 Hz at the bottom to 8 kHz at the top; log magnitude, "
                           "-100 to -10 dBFS from dark to bright.")
                .arg(span));
    End();
}

// Over the waveform, on its own scale: a thin tick at the top for each
// seam between blocks, a red line and the kind for each defect.
void Page::Marks(const Media &media) {
    // Nothing is drawn for an output of zero length, since positions divide by the duration.
    if ((media.seamsS.empty() && media.defects.empty()) || media.seconds <= 0)
        return;
    const double w = kPictureWidth, h = kWaveHeight;
    // Time to x within the viewBox, clamped to the picture; e.g. 1.5 s of 6 s gives "160.0".
    auto x = [&](double s) { return QString::number(std::clamp(s / media.seconds, 0.0, 1.0) * w, 'f', 1); };
    Start(QStringLiteral("svg"), QStringLiteral("marks"));
    Attr(QStringLiteral("xmlns"), QStringLiteral("http://www.w3.org/2000/svg"));
    Attr(QStringLiteral("viewBox"), QStringLiteral("0 0 %1 %2").arg(kPictureWidth).arg(kWaveHeight));
    Attr(QStringLiteral("role"), QStringLiteral("img"));
    QStringList kinds;
    for (const auto &[at, kind] : media.defects)
        kinds << QStringLiteral("%1 at %2").arg(kind, Seconds(at));
    // The title gives the marks a text for screen readers, e.g. "Over the waveform: 2 seams
    // between blocks; defects: click at 1.20 s".
    Element(QStringLiteral("title"),
            QStringLiteral("Over the waveform: %1 seams between blocks%2")
                .arg(media.seamsS.size())
                .arg(kinds.isEmpty() ? QString() : QStringLiteral("; defects: ") + kinds.join(QStringLiteral(", "))));
    if (!media.seamsS.empty()) {
        QString d;
        for (double s : media.seamsS)
            d += QStringLiteral("M%1 0v6").arg(x(s));
        Void(QStringLiteral("path"));
        Attr(QStringLiteral("class"), QStringLiteral("seams"));
        Attr(QStringLiteral("d"), d);
        Attr(QStringLiteral("stroke"), QStringLiteral("#555"));
        Attr(QStringLiteral("stroke-width"), QStringLiteral("1"));
    }
    for (const auto &[at, kind] : media.defects) {
        Start(QStringLiteral("g"), QStringLiteral("defect"));
        Void(QStringLiteral("line"));
        Attr(QStringLiteral("x1"), x(at));
        Attr(QStringLiteral("x2"), x(at));
        Attr(QStringLiteral("y1"), QStringLiteral("0"));
        Attr(QStringLiteral("y2"), QString::number(h));
        Attr(QStringLiteral("stroke"), QStringLiteral("#d32f2f"));
        Attr(QStringLiteral("stroke-width"), QStringLiteral("2"));
        Start(QStringLiteral("text"));
        // Labels past 85 % of the width are anchored at their end and set 4 units to the left of
        // the line, so they stay inside the picture; e.g. at 5.4 s of 6 s the text ends at 572.0.
        const bool right = at / media.seconds > 0.85;
        Attr(QStringLiteral("x"), QString::number(std::clamp(at / media.seconds, 0.0, 1.0) * w + (right ? -4 : 4), 'f', 1));
        Attr(QStringLiteral("y"), QStringLiteral("18"));
        if (right)
            Attr(QStringLiteral("text-anchor"), QStringLiteral("end"));
        xml_.writeCharacters(kind);
        End(); // text
        End(); // g
    }
    End(); // svg
}

void Page::Sound(const Media &media) {
    Element(QStringLiteral("h4"), QStringLiteral("Sound"));
    // Embedded sound takes precedence; otherwise the output is linked with the reason it was not
    // embedded.
    if (!media.sound.isEmpty()) {
        Start(QStringLiteral("audio"));
        Attr(QStringLiteral("controls"), QStringLiteral("controls"));
        Attr(QStringLiteral("preload"), QStringLiteral("none"));
        Attr(QStringLiteral("title"), media.name);
        Attr(QStringLiteral("src"), QStringLiteral("data:audio/wav;base64,") +
                                        QString::fromLatin1(media.sound.toBase64()));
        xml_.writeCharacters(media.name);
        End();
        return;
    }
    Start(QStringLiteral("p"));
    Start(QStringLiteral("a"));
    // A fully encoded file URL, so spaces and other characters in the path survive as a link.
    Attr(QStringLiteral("href"), QUrl::fromLocalFile(media.path).toString(QUrl::FullyEncoded));
    xml_.writeCharacters(media.name);
    End();
    xml_.writeCharacters(
        QStringLiteral(" (%1, in the out-dir; %2)")
            .arg(Size(media.size), media.tooBigToInline
                                       ? QStringLiteral("too large to play from this page")
                                       : QStringLiteral("not embedded, to keep this page small")));
    End();
}

void Page::Run(const QJsonObject &run, int index, const Media &media) {
    // A run without ok is shown as failed.
    const bool ok = run.value(QStringLiteral("ok")).toBool();
    const QJsonArray problems = run.value(QStringLiteral("problems")).toArray();
    Start(QStringLiteral("details"),
          ok ? QStringLiteral("run passed") : QStringLiteral("run failed"));
    Attr(QStringLiteral("id"), QStringLiteral("run-%1").arg(index + 1));
    // Failed runs start open, so their details show without a click.
    if (!ok)
        Attr(QStringLiteral("open"), QStringLiteral("open"));
    Start(QStringLiteral("summary"));
    Start(QStringLiteral("h3"));
    Element(QStringLiteral("span"), ok ? QStringLiteral("passed") : QStringLiteral("FAILED"),
            QStringLiteral("verdict"));
    xml_.writeCharacters(QStringLiteral(" "));
    Words(Describe(run.value(QStringLiteral("case"))));
    QString title = QStringLiteral(" · %1 · repeat %2")
                        .arg(Describe(run.value(QStringLiteral("voice"))),
                             Describe(run.value(QStringLiteral("repeat"))));
    const QJsonObject metrics = run.value(QStringLiteral("metrics")).toObject();
    // First audio appears in the summary line only when it is a number.
    if (Number(metrics.value(QStringLiteral("first_audio_ms"))))
        title += QStringLiteral(" · first audio ") +
                 Figure(metrics.value(QStringLiteral("first_audio_ms")), 0, QStringLiteral(" ms"));
    if (!problems.isEmpty())
        title += QStringLiteral(" · ");
    xml_.writeCharacters(title);
    if (!problems.isEmpty())
        Words(Describe(problems.first()));
    End(); // h3
    End(); // summary

    Start(QStringLiteral("div"), QStringLiteral("run-body"));
    // A link to #run-N-body opens the section in browsers that expand
    // details on fragment navigation.
    Attr(QStringLiteral("id"), QStringLiteral("run-%1-body").arg(index + 1));
    // Merged reports name the shard and report a run came from.
    if (const QJsonObject from = run.value(QStringLiteral("from")).toObject(); !from.isEmpty())
        Element(QStringLiteral("p"),
                QStringLiteral("From shard %1, report %2.")
                    .arg(Describe(from.value(QStringLiteral("shard"))),
                         Describe(from.value(QStringLiteral("report")))),
                QStringLiteral("from"));
    Element(QStringLiteral("h4"), QStringLiteral("Problems"));
    List(problems, QStringLiteral("problems"), QStringLiteral("None."));
    Element(QStringLiteral("h4"), QStringLiteral("Messages of the window"));
    List(run.value(QStringLiteral("messages")).toArray(), QStringLiteral("messages"),
         QStringLiteral("None."));
    Figures(run);

    const QJsonArray calls = run.value(QStringLiteral("calls")).toArray();
    Element(QStringLiteral("h4"), QStringLiteral("Calls"));
    if (calls.isEmpty()) {
        Element(QStringLiteral("p"), QStringLiteral("No library call was recorded."),
                QStringLiteral("note"));
    } else {
        Start(QStringLiteral("figure"));
        Start(QStringLiteral("div"), QStringLiteral("scroll"));
        bool unreturned = false;
        // A call without a returned field counts as returned.
        for (const QJsonValue &c : calls)
            unreturned = unreturned || !c.toObject().value(QStringLiteral("returned")).toBool(true);
        const std::optional<PlayerRow> player = Player(run);
        // The wall time of the run, when it is a number, is handed on as the time axis's extent,
        // and the player row when there is one.
        WriteWaterfall(xml_, calls,
                       QStringLiteral("Call waterfall of run %1: %2 calls on a shared time axis%3")
                           .arg(index + 1)
                           .arg(calls.size())
                           .arg(player ? QStringLiteral(", the model player under them") : QString()),
                       Number(run.value(QStringLiteral("wall_ms"))), player ? &*player : nullptr);
        End();
        Start(QStringLiteral("figcaption"), QStringLiteral("legend"));
        Swatch(QStringLiteral("call"), QStringLiteral("other call"));
        for (FetchOutcome o : {FetchOutcome::kBlock, FetchOutcome::kEmpty, FetchOutcome::kLast,
                               FetchOutcome::kError})
            Swatch(OutcomeName(o), QStringLiteral("fetch: ") + OutcomeName(o));
        if (unreturned)
            Swatch(QStringLiteral("never"),
                   QStringLiteral("a call that never returned, until the run ended"));
        if (player)
            Swatch(QStringLiteral("player"), QStringLiteral("the model player playing"));
        if (player && !player->stalls.empty())
            Swatch(QStringLiteral("stall"), QStringLiteral("a stall: waiting for audio"));
        End();
        End();
    }

    // Without a waveform the note from LoadMedia explains why.
    if (media.wave.isEmpty()) {
        Element(QStringLiteral("p"), media.note, QStringLiteral("note media"));
    } else {
        Pictures(media);
    }
    // The sound part appears whenever the output was found, even when it could not be read as
    // sound and so has no pictures.
    if (!media.path.isEmpty())
        Sound(media);
    // The comparison is drawn only for runs given a baseline Media by WriteHtmlReport.
    if (media.before)
        Change(run, media);
    End(); // run-body
    End(); // details
}

// A run whose sound changed against the baseline: the three figures, and
// the old and the new output's waveform and player side by side.
void Page::Change(const QJsonObject &run, const Media &media) {
    const QJsonObject change = run.value(QStringLiteral("change")).toObject();
    Element(QStringLiteral("h4"), QStringLiteral("Change against the baseline"));
    QStringList regressed;
    // The keys of the figures that went beyond their limits.
    for (const QJsonValue &r : change.value(QStringLiteral("regressed")).toArray())
        regressed << r.toString();
    Start(QStringLiteral("p"), QStringLiteral("change"));
    const struct {
        const char *key, *label, *unit;
        int decimals;
    } figures[] = {{"duration_ratio", "duration ratio", "", 3},
                   {"loudness_lu", "loudness", " LU", 1},
                   {"spectral_distance_db", "spectral distance", " dB", 2}};
    for (const auto &f : figures) {
        const QString text = QStringLiteral("%1 %2").arg(QLatin1String(f.label),
                                                          Figure(change.value(QLatin1String(f.key)), f.decimals, QLatin1String(f.unit)));
        // A figure whose key is in regressed gets the "beyond" class, shown in bold red; the
        // others get "within".
        Element(QStringLiteral("span"), text,
                regressed.contains(QLatin1String(f.key)) ? QStringLiteral("beyond") : QStringLiteral("within"));
    }
    End();
    Start(QStringLiteral("div"), QStringLiteral("pair"));
    // Baseline first, then now, side by side in the pair box.
    for (const Media *side : {static_cast<const Media *>(media.before.get()), &media}) {
        Start(QStringLiteral("div"));
        Element(QStringLiteral("h5"), side == &media ? QStringLiteral("Now") : QStringLiteral("Baseline"));
        if (side->wave.isEmpty()) {
            Element(QStringLiteral("p"), side->note, QStringLiteral("note media"));
        } else {
            Void(QStringLiteral("img"));
            Attr(QStringLiteral("class"), QStringLiteral("waveform"));
            Attr(QStringLiteral("width"), QString::number(kPictureWidth));
            Attr(QStringLiteral("height"), QString::number(kWaveHeight));
            Attr(QStringLiteral("alt"), QStringLiteral("Waveform of %1, %2")
                                            .arg(side->name, QStringLiteral("0 s to %1").arg(Seconds(side->seconds))));
            Attr(QStringLiteral("src"), QStringLiteral("data:image/png;base64,") +
                                            QString::fromLatin1(side->wave.toBase64()));
        }
        if (!side->path.isEmpty())
            Sound(*side);
        End();
    }
    End(); // pair
}

// The contract checks counted as the runs are, and the failed ones, each a
// link to its row in the table.
void Page::CheckTotals(const QJsonArray &checks) {
    // No checks, no totals line.
    if (checks.isEmpty())
        return;
    QList<int> failed;
    // A check without ok counts as failed.
    for (int i = 0; i < checks.size(); ++i)
        if (!checks.at(i).toObject().value(QStringLiteral("ok")).toBool())
            failed << i;
    Start(QStringLiteral("p"), QStringLiteral("totals checks"));
    Element(QStringLiteral("span"), QStringLiteral("%1 contract checks").arg(checks.size()));
    Element(QStringLiteral("span"), QStringLiteral("%1 passed").arg(checks.size() - failed.size()),
            QStringLiteral("passed"));
    Element(QStringLiteral("span"), QStringLiteral("%1 failed").arg(failed.size()),
            QStringLiteral("failed"));
    End();
    if (failed.isEmpty())
        return;
    constexpr int kListedFailures = 10;
    Start(QStringLiteral("ul"), QStringLiteral("failures checks"));
    // At most ten links, each to #check-N, which matches the row id Contract writes.
    for (int i : failed.mid(0, kListedFailures)) {
        const QJsonObject c = checks.at(i).toObject();
        Start(QStringLiteral("li"));
        Start(QStringLiteral("a"));
        Attr(QStringLiteral("href"), QStringLiteral("#check-%1").arg(i + 1));
        xml_.writeCharacters(Describe(c.value(QStringLiteral("check"))));
        End();
        xml_.writeCharacters(QStringLiteral(": ") + Describe(c.value(QStringLiteral("outcome"))));
        const QJsonValue detail = c.value(QStringLiteral("detail"));
        // The detail follows only when it is a non-empty string.
        if (detail.isString() && !detail.toString().isEmpty()) {
            xml_.writeCharacters(QStringLiteral(", "));
            Words(detail.toString());
        }
        End();
    }
    if (failed.size() > kListedFailures)
        Element(QStringLiteral("li"), QStringLiteral("and %1 more failed checks below")
                                          .arg(failed.size() - kListedFailures));
    End();
}

void Page::Contract(const QJsonArray &checks) {
    // A report without contract checks has no section for them.
    if (checks.isEmpty())
        return;
    Start(QStringLiteral("section"));
    Element(QStringLiteral("h2"), QStringLiteral("Contract checks"));
    Start(QStringLiteral("div"), QStringLiteral("scroll"));
    Start(QStringLiteral("table"), QStringLiteral("contract"));
    Start(QStringLiteral("thead"));
    Start(QStringLiteral("tr"));
    for (const char *h : {"Check", "Outcome", "Codes", "Detail"})
        Element(QStringLiteral("th"), QLatin1String(h));
    End();
    End();
    Start(QStringLiteral("tbody"));
    for (int i = 0; i < checks.size(); ++i) {
        const QJsonObject c = checks.at(i).toObject();
        const bool ok = c.value(QStringLiteral("ok")).toBool();
        Start(QStringLiteral("tr"), ok ? QStringLiteral("passed") : QStringLiteral("failed"));
        // The row id, counting from 1, is the target of the links CheckTotals writes.
        Attr(QStringLiteral("id"), QStringLiteral("check-%1").arg(i + 1));
        Start(QStringLiteral("th"));
        Attr(QStringLiteral("scope"), QStringLiteral("row"));
        xml_.writeCharacters(Describe(c.value(QStringLiteral("check"))));
        End();
        Element(QStringLiteral("td"), Describe(c.value(QStringLiteral("outcome"))));
        QStringList codes;
        for (const QJsonValue &code : c.value(QStringLiteral("codes")).toArray())
            codes << Describe(code);
        Element(QStringLiteral("td"), codes.join(QStringLiteral(", ")));
        const QJsonValue detail = c.value(QStringLiteral("detail"));
        // A missing or null detail leaves the cell empty rather than showing the dash.
        Element(QStringLiteral("td"),
                detail.isUndefined() || detail.isNull() ? QString() : Describe(detail));
        End();
    }
    End();
    End();
    End();
    End();
}

void Page::Write(const QJsonObject &report, const std::vector<Media> &media) {
    // The HTML doctype is written as a DTD, which the writer passes through as it is.
    xml_.writeDTD(QStringLiteral("<!DOCTYPE html>"));
    Start(QStringLiteral("html"));
    Attr(QStringLiteral("lang"), QStringLiteral("en"));
    Head(report);
    Start(QStringLiteral("body"));
    Header(report);
    Start(QStringLiteral("main"));
    Speakers(report.value(QStringLiteral("summary")).toObject());
    // The ramp and soak sections are written by functions from elsewhere into the same writer,
    // between the speakers and the runs.
    WriteRampSection(xml_, report);
    WriteSoakSection(xml_, report);
    const QJsonArray runs = report.value(QStringLiteral("runs")).toArray();
    Start(QStringLiteral("section"));
    Element(QStringLiteral("h2"), QStringLiteral("Runs"));
    if (runs.isEmpty())
        Element(QStringLiteral("p"), QStringLiteral("This report holds no runs."),
                QStringLiteral("note"));
    for (int i = 0; i < runs.size(); ++i)
        Run(runs.at(i).toObject(), i, media[size_t(i)]);
    End(); // section
    Contract(report.value(QStringLiteral("contract")).toArray());
    End(); // main
    End(); // body
    End(); // html
    // A closing newline after the html element.
    xml_.writeCharacters(QStringLiteral("\n"));
}

QByteArray Render(const QJsonObject &report, const std::vector<Media> &media) {
    QByteArray out;
    // A fresh Page per render, so the second render starts from an empty array.
    Page(&out).Write(report, media);
    return out;
}

} // namespace

bool WriteHtmlReport(const QJsonObject &report, const QString &file, QString *error) {
    // One Media per run, in run order, which Page::Write relies on.
    const QJsonArray runs = report.value(QStringLiteral("runs")).toArray();
    const QJsonValue outDir = report.value(QStringLiteral("out_dir"));
    std::vector<Media> media;
    media.reserve(size_t(runs.size()));
    for (const QJsonValue &run : runs) {
        // A merged report's run keeps its outputs in its own shard's out-dir.
        const QJsonValue from = run.toObject().value(QStringLiteral("from"));
        // A merged run keeps the out_dir of its shard in its from object; other runs use the
        // report's.
        media.push_back(LoadMedia(run.toObject(), from.isObject()
                                                      ? from.toObject().value(QStringLiteral("out_dir"))
                                                      : outDir));
    }
    for (qsizetype i = 0; i < runs.size(); ++i) {
        const QJsonObject change = runs[i][QLatin1String("change")].toObject();
        const QString old = change.value(QStringLiteral("baseline_output")).toString();
        // A baseline output is loaded only for runs whose change lists a regression and names that
        // output.
        if (!change.value(QStringLiteral("regressed")).toArray().isEmpty() && !old.isEmpty()) {
            const QFileInfo info(old);
            // A run object holding only the output name: the baseline side gets pictures but no
            // seams, defects or silence lengths.
            media[size_t(i)].before = std::make_shared<Media>(
                LoadMedia(QJsonObject{{"output", info.fileName()}}, info.absolutePath()));
        }
    }

    // Sound goes into the page in run order while the page stays within its budget.
    qint64 size = Render(report, media).size();
    // Each run's output, then its baseline's, so sound is handed out in run order.
    std::vector<Media *> players;
    for (Media &m : media) {
        players.push_back(&m);
        if (m.before)
            players.push_back(m.before.get());
    }
    for (Media *player : players) {
        Media &m = *player;
        // Outputs that were not found, or that are too large, are skipped.
        if (m.path.isEmpty() || m.tooBigToInline)
            continue;
        // Base64 growth plus some room for the element; e.g. 300000 bytes grow the page by 400064.
        const qint64 grows = (m.size + 2) / 3 * 4 + 64;
        // continue, not break: a later, smaller output may still fit.
        if (size + grows > kPageBudget)
            continue;
        QFile wav(m.path);
        if (!wav.open(QIODevice::ReadOnly))
            continue;
        m.sound = wav.readAll();
        // A size that no longer matches the one on disk drops the sound, keeping the budget
        // estimate right.
        if (m.sound.size() != m.size) {
            m.sound.clear();
            continue;
        }
        size += grows;
    }
    // The second render, with the sounds that fit.
    const QByteArray page = Render(report, media);

    // QSaveFile replaces the file only on commit, so a failed write leaves any earlier report in
    // place.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(page) != page.size() || !out.commit()) {
        if (error)
            *error =
                QStringLiteral("cannot write the HTML report %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

} // namespace checkhtml
