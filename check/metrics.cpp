/*
 * Turns a probe report into metrics text in the Prometheus exposition format and writes it to a
 * file. MetricsFromReport pulls the runs, the contract checks, a login flag, whether a ramp ran
 * and its capacity into a MetricsInput. MetricsText renders that input through Writer, which emits
 * each family's HELP and TYPE lines followed by its samples. WriteMetrics writes the text to a
 * temporary file and renames it over the target.
 */
#include "metrics.h"

#include "stats.h"

#include <QFile>
#include <QJsonObject>
#include <QMap>

#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace check {

namespace {

// Escapes backslash, double quote and newline, the characters a label value must escape. Other
// bytes of the UTF-8 text pass through unchanged.
QByteArray Escape(const QString &value) {
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

using Labels = QList<QPair<const char *, QString>>;

QByteArray Number(double v) {
    if (std::isnan(v))
        return "NaN";
    return QByteArray::number(v, 'g', 10);
}

class Writer {
public:
    void family(const char *name, const char *type, const char *help) {
        text_ += QByteArray("# HELP ") + name + ' ' + help + '\n';
        text_ += QByteArray("# TYPE ") + name + ' ' + type + '\n';
    }
    // Labels follow the metric name in braces as key="value" pairs joined by commas. With no
    // labels the name stands bare.
    void sample(const QByteArray &name, const Labels &labels, double value) {
        text_ += name;
        if (!labels.isEmpty()) {
            QByteArrayList parts;
            for (const auto &[key, v] : labels)
                parts << QByteArray(key) + "=\"" + Escape(v) + '"';
            text_ += '{' + parts.join(',') + '}';
        }
        text_ += ' ' + Number(value) + '\n';
    }
    QByteArray text() const { return text_; }

private:
    QByteArray text_;
};

// Returns speakers in order of first appearance, so the output follows the runs. A run without a
// voice counts under the empty name.
QStringList VoiceOrder(const QJsonArray &runs) {
    QStringList voices;
    for (const QJsonValue &r : runs)
        if (const QString v = r[QLatin1String("voice")].toString(); !voices.contains(v))
            voices << v;
    return voices;
}

// A summary per speaker of one run metric, scaled.
void Summary(Writer &w, const QJsonArray &runs, const char *name, const char *help, const char *key, double scale) {
    w.family(name, "summary", help);
    for (const QString &voice : VoiceOrder(runs)) {
        // Only numeric values from this speaker's runs are kept, and they are scaled:
        // first_audio_ms 250 with scale 0.001 becomes 0.25 seconds.
        std::vector<double> values;
        for (const QJsonValue &r : runs) {
            const QJsonValue v = r[QLatin1String("metrics")][QLatin1String(key)];
            if (r[QLatin1String("voice")].toString() == voice && v.isDouble())
                values.push_back(v.toDouble() * scale);
        }
        double sum = 0;
        for (double v : values)
            sum += v;
        // Writes the 0.5 and 0.95 quantiles, or NaN when Percentile gives no value. A speaker with
        // no usable values still gets sum 0 and count 0.
        for (const auto &[q, p] : {std::pair{"0.5", 50.0}, std::pair{"0.95", 95.0}})
            w.sample(name, {{"voice", voice}, {"quantile", QLatin1String(q)}}, Percentile(values, p).value_or(NAN));
        w.sample(QByteArray(name) + "_sum", {{"voice", voice}}, sum);
        w.sample(QByteArray(name) + "_count", {{"voice", voice}}, double(values.size()));
    }
}

} // namespace

// up holds when any run's SpLogin call answered code 0, or when a good-calls contract check
// passed. A non-numeric code does not count.
bool LoggedIn(const QJsonArray &runs, const QJsonArray &contract) {
    for (const QJsonValue &r : runs)
        for (const QJsonValue &c : r[QLatin1String("calls")].toArray())
            if (c[QLatin1String("call")].toString() == QLatin1String("SpLogin") && c[QLatin1String("code")].isDouble() &&
                c[QLatin1String("code")].toInt() == 0)
                return true;
    for (const QJsonValue &c : contract)
        if (c[QLatin1String("check")].toString() == QLatin1String("good-calls") && c[QLatin1String("ok")].toBool())
            return true;
    return false;
}

MetricsInput MetricsFromReport(const QJsonObject &report, double timestamp) {
    MetricsInput figures;
    figures.timestamp = timestamp;
    figures.runs = report[QLatin1String("runs")].toArray();
    figures.contract = report[QLatin1String("contract")].toArray();
    figures.up = LoggedIn(figures.runs, figures.contract);
    // A ramp is recognised by the presence of its key alone. capacity is set only when the summary
    // holds a number there.
    figures.ramp = report.contains(QLatin1String("ramp"));
    if (const QJsonValue capacity = report[QLatin1String("summary")][QLatin1String("capacity")]; capacity.isDouble())
        figures.capacity = capacity.toInt();
    return figures;
}

QByteArray MetricsText(const MetricsInput &in) {
    Writer w;
    w.family("ttsprobe_up", "gauge", "1 when the speech library loaded and logged in during the last probe, else 0.");
    w.sample("ttsprobe_up", {}, in.up ? 1 : 0);
    w.family("ttsprobe_last_run_timestamp_seconds", "gauge", "When the last probe ended, in seconds since the epoch.");
    // The timestamp is floored to whole seconds.
    w.sample("ttsprobe_last_run_timestamp_seconds", {}, std::floor(in.timestamp));

    const QStringList voices = VoiceOrder(in.runs);
    w.family("ttsprobe_runs", "gauge", "Conversion runs of the last probe by speaker and result.");
    for (const QString &voice : voices) {
        int passed = 0, failed = 0;
        // A run whose ok is missing or not true counts as failed.
        for (const QJsonValue &r : in.runs)
            if (r[QLatin1String("voice")].toString() == voice)
                ++(r[QLatin1String("ok")].toBool() ? passed : failed);
        w.sample("ttsprobe_runs", {{"voice", voice}, {"result", QStringLiteral("passed")}}, passed);
        w.sample("ttsprobe_runs", {{"voice", voice}, {"result", QStringLiteral("failed")}}, failed);
    }
    Summary(w, in.runs, "ttsprobe_first_audio_seconds",
            "Time from the text put to the first fetch that brought audio, by speaker.", "first_audio_ms", 0.001);
    Summary(w, in.runs, "ttsprobe_rtf", "Real-time factor of the runs, by speaker.", "rtf", 1);

    w.family("ttsprobe_errors", "gauge", "Library calls of the last probe that answered an error code.");
    for (const QString &voice : voices) {
        // QMap orders its keys, so order keeps each call-and-code pair in the order first met.
        // Code 0 and non-numeric codes are not counted as errors.
        QList<QPair<QString, int>> order;
        QMap<QPair<QString, int>, int> counts;
        for (const QJsonValue &r : in.runs) {
            if (r[QLatin1String("voice")].toString() != voice)
                continue;
            for (const QJsonValue &c : r[QLatin1String("calls")].toArray()) {
                const QJsonValue code = c[QLatin1String("code")];
                if (!code.isDouble() || code.toInt() == 0)
                    continue;
                const QPair<QString, int> key{c[QLatin1String("call")].toString(), code.toInt()};
                if (!counts.contains(key))
                    order << key;
                ++counts[key];
            }
        }
        for (const auto &key : order)
            w.sample("ttsprobe_errors", {{"voice", voice}, {"call", key.first}, {"code", QString::number(key.second)}},
                     counts.value(key));
    }

    // With no contract checks, the whole family is left out.
    if (!in.contract.isEmpty()) {
        w.family("ttsprobe_contract_checks", "gauge", "Interface contract checks of the last probe by outcome.");
        // All five outcomes are written, zeros included, so each series appears on every probe. An
        // outcome outside this list is not counted.
        for (const char *outcome : {"pass", "fail", "crashed", "hung", "interrupted"}) {
            int n = 0;
            for (const QJsonValue &c : in.contract)
                n += c[QLatin1String("outcome")].toString() == QLatin1String(outcome) ? 1 : 0;
            w.sample("ttsprobe_contract_checks", {{"outcome", QLatin1String(outcome)}}, n);
        }
    }
    if (in.ramp) {
        w.family("ttsprobe_capacity_sessions", "gauge",
                 "Sessions at once the service held in the last ramp without a failure; 0 when the first level failed.");
        // A ramp with no numeric capacity reports 0.
        w.sample("ttsprobe_capacity_sessions", {}, in.capacity.value_or(0));
    }
    return w.text();
}

bool WriteMetrics(const QByteArray &text, const QString &file, QString *error) {
    // Writes file.tmp first and then renames it onto file. On any failure the temporary file is
    // removed and file is not replaced.
    const QString tmp = file + QStringLiteral(".tmp");
    QFile out(tmp);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text) != text.size() || !out.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(tmp, out.errorString());
        out.close();
        QFile::remove(tmp);
        return false;
    }
    out.close();
    // errno is read in the message right after the failed rename, before another call can change
    // it.
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(file).constData()) != 0) {
        *error = QStringLiteral("cannot rename %1 to %2: %3").arg(tmp, file, QString::fromLocal8Bit(std::strerror(errno)));
        QFile::remove(tmp);
        return false;
    }
    return true;
}

} // namespace check
