/*
 * Runs many conversions in one child process and checks that the process does not grow with them.
 * After each conversion the child reads its resident memory, open descriptors, threads and
 * mappings of the library file from /proc and sends them as a sample event. SoakOutcome reads the
 * samples back, collects failed conversions and hands both to SoakRecord. SoakRecord judges memory
 * by its slope over the second half of the samples, and descriptors and threads by last minus
 * first. SoakText turns the resulting "soak" entry into lines for stdout.
 */
#include "soak.h"

#include "speech/uSpeech.h"

#include <QFile>
#include <QJsonArray>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <dirent.h>
#include <unistd.h>

namespace check {

namespace {

// Keeps only what the soak needs from a conversion: whether SpLogin returned 0 and the first
// message shown; each pause lasts pollMs, whatever the library asks for.
class Quiet final : public speech::CallObserver, public speech::MessageSink, public speech::Sleeper {
public:
    explicit Quiet(int pollMs) : pollMs_(pollMs) {}
    void callReturned(const speech::LibraryCall &call) override {
        if (std::strcmp(call.name, "SpLogin") == 0 && call.code == 0)
            loggedIn = true;
    }
    void showMessage(const std::string &text) override {
        if (message.empty())
            message = text;
    }
    void sleep(std::chrono::milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_)); }

    bool loggedIn = false;
    std::string message;

private:
    int pollMs_;
};

int CountFds() {
    // Returns -1 when the listing cannot be opened, and the sample carries that as its descriptor
    // count.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *e = ::readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1; // the listing's own descriptor
}

QByteArray Figure(double v, int decimals) { return QByteArray::number(v, 'f', decimals); }

} // namespace

SoakSample SampleSelf(const QByteArray &libraryFile) {
    SoakSample s;
    // The "e" in the mode opens the file close-on-exec, a glibc extension. VmRSS is in kB, and a
    // line that is not found leaves its field at the SoakSample default.
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            long long v = 0;
            if (std::sscanf(line, "VmRSS: %lld", &v) == 1)
                s.rssKb = v;
            else if (std::sscanf(line, "Threads: %lld", &v) == 1)
                s.threads = int(v);
        }
        std::fclose(status);
    }
    s.fds = CountFds();
    // With no library file given, the mappings are not read and stay at the default.
    if (!libraryFile.isEmpty())
        if (FILE *maps = std::fopen("/proc/self/maps", "re")) {
            char line[4096];
            while (std::fgets(line, sizeof line, maps)) {
                QByteArray l(line);
                // A mapping line ends with its path, so only lines for exactly this path count;
                // each mapped segment is its own line.
                if (l.trimmed().endsWith(" " + libraryFile))
                    ++s.libraryMaps;
            }
            std::fclose(maps);
        }
    return s;
}

std::optional<double> SecondHalfSlope(const std::vector<double> &values) {
    // Fewer than two values give no slope.
    if (values.size() < 2)
        return std::nullopt;
    // The later half: 10 values use indices 5 to 9 and 3 values use 1 and 2; with 2 values the
    // half would hold one point, so both are used.
    std::size_t from = values.size() / 2;
    if (values.size() - from < 2)
        from = 0;
    const double n = double(values.size() - from);
    // Least-squares slope of value against index: for 1000, 1000, 1010, 1020 the points (2, 1010)
    // and (3, 1020) give 10 per conversion. sxx is above 0 because at least two distinct indices
    // remain.
    double sx = 0, sy = 0;
    for (std::size_t i = from; i < values.size(); ++i) {
        sx += double(i);
        sy += values[i];
    }
    const double mx = sx / n, my = sy / n;
    double sxy = 0, sxx = 0;
    for (std::size_t i = from; i < values.size(); ++i) {
        sxy += (double(i) - mx) * (values[i] - my);
        sxx += (double(i) - mx) * (double(i) - mx);
    }
    return sxy / sxx;
}

QJsonObject SoakRecord(int conversions, const std::vector<SoakSample> &samples, const QStringList &failures,
                       const SoakLimits &limits) {
    QJsonArray list;
    std::vector<double> rss;
    for (const SoakSample &s : samples) {
        list.append(QJsonObject{{"rss_kb", s.rssKb}, {"fds", s.fds}, {"threads", s.threads},
                                {"library_maps", s.libraryMaps}});
        rss.push_back(double(s.rssKb));
    }
    // Memory is judged by the slope, so a rise confined to the first half does not count.
    const std::optional<double> slope = SecondHalfSlope(rss);
    QJsonValue fdGrowth = QJsonValue::Null, threadGrowth = QJsonValue::Null;
    QStringList problems = failures;
    // A child that stopped early leaves fewer samples than the planned conversions.
    if (int(samples.size()) < conversions)
        problems << QStringLiteral("%1 of %2 conversions were sampled").arg(samples.size()).arg(conversions);
    // front and back exist here, since a slope needs at least two samples.
    if (slope && *slope > limits.maxLeakKb)
        problems << QStringLiteral("memory grows by %1 KB per conversion over the second half, over the %2 KB limit "
                                   "(%3 KB after the first conversion, %4 KB after the last)")
                        .arg(QString::number(*slope, 'f', 1))
                        .arg(limits.maxLeakKb)
                        .arg(samples.front().rssKb)
                        .arg(samples.back().rssKb);
    if (!samples.empty()) {
        // Growth is last minus first and may be negative; maxGrowth applies to descriptors and
        // threads separately.
        const int fds = samples.back().fds - samples.front().fds;
        const int threads = samples.back().threads - samples.front().threads;
        fdGrowth = fds;
        threadGrowth = threads;
        if (fds > limits.maxGrowth)
            problems << QStringLiteral("%1 more open file descriptors after the last conversion than after the first "
                                       "(%2, then %3)")
                            .arg(fds)
                            .arg(samples.front().fds)
                            .arg(samples.back().fds);
        if (threads > limits.maxGrowth)
            problems << QStringLiteral("%1 more threads after the last conversion than after the first (%2, then %3)")
                            .arg(threads)
                            .arg(samples.front().threads)
                            .arg(samples.back().threads);
    }
    // The slope is rounded to three decimals and is null with fewer than two samples.
    return QJsonObject{{"conversions", conversions},
                       {"samples", list},
                       {"rss_kb_per_conversion", slope ? QJsonValue(std::round(*slope * 1000) / 1000)
                                                       : QJsonValue(QJsonValue::Null)},
                       {"fd_growth", fdGrowth},
                       {"thread_growth", threadGrowth},
                       {"max_leak_kb", limits.maxLeakKb},
                       {"ok", problems.isEmpty()},
                       {"problems", QJsonArray::fromStringList(problems)}};
}

ChildTask SoakTask(const std::vector<RunPlan> &plans, int conversions, int pollMs, const QByteArray &libraryFile) {
    struct Prepared {
        std::string voice, text, wavPath;
        QByteArray refusal;
    };
    // All texts are prepared before the child's turn, so preparation adds nothing between samples.
    auto ready = std::make_shared<std::vector<Prepared>>();
    ChildTask task;
    task.prepare = [plans, ready] {
        for (const RunPlan &plan : plans) {
            Prepared p;
            p.voice = plan.voice.toStdString();
            p.wavPath = QFile::encodeName(plan.wavPath).toStdString();
            const QByteArray utf8 = plan.text.toUtf8();
            speech::PreparedText text =
                speech::PrepareText(std::string_view(utf8.constData(), std::size_t(utf8.size())));
            // A refused text is kept with its refusal, and each of its turns in the loop counts as
            // a failed conversion without calling the library.
            if (text.ok())
                p.text = std::move(text.bytes);
            else
                p.refusal = QByteArray::fromStdString(text.refusal);
            ready->push_back(std::move(p));
        }
        if (!plans.empty()) {
            // Every conversion runs from the first plan's folder; a failed chdir is ignored.
            const QString folder = plans.front().wavPath.section('/', 0, -2);
            (void)::chdir(QFile::encodeName(folder).constData());
        }
    };
    task.run = [conversions, pollMs, libraryFile, ready](EventWriter &out) {
        out.send("begin");
        for (int i = 0; i < conversions && !ready->empty(); ++i) {
            // Plans are used in turn: 5 conversions over 2 plans use plans 0, 1, 0, 1, 0.
            const Prepared &p = (*ready)[std::size_t(i) % ready->size()];
            bool ok = false;
            QByteArray why = p.refusal;
            // A fresh observer for each conversion, so loggedIn and the message describe that
            // conversion only.
            Quiet quiet(pollMs);
            if (why.isEmpty()) {
                speech::CurrentVoice = p.voice;
                try {
                    ok = speech::TextToWavFile(p.text.c_str(), p.wavPath.c_str(), quiet, quiet, &quiet);
                } catch (const std::exception &e) {
                    why = e.what();
                }
                // Without an exception, the first message shown becomes the reason, even when the
                // conversion succeeded.
                if (why.isEmpty())
                    why = QByteArray::fromStdString(quiet.message);
            }
            // A sample is taken after every conversion, refused ones included, so samples match
            // conversions one to one unless the child stops.
            const SoakSample s = SampleSelf(libraryFile);
            // SoakOutcome reads these fields by position: 0 the conversion's number from 1, 1 ok,
            // 2 logged in, 3 reason, 4 memory, 5 descriptors, 6 threads, 7 library mappings.
            out.send("sample", {QByteArray::number(i + 1), ok ? "1" : "0", quiet.loggedIn ? "1" : "0", why,
                                QByteArray::number(s.rssKb), QByteArray::number(s.fds),
                                QByteArray::number(s.threads), QByteArray::number(s.libraryMaps)});
        }
        out.send("done");
    };
    return task;
}

QJsonObject SoakOutcome(int conversions, const ChildOutcome &outcome, double timeoutS, const SoakLimits &limits,
                        bool *loggedIn) {
    std::vector<SoakSample> samples;
    QStringList failures;
    int failed = 0;
    QString firstFailure;
    *loggedIn = false;
    // *loggedIn becomes true when any sampled conversion logged in.
    for (const Event &e : outcome.events) {
        if (e.kind != "sample")
            continue;
        SoakSample s;
        s.rssKb = e.field(4).toLongLong();
        s.fds = e.field(5).toInt();
        s.threads = e.field(6).toInt();
        s.libraryMaps = e.field(7).toInt();
        samples.push_back(s);
        *loggedIn = *loggedIn || e.field(2) == "1";
        // Every conversion not reported as ok is counted; only the first one's number and reason
        // go into the problem, with "did not succeed" when the reason is empty.
        if (e.field(1) != "1") {
            ++failed;
            if (firstFailure.isEmpty())
                firstFailure = QStringLiteral("conversion %1: %2")
                                   .arg(QString::fromUtf8(e.field(0)),
                                        e.field(3).isEmpty() ? QStringLiteral("did not succeed")
                                                             : QString::fromUtf8(e.field(3)));
        }
    }
    // The child's own failure comes before the count of failed conversions.
    const QString failure = outcome.failure(timeoutS);
    if (!failure.isEmpty())
        failures << QStringLiteral("the soak's child: ") + failure;
    if (failed)
        failures << QStringLiteral("%1 of %2 conversions failed, first %3").arg(failed).arg(samples.size()).arg(firstFailure);
    return SoakRecord(conversions, samples, failures, limits);
}

QString SoakText(const QJsonObject &report) {
    const QJsonObject soak = report[QLatin1String("soak")].toObject();
    // A report without a soak entry gives no text.
    if (soak.isEmpty())
        return {};
    const QJsonArray samples = soak[QLatin1String("samples")].toArray();
    const QJsonValue slope = soak[QLatin1String("rss_kb_per_conversion")];
    // Null figures show as "-"; growths carry their sign, so "+0" means no change.
    QString text = QStringLiteral("soak: %1 conversions, memory %2 KB per conversion, descriptors %3, threads %4")
                       .arg(soak[QLatin1String("conversions")].toInt())
                       .arg(slope.isDouble() ? QString::fromLatin1(Figure(slope.toDouble(), 1)) : QStringLiteral("-"))
                       .arg(soak[QLatin1String("fd_growth")].isDouble() ? QString::asprintf("%+d", soak[QLatin1String("fd_growth")].toInt()) : QStringLiteral("-"))
                       .arg(soak[QLatin1String("thread_growth")].isDouble() ? QString::asprintf("%+d", soak[QLatin1String("thread_growth")].toInt()) : QStringLiteral("-"));
    // The mappings shown are the last sample's: what is still mapped after the last conversion.
    if (!samples.isEmpty())
        text += QStringLiteral(", library mappings left %1").arg(samples.last()[QLatin1String("library_maps")].toInt());
    text += soak[QLatin1String("ok")].toBool() ? QStringLiteral(": pass\n") : QStringLiteral(": FAIL\n");
    // One line per problem follows the verdict line.
    for (const QJsonValue &p : soak[QLatin1String("problems")].toArray())
        text += QStringLiteral("soak: ") + p.toString() + '\n';
    return text;
}

} // namespace check
