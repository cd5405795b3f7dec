/*
 * Command-line front end of the checker: it reads the options, then explains an error code,
 * rewrites or merges saved reports, or probes the speech library in a child and runs conversions,
 * a ramp, a soak or the contract checks through RunChildren. Each run is planned from cases ×
 * speakers × repeats, kept to this shard, given a scratch folder, and its outcome, audio and
 * comparison with a baseline become one record of a JSON report. The report is printed, written in
 * the formats asked for, and sets the exit status: 0, 1, 2, or 128 plus a caught signal. The
 * global metricsFile is written once: either with the probe's figures or, through CannotRun, with
 * a report that the probe did not run.
 */
#include "cli.h"

#include "audio.h"
#include "catalogue.h"
#include "children.h"
#include "compare/baseline.h"
#include "contract.h"
#include "corpus.h"
#include "junit.h"
#include "merge.h"
#include "metrics.h"
#include "ramp.h"
#include "report.h"
#include "runs.h"
#include "shard.h"
#include "soak.h"
#include "trace.h"
#include "voices.h"

#include "speech/uSpeech.h"

#ifdef CHECK_HAVE_HTML
#include "html/htmlreport.h"
#endif

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMap>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#ifndef TTSPROBE_VERSION
// With no TTSPROBE_VERSION from the build, --version and the report's version field show "0".
#define TTSPROBE_VERSION "0"
#endif

namespace check {

namespace {

// Starts every line on stderr, names the program in the help text, and fills the report's tool
// field.
constexpr const char kTool[] = "ttsprobe-check";

// Writes the text's UTF-8 bytes with no line end added, so callers supply their own. Since SIGPIPE
// is ignored, a closed stdout costs only these bytes.
void Out(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

// Same as Out, for stderr; progress lines and errors go here so that stdout holds only results.
void Err(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
}

// --metrics FILE, until the probe's own figures are written: a probe that
// cannot run still leaves a file that says so.
QString metricsFile;

// The one line on stderr of a run that cannot happen; exit status 2.
int CannotRun(const QString &why) {
    // Prints "ttsprobe-check: why" and returns 2. While metricsFile is still set, it writes a
    // metrics file with nothing but a timestamp, so a run that fails still leaves a file behind.
    // It then clears metricsFile, so at most one metrics file is ever written.
    Err(QStringLiteral("%1: %2\n").arg(QLatin1String(kTool), why));
    if (!metricsFile.isEmpty()) {
        MetricsInput down;
        down.timestamp = double(QDateTime::currentSecsSinceEpoch());
        QString error;
        if (!WriteMetrics(MetricsText(down), metricsFile, &error))
            Err(QStringLiteral("%1: %2\n").arg(QLatin1String(kTool), error));
        metricsFile.clear();
    }
    return 2;
}

// Writes the probe's figures for --metrics; false after a line on stderr.
bool WriteProbeMetrics(const MetricsInput &input) {
    // With no --metrics, or with the file already written, there is nothing to do, and that counts
    // as success.
    if (metricsFile.isEmpty())
        return true;
    QString error;
    const QString file = metricsFile;
    // Cleared before the write, so that if the write fails, CannotRun does not try the same
    // failing file again with the down figures.
    metricsFile.clear();
    if (!WriteMetrics(MetricsText(input), file, &error))
        return CannotRun(error), false;
    return true;
}

// loaded is set only by a "loaded" event from the child. failure holds the loader's message, or
// the child's outcome when it sent neither event.
struct Probe {
    bool loaded = false;
    QString path, version, failure;
};

// Loads the library in a child of its own, as the runs will, and asks its
// version: whether it can be loaded at all, from where, and what it is.
Probe ProbeLibrary(double timeoutS) {
    // Runs in the child. dlerror() is called first to clear any stale message. RTLD_NOW resolves
    // every symbol at load time, so a library with missing symbols fails here and not at its first
    // call.
    const ChildTask task{[](EventWriter &out) {
        dlerror();
        void *handle = dlopen(speech::LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            out.send("noload", {QByteArray(why ? why : "unknown error")});
            return;
        }
        // The link map gives the path the loader actually opened, so a bare name found through the
        // search path is reported in full. The configured path is kept when the map has no name.
        link_map *map = nullptr;
        QByteArray path = QByteArray::fromStdString(speech::LibraryPath());
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
            path = map->l_name;
        out.send("loaded", {path});
        using VersionFn = const char *(const char *, int *);
        // SpGetVersion is optional: without it no version event is sent and the probe's version
        // stays empty. The "start" and "ret" events around the call let the parent name it if the
        // child crashes or hangs inside it.
        if (auto *version = reinterpret_cast<VersionFn *>(dlsym(handle, "SpGetVersion"))) {
            out.send("start", {"SpGetVersion"});
            int code = -1;
            const char *answer = version("ver_client", &code);
            out.send("ret", {"SpGetVersion", QByteArray::number(code)});
            // A version is reported only when the call returns code 0 and a non-null string.
            if (code == 0 && answer)
                out.send("version", {QByteArray(answer)});
        }
    }};
    PoolOptions options;
    options.timeoutS = timeoutS;
    // One task and the default of one job; no onStart or onTick, so the probe draws no progress
    // line. front() takes the task's single outcome.
    const ChildOutcome outcome = RunChildren({task}, options).front();
    Probe probe;
    // If an event kind came more than once, the last one wins.
    for (const Event &e : outcome.events) {
        if (e.kind == "loaded") {
            probe.loaded = true;
            probe.path = QString::fromUtf8(e.field(0));
        } else if (e.kind == "noload")
            probe.failure = QString::fromUtf8(e.field(0));
        else if (e.kind == "version")
            probe.version = QString::fromUtf8(e.field(0));
    }
    // A child that ended before sending "loaded" or "noload" (a crash or a time-out while loading)
    // takes its failure from the outcome, such as "crashed: SIGSEGV during …". A crash inside
    // SpGetVersion after "loaded" still leaves loaded true.
    if (!probe.loaded && probe.failure.isEmpty())
        probe.failure = outcome.failure(timeoutS);
    return probe;
}

// The progress line on a terminal, redrawn in place.
class Progress {
public:
    // Draws only when stderr is a terminal, so redirected stderr gets no control sequences. The
    // time shown counts from when this object was made, not from each task's start.
    Progress() : enabled_(::isatty(STDERR_FILENO) == 1), start_(NowNs()) {}
    void show(const QString &what) {
        what_ = what;
        redraw();
    }
    // "\r" and ESC[K return to the start of the line and erase it, and no line end follows, so
    // each redraw (about five a second through onTick) overwrites the last one.
    void redraw() {
        if (!enabled_ || what_.isEmpty())
            return;
        Err(QStringLiteral("\r\033[K%1  %2 s").arg(what_, QString::number(double(NowNs() - start_) / 1e9, 'f', 1)));
    }
    // Erases the line before normal output so that printed text does not begin after a half-drawn
    // progress line. It does nothing when nothing is shown.
    void clear() {
        if (enabled_ && !what_.isEmpty())
            Err(QStringLiteral("\r\033[K"));
        what_.clear();
    }

private:
    bool enabled_;
    qint64 start_;
    QString what_;
};

// Inclusive bounds. The test is a negated range check, so a NaN, which fails every comparison, is
// rejected too. An infinity is above any high bound.
bool ParseNumber(const QString &text, double low, double high, double *value) {
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !(v >= low && v <= high))
        return false;
    *value = v;
    return true;
}

// Inclusive bounds. QString::toInt sets ok to false for text outside the int range, so
// "99999999999" is rejected before the range check.
bool ParseInt(const QString &text, int low, int high, int *value) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Whether two paths name one folder (through links too, when it exists).
bool SameFolder(const QString &a, const QString &b) {
    // canonicalFilePath is empty for a path that does not exist, so such a path is compared by its
    // cleaned absolute form. An out-dir not made yet can still match a baseline's out_dir. An
    // empty path never matches.
    auto resolved = [](const QString &path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return QDir::cleanPath(canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical);
    };
    return !a.isEmpty() && !b.isEmpty() && resolved(a) == resolved(b);
}

// Writes the outputs asked for; false after a line on stderr.
bool WriteOutputs(const QCommandLineParser &p, const QJsonObject &report, bool merged = false) {
    // merged selects the merge's JSON writer. JSON, JUnit and HTML are written in that order, and
    // the first failure stops the rest.
    QString error;
    if (p.isSet("json") && !(merged ? WriteMergedJson(report, p.value("json"), &error)
                                    : WriteJsonReport(report, p.value("json"), &error)))
        return CannotRun(error), false;
    if (p.isSet("junit") && !WriteJUnit(report, p.value("junit"), &error))
        return CannotRun(error), false;
    if (p.isSet("html")) {
#ifdef CHECK_HAVE_HTML
        if (!checkhtml::WriteHtmlReport(report, p.value("html"), &error))
            return CannotRun(error), false;
#else
        // In such a build --html always fails, after any JSON and JUnit files have already been
        // written.
        return CannotRun(QStringLiteral("this build cannot write HTML reports")), false;
#endif
    }
    return true;
}

// Exits 0 when the code is found, 1 when no catalogue has it, 2 for text that is not a number.
// Catalogues that cannot be read are named and skipped. A code found in several catalogues prints
// one entry for each.
int Explain(const QString &text) {
    bool ok = false;
    const int code = text.toInt(&ok);
    if (!ok)
        return CannotRun(QStringLiteral("--explain needs a numeric code, not \"%1\"").arg(text));
    QStringList warnings;
    const Catalogues catalogues = Catalogues::LoadInstalled(&warnings);
    for (const QString &w : warnings)
        Err(QStringLiteral("%1: skipped catalogue %2\n").arg(QLatin1String(kTool), w));
    const auto found = catalogues.findAll(code);
    if (found.isEmpty()) {
        Out(QStringLiteral("%1: not in any catalogue\n").arg(code));
        return 1;
    }
    for (const auto &[catalogue, entry] : found)
        Out(ExplainEntry(*catalogue, *entry));
    return 0;
}

// The comparison's limits from the options; false after a line on stderr.
bool ParseLimits(const QCommandLineParser &p, double tolerance, compare::Limits *out) {
    // Every option read here has a default value, so each is always parsed. The 1e-12 lower bound
    // keeps a significance of 0 out. The first bad value stops the parse.
    compare::Limits limits;
    limits.tolerancePct = tolerance;
    if (!ParseNumber(p.value("significance"), 1e-12, 1, &limits.significance))
        return CannotRun(QStringLiteral("--significance takes a p above 0 and at most 1, not \"%1\"").arg(p.value("significance"))), false;
    if (!ParseNumber(p.value("floor"), 0, 1e9, &limits.floorMs))
        return CannotRun(QStringLiteral("--floor takes milliseconds, not \"%1\"").arg(p.value("floor"))), false;
    if (!ParseNumber(p.value("max-duration-change"), 0, 1e6, &limits.maxDurationChangePct))
        return CannotRun(QStringLiteral("--max-duration-change takes a percentage, not \"%1\"").arg(p.value("max-duration-change"))), false;
    if (!ParseNumber(p.value("max-loudness-change"), 0, 1e3, &limits.maxLoudnessChangeLu))
        return CannotRun(QStringLiteral("--max-loudness-change takes LU, not \"%1\"").arg(p.value("max-loudness-change"))), false;
    if (!ParseNumber(p.value("max-spectral-distance"), 0, 1e6, &limits.maxSpectralDistanceDb))
        return CannotRun(QStringLiteral("--max-spectral-distance takes dB, not \"%1\"").arg(p.value("max-spectral-distance"))), false;
    *out = limits;
    return true;
}

// The runs judged against the baseline (their sound already compared), into
// the summary.
void InsertComparison(const QJsonArray &runs, const QJsonObject &baseline, const compare::Limits &limits,
                      QJsonObject *summary) {
    // Compare is given a report-shaped object made from the runs and the summary so far. Its
    // findings go into the summary, and baseline_notes is added only when there are notes.
    const compare::Comparison c = compare::Compare(QJsonObject{{"runs", runs}, {"summary", *summary}}, baseline, limits);
    summary->insert("regressions", QJsonArray::fromStringList(c.regressions));
    summary->insert("regression_details", c.details);
    summary->insert("baseline_checks", c.checks);
    summary->insert("regressed_cases", c.cases);
    if (!c.notes.isEmpty())
        summary->insert("baseline_notes", QJsonArray::fromStringList(c.notes));
}

// The baseline a summary was judged against, and the limits it was judged by.
void InsertBaselineSettings(const QString &baselineFile, double tolerance, const compare::Limits &limits,
                            QJsonObject *summary) {
    // Stored as an absolute path so the report names the file wherever it is read later.
    summary->insert("baseline", QFileInfo(baselineFile).absoluteFilePath());
    summary->insert("tolerance_pct", tolerance);
    summary->insert("significance", limits.significance);
}

// --from given more than once, or a shard's report: the shards' reports
// merged into one, its summary on stdout and the outputs asked for written
// from it.
int MergeReports(const QCommandLineParser &p) {
    // Reads every --from file. The tolerance, the limits and the baseline are all checked before
    // any merging work starts.
    QList<ShardReport> shards;
    QString error;
    if (!ReadShardReports(p.values("from"), &shards, &error))
        return CannotRun(error);
    // --tolerance has the default "20", so this always parses a value. The 20 here is only what a
    // failed parse leaves behind, and that path returns anyway.
    double tolerance = 20;
    if (!ParseNumber(p.value("tolerance"), 0, 1e6, &tolerance))
        return CannotRun(QStringLiteral("--tolerance takes a percentage, not \"%1\"").arg(p.value("tolerance")));
    compare::Limits limits;
    if (!ParseLimits(p, tolerance, &limits))
        return 2;
    QJsonObject baseline;
    if (p.isSet("baseline") && !ReadJsonReport(p.value("baseline"), &baseline, &error))
        return CannotRun(error);
    MergeOptions options;
    options.allowPartial = p.isSet("allow-partial");
    QJsonObject report;
    if (!MergeShards(shards, options, &report, &error))
        return CannotRun(error);
    if (p.isSet("baseline")) {
        QJsonObject summary = report.value("summary").toObject();
        // A baseline made by another method is not compared. It only gets a note, though its
        // settings are still recorded below.
        if (const QString mismatch = compare::MethodMismatch(baseline, kReportMethod); !mismatch.isEmpty()) {
            summary.insert("baseline_notes", QJsonArray{mismatch});
        } else {
            // Each run's sound against the baseline's, from its own shard's out-dir.
            QJsonArray runs = report.value("runs").toArray();
            // Each shard kept its outputs in its own out_dir, so run indices are grouped by the
            // out_dir in the run's "from" record. For example, runs 0 and 2 from /a and run 1 from
            // /b give {/a: [0, 2], /b: [1]}. Runs with no out_dir are grouped under the empty key.
            QMap<QString, QList<qsizetype>> byDir;
            for (qsizetype i = 0; i < runs.size(); ++i)
                byDir[runs[i][QLatin1String("from")][QLatin1String("out_dir")].toString()] << i;
            for (auto it = byDir.cbegin(); it != byDir.cend(); ++it) {
                QJsonArray some;
                // Each group is compared against its own folder, and the results are written back
                // to the runs' original positions.
                for (qsizetype i : it.value())
                    some.append(runs[i]);
                compare::CompareOutputs(&some, it.key(), baseline, limits);
                for (qsizetype n = 0; n < some.size(); ++n)
                    runs[it.value()[n]] = some[n];
            }
            report.insert("runs", runs);
            InsertComparison(runs, baseline, limits, &summary);
        }
        InsertBaselineSettings(p.value("baseline"), tolerance, limits, &summary);
        report.insert("summary", summary);
    }
    // The summary is printed and flushed before any output is written, so it comes before any
    // error line from a failed write.
    Out(SummaryText(report));
    std::fflush(stdout);
    // Metrics first, then the outputs; the || stops at the first failure, and either one exits
    // with 2.
    if (!WriteProbeMetrics(MetricsFromReport(report, double(QDateTime::currentSecsSinceEpoch()))) ||
        !WriteOutputs(p, report, true))
        return 2;
    return ExitStatus(report);
}

} // namespace

// Order of work: parse and check every option, set up the library and AppId for the children, plan
// the cases, catch termination signals, probe the library, then run the conversions, ramp or soak,
// and the contract checks, and finally build, print and write the report.
int RunCli(int argc, char **argv) {
    // A reader of stdout that has gone away costs the lines on stdout, not
    // the report files or the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    // argv is decoded with the local 8-bit encoding, which is how the system passes arguments.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Runs, times and judges a speech library: conversions of TEXT (or of a corpus) for each "
        "speaker, or the interface contract checks. Exit status: 0 all passed, 1 something "
        "failed, 2 could not run."));
    // Options given a default value (voice, repeat, poll, timeout, jobs, tolerance and the limits,
    // max-leak) always have a value and are parsed without isSet. The rest matter only when given.
    const QList<QCommandLineOption> options = {
        {"library", "The speech library to load (default: $TTSPROBE_LIBRARY, else libttsclient.so).", "PATH"},
        {"appid", "The AppId to log in with (default: the window's AppId setting).", "ID"},
        {"corpus", "The cases: a corpus file (id<TAB>text a line), or builtin.", "FILE"},
        {"voice", "Speaker ids, comma-separated, or all (the default).", "ID,...", "all"},
        {"repeat", "Runs of each case for each speaker (default 1).", "N", "1"},
        {"poll", "Pause between fetches, 10 to 1000 ms (default 150).", "MS", "150"},
        {"timeout", "Time-out of a run or check (default 60).", "S", "60"},
        {"jobs", "Runs at once (default 1).", "N", "1"},
        {"out-dir", "Keep each output as DIR/<case>-<voice>-<repeat>.wav.", "DIR"},
        {"json", "Write the report as JSON.", "FILE"},
        {"junit", "Write the report as JUnit XML.", "FILE"},
        {"html", "Write the report as an HTML page.", "FILE"},
        {"from", "Run nothing: read a saved JSON report and write the outputs asked for; given more than once, or a shard's, merge the reports of shards.", "REPORT"},
        {"shard", "Run only shard K of N of the plan: the runs whose index modulo N is K - 1.", "K/N"},
        {"allow-partial", "A merge with shards missing does not fail for it."},
        {"baseline", "Compare with an earlier JSON report; regressions fail.", "OLD"},
        {"tolerance", "How much worse a median may be against the baseline (default 20).", "PCT", "20"},
        {"significance", "The U test's p below which slower runs are significant (default 0.01).", "P", "0.01"},
        {"floor", "How many ms worse a median must be to regress (default 5; RTF 0.01).", "MS", "5"},
        {"max-duration-change", "How much longer or shorter an output may be (default 15).", "PCT", "15"},
        {"max-loudness-change", "How much louder or quieter an output may be (default 3).", "LU", "3"},
        {"max-spectral-distance",
         QStringLiteral("How far an output's spectral envelope may move (default %1).").arg(compare::kDefaultMaxSpectralDistanceDb),
         "DB", QString::number(compare::kDefaultMaxSpectralDistanceDb)},
        {"max-first-audio", "Fail a run whose first audio takes longer.", "MS"},
        {"max-rtf", "Fail a run whose real-time factor is higher.", "X"},
        {"max-first-sound", "Fail a run whose first sound (after leading silence) takes longer.", "MS"},
        {"max-stall", "Fail a run whose model player stalls longer in all.", "MS"},
        {"contract", "Run the interface contract checks."},
        {"explain", "Print the catalogue entry of an error code.", "CODE"},
        {"quiet", "Print the summary only."},
        {"ramp", "Run the whole set at each concurrency level in turn and find the capacity (levels up to 256).", "N1,N2,..."},
        {"ramp-stop", "End the ramp at the first level past capacity."},
        {"min-capacity", "Fail when the ramp's capacity is below N (default: the first level).", "N"},
        {"soak", "Run N conversions in one process and look for leaks.", "N"},
        {"max-leak", "Fail the soak when memory grows by more per conversion (default 16).", "KB", "16"},
        {"metrics", "Write the probe's figures in Prometheus text format, on every exit.", "FILE"},
        {"trace", "Write the runs' library calls as a Chrome trace (Perfetto, chrome://tracing).", "FILE"},
    };
    // Its own help option: the parser's would add Qt's --help-all, which
    // has nothing to add to a program without Qt options.
    const QCommandLineOption help({"h", "help"}, "Print these options and exit.");
    p.addOptions(options);
    p.addOption(help);
    // Adds -v and --version, answered below with the tool's name and version.
    const QCommandLineOption version = p.addVersionOption();
    p.addPositionalArgument(QStringLiteral("TEXT"), QStringLiteral("Texts to convert, one case each."),
                            QStringLiteral("[TEXT...]"));
    // parse(), unlike process(), does not exit on an error, so a bad command line still goes
    // through CannotRun. metricsFile is taken before the result is checked, so even a parse error
    // writes the metrics file when --metrics was read.
    const bool parsed = p.parse(args);
    metricsFile = p.isSet("metrics") ? p.value("metrics") : QString();
    if (!parsed)
        return CannotRun(p.errorText());
    if (p.isSet(help)) {
        // Without an application object the parser names no program.
        Out(p.helpText().replace(QStringLiteral("<executable_name>"), QLatin1String(kTool)));
        return 0;
    }
    if (p.isSet(version)) {
        Out(QStringLiteral("%1 %2\n").arg(QLatin1String(kTool), QLatin1String(TTSPROBE_VERSION)));
        return 0;
    }
    // --explain comes before every other mode, and the other options are then ignored.
    if (p.isSet("explain"))
        return Explain(p.value("explain"));

    // Several --from files, or a single one that holds a "shard" key, are merged. A single plain
    // report only has its outputs and metrics rewritten; --baseline is not applied to it.
    if (p.isSet("from") && p.isSet("shard"))
        return CannotRun(QStringLiteral("--shard runs a part of the plan; it cannot be given with --from"));
    if (p.values("from").size() > 1)
        return MergeReports(p);
    if (p.isSet("from")) {
        QJsonObject report;
        QString error;
        if (!ReadJsonReport(p.value("from"), &report, &error))
            return CannotRun(error);
        // A shard alone is a merge with the other shards missing.
        if (report.contains(QLatin1String("shard")))
            return MergeReports(p);
        if (!WriteProbeMetrics(MetricsFromReport(report, double(QDateTime::currentSecsSinceEpoch()))) ||
            !WriteOutputs(p, report))
            return 2;
        return ExitStatus(report);
    }

    // Options.
    Shard shard;
    // A ramp or a soak measures what one machine sees, so it cannot be split across shards.
    if (p.isSet("shard")) {
        QString error;
        if (!ParseShard(p.value("shard"), &shard, &error))
            return CannotRun(error);
        if (p.isSet("ramp") || p.isSet("soak"))
            return CannotRun(QStringLiteral("--ramp and --soak measure one machine's view of the service; "
                                            "they cannot be given with --shard"));
    }
    RunSettings settings;
    int repeat = 1, jobs = 1;
    double tolerance = 20, value = 0;
    // Ranges: poll 10 to 1000 ms, repeat 1 to 100000, jobs 1 to 256, timeout 0.001 to 86400 s.
    if (!ParseInt(p.value("poll"), 10, 1000, &settings.pollMs))
        return CannotRun(QStringLiteral("--poll takes 10 to 1000 ms, not \"%1\"").arg(p.value("poll")));
    if (!ParseInt(p.value("repeat"), 1, 100000, &repeat))
        return CannotRun(QStringLiteral("--repeat takes a count from 1, not \"%1\"").arg(p.value("repeat")));
    if (!ParseInt(p.value("jobs"), 1, 256, &jobs))
        return CannotRun(QStringLiteral("--jobs takes 1 to 256, not \"%1\"").arg(p.value("jobs")));
    if (!ParseNumber(p.value("timeout"), 0.001, 86400, &settings.timeoutS))
        return CannotRun(QStringLiteral("--timeout takes seconds above 0, not \"%1\"").arg(p.value("timeout")));
    if (!ParseNumber(p.value("tolerance"), 0, 1e6, &tolerance))
        return CannotRun(QStringLiteral("--tolerance takes a percentage, not \"%1\"").arg(p.value("tolerance")));
    compare::Limits limits;
    if (!ParseLimits(p, tolerance, &limits))
        return 2;
    // Each run threshold is set only when given; value is reused across them.
    if (p.isSet("max-first-audio")) {
        if (!ParseNumber(p.value("max-first-audio"), 0, 1e9, &value))
            return CannotRun(QStringLiteral("--max-first-audio takes milliseconds, not \"%1\"").arg(p.value("max-first-audio")));
        settings.maxFirstAudioMs = value;
    }
    if (p.isSet("max-rtf")) {
        if (!ParseNumber(p.value("max-rtf"), 0, 1e9, &value))
            return CannotRun(QStringLiteral("--max-rtf takes a number, not \"%1\"").arg(p.value("max-rtf")));
        settings.maxRtf = value;
    }
    if (p.isSet("max-first-sound")) {
        if (!ParseNumber(p.value("max-first-sound"), 0, 1e9, &value))
            return CannotRun(QStringLiteral("--max-first-sound takes milliseconds, not \"%1\"").arg(p.value("max-first-sound")));
        settings.maxFirstSoundMs = value;
    }
    if (p.isSet("max-stall")) {
        if (!ParseNumber(p.value("max-stall"), 0, 1e9, &value))
            return CannotRun(QStringLiteral("--max-stall takes milliseconds, not \"%1\"").arg(p.value("max-stall")));
        settings.maxStallMs = value;
    }
    std::vector<int> rampLevels;
    int minCapacity = 0, soak = 0;
    SoakLimits soakLimits;
    // The capacity needed defaults to the first ramp level; --min-capacity replaces it, from 1 to
    // kMaxRampLevel.
    if (p.isSet("ramp")) {
        QString error;
        if (!ParseRampLevels(p.value("ramp"), &rampLevels, &error))
            return CannotRun(error);
        minCapacity = rampLevels.front();
    }
    if (p.isSet("min-capacity") && !ParseInt(p.value("min-capacity"), 1, kMaxRampLevel, &minCapacity))
        return CannotRun(QStringLiteral("--min-capacity takes 1 to %1, not \"%2\"").arg(kMaxRampLevel).arg(p.value("min-capacity")));
    // Checked after both are parsed, so --min-capacity without --ramp is refused here, not
    // silently ignored.
    if ((p.isSet("ramp-stop") || p.isSet("min-capacity")) && rampLevels.empty())
        return CannotRun(QStringLiteral("--ramp-stop and --min-capacity go with --ramp"));
    if (p.isSet("soak") && !ParseInt(p.value("soak"), 1, 1000000, &soak))
        return CannotRun(QStringLiteral("--soak takes a count of conversions from 1, not \"%1\"").arg(p.value("soak")));
    // --max-leak has a default, so it is parsed even without --soak.
    if (!ParseNumber(p.value("max-leak"), 0, 1e9, &soakLimits.maxLeakKb))
        return CannotRun(QStringLiteral("--max-leak takes kilobytes, not \"%1\"").arg(p.value("max-leak")));
    // A ramp and a soak each replace the plain runs, so only one of them can be given.
    if (soak && !rampLevels.empty())
        return CannotRun(QStringLiteral("give --ramp or --soak, not both"));
    QStringList voices;
    if (QString error; !ParseVoiceList(p.value("voice"), &voices, &error))
        return CannotRun(error);

    // The library and the AppId, handed to the runs through the settings
    // they read.
    if (p.isSet("library")) {
        // Examples: "lib/x.so" becomes "<cwd>/lib/x.so", since the children work in their own
        // folders; a bare "libx.so" is left for dlopen's search path. A path taken from the
        // environment gets the same treatment.
        QString path = p.value("library");
        if (path.isEmpty())
            return CannotRun(QStringLiteral("--library needs a path"));
        // The runs work in folders of their own: a relative path with a
        // folder in it is made absolute; a bare name goes to the loader.
        if (path.contains('/'))
            path = QFileInfo(path).absoluteFilePath();
        qputenv("TTSPROBE_LIBRARY", QFile::encodeName(path));
    } else if (const QByteArray env = qgetenv("TTSPROBE_LIBRARY"); env.contains('/')) {
        qputenv("TTSPROBE_LIBRARY", QFile::encodeName(QFileInfo(QFile::decodeName(env)).absoluteFilePath()));
    }
    // A valid --appid is placed in the environment, then the setting is read back through
    // ReadAppIdSetting, whatever its source. found tells an invalid value apart from a missing
    // one.
    if (p.isSet("appid")) {
        if (!speech::IsValidAppId(p.value("appid").toStdString()))
            return CannotRun(QStringLiteral("invalid AppId \"%1\": it must be eight lower-case hexadecimal digits").arg(p.value("appid")));
        qputenv("TTSPROBE_APPID", p.value("appid").toUtf8());
    }
    const speech::AppIdSetting appId = speech::ReadAppIdSetting();
    if (!appId.valid)
        return CannotRun(appId.found ? QStringLiteral("invalid AppId \"%1\" in the settings: it must be eight lower-case hexadecimal digits")
                                           .arg(QString::fromStdString(appId.value))
                                     : QStringLiteral("no AppId is set"));

    // Cases.
    QList<Case> cases;
    // Texts on the command line become cases with the ids "1", "2", … in their order. A corpus and
    // such texts cannot be given together.
    const QStringList texts = p.positionalArguments();
    if (p.isSet("corpus")) {
        if (!texts.isEmpty())
            return CannotRun(QStringLiteral("give texts or --corpus, not both"));
        const QString file = p.value("corpus") == QLatin1String("builtin") ? BuiltinCorpusPath() : p.value("corpus");
        QString error;
        if (!LoadCorpus(file, &cases, &error))
            return CannotRun(error);
    } else {
        for (qsizetype i = 0; i < texts.size(); ++i)
            cases.append({QString::number(i + 1), texts[i]});
    }
    // Conversions are skipped only for --contract with no cases and no ramp or soak. Examples:
    // "--contract" alone gives none; "--contract hello" gives one; no arguments at all gives case
    // "1" with the default text.
    const bool conversions = !p.isSet("contract") || !cases.isEmpty() || p.isSet("ramp") || p.isSet("soak");
    if (cases.isEmpty() && conversions)
        cases.append({QStringLiteral("1"), DefaultText()});

    QJsonObject baseline;
    if (p.isSet("baseline")) {
        QString error;
        if (!ReadJsonReport(p.value("baseline"), &baseline, &error))
            return CannotRun(error);
    }
    QString outDir;
    if (p.isSet("out-dir")) {
        // The path is made absolute before it is compared with the baseline's out_dir and stored
        // in the report.
        outDir = QFileInfo(p.value("out-dir")).absoluteFilePath();
        // The new outputs would replace the old ones before they are compared.
        if (const QJsonValue old = baseline.value(QLatin1String("out_dir")); old.isString() && SameFolder(old.toString(), outDir))
            return CannotRun(QStringLiteral("--out-dir %1 is the baseline's out_dir: its outputs would be replaced "
                                            "before they are compared; keep the new outputs elsewhere").arg(outDir));
        if (!QDir().mkpath(outDir))
            return CannotRun(QStringLiteral("cannot create the folder %1").arg(outDir));
    }
    // From here on, SIGINT, SIGTERM and SIGHUP end the runs, not the tool:
    // it kills the children, writes the reports with what it has, removes
    // its scratch folder and exits with 128 + the signal.
    CatchTerminationSignals();
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/ttsprobe-check-XXXXXX"));
    if (!scratch.isValid())
        return CannotRun(QStringLiteral("cannot create a temporary folder: ") + scratch.errorString());

    // A probe that failed because a signal interrupted it does not stop the tool: the configured
    // path is recorded, and the later RunChildren calls start nothing and mark their tasks as
    // interrupted, so a report is still written.
    Probe probe = ProbeLibrary(settings.timeoutS);
    if (!probe.loaded && TerminationSignal())
        probe.path = QString::fromStdString(speech::LibraryPath());
    else if (!probe.loaded)
        return CannotRun(QStringLiteral("cannot load the speech library %1: %2")
                             .arg(QString::fromStdString(speech::LibraryPath()), probe.failure));

    // Catalogues that cannot be read are named and skipped; the run goes on with the rest.
    QStringList warnings;
    const Catalogues catalogues = Catalogues::LoadInstalled(&warnings);
    for (const QString &w : warnings)
        Err(QStringLiteral("%1: skipped catalogue %2\n").arg(QLatin1String(kTool), w));

    Progress progress;
    // Conversion runs.
    std::vector<RunPlan> plans, wholePlan;
    std::vector<ChildTask> tasks;
    if (conversions) {
        QSet<QString> names;
        for (const Case &c : cases)
            for (const QString &voice : voices)
                for (int r = 1; r <= repeat; ++r) {
                    RunPlan plan{c.id, c.text, voice, r, {}};
                    wholePlan.push_back(plan);
                    if (!InShard(wholePlan.size() - 1, shard))
                        continue;
                    // Folders are numbered from this shard's own runs: run-1, run-2, and so on.
                    const QString folder = scratch.filePath(QStringLiteral("run-%1").arg(plans.size() + 1));
                    if (!QDir().mkpath(folder))
                        return CannotRun(QStringLiteral("cannot create the folder %1").arg(folder));
                    // The tool's own name in the run's folder, so that no
                    // case id can make the conversion fail.
                    plan.wavPath = folder + QStringLiteral("/tmp.wav");
                    plan.outputName = OutputName(c.id, voice, r);
                    // When two ids give the same short name, the second run takes the longer form
                    // of the name; names holds those already used.
                    if (names.contains(plan.outputName)) // two ids share the short hash
                        plan.outputName = OutputName(c.id, voice, r, true);
                    names.insert(plan.outputName);
                    // Tasks are built in ramp and soak modes too, though only plain runs pass them
                    // to RunChildren; RunRamp and SoakTask take the plans themselves.
                    tasks.push_back(ConversionTask(plan, settings.pollMs));
                    plans.push_back(plan);
                }
    }
    PoolOptions pool;
    pool.jobs = jobs;
    pool.timeoutS = settings.timeoutS;
    pool.onTick = [&] { progress.redraw(); };
    // i indexes this shard's plans, the same list the tasks came from, so the line names the right
    // case and speaker.
    pool.onStart = [&](std::size_t i) {
        progress.show(QStringLiteral("run %1 of %2  case %3  %4").arg(i + 1).arg(plans.size()).arg(plans[i].caseId, plans[i].voice));
    };
    WarmUp();
    const QDateTime started = QDateTime::currentDateTimeUtc();
    // Flushed before any child is forked, so the buffers a child inherits hold nothing it could
    // write out a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const bool plainRuns = rampLevels.empty() && soak == 0;
    // In ramp or soak mode no outcomes are made, the loop below does nothing and runs stays empty.
    const std::vector<ChildOutcome> outcomes = plainRuns ? RunChildren(tasks, pool) : std::vector<ChildOutcome>();

    // The probe's version comes first; otherwise the first version that any run's outcome reports.
    QString libraryVersion = probe.version;
    for (const ChildOutcome &o : outcomes)
        if (libraryVersion.isEmpty())
            libraryVersion = VersionSeen(o);

    QJsonArray runs;
    std::vector<TraceRun> traced;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        std::optional<AudioInfo> audio;
        bool repaired = false;
        // A failed child may have left a WAV file with an unfinished header, which is completed
        // before analysis. repaired records whether that happened.
        if (QFileInfo::exists(plans[i].wavPath)) {
            // A child that did not finish left its writer's header
            // incomplete; now that it is gone, nobody else writes the file.
            if (!outcomes[i].failure(settings.timeoutS).isEmpty())
                repaired = CompleteWavHeader(plans[i].wavPath);
            audio = AnalyseWav(plans[i].wavPath);
        }
        QJsonObject record = RunRecord(plans[i], outcomes[i], settings, audio, catalogues, libraryVersion);
        record.insert("output_repaired", repaired);
        AddChildFacts(&record, outcomes[i]);
        // QFile::rename fails when the target exists, so an old target is removed first. Copying
        // covers a rename that fails, for example from the temporary folder to another file
        // system. "output" is recorded only when the file was kept.
        if (audio && !outDir.isEmpty()) {
            const QString name = plans[i].outputName;
            const QString target = outDir + '/' + name;
            QFile::remove(target);
            if (QFile::rename(plans[i].wavPath, target) || QFile::copy(plans[i].wavPath, target))
                record.insert("output", name);
            else
                Err(QStringLiteral("%1: cannot keep the output as %2\n").arg(QLatin1String(kTool), target));
        }
        if (p.isSet("trace"))
            traced.push_back(TraceRunOf(plans[i], outcomes[i], record));
        runs.append(record);
    }

    RampResult ramp;
    if (!rampLevels.empty()) {
        // A failed ramp ends the tool with status 2. Its runs' traces are added after any plain
        // runs' traces.
        const RampSettings rampSettings{rampLevels, p.isSet("ramp-stop"), settings, settings.timeoutS, scratch.path()};
        ramp = RunRamp(
            plans, rampSettings, catalogues, libraryVersion,
            [&](int level, std::size_t i, std::size_t count) {
                progress.show(QStringLiteral("level %1  run %2 of %3").arg(level).arg(i + 1).arg(count));
            },
            [&] { progress.redraw(); });
        if (!ramp.error.isEmpty())
            return CannotRun(ramp.error);
        traced.insert(traced.end(), ramp.trace.begin(), ramp.trace.end());
    }
    QJsonObject soakRecord;
    bool soakLoggedIn = false;
    if (soak) {
        // The soak is one child doing every conversion, so its time-out is scaled: 60 s and 1000
        // conversions allow 60000 s.
        PoolOptions soakPool = pool;
        soakPool.timeoutS = settings.timeoutS * soak;
        soakPool.onStart = [&](std::size_t) { progress.show(QStringLiteral("soak: %1 conversions").arg(soak)); };
        const QByteArray library = QFile::encodeName(QFileInfo(probe.path).canonicalFilePath());
        const ChildOutcome outcome = RunChildren({SoakTask(plans, soak, settings.pollMs, library)}, soakPool).front();
        soakRecord = SoakOutcome(soak, outcome, soakPool.timeoutS, soakLimits, &soakLoggedIn);
    }

    // Contract checks.
    QJsonArray contract;
    // Contract checks run only when the shard index is 1. results[i] matches names[i] because
    // RunChildren keeps task order.
    if (p.isSet("contract") && shard.index == 1) {
        const QStringList names = ContractCheckNames();
        std::vector<ChildTask> checks;
        for (int i = 0; i < names.size(); ++i)
            checks.push_back(ContractTask(i));
        PoolOptions checkPool = pool;
        checkPool.onStart = [&](std::size_t i) {
            progress.show(QStringLiteral("check %1 of %2  %3").arg(i + 1).arg(names.size()).arg(names[qsizetype(i)]));
        };
        const std::vector<ChildOutcome> results = RunChildren(checks, checkPool);
        for (int i = 0; i < names.size(); ++i) {
            QJsonObject record = ContractRecord(i, results[std::size_t(i)], settings.timeoutS);
            AddChildFacts(&record, results[std::size_t(i)]);
            contract.append(record);
        }
    }
    // The progress line is erased before any result is printed to stdout.
    progress.clear();

    // A missing library version or out-dir is written as JSON null, not an empty string.
    QJsonObject report{{"schema", 1},
                       {"method", kReportMethod},
                       {"tool", QLatin1String(kTool)},
                       {"version", QLatin1String(TTSPROBE_VERSION)},
                       {"date", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
                       {"started", started.toString(Qt::ISODate)},
                       {"host", QSysInfo::machineHostName()},
                       {"poll_ms", settings.pollMs},
                       {"timeout_s", settings.timeoutS},
                       {"jobs", jobs},
                       {"library", QJsonObject{{"path", probe.path},
                                               {"version", libraryVersion.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                                    : QJsonValue(libraryVersion)}}},
                       {"out_dir", outDir.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(outDir)},
                       {"runs", runs},
                       {"contract", contract}};
    // The record holds the whole plan's size and digest, not just this shard's runs.
    if (p.isSet("shard"))
        report.insert("shard", ShardRecord(shard, wholePlan.size(), PlanDigest(wholePlan)));
    // The summary is computed from the runs before the comparison. With a baseline, the runs
    // compared against their outputs replace those in the report, and the findings go into the
    // summary.
    QJsonObject summary = Summarise(runs);
    if (p.isSet("baseline")) {
        if (const QString mismatch = compare::MethodMismatch(baseline, kReportMethod); !mismatch.isEmpty()) {
            summary.insert("baseline_notes", QJsonArray{mismatch});
        } else {
            compare::CompareOutputs(&runs, outDir, baseline, limits);
            report.insert("runs", runs);
            InsertComparison(runs, baseline, limits, &summary);
        }
        InsertBaselineSettings(p.value("baseline"), tolerance, limits, &summary);
    }
    // capacity is null when no level met it; min_capacity is the first level unless --min-capacity
    // was given.
    if (!rampLevels.empty()) {
        report.insert("ramp", ramp.levels);
        summary.insert("capacity", ramp.capacity ? QJsonValue(*ramp.capacity) : QJsonValue(QJsonValue::Null));
        summary.insert("min_capacity", minCapacity);
    }
    if (soak)
        report.insert("soak", soakRecord);
    report.insert("summary", summary);
    report.insert("interrupted", TerminationSignal() != 0);

    // --quiet drops the run table and the check lines. Ramp and soak text are always printed, and
    // the summary only for plain runs or contract checks.
    if (!p.isSet("quiet") && !runs.isEmpty()) {
        Out(RunTableHeader() + '\n');
        for (const QJsonValue &r : runs)
            Out(RunLine(r.toObject()) + '\n');
        Out(QStringLiteral("\n"));
    }
    if (!p.isSet("quiet"))
        for (const QJsonValue &c : contract)
            Out(QStringLiteral("%1 %2  %3\n").arg(c[QLatin1String("check")].toString(), -26)
                    .arg(c[QLatin1String("outcome")].toString(), -7)
                    .arg(c[QLatin1String("detail")].toString()));
    if (!p.isSet("quiet") && !contract.isEmpty())
        Out(QStringLiteral("\n"));
    Out(RampText(report) + SoakText(report));
    if (plainRuns || !contract.isEmpty())
        Out(SummaryText(report));
    std::fflush(stdout);

    MetricsInput figures;
    figures.timestamp = double(QDateTime::currentSecsSinceEpoch());
    // In ramp mode the figures come from the ramp's runs, since runs is empty there. up is true
    // when the soak or any run or check logged in.
    figures.runs = rampLevels.empty() ? runs : ramp.runs;
    figures.contract = contract;
    figures.up = soakLoggedIn || LoggedIn(figures.runs, contract);
    figures.ramp = !rampLevels.empty();
    figures.capacity = ramp.capacity;
    // || and && stop at the first failure: no outputs are written when the metrics fail, and the
    // trace is written only after both succeed.
    bool written = WriteProbeMetrics(figures) && WriteOutputs(p, report);
    if (written && p.isSet("trace")) {
        QString error;
        if (!WriteTrace(traced, p.value("trace"), &error))
            written = (CannotRun(error), false);
    }
    // A signal that came after the last run still ends the tool with its
    // status, the reports written all the same.
    if (const int caught = TerminationSignal()) {
        // With a caught signal the exit status is 128 plus the signal (130 for SIGINT), even when
        // a write failed. The line counts the runs and checks that were marked interrupted.
        int runsLeft = 0, checksLeft = 0;
        for (const QJsonValue &r : runs)
            runsLeft += r[QLatin1String("interrupted")].toBool();
        for (const QJsonValue &c : contract)
            checksLeft += c[QLatin1String("outcome")].toString() == QLatin1String("interrupted");
        QString left = QStringLiteral("%1 of %2 runs").arg(runsLeft).arg(runs.size());
        if (!contract.isEmpty())
            left += QStringLiteral(" and %1 of %2 checks").arg(checksLeft).arg(contract.size());
        Err(QStringLiteral("%1: interrupted by %2: %3 did not finish\n")
                .arg(QLatin1String(kTool), SignalName(caught), left));
        return 128 + caught;
    }
    // A failed write gives 2; otherwise ExitStatus judges the report.
    if (!written)
        return 2;
    return ExitStatus(report);
}

} // namespace check
