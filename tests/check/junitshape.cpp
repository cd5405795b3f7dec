/*
 * Walks a JUnit document once with a streaming reader and fills a JUnitRead with structural faults
 * and one comparison line each for the root, every suite and every testcase. The root's declared
 * totals are kept apart. As each suite opens, its declared totals are added to a running sum,
 * while its testcases' counts build up as they are read and are compared with the declared ones at
 * the suite's end tag. The suite's children are recorded by name so their order can be matched
 * against one pattern when it closes. After the input ends, the root's totals are compared with
 * the suites' sums.
 */
#include "junitshape.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <cmath>

namespace {

// One to three fractional digits after at least one whole digit: "0.5" and "12.345" match, while
// "12", ".5" and "1.2345" do not.
const QRegularExpression kDecimal(QStringLiteral("^[0-9]+\\.[0-9]{1,3}$"));
// Date and time to the second, joined by T, with no fraction and no zone, so a trailing Z or
// offset fails.
const QRegularExpression kTimestamp(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$"));
// The children's names, joined by spaces, must be properties, then any number of testcases, then
// system-out and system-err; a missing properties or a repeated system-out fails.
const QRegularExpression kSuiteOrder(QStringLiteral("^properties( testcase)* system-out system-err$"));

struct Totals {
    int tests = 0, failures = 0, errors = 0;
    double time = 0;
};

// An absent attribute gives an empty string, which the checks treat as missing.
QString Attr(const QXmlStreamReader &x, const char *name) {
    return x.attributes().value(QLatin1String(name)).toString();
}

Totals TotalsOf(const QXmlStreamReader &x) {
    return {Attr(x, "tests").toInt(), Attr(x, "failures").toInt(), Attr(x, "errors").toInt(), Attr(x, "time").toDouble()};
}

// Keeps each attribute's text as written, so a time of "1.50" stays "1.50" in the line instead of
// being reformatted.
QString TotalsLine(const QXmlStreamReader &x) {
    return QStringLiteral("tests=%1 failures=%2 errors=%3 time=%4")
        .arg(Attr(x, "tests"), Attr(x, "failures"), Attr(x, "errors"), Attr(x, "time"));
}

} // namespace

JUnitRead ReadJUnit(const QByteArray &xml) {
    JUnitRead out;
    QStringList &faults = out.faults;
    QXmlStreamReader x(xml);
    // root holds the testsuites element's figures, and sums adds up every suite's declared
    // figures; said and counted are reset at each suite start.
    Totals root, sums, said, counted; // said: the suite's own totals

    QString suite;
    int suites = 0;
    QStringList children; // of the suite, in order
    while (!x.atEnd()) {
        const auto token = x.readNext();
        // Runs at the suite's end tag, once all its children are seen; a testcase's own children
        // are consumed inside its branch, so their end tags never reach this point.
        if (token == QXmlStreamReader::EndElement && x.name() == u"testsuite") {
            if (!kSuiteOrder.match(children.join(' ')).hasMatch())
                faults << QStringLiteral("suite %1 holds %2").arg(suite, children.join(' '));
            // The time allowance is 0.0015 per testcase plus one for the suite itself, to absorb
            // three-decimal rounding: 4 testcases allow 0.0075 s.
            if (said.tests != counted.tests || said.failures != counted.failures || said.errors != counted.errors ||
                std::abs(said.time - counted.time) > 0.0015 * (counted.tests + 1))
                faults << QStringLiteral("suite %1: its totals are not its testcases' sums").arg(suite);
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QString name = x.name().toString();
        if (name == u"testsuites") {
            QStringList names;
            // The sorted attribute names must be exactly these five; a missing or extra one is
            // reported along with the whole list.
            for (const auto &a : x.attributes())
                names << a.name().toString();
            names.sort();
            if (names != QStringList({"errors", "failures", "name", "tests", "time"}))
                faults << QStringLiteral("testsuites carries %1").arg(names.join(','));
            if (!kDecimal.match(Attr(x, "time")).hasMatch())
                faults << QStringLiteral("testsuites time \"%1\"").arg(Attr(x, "time"));
            root = TotalsOf(x);
            out.lines << QStringLiteral("testsuites ") + TotalsLine(x);
        } else if (name == u"testsuite") {
            // suite names every fault reported until the next suite opens.
            suite = Attr(x, "name");
            children.clear();
            // Blank and whitespace-only values count as missing.
            for (const char *required :
                 {"name", "tests", "failures", "errors", "time", "timestamp", "hostname", "id", "package"})
                if (Attr(x, required).trimmed().isEmpty())
                    faults << QStringLiteral("suite %1 lacks %2").arg(suite, QLatin1String(required));
            if (!kTimestamp.match(Attr(x, "timestamp")).hasMatch())
                faults << QStringLiteral("suite %1 timestamp \"%2\"").arg(suite, Attr(x, "timestamp"));
            if (!kDecimal.match(Attr(x, "time")).hasMatch())
                faults << QStringLiteral("suite %1 time \"%2\"").arg(suite, Attr(x, "time"));
            // Ids must count up from 0 in document order; suites advances even when an id is
            // wrong, so one bad id does not shift what is expected of later suites.
            if (Attr(x, "id") != QString::number(suites++))
                faults << QStringLiteral("suite %1 id \"%2\"").arg(suite, Attr(x, "id"));
            // sums takes the declared figures, not the counted ones, so a suite that misstates its
            // totals is caught at its own end tag and also at the root.
            said = TotalsOf(x);
            counted = {};
            sums.tests += said.tests;
            sums.failures += said.failures;
            sums.errors += said.errors;
            sums.time += said.time;
            out.lines << QStringLiteral("suite %1 ").arg(suite) + TotalsLine(x);
        } else if (name == u"properties" || name == u"system-out" || name == u"system-err") {
            // Only the name matters here; skipping the content keeps nested elements from being
            // taken as suite children.
            children << name;
            x.skipCurrentElement();
        } else if (name == u"testcase") {
            children << name;
            ++counted.tests;
            const QString where = suite + '/' + Attr(x, "name");
            if (Attr(x, "name").isEmpty() || Attr(x, "classname").isEmpty())
                faults << where + QStringLiteral(" lacks a name or classname");
            if (!kDecimal.match(Attr(x, "time")).hasMatch())
                faults << QStringLiteral("%1 time \"%2\"").arg(where, Attr(x, "time"));
            // An unparsable time is reported above and adds 0 here.
            counted.time += Attr(x, "time").toDouble();
            QString line = QStringLiteral("%1 time=%2").arg(where, Attr(x, "time"));
            // readNextStartElement visits the testcase's direct children and returns false at its
            // end tag, so the outer loop resumes after the testcase.
            int results = 0;
            while (x.readNextStartElement()) {
                ++results;
                const QString kind = x.name().toString();
                // Any other element is reported and skipped, but still counts toward results.
                if (kind != u"failure" && kind != u"error") {
                    faults << where + QStringLiteral(" holds ") + kind;
                    x.skipCurrentElement();
                    continue;
                }
                kind == u"failure" ? ++counted.failures : ++counted.errors;
                const QString type = Attr(x, "type"), message = Attr(x, "message");
                if (type.isEmpty())
                    faults << where + QStringLiteral(" has a ") + kind + QStringLiteral(" without a type");
                if (message.isEmpty() || message.contains('\n'))
                    faults << QStringLiteral("%1 message \"%2\"").arg(where, message);
                // readElementText consumes through the end tag, which leaves the reader where
                // readNextStartElement expects it.
                const QString text = x.readElementText();
                if (text == message)
                    faults << where + QStringLiteral(" says its message twice");
                line += QStringLiteral(" %1 %2: %3").arg(kind, type, message);
                if (!text.isEmpty())
                    line += QStringLiteral(" | ") + QString(text).replace('\n', QStringLiteral("\\n"));
            }
            if (results > 1)
                faults << where + QStringLiteral(" holds more than one result");
            out.lines << line;
        }
    }
    // A parse error ends the loop at the bad token; whatever was read before it still stays in
    // lines and faults.
    if (x.hasError())
        faults << QStringLiteral("not XML: ") + x.errorString();
    // root stays all zeros when no testsuites element appears, so any nonzero suite totals are
    // reported here too; the allowance is 0.0015 per suite plus one.
    if (root.tests != sums.tests || root.failures != sums.failures || root.errors != sums.errors ||
        std::abs(root.time - sums.time) > 0.0015 * (suites + 1))
        faults << QStringLiteral("the root's totals are not the suites' sums");
    return out;
}
