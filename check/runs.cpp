/*
 * Runs one conversion in a child process and turns what the child reported into the run's record.
 * In the child, the task's prepare step enters the run's folder and prepares the text and traced
 * parameters into a shared Ready object. Its run step then converts while a Tracer sends each
 * library call, message and result to the parent as events with numbered fields. After the
 * conversion the child also analyses the written file and sends that analysis as one more event.
 * In the parent, RunRecord walks the events in order, pairs each call's start with its return, and
 * derives timings, problems, the model player's stream record and the audio figures.
 */
#include "runs.h"

#include "audio/defects.h"
#include "speech/uSpeech.h"
#include "stream/player.h"
#include "ttsclient.h"

#include <QFile>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <iconv.h>
#include <unistd.h>

namespace check {

namespace {

// Nanoseconds to milliseconds: 2500000 ns gives 2.5.
double Ms(qint64 ns) { return double(ns) / 1e6; }

// Rounds to the decimals of unit (0.001 keeps three).
double Round(double x, double unit) {
    // The scale is rounded because 1 / 0.001 need not be exactly 1000 in floating point; with unit
    // 0.001, 1.23456 becomes round(1234.56) / 1000 = 1.235.
    const double scale = std::round(1 / unit);
    return std::round(x * scale) / scale;
}

// An unset figure becomes a JSON null rather than 0, so the report tells "not measured" apart from
// a measured zero.
QJsonValue Nullable(const std::optional<double> &v, double unit) {
    return v ? QJsonValue(Round(*v, unit)) : QJsonValue(QJsonValue::Null);
}

// Sends what the conversion does to the parent.
class Tracer final : public speech::CallObserver, public speech::MessageSink, public speech::Sleeper {
public:
    // The writer is held by reference, so it must outlive the tracer; the login and session texts
    // are added only to the start events of SpLogin and TtsSessionBegin.
    Tracer(EventWriter &out, int pollMs, QByteArray loginText, QByteArray sessionText)
        : out_(out), pollMs_(pollMs), loginText_(std::move(loginText)),
          sessionText_(std::move(sessionText)) {}

    void libraryLoaded() override { out_.send("load"); }
    void libraryUnloading() override { out_.send("unload"); }
    void callStarting(const char *name) override {
        QList<QByteArray> fields{QByteArray(name)};
        if (std::strcmp(name, "SpLogin") == 0)
            fields << loginText_;
        else if (std::strcmp(name, "TtsSessionBegin") == 0)
            fields << sessionText_;
        out_.send("start", fields);
    }
    void callReturned(const speech::LibraryCall &call) override {
        // RunRecord and VersionSeen read these fields by position: 0 name, 1 code, 2 fetch flag, 3
        // block flag, 4 length, 5 status, 6 the call's text prefixed with "1", or just "0" when it
        // has none.
        out_.send("ret", {QByteArray(call.name), QByteArray::number(call.code),
                          QByteArray(call.fetch ? "1" : "0"), QByteArray(call.block ? "1" : "0"),
                          QByteArray::number(call.length), QByteArray::number(call.status),
                          call.text ? QByteArray("1") + call.text : QByteArray("0")});
        // One entry per fetch, 0 for a failed fetch or one without a block, so the list keeps the
        // fetches' order and count.
        if (call.fetch)
            fetched_.push_back(call.code == 0 && call.block ? call.length : 0);
    }
    // The bytes each fetch brought, in order: where the output's blocks meet.
    const std::vector<long long> &fetched() const { return fetched_; }
    void showMessage(const std::string &text) override { out_.send("msg", {QByteArray::fromStdString(text)}); }
    // The pause the library asks for is ignored; every pause lasts pollMs.
    void sleep(std::chrono::milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_));
    }

private:
    EventWriter &out_;
    int pollMs_;
    QByteArray loginText_, sessionText_;
    std::vector<long long> fetched_;
};

// Loads and unloads one of the C library's small character set modules.
// A process's first library load is slow: the dynamic linker's code and
// tables are touched for the first time. The child does that before its
// turn, so that the run's timed load of the speech library does not.
void WarmDynamicLinker() {
    // The handle is opened only to pull the module in and is closed at once; a failed open is left
    // alone because nothing depends on it.
    const iconv_t cd = iconv_open("ISO-8859-15", "UTF-8");
    if (cd != iconv_t(-1))
        iconv_close(cd);
}

struct Timed {
    const Event *start = nullptr;
    const Event *ret = nullptr;
};

} // namespace

std::pair<QString, QString> GateFigures(double value, double gate, int minDecimals) {
    // The decimals the gate needs to be shown as given (0.001, not 0).
    const QString shortest = QString::number(gate, 'f', QLocale::FloatingPointShortest);
    // A gate of 0.001 is shown shortest as "0.001", three digits after the point; a gate of 250
    // has no point and needs no decimals.
    const qsizetype point = shortest.indexOf('.');
    const int gateDecimals = point < 0 ? 0 : int(shortest.size() - point - 1);
    constexpr int kMostDecimals = 20;
    // The start is clamped to 0..20, the most decimals ever used.
    int decimals = std::clamp(std::max(minDecimals, gateDecimals), 0, kMostDecimals);
    // Decimals are added until the two texts differ, so a value just over its gate never looks
    // equal to it: (250.4, 250, 0) gives "250" and "250" at 0, then "250.4" and "250.0". At 20
    // decimals it stops even if they still match.
    while (decimals < kMostDecimals &&
           QString::number(value, 'f', decimals) == QString::number(gate, 'f', decimals))
        ++decimals;
    return {QString::number(value, 'f', decimals), QString::number(gate, 'f', decimals)};
}

QString MaskAppId(const QString &appId) {
    // Ids of four characters or fewer are hidden entirely: "abcd" becomes "****", while "abcdef"
    // becomes "ab**ef".
    if (appId.size() <= 4)
        return QString(appId.size(), '*');
    return appId.left(2) + QString(appId.size() - 4, '*') + appId.right(2);
}

ChildTask ConversionTask(const RunPlan &plan, int pollMs) {
    // What the conversion needs, made ready in the child before its turn.
    struct Ready {
        QByteArray refusal; // the message that ends the run before the library, or empty
        std::string text, wavPath;
        QString utf8Text;
        QByteArray loginText, sessionText;
    };
    // Shared by the two lambdas, so what prepare fills in is what run reads; run relies on prepare
    // having filled it.
    auto ready = std::make_shared<Ready>();
    ChildTask task;
    task.prepare = [plan, ready] {
        WarmDynamicLinker();
        // Everything before the last slash: "/tmp/r1/out.wav" gives "/tmp/r1".
        const QString folder = plan.wavPath.section('/', 0, -2);
        // A set refusal makes run send it as a message and end with done 0, without loading the
        // library.
        if (::chdir(QFile::encodeName(folder).constData()) != 0) {
            ready->refusal = "cannot enter the run's folder " + folder.toUtf8();
            return;
        }
        // The voice goes into the process-wide setting used by the conversion, and SessionParams
        // below takes it from there.
        speech::CurrentVoice = plan.voice.toStdString();
        const QByteArray utf8 = plan.text.toUtf8();
        speech::PreparedText text =
            speech::PrepareText(std::string_view(utf8.constData(), std::size_t(utf8.size())));
        // A text the preparation refuses ends the run the same way a missing folder does.
        if (!text.ok()) {
            ready->refusal = QByteArray::fromStdString(text.refusal);
            return;
        }
        ready->text = std::move(text.bytes);
        ready->utf8Text = plan.text;
        ready->wavPath = QFile::encodeName(plan.wavPath).toStdString();
        const speech::AppIdSetting appId = speech::ReadAppIdSetting();
        // The login parameters carry the masked app id, so the traced start event of SpLogin never
        // shows the full id.
        ready->loginText = QByteArray::fromStdString(
            speech::LoginParams(MaskAppId(QString::fromStdString(appId.value)).toStdString()));
        ready->sessionText = QByteArray::fromStdString(speech::SessionParams(speech::CurrentVoice));
    };
    task.run = [pollMs, ready](EventWriter &out) {
        // Events go out in this order: begin, convert, the Tracer's load, call starts, returns and
        // messages, done, then the release event and, when a file exists, audiocheck.
        out.send("begin");
        if (!ready->refusal.isEmpty()) {
            out.send("msg", {ready->refusal});
            out.send("done", {"0"});
            return;
        }
        Tracer tracer(out, pollMs, ready->loginText, ready->sessionText);
        bool ok = false;
        out.send("convert");
        // An exception from the conversion is reported as fileerror and leaves ok false, so done
        // still follows.
        try {
            ok = speech::TextToWavFile(ready->text.c_str(), ready->wavPath.c_str(), tracer, tracer, &tracer);
        } catch (const std::exception &e) {
            out.send("fileerror", {QByteArray(e.what())});
        }
        out.send("done", {ok ? "1" : "0"});
        // The audio checks, here beside the next run rather than in the
        // parent after all of them: the slot is free once the library is.
        out.send(kReleaseEvent);
        // The check runs whenever a file exists, even after a failed conversion; RunRecord turns
        // its defects into problems only for a converted run.
        if (QFile::exists(QString::fromStdString(ready->wavPath))) {
            // The fetched lengths mark where the blocks meet in the file; the text goes in as
            // UTF-8.
            const checkaudio::Analysis analysis = checkaudio::AnalyseFile(
                QString::fromStdString(ready->wavPath), checkaudio::BlocksFromLengths(tracer.fetched()), ready->utf8Text);
            out.send("audiocheck", {QJsonDocument(checkaudio::AnalysisJson(analysis)).toJson(QJsonDocument::Compact)});
        }
    };
    return task;
}

// Prepares a fixed short text once and discards the result; only the loading it causes matters.
void WarmUp() { (void)speech::PrepareText("\xE5\xA5\xBD"); }

QString VersionSeen(const ChildOutcome &outcome) {
    // The first SpGetVersion that returned code 0 with a text wins, and the "1" marker before the
    // text is dropped.
    for (const Event &e : outcome.events)
        if (e.kind == "ret" && e.field(0) == "SpGetVersion" && e.field(1) == "0" &&
            e.field(6).startsWith('1'))
            return QString::fromUtf8(e.field(6).mid(1));
    return {};
}

QJsonObject RunRecord(const RunPlan &plan, const ChildOutcome &outcome, const RunSettings &settings,
                      const std::optional<AudioInfo> &audio, const Catalogues &catalogues,
                      const QString &version) {
    // begin starts at the child's start time and is replaced by the begin event, so call start
    // times count from the moment the run began; a zero marks a time never seen.
    qint64 begin = outcome.startNs, loaded = 0, unloaded = 0, convertStart = 0, convertEnd = 0;
    bool done = false, succeeded = false;
    QStringList messages;
    QString fileError, childError;
    QJsonArray calls;
    std::optional<double> loginMs, firstAudioMs, totalMs, conversionMs, rtf;
    qint64 putReturned = 0, lastBlock = 0, bytes = 0;
    int fetches = 0, emptyFetches = 0;
    // Only the latest announced call is held, and a return pairs with it only when the names
    // match.
    const Event *open = nullptr;
    std::optional<checkaudio::Analysis> analysis;

    for (const Event &e : outcome.events) {
        if (e.kind == "begin")
            begin = e.ns;
        else if (e.kind == "convert")
            convertStart = e.ns;
        else if (e.kind == "load")
            loaded = e.ns;
        else if (e.kind == "unload")
            unloaded = e.ns;
        else if (e.kind == "msg")
            messages << QString::fromUtf8(e.field(0));
        else if (e.kind == "fileerror")
            fileError = QString::fromUtf8(e.field(0));
        else if (e.kind == "error")
            childError = QString::fromUtf8(e.field(0));
        else if (e.kind == "audiocheck") {
            // A malformed audiocheck leaves analysis unset, so its figures become null and no
            // defects are reported.
            checkaudio::Analysis a;
            if (checkaudio::AnalysisFromJson(QJsonDocument::fromJson(e.field(0)).object(), &a))
                analysis = a;
        }
        else if (e.kind == "done") {
            done = true;
            succeeded = e.field(0) == "1";
            convertEnd = e.ns;
        } else if (e.kind == "start")
            open = &e;
        else if (e.kind == "ret") {
            const QByteArray name = e.field(0);
            // A return whose start was not announced, or that follows another call's start, takes
            // its own time as start, so its ms is 0.
            const qint64 startNs = open && open->field(0) == name ? open->ns : e.ns;
            QJsonObject call{{"call", QString::fromUtf8(name)},
                             {"start_ms", Round(Ms(startNs - begin), 0.001)},
                             {"ms", Round(Ms(e.ns - startNs), 0.001)},
                             {"code", e.field(1).toInt()}};
            // In the Tracer, only SpLogin and TtsSessionBegin starts carry parameters.
            if (open && open->field(0) == name && open->fields.size() > 1)
                call.insert("params", QString::fromUtf8(open->field(1)));
            if (e.field(6).startsWith('1'))
                call.insert(name == "TtsSessionBegin" ? "session" : "text", QString::fromUtf8(e.field(6).mid(1)));
            if (name == "SpLogin")
                loginMs = Ms(e.ns - startNs);
            // Only a successful TtsTextPut sets the mark that first audio and the real-time factor
            // count from; a later one moves the mark, but a first audio already found is kept.
            if (name == "TtsTextPut" && e.field(1) == "0")
                putReturned = e.ns;
            if (e.field(2) == "1") {
                // Failed fetches count in fetches but in neither emptyFetches nor bytes.
                ++fetches;
                if (e.field(1) != "0") {
                    // A failed fetch's outputs are whatever the caller's
                    // variables held before: not the library's.
                    call.insert("length", QJsonValue::Null);
                    call.insert("status", QJsonValue::Null);
                    call.insert("block", QJsonValue::Null);
                } else {
                    const qint64 length = e.field(4).toLongLong();
                    const bool block = e.field(3) == "1";
                    const int status = e.field(5).toInt();
                    call.insert("length", length);
                    call.insert("status", status);
                    call.insert("block", block);
                    // A fetch that returned no block, or a block of length 0, counts as empty and
                    // adds no bytes.
                    if (!block || length == 0)
                        ++emptyFetches;
                    else {
                        bytes += length;
                        // First audio is the time from the put's return to the first fetch that
                        // brought bytes; it stays unset when no put succeeded before that fetch.
                        if (!firstAudioMs && putReturned)
                            firstAudioMs = Ms(e.ns - putReturned);
                    }
                    // The latest fetch with the last-block status ends the rtf timing.
                    if (status == TTS_STATUS_LAST_BLOCK)
                        lastBlock = e.ns;
                }
            }
            calls.append(call);
            open = nullptr;
        }
    }
    if (open) // announced and never returned: the crash or hang happened here
        calls.append(QJsonObject{{"call", QString::fromUtf8(open->field(0))},
                                 {"start_ms", Round(Ms(open->ns - begin), 0.001)},
                                 {"ms", QJsonValue::Null},
                                 {"code", QJsonValue::Null},
                                 {"returned", false}});
    // Total time runs from library load to unload; if either is missing it stays null.
    if (loaded && unloaded)
        totalMs = Ms(unloaded - loaded);
    if (convertStart && convertEnd)
        conversionMs = Ms(convertEnd - convertStart);
    // Seconds at 32000 bytes per second: 64000 bytes give 2 s.
    const double audioS = double(bytes) / (16000 * 2);
    // This needs a successful put, a last block and some audio, which also keeps the divisor above
    // zero: 1.5 s from put to last block for 3 s of audio gives 0.5.
    if (putReturned && lastBlock && audioS > 0)
        rtf = (double(lastBlock - putReturned) / 1e9) / audioS;

    // Problems keep the order of the checks below: the child's failure, messages with their codes
    // named, the file error, errors in the run, a missing result, audio, the gates, the stream
    // gates and defects.
    QStringList problems;
    const QString failure = outcome.failure(settings.timeoutS);
    if (!failure.isEmpty())
        problems << failure;
    for (const QString &m : messages)
        problems << NameCodeIn(m, catalogues, version);
    if (!fileError.isEmpty())
        problems << fileError;
    if (!childError.isEmpty())
        problems << QStringLiteral("error in the run: ") + childError;
    // A run that already has a failure gets no second problem for its missing done.
    if (failure.isEmpty() && !done)
        problems << QStringLiteral("the run ended without a result");
    const bool converted = done && succeeded;
    // Added only when nothing else explains a failed conversion, so a refusal message is not
    // followed by this line.
    if (problems.isEmpty() && !converted)
        problems << QStringLiteral("the conversion did not succeed");
    if (converted && audio)
        problems << AudioProblems(*audio);
    if (converted && !audio)
        problems << QStringLiteral("no output file was written");
    // Each gate is checked only when it is set and the figure was measured; first audio is shown
    // with at least 0 decimals, rtf with at least 3.
    if (settings.maxFirstAudioMs && firstAudioMs && *firstAudioMs > *settings.maxFirstAudioMs) {
        const auto [value, gate] = GateFigures(*firstAudioMs, *settings.maxFirstAudioMs, 0);
        problems << QStringLiteral("first audio %1 ms, over the %2 ms gate").arg(value, gate);
    }
    if (settings.maxRtf && rtf && *rtf > *settings.maxRtf) {
        const auto [value, gate] = GateFigures(*rtf, *settings.maxRtf, 3);
        problems << QStringLiteral("RTF %1, over the %2 gate").arg(value, gate);
    }

    // What a listener hears: the model player over the fetches, and the
    // defects the audio checks found.
    checkstream::Playback playback;
    bool anyBlock = false;
    // When the calls give no fetch list, playback stays default and the stream record is built
    // with anyBlock false.
    if (const auto arrivals = checkstream::FetchesFromCalls(calls)) {
        for (const checkstream::Fetch &f : *arrivals)
            anyBlock = anyBlock || f.audioMs > 0;
        // The lead silence is used only when the file was readable; otherwise the model still
        // plays, but first sound is dropped because it depends on that silence.
        const bool heard = audio && audio->readable;
        playback = checkstream::Play(*arrivals, heard ? audio->leadSilenceS : 0);
        if (!heard)
            playback.firstSoundMs.reset();
    }
    const QJsonObject stream = checkstream::StreamRecord(playback, anyBlock);
    if (settings.maxFirstSoundMs && playback.firstSoundMs && *playback.firstSoundMs > *settings.maxFirstSoundMs) {
        const auto [value, gate] = GateFigures(*playback.firstSoundMs, *settings.maxFirstSoundMs, 0);
        problems << QStringLiteral("first sound %1 ms, over the %2 ms gate").arg(value, gate);
    }
    // The stall gate applies only when some fetch carried audio.
    if (settings.maxStallMs && anyBlock && playback.stallMs > *settings.maxStallMs) {
        const auto [value, gate] = GateFigures(playback.stallMs, *settings.maxStallMs, 0);
        problems << QStringLiteral("stalls %1 ms in all, over the %2 ms gate").arg(value, gate);
    }
    // Defects become problems only for a converted run whose file was read back and whose analysis
    // parsed.
    if (converted && audio && analysis)
        for (const checkaudio::Defect &d : analysis->defects)
            problems << checkaudio::DefectProblem(d);

    // Timings are rounded to 0.001 ms, audio seconds to 0.00001 and rtf to 0.0001.
    QJsonObject metrics{{"login_ms", Nullable(loginMs, 0.001)},
                        {"first_audio_ms", Nullable(firstAudioMs, 0.001)},
                        {"total_ms", Nullable(totalMs, 0.001)},
                        {"conversion_ms", Nullable(conversionMs, 0.001)},
                        {"audio_s", Round(audioS, 0.00001)},
                        {"rtf", Nullable(rtf, 0.0001)},
                        {"fetches", fetches},
                        {"empty_fetches", emptyFetches},
                        {"bytes", bytes}};
    QJsonValue audioJson = QJsonValue::Null;
    if (audio) {
        // The analysis figures are null when no analysis arrived; the others come from the file
        // read back.
        audioJson = QJsonObject{{"readable", audio->readable},
                                {"header_ok", audio->headerOk},
                                {"rate", audio->rate},
                                {"channels", audio->channels},
                                {"bits", audio->bits},
                                {"seconds", Round(audio->seconds, 0.00001)},
                                {"rms_dbfs", Nullable(audio->rmsDbfs, 0.01)},
                                {"peak_dbfs", Nullable(audio->peakDbfs, 0.01)},
                                {"clipped", Round(audio->clipped, 0.000001)},
                                {"lead_silence_s", Round(audio->leadSilenceS, 0.00001)},
                                {"trail_silence_s", Round(audio->trailSilenceS, 0.00001)},
                                {"loudness_lufs", analysis ? Nullable(analysis->levels.loudnessLufs, 0.01) : QJsonValue()},
                                {"true_peak_dbtp", analysis ? Nullable(analysis->levels.truePeakDbtp, 0.01) : QJsonValue()},
                                {"dc_offset", analysis ? QJsonValue(Round(analysis->levels.dcOffset, 0.000001)) : QJsonValue()}};
    }
    // ok is true only when the problem list is empty; output and output_repaired start here as
    // null and false.
    return QJsonObject{{"case", plan.caseId},
                       {"voice", plan.voice},
                       {"repeat", plan.repeat},
                       {"ok", problems.isEmpty()},
                       {"problems", QJsonArray::fromStringList(problems)},
                       {"messages", QJsonArray::fromStringList(messages)},
                       {"calls", calls},
                       {"metrics", metrics},
                       {"audio", audioJson},
                       {"stream", stream},
                       {"defects", analysis ? checkaudio::DefectsJson(analysis->defects) : QJsonArray()},
                       {"output", QJsonValue::Null},
                       {"output_repaired", false},
                       {"interrupted", outcome.interrupted}};
}

} // namespace check
