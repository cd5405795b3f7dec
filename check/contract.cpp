/*
 * Runs one named check against the speech library inside a child process and turns what that child
 * sent into one entry of the report. ContractTask loads the library with dlopen and wraps it in
 * Library, whose call helper looks up an entry point with dlsym, sends a start event, times the
 * call and sends a ret event with the code. Answer pairs that code with a fault when the outputs
 * contradict it. The Check lambdas in Checks chain calls and reduce their answers with Zero,
 * NonZero and First to a verdict, sent last as a done event. ContractRecord runs in the parent and
 * reads those events back together with how the child ended, so the event kinds and their field
 * order must agree on both sides, and both functions index the same Checks() vector.
 */
#include "contract.h"

#include "speech/uSpeech.h"
#include "ttsclient.h"

#include <QJsonArray>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <dlfcn.h>

namespace check {

namespace {

// What the checks leave in a library's outputs before a call: no library
// writes these, so an output still holding one was not written.
constexpr int kNotWritten = -0x5eed1e55;
// The length output of TtsAudioGet is unsigned, so it gets its own sentinel; get() compares
// against it to tell a written length of 0 from no write at all.
constexpr unsigned int kLengthNotWritten = 0xfffffff1u;

// A library's answer to one call: its code, or why its answer is a fault
// whatever the check expected (an entry point missing, an error output not
// written, results that contradict the code).
struct Answer {
    // The code returned or written by the library; it can still be kNotWritten when the library
    // left its error output alone, and call() then reports it as unwritten.
    int code = 0;
    // Empty when nothing contradicts the code; Zero and NonZero return a non-empty fault as the
    // verdict without looking at the code.
    QString fault;
};

// The answer of a call with an error output and a pointer result, which
// the library must return exactly when it succeeds.
Answer Judged(const char *name, int code, bool returned, const char *what) {
    // Tested first: when the code was never written, whether a pointer came back proves nothing
    // about success.
    if (code == kNotWritten)
        return {code, QStringLiteral("%1 did not write its error code").arg(QLatin1String(name))};
    // Success must bring the pointer, and failure must not; e.g. code 10 with a non-null session
    // id gives the fault "TtsSessionBegin answered 10 and returned a session id".
    if (code == 0 && !returned)
        return {code, QStringLiteral("%1 answered 0 without %2").arg(QLatin1String(name), QLatin1String(what))};
    if (code != 0 && returned)
        return {code, QStringLiteral("%1 answered %2 and returned %3").arg(QLatin1String(name)).arg(code).arg(QLatin1String(what))};
    return {code, {}};
}

// The library as a check sees it: every call is announced and its code
// sent before the check goes on.
class Library {
public:
    // Holds the dlopen handle and the event writer by reference and releases neither, so both must
    // outlive the Library.
    Library(void *handle, EventWriter &out) : handle_(handle), out_(out) {}

    Answer login() {
        // The AppId setting is read again on every login() call rather than once for the Library.
        const speech::AppIdSetting appId = speech::ReadAppIdSetting();
        return call<decltype(::SpLogin)>("SpLogin", [&](auto *f) {
            // SpLogin hands its code back as the return value and has no error output to preset,
            // so only a missing entry point can make a fault here.
            return Answer{f(nullptr, nullptr, speech::LoginParams(appId.value).c_str()), {}};
        });
    }
    Answer version() {
        return call<decltype(::SpGetVersion)>("SpGetVersion", [&](auto *f) {
            // Preset to the sentinel so Judged can tell whether the library wrote the code.
            int code = kNotWritten;
            const char *text = f("ver_client", &code);
            return Judged("SpGetVersion", code, text != nullptr, "a version text");
        });
    }
    Answer begin(const std::string &params, std::string *session) {
        return call<decltype(::TtsSessionBegin)>("TtsSessionBegin", [&](auto *f) {
            int code = kNotWritten;
            const char *id = f(params.c_str(), &code);
            // The id is copied only when both exist; checks that care only about the code pass
            // nullptr for session.
            if (id && session)
                *session = id;
            return Judged("TtsSessionBegin", code, id != nullptr, "a session id");
        });
    }
    Answer put(const std::string &session, const std::string &text) {
        return call<decltype(::TtsTextPut)>("TtsTextPut", [&](auto *f) {
            // The text goes with its byte length rather than relying on a terminator, so an empty
            // std::string arrives as length 0.
            return Answer{f(session.c_str(), text.data(), static_cast<unsigned int>(text.size()), nullptr), {}};
        });
    }
    // A fetch: on success the length and status are written, and a block
    // comes exactly when the length is not 0; on error no block comes, and
    // a length written is 0.
    Answer get(const std::string &session, int *status = nullptr) {
        return call<decltype(::TtsAudioGet)>("TtsAudioGet", [&](auto *f) {
            // All three outputs start at sentinels so that each can be checked for having been
            // written.
            unsigned int length = kLengthNotWritten;
            int synth = kNotWritten;
            int code = kNotWritten;
            const void *block = f(session.c_str(), &length, &synth, &code);
            Answer a{code, {}};
            // The tests run in this order and only the first that matches is kept; e.g. code 0,
            // status TTS_STATUS_MORE_AUDIO, length 640 and a null block pass every earlier test
            // and end at the length-without-block fault.
            if (code == kNotWritten)
                a.fault = QStringLiteral("TtsAudioGet did not write its error code");
            else if (code != 0 && block)
                a.fault = QStringLiteral("TtsAudioGet answered %1 and returned a block").arg(code);
            else if (code != 0 && length != kLengthNotWritten && length != 0)
                a.fault = QStringLiteral("TtsAudioGet answered %1 and wrote length %2").arg(code).arg(length);
            else if (code == 0 && length == kLengthNotWritten)
                a.fault = QStringLiteral("TtsAudioGet answered 0 without writing the length");
            else if (code == 0 && synth != TTS_STATUS_MORE_AUDIO && synth != TTS_STATUS_LAST_BLOCK)
                a.fault = synth == kNotWritten ? QStringLiteral("TtsAudioGet answered 0 without writing the status")
                                               : QStringLiteral("TtsAudioGet answered 0 with status %1").arg(synth);
            else if (code == 0 && length > 0 && !block)
                a.fault = QStringLiteral("TtsAudioGet answered 0 with length %1 and no block").arg(length);
            else if (code == 0 && length == 0 && block)
                a.fault = QStringLiteral("TtsAudioGet answered 0 with a block of length 0");
            // The status is handed back only on success, so after an error the caller's variable
            // keeps the value it had before the call.
            if (status && code == 0)
                *status = synth;
            return a;
        });
    }
    // The hint defaults to "Normal"; end-during-synthesis passes the same hint explicitly.
    Answer end(const std::string &session, const char *hint = "Normal") {
        return call<decltype(::TtsSessionEnd)>("TtsSessionEnd",
                                               [&](auto *f) { return Answer{f(session.c_str(), hint), {}}; });
    }
    Answer logout() {
        return call<decltype(::SpLogout)>("SpLogout", [&](auto *f) { return Answer{f(), {}}; });
    }

    // A remark for the check's detail.
    void note(const QString &text) { out_.send("note", {text.toUtf8()}); }

    // The duration of the last call, in milliseconds.
    double lastMs() const { return lastMs_; }

private:
    // Fn is the declared type of the entry point from the library header, so the body calls it
    // with its real signature. A missing symbol sends a missing event and returns code 0 with a
    // fault, which Zero and NonZero read before the code.
    template <class Fn, class Body> Answer call(const char *name, Body body) {
        auto *fn = reinterpret_cast<Fn *>(dlsym(handle_, name));
        if (!fn) {
            out_.send("missing", {QByteArray(name)});
            return {0, QStringLiteral("the library has no entry point %1").arg(QLatin1String(name))};
        }
        // start goes out before the call, so if the child dies or hangs inside it the parent still
        // knows which call was under way.
        out_.send("start", {QByteArray(name)});
        const qint64 t0 = NowNs();
        const Answer answer = body(fn);
        // Only the body is timed: the dlsym lookup and the event sends are outside the measured
        // span.
        lastMs_ = double(NowNs() - t0) / 1e6;
        // The sentinel is sent as the word "unwritten" instead of its number, and ContractRecord
        // lists it as name=unwritten.
        out_.send("ret", {QByteArray(name), answer.code == kNotWritten ? QByteArray("unwritten")
                                                                        : QByteArray::number(answer.code)});
        return answer;
    }

    void *handle_;
    EventWriter &out_;
    // Stays 0 until a call completes; a missing entry point returns before the timing and leaves
    // the previous call's value.
    double lastMs_ = 0;
};

// Builds the parameter text for TtsSessionBegin with the text encoding fixed to gb2312; e.g.
// Session("nobody") gives "voice_name = nobody, text_encoding = gb2312, sample_rate = 16000".
std::string Session(const char *voice = "xiaoyan", const char *rate = "16000") {
    return std::string("voice_name = ") + voice + ", text_encoding = gb2312, sample_rate = " + rate;
}

// Turns a UTF-8 literal into the bytes put() sends, through speech::PrepareText.
std::string Gb(const char *utf8) { return speech::PrepareText(utf8).bytes; }

// A verdict: empty when the check passed, else what went wrong.
using Verdict = QString;

// A fault takes precedence over the code; otherwise the check passes only when the library refused
// with a non-zero code.
QString NonZero(const char *what, const Answer &a) {
    if (!a.fault.isEmpty())
        return a.fault;
    return a.code != 0 ? QString() : QStringLiteral("%1 answered 0, expected an error code").arg(what);
}
// The mirror of NonZero for calls that must succeed: a fault first, then any code other than 0
// fails.
QString Zero(const char *what, const Answer &a) {
    if (!a.fault.isEmpty())
        return a.fault;
    return a.code == 0 ? QString() : QStringLiteral("%1 answered %2, expected 0").arg(what).arg(a.code);
}
// Returns the first non-empty verdict. Every element of a braced list is evaluated, left to right,
// before the call, so every library call written in a check's list runs even after an earlier one
// has failed.
QString First(std::initializer_list<QString> verdicts) {
    for (const QString &v : verdicts)
        if (!v.isEmpty())
            return v;
    return {};
}

struct Check {
    // The name shown in the report and returned by ContractCheckNames.
    const char *name;
    // Takes the Library and returns the verdict, empty for a pass.
    std::function<Verdict(Library &)> run;
};

const std::vector<Check> &Checks() {
    // Built once on first use; the position of a check here is the index ContractTask and
    // ContractRecord take, so inserting a check shifts the indexes of those after it.
    static const std::vector<Check> checks = {
        {"good-calls",
         [](Library &lib) {
             std::string s;
             QString v = First({Zero("SpLogin", lib.login()), Zero("SpGetVersion", lib.version()),
                                Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                                Zero("TtsTextPut", lib.put(s, Gb("你好")))});
             // Starts at MORE_AUDIO so the fetch loop runs at least once when the calls before it
             // passed.
             int status = TTS_STATUS_MORE_AUDIO;
             // Fetches until the last block or the first bad answer; nothing here limits the
             // number of fetches.
             while (v.isEmpty() && status != TTS_STATUS_LAST_BLOCK) {
                 v = Zero("TtsAudioGet", lib.get(s, &status));
                 // No pause after the last block, so the end call follows it at once.
                 if (status != TTS_STATUS_LAST_BLOCK)
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
             // End and logout run even when fetching failed, because First evaluates its whole
             // list, but the fetch verdict is still the one reported.
             return First({v, Zero("TtsSessionEnd", lib.end(s)), Zero("SpLogout", lib.logout())});
         }},
        {"fetch-before-text",
         [](Library &lib) {
             std::string s;
             // The login's answer is not judged in this check; it only has to let the session
             // begin.
             lib.login();
             const QString v = Zero("TtsSessionBegin", lib.begin(Session(), &s));
             // If the begin failed, s stays empty and the fetch is still made on that empty id;
             // the begin's verdict comes first either way.
             return First({v, NonZero("TtsAudioGet before any text", lib.get(s))});
         }},
        {"text-put-twice",
         [](Library &lib) {
             std::string s;
             lib.login();
             // The same session receives the same text twice; only the second put must be refused.
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           Zero("TtsTextPut", lib.put(s, Gb("你好"))),
                           NonZero("the second TtsTextPut", lib.put(s, Gb("你好")))});
         }},
        {"session-end-twice",
         [](Library &lib) {
             std::string s;
             lib.login();
             // The first end must succeed and the second, on the now ended id, must be refused.
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           Zero("TtsSessionEnd", lib.end(s)),
                           NonZero("the second TtsSessionEnd", lib.end(s))});
         }},
        {"session-id-never-issued",
         [](Library &lib) {
             lib.login();
             // An id no begin handed out; the put, the fetch and the end must each refuse it.
             const std::string bogus = "no-such-session";
             return First({NonZero("TtsTextPut with an unknown id", lib.put(bogus, Gb("你好"))),
                           NonZero("TtsAudioGet with an unknown id", lib.get(bogus)),
                           NonZero("TtsSessionEnd with an unknown id", lib.end(bogus))});
         }},
        {"session-id-already-ended",
         [](Library &lib) {
             std::string s;
             lib.login();
             // The id was valid once: after a successful end, both the put and the fetch on it
             // must be refused.
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           Zero("TtsSessionEnd", lib.end(s)),
                           NonZero("TtsTextPut on an ended session", lib.put(s, Gb("你好"))),
                           NonZero("TtsAudioGet on an ended session", lib.get(s))});
         }},
        {"session-call-after-logout",
         [](Library &lib) {
             std::string s;
             // After logout both the session begun before it and a new begin must be refused; the
             // new begin passes nullptr, so no id is kept.
             return First({Zero("SpLogin", lib.login()), Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           Zero("SpLogout", lib.logout()),
                           NonZero("TtsTextPut after logout", lib.put(s, Gb("你好"))),
                           NonZero("TtsSessionBegin after logout", lib.begin(Session(), nullptr))});
         }},
        {"logout-twice",
         [](Library &lib) {
             return First({Zero("SpLogin", lib.login()), Zero("SpLogout", lib.logout()),
                           NonZero("the second SpLogout", lib.logout())});
         }},
        {"login-twice",
         [](Library &lib) {
             // A second login without a logout in between must be refused.
             return First({Zero("SpLogin", lib.login()), NonZero("the second SpLogin", lib.login())});
         }},
        {"unknown-voice",
         [](Library &lib) {
             lib.login();
             // nullptr for the session: only the code matters, and no id is kept for later calls.
             return NonZero("TtsSessionBegin for voice nobody", lib.begin(Session("nobody"), nullptr));
         }},
        {"sample-rate-12345",
         [](Library &lib) {
             lib.login();
             return NonZero("TtsSessionBegin with sample_rate = 12345",
                            lib.begin(Session("xiaoyan", "12345"), nullptr));
         }},
        {"malformed-parameters",
         [](Library &lib) {
             lib.login();
             // The first item lacks '=' while the second is well formed, so only the first item
             // can be the cause of a refusal.
             return NonZero("TtsSessionBegin with an item lacking '='",
                            lib.begin("voice_name xiaoyan, text_encoding = gb2312", nullptr));
         }},
        {"empty-text",
         [](Library &lib) {
             std::string s;
             lib.login();
             // The session must begin normally, so a refusal can only come from the empty text
             // passed to put().
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           NonZero("TtsTextPut of an empty text", lib.put(s, std::string()))});
         }},
        {"invalid-gb2312",
         [](Library &lib) {
             std::string s;
             lib.login();
             // 0xFF is no GB2312 byte; 0xB0 is a lead byte without its trail.
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           NonZero("TtsTextPut of invalid GB2312", lib.put(s, std::string("\xff\xfe\xb0")))});
         }},
        {"second-session",
         [](Library &lib) {
             std::string s;
             lib.login();
             // The first session is left open, so the second begin, for another voice, overlaps
             // it.
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           NonZero("a second TtsSessionBegin", lib.begin(Session("xujiu"), nullptr))});
         }},
        {"end-during-synthesis",
         [](Library &lib) {
             std::string s, text;
             // Repeats the prepared line sixty times to make one long text for the session that is
             // ended during synthesis.
             for (int i = 0; i < 60; ++i)
                 text += Gb("晓看天色暮看云，行也思君，坐也思君。春赏百花冬观雪，醒也思卿，梦也思卿。");
             // Exactly one fetch before the end; its code must be 0, whatever the block holds.
             QString v = First({Zero("SpLogin", lib.login()), Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                                Zero("TtsTextPut", lib.put(s, text)), Zero("TtsAudioGet", lib.get(s))});
             if (!v.isEmpty())
                 return v;
             // lastMs() now measures TtsSessionEnd alone, the call just made.
             v = Zero("TtsSessionEnd during synthesis", lib.end(s, "Normal"));
             // A correct code still fails when the end took over 500 ms; otherwise the time is
             // kept as a note with one decimal, e.g. "TtsSessionEnd took 12.3 ms".
             if (v.isEmpty() && lib.lastMs() > 500)
                 v = QStringLiteral("TtsSessionEnd during synthesis took %1 ms, over 500 ms")
                         .arg(QString::number(lib.lastMs(), 'f', 0));
             else if (v.isEmpty())
                 lib.note(QStringLiteral("TtsSessionEnd took %1 ms").arg(QString::number(lib.lastMs(), 'f', 1)));
             return v;
         }},
    };
    return checks;
}

} // namespace

QStringList ContractCheckNames() {
    // Names in the order of Checks(), so position i in this list is the index ContractTask and
    // ContractRecord take.
    QStringList names;
    for (const Check &c : Checks())
        names << QString::fromLatin1(c.name);
    return names;
}

ChildTask ContractTask(int index) {
    // index is captured by value because the lambda runs later in the child; it must be a valid
    // position in Checks().
    return ChildTask{[index](EventWriter &out) {
        // begin goes out before loading, so a child that dies inside dlopen has still reported
        // that it started.
        out.send("begin");
        // Clears any earlier error so the dlerror below reports this load's failure.
        dlerror();
        // RTLD_NOW resolves every symbol at load, so unresolved dependencies fail here and not in
        // the middle of a check; RTLD_LOCAL keeps the library's symbols out of the global scope.
        void *handle = dlopen(speech::LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            // Same two fields as a normal done, "0" meaning failed, so ContractRecord reads the
            // load failure as the verdict.
            out.send("done", {"0", QByteArray("library cannot be loaded: ") + (why ? why : "")});
            return;
        }
        Library library(handle, out);
        const QString verdict = Checks()[std::size_t(index)].run(library);
        // "1" means passed; the verdict text rides along even when it is empty.
        out.send("done", {verdict.isEmpty() ? "1" : "0", verdict.toUtf8()});
        // Left loaded: the process ends here, and unloading is not under test.
    }};
}

// Folds the child's events into the list of codes (name=code or name=missing), the notes, and the
// verdict of the done event; with several done events the last one wins.
QJsonObject ContractRecord(int index, const ChildOutcome &outcome, double timeoutS) {
    QStringList codes, notes;
    QString verdict;
    bool done = false, passed = false;
    for (const Event &e : outcome.events) {
        if (e.kind == "ret")
            codes << QString::fromUtf8(e.field(0)) + '=' + QString::fromUtf8(e.field(1));
        else if (e.kind == "missing")
            codes << QString::fromUtf8(e.field(0)) + QStringLiteral("=missing");
        else if (e.kind == "note")
            notes << QString::fromUtf8(e.field(0));
        else if (e.kind == "done") {
            done = true;
            // Only the exact field "1" counts as passed.
            passed = e.field(0) == "1";
            verdict = QString::fromUtf8(e.field(1));
        }
    }
    QString outcomeName = passed ? "pass" : "fail";
    QString detail = verdict;
    // How the child ended outranks its own verdict, tested in the order interrupted, hung,
    // crashed, no verdict; e.g. a child that sent done with "1" and then died by a signal is
    // recorded as crashed.
    if (outcome.interrupted) {
        outcomeName = "interrupted";
        detail = outcome.failure(timeoutS);
    } else if (outcome.timedOut) {
        outcomeName = "hung";
        detail = outcome.failure(timeoutS);
    } else if (outcome.signal) {
        outcomeName = "crashed";
        detail = outcome.failure(timeoutS);
    } else if (!done) {
        outcomeName = "fail";
        detail = outcome.failure(timeoutS);
        // When failure() gives no text for a child that ended without a done event, a fixed reason
        // stands in.
        if (detail.isEmpty())
            detail = QStringLiteral("the check ended without a verdict");
    }
    const QString seen = QStringLiteral("codes: ") + (codes.isEmpty() ? QStringLiteral("none") : codes.join(", "));
    notes << seen;
    if (!detail.isEmpty())
        notes.prepend(detail);
    // The detail reads: verdict or failure, then the notes, then the codes; e.g. for logout-twice
    // against a library that accepts both logouts, "the second SpLogout answered 0, expected an
    // error code; codes: SpLogin=0, SpLogout=0, SpLogout=0".
    detail = notes.join(QStringLiteral("; "));
    // ok is true for "pass" alone, and codes keep the order in which the calls were made.
    return QJsonObject{{"check", Checks()[std::size_t(index)].name},
                       {"ok", outcomeName == "pass"},
                       {"outcome", outcomeName},
                       {"detail", detail},
                       {"codes", QJsonArray::fromStringList(codes)}};
}

} // namespace check
