// JUnit XML from a report's JSON form. The shape is the one that the
// common consumers read alike: root totals, a testsuite per speaker, one
// named "contract" and one named "baseline", each with its time, start and
// host, <properties>, <system-out> and <system-err>; a testcase per run,
// check and baseline comparison with its real time, and at most one
// <failure> (a judged fault) or <error> (a run that crashed, hung or was
// interrupted), each with a type and a one-line message. A ramp adds a
// testsuite "ramp" (a testcase per level, those past capacity skipped, and
// one for the capacity), a soak one named "soak".

#include "junit.h"
#include "ramp.h"
#include "report.h"
#include "soak.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QSaveFile>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>

namespace check {

namespace {

// The cap on a one-line message, counting the ellipsis that OneLine adds.
constexpr qsizetype kMessageChars = 200;

// A case is a failure or an error only when type is non-empty; error then selects the element. A
// skipped case with an empty type counts as neither.
struct TestCase {
    QString name;
    double seconds = 0;
    bool error = false;     // <error> instead of <failure>
    bool skipped = false;   // <skipped> with the message, not a fault
    QString type;           // empty: passed
    QString message;        // one line
    QString text;           // in full; empty when the message says it all
};

struct TestSuite {
    QString name;
    QList<TestCase> cases;
    // Counts faults written as <failure>: a non-empty type with error unset.
    int failures() const {
        int n = 0;
        for (const TestCase &c : cases)
            n += !c.type.isEmpty() && !c.error;
        return n;
    }
    // Counts faults written as <error>: a non-empty type with error set.
    int errors() const {
        int n = 0;
        for (const TestCase &c : cases)
            n += !c.type.isEmpty() && c.error;
        return n;
    }
    int skipped() const {
        int n = 0;
        for (const TestCase &c : cases)
            n += c.skipped;
        return n;
    }
    double seconds() const {
        double s = 0;
        for (const TestCase &c : cases)
            s += c.seconds;
        return s;
    }
};

// Text as XML 1.0 can hold it: characters it forbids become U+FFFD.
QString XmlSafe(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
        } else if (c.isSurrogate() || (c.unicode() < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
                   c.unicode() == 0xFFFE || c.unicode() == 0xFFFF)
            out += QChar(0xFFFD);
        else
            out += c;
    }
    return out;
}

QString OneLine(const QString &text) {
    // simplified() turns newlines and runs of whitespace into single spaces. A longer line is cut
    // to 199 characters plus "…", so the result is exactly 200.
    QString line = text.simplified();
    if (line.size() > kMessageChars)
        line = line.left(kMessageChars - 1) + QChar(0x2026);
    return line;
}

// A fault: its message is the first of the lines on one line, and how
// many problems follow when counted; the text holds every line unless the
// message already says all of it.
void Fault(TestCase *c, const QString &type, const QStringList &lines, bool countMore) {
    c->type = type;
    // With no lines, the type itself becomes the message.
    const QStringList all = lines.isEmpty() ? QStringList{type} : lines;
    c->message = OneLine(XmlSafe(all.first()));
    // With countMore, the lines {"x","y","z"} give the message "x (+2 more)" and the text
    // "x\ny\nz".
    if (countMore && all.size() > 1)
        c->message += QStringLiteral(" (+%1 more)").arg(all.size() - 1);
    const QString text = XmlSafe(all.join('\n'));
    // A single short line makes the text equal to the message, so the text is dropped. A line that
    // OneLine truncated or re-spaced keeps its full text.
    c->text = text == c->message ? QString() : text;
}

// Non-numbers, NaN, infinities, zero and negatives all give 0; 1500 ms gives 1.5.
double Seconds(const QJsonValue &ms) {
    const double v = ms.toDouble();
    return ms.isDouble() && std::isfinite(v) && v > 0 ? v / 1000 : 0;
}

// A value that is not an array gives an empty list, and elements that are not strings become empty
// strings.
QStringList StringsOf(const QJsonValue &array) {
    QStringList out;
    for (const QJsonValue &v : array.toArray())
        out << v.toString();
    return out;
}

TestCase RunCase(const QJsonObject &run) {
    TestCase c;
    // The name is the case and the repeat joined by "#", e.g. "hello#2".
    c.name = QStringLiteral("%1#%2").arg(run[QLatin1String("case")].toString()).arg(run[QLatin1String("repeat")].toInt());
    // When the key wall_ms is present it is used even if its value is unusable, in which case
    // Seconds gives 0 and total_ms is not tried.
    c.seconds = run.contains(QLatin1String("wall_ms")) ? Seconds(run[QLatin1String("wall_ms")])
                                                        : Seconds(run[QLatin1String("metrics")][QLatin1String("total_ms")]);
    QString outcome = run[QLatin1String("outcome")].toString();
    // The interrupted flag overrides whatever outcome the run recorded.
    if (run[QLatin1String("interrupted")].toBool())
        outcome = QStringLiteral("interrupted");
    const QStringList problems = StringsOf(run[QLatin1String("problems")]);
    // Crashed, hung and interrupted runs become <error> even when ok is true. Otherwise a run that
    // is not ok becomes a "failed" <failure>, and any other run passes.
    if (outcome == u"crashed" || outcome == u"hung" || outcome == u"interrupted") {
        c.error = true;
        Fault(&c, outcome, problems, true);
    } else if (!run[QLatin1String("ok")].toBool())
        Fault(&c, QStringLiteral("failed"), problems, true);
    return c;
}

TestCase CheckCase(const QJsonObject &check) {
    TestCase c;
    c.name = check[QLatin1String("check")].toString();
    c.seconds = Seconds(check[QLatin1String("wall_ms")]);
    const QString outcome = check[QLatin1String("outcome")].toString();
    // An ok check passes whatever its outcome says.
    if (check[QLatin1String("ok")].toBool())
        return c;
    // The detail: the verdict, then the remarks and the codes seen.
    c.error = outcome == u"crashed" || outcome == u"hung" || outcome == u"interrupted";
    Fault(&c, outcome.isEmpty() ? QStringLiteral("fail") : outcome,
          check[QLatin1String("detail")].toString().split(QStringLiteral("; "), Qt::SkipEmptyParts), false);
    return c;
}

// The baseline's testcases: one per speaker and figure compared and one
// per case and speaker that regressed. A report without the per-figure
// results gets a failed testcase per regression it lists.
QList<TestCase> BaselineCases(const QJsonObject &summary) {
    QList<TestCase> cases;
    const QJsonArray checks = summary[QLatin1String("baseline_checks")].toArray();
    const QJsonArray regressed = summary[QLatin1String("regressed_cases")].toArray();
    // The key's presence decides the path: a report with an empty baseline_checks array yields no
    // cases rather than falling back to the regressions list.
    if (!summary.contains(QLatin1String("baseline_checks"))) {
        int n = 0;
        for (const QString &r : StringsOf(summary[QLatin1String("regressions")])) {
            TestCase t;
            // Numbered from 1 in the list's order, e.g. "regression 1".
            t.name = QStringLiteral("regression %1").arg(++n);
            Fault(&t, QStringLiteral("regression"), {r}, false);
            cases.append(t);
        }
        return cases;
    }
    for (const QJsonValue &c : checks) {
        TestCase t;
        t.name = QStringLiteral("%1 %2").arg(c[QLatin1String("voice")].toString(), c[QLatin1String("figure")].toString());
        // A figure that held gets a passing case with an empty type.
        if (!c[QLatin1String("ok")].toBool())
            Fault(&t, QStringLiteral("regression"), {c[QLatin1String("detail")].toString()}, false);
        cases.append(t);
    }
    // Every listed regressed case is a failure; the list carries no ok flag.
    for (const QJsonValue &c : regressed) {
        TestCase t;
        t.name = QStringLiteral("case %1, %2").arg(c[QLatin1String("case")].toString(), c[QLatin1String("voice")].toString());
        Fault(&t, QStringLiteral("regression"), {c[QLatin1String("detail")].toString()}, false);
        cases.append(t);
    }
    return cases;
}

// A testcase per level, those past capacity skipped with their failures,
// and the capacity against its minimum.
QList<TestCase> RampCases(const QJsonObject &report) {
    QList<TestCase> cases;
    for (const QJsonValue &l : report[QLatin1String("ramp")].toArray()) {
        TestCase c;
        c.name = QStringLiteral("level %1").arg(l[QLatin1String("level")].toInt());
        // wall_s is already in seconds and is used as read; it does not go through Seconds.
        c.seconds = l[QLatin1String("wall_s")].toDouble();
        if (l[QLatin1String("past_capacity")].toBool()) {
            // A skipped level carries only a message and no type, so it counts in the skipped
            // total but not among failures or errors.
            c.skipped = true;
            c.message = XmlSafe(l[QLatin1String("failed")].toInt() > 0 ? LevelFailures(l.toObject())
                                                                        : QStringLiteral("past capacity"));
        }
        cases.append(c);
    }
    TestCase capacity;
    capacity.name = QStringLiteral("capacity");
    // The capacity case fails only when CapacityShortfall returns text. Its lines are the
    // shortfall first, then the failures of each level that had any.
    if (const QString shortfall = CapacityShortfall(report); !shortfall.isEmpty()) {
        QStringList lines{shortfall};
        for (const QJsonValue &l : report[QLatin1String("ramp")].toArray())
            if (l[QLatin1String("failed")].toInt() > 0)
                lines << LevelFailures(l.toObject());
        Fault(&capacity, QStringLiteral("capacity"), lines, false);
    }
    cases.append(capacity);
    return cases;
}

TestCase SoakCase(const QJsonObject &report) {
    const QJsonObject soak = report[QLatin1String("soak")].toObject();
    TestCase c;
    // The name is the conversion count, e.g. "40 conversions".
    c.name = QStringLiteral("%1 conversions").arg(soak[QLatin1String("conversions")].toInt());
    if (!soak[QLatin1String("ok")].toBool())
        Fault(&c, QStringLiteral("leak"), SoakText(report).trimmed().split('\n'), false);
    // The message: the first problem, with its figures.
    if (!c.type.isEmpty() && !soak[QLatin1String("problems")].toArray().isEmpty())
        c.message = OneLine(XmlSafe(soak[QLatin1String("problems")][0].toString()));
    return c;
}

QList<TestSuite> Suites(const QJsonObject &report) {
    QList<TestSuite> suites;
    for (const QJsonValue &r : report[QLatin1String("runs")].toArray()) {
        const QString voice = r[QLatin1String("voice")].toString();
        // One suite per voice, in the order the voices first appear among the runs.
        auto it = std::find_if(suites.begin(), suites.end(), [&](const TestSuite &s) { return s.name == voice; });
        if (it == suites.end()) {
            suites.append({voice, {}});
            // The iterator is taken again after append, because the earlier one was end() and
            // append may reallocate the list.
            it = suites.end() - 1;
        }
        it->cases.append(RunCase(r.toObject()));
    }
    const QJsonArray contract = report[QLatin1String("contract")].toArray();
    // An empty or missing contract adds no suite.
    if (!contract.isEmpty()) {
        TestSuite s{QStringLiteral("contract"), {}};
        for (const QJsonValue &c : contract)
            s.cases.append(CheckCase(c.toObject()));
        suites.append(s);
    }
    const QJsonObject summary = report[QLatin1String("summary")].toObject();
    // A baseline suite is added when the summary has a baseline key or a non-empty regressions
    // list.
    if (summary.contains(QLatin1String("baseline")) || !summary[QLatin1String("regressions")].toArray().isEmpty())
        suites.append({QStringLiteral("baseline"), BaselineCases(summary)});
    const QJsonValue merge = report[QLatin1String("merge")];
    // The shards suite exists only when merge is an object. Its single case fails with the partial
    // text when ok is not true.
    if (merge.isObject()) {
        TestCase t;
        t.name = QStringLiteral("all shards merged");
        if (!merge[QLatin1String("ok")].toBool())
            Fault(&t, QStringLiteral("missing shards"), {merge[QLatin1String("partial")].toString()}, false);
        suites.append({QStringLiteral("shards"), {t}});
    }
    // Suites follow in a fixed order: voices, contract, baseline, shards, ramp, soak.
    if (report.contains(QLatin1String("ramp")))
        suites.append({QStringLiteral("ramp"), RampCases(report)});
    if (report.contains(QLatin1String("soak")))
        suites.append({QStringLiteral("soak"), {SoakCase(report)}});
    return suites;
}

// When the report's runs began, in UTC without a zone (the form the Ant
// schema takes); the report's date for a report without its start.
QString Timestamp(const QJsonObject &report) {
    // started is tried before date. Each must parse as ISO 8601 with optional milliseconds; the
    // result is converted to UTC and written without a zone suffix.
    for (const char *key : {"started", "date"}) {
        const QDateTime t = QDateTime::fromString(report[QLatin1String(key)].toString(), Qt::ISODateWithMs);
        if (t.isValid())
            return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    }
    // When neither key parses, the Unix epoch is written.
    return QStringLiteral("1970-01-01T00:00:00");
}

// Three decimals: millisecond resolution.
QString Time(double seconds) { return QString::number(seconds, 'f', 3); }

} // namespace

bool WriteJUnit(const QJsonObject &report, const QString &file, QString *error) {
    const QList<TestSuite> suites = Suites(report);
    const QString timestamp = Timestamp(report);
    // Whitespace is collapsed so the hostname stays on one line; an empty host becomes
    // "localhost".
    QString host = XmlSafe(report[QLatin1String("host")].toString().simplified());
    if (host.isEmpty())
        host = QStringLiteral("localhost");
    // The same properties are written into every suite. Missing keys give empty strings or 0.
    const QList<std::pair<QString, QString>> properties = {
        {"library.path", report[QLatin1String("library")][QLatin1String("path")].toString()},
        {"library.version", report[QLatin1String("library")][QLatin1String("version")].toString()},
        {"tool.version", report[QLatin1String("version")].toString()},
        {"poll_ms", QString::number(report[QLatin1String("poll_ms")].toDouble())},
        {"timeout_s", QString::number(report[QLatin1String("timeout_s")].toDouble())},
        {"jobs", QString::number(report[QLatin1String("jobs")].toInt())},
    };

    // Root totals are summed from the suites so they always match them. The root carries no
    // skipped count.
    int tests = 0, failures = 0, errors = 0;
    double seconds = 0;
    for (const TestSuite &s : suites) {
        tests += int(s.cases.size());
        failures += s.failures();
        errors += s.errors();
        seconds += s.seconds();
    }

    QByteArray xml;
    QXmlStreamWriter w(&xml);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("testsuites"));
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("ttsprobe-check"));
    w.writeAttribute(QStringLiteral("tests"), QString::number(tests));
    w.writeAttribute(QStringLiteral("failures"), QString::number(failures));
    w.writeAttribute(QStringLiteral("errors"), QString::number(errors));
    w.writeAttribute(QStringLiteral("time"), Time(seconds));
    // The suite's id is its index in the order built by Suites.
    for (qsizetype id = 0; id < suites.size(); ++id) {
        const TestSuite &s = suites[id];
        const QString name = XmlSafe(s.name);
        w.writeStartElement(QStringLiteral("testsuite"));
        w.writeAttribute(QStringLiteral("name"), name);
        w.writeAttribute(QStringLiteral("tests"), QString::number(s.cases.size()));
        w.writeAttribute(QStringLiteral("failures"), QString::number(s.failures()));
        w.writeAttribute(QStringLiteral("errors"), QString::number(s.errors()));
        // The skipped attribute is written only when at least one case was skipped.
        if (s.skipped())
            w.writeAttribute(QStringLiteral("skipped"), QString::number(s.skipped()));
        w.writeAttribute(QStringLiteral("time"), Time(s.seconds()));
        w.writeAttribute(QStringLiteral("timestamp"), timestamp);
        w.writeAttribute(QStringLiteral("hostname"), host);
        w.writeAttribute(QStringLiteral("id"), QString::number(id));
        w.writeAttribute(QStringLiteral("package"), QStringLiteral("ttsprobe-check"));
        w.writeStartElement(QStringLiteral("properties"));
        for (const auto &[key, value] : properties) {
            w.writeEmptyElement(QStringLiteral("property"));
            w.writeAttribute(QStringLiteral("name"), key);
            w.writeAttribute(QStringLiteral("value"), XmlSafe(value));
        }
        w.writeEndElement();
        for (const TestCase &c : s.cases) {
            w.writeStartElement(QStringLiteral("testcase"));
            w.writeAttribute(QStringLiteral("name"), XmlSafe(c.name));
            // The classname is the suite name, so cases group under their speaker, contract and so
            // on.
            w.writeAttribute(QStringLiteral("classname"), name);
            w.writeAttribute(QStringLiteral("time"), Time(c.seconds));
            // A skipped case writes <skipped> with its message. A case could also carry a fault,
            // though RampCases never sets both.
            if (c.skipped) {
                w.writeEmptyElement(QStringLiteral("skipped"));
                w.writeAttribute(QStringLiteral("message"), c.message);
            }
            if (!c.type.isEmpty()) {
                w.writeStartElement(c.error ? QStringLiteral("error") : QStringLiteral("failure"));
                w.writeAttribute(QStringLiteral("type"), c.type);
                w.writeAttribute(QStringLiteral("message"), c.message);
                // The full text is written as character data only when Fault kept it, that is,
                // when it says more than the message.
                if (!c.text.isEmpty())
                    w.writeCharacters(c.text);
                w.writeEndElement();
            }
            w.writeEndElement();
        }
        // Empty <system-out> and <system-err> are always written.
        w.writeTextElement(QStringLiteral("system-out"), QString());
        w.writeTextElement(QStringLiteral("system-err"), QString());
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();

    QSaveFile out(file);
    // The whole document is built in memory first. QSaveFile replaces the target only on commit,
    // so a failed or short write leaves any earlier file in place. The error pointer must not be
    // null.
    if (!out.open(QIODevice::WriteOnly) || out.write(xml) != xml.size() || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

void AddChildFacts(QJsonObject *record, const ChildOutcome &outcome) {
    // An end at or before the start gives 0 ms. Otherwise the difference is in ns: 1234567 ns
    // gives 1.234567 ms, which the next line rounds to 1.235.
    const double ms = outcome.endNs > outcome.startNs ? double(outcome.endNs - outcome.startNs) / 1e6 : 0;
    record->insert("wall_ms", std::round(ms * 1000) / 1000);
    // wall_ms is always refreshed, but an outcome already in the record is kept.
    if (record->contains(QLatin1String("outcome")))
        return;
    // Precedence runs interrupted, then hung (timed out), then crashed, then pass or fail from ok.
    // A missing ok gives "fail", and a crash counts only for a child that started and ended with a
    // signal or a non-zero exit status.
    QString name = record->value(QLatin1String("ok")).toBool() ? QStringLiteral("pass") : QStringLiteral("fail");
    if (outcome.interrupted)
        name = QStringLiteral("interrupted");
    else if (outcome.timedOut)
        name = QStringLiteral("hung");
    else if (outcome.started && (outcome.signal || outcome.exitStatus))
        name = QStringLiteral("crashed");
    record->insert("outcome", name);
}

} // namespace check
