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

// The library as a check sees it: every call is announced and its code
// sent before the check goes on.
class Library {
public:
    Library(void *handle, EventWriter &out) : handle_(handle), out_(out) {}

    int login() {
        const speech::AppIdSetting appId = speech::ReadAppIdSetting();
        return call<decltype(::SpLogin)>("SpLogin", [&](auto *f) {
            return f(nullptr, nullptr, speech::LoginParams(appId.value).c_str());
        });
    }
    int version() {
        int code = -1;
        call<decltype(::SpGetVersion)>("SpGetVersion", [&](auto *f) {
            f("ver_client", &code);
            return code;
        });
        return code;
    }
    int begin(const std::string &params, std::string *session) {
        int code = -1;
        call<decltype(::TtsSessionBegin)>("TtsSessionBegin", [&](auto *f) {
            const char *id = f(params.c_str(), &code);
            if (id && session)
                *session = id;
            return code;
        });
        return code;
    }
    int put(const std::string &session, const std::string &text) {
        return call<decltype(::TtsTextPut)>("TtsTextPut", [&](auto *f) {
            return f(session.c_str(), text.data(), static_cast<unsigned int>(text.size()), nullptr);
        });
    }
    int get(const std::string &session, int *status = nullptr) {
        int code = -1;
        call<decltype(::TtsAudioGet)>("TtsAudioGet", [&](auto *f) {
            unsigned int length = 0;
            int synth = TTS_STATUS_MORE_AUDIO;
            f(session.c_str(), &length, &synth, &code);
            if (status)
                *status = synth;
            return code;
        });
        return code;
    }
    int end(const std::string &session, const char *hint = "Normal") {
        return call<decltype(::TtsSessionEnd)>("TtsSessionEnd",
                                               [&](auto *f) { return f(session.c_str(), hint); });
    }
    int logout() {
        return call<decltype(::SpLogout)>("SpLogout", [&](auto *f) { return f(); });
    }

    // A remark for the check's detail.
    void note(const QString &text) { out_.send("note", {text.toUtf8()}); }

    // The duration of the last call, in milliseconds.
    double lastMs() const { return lastMs_; }

private:
    template <class Fn, class Body> int call(const char *name, Body body) {
        auto *fn = reinterpret_cast<Fn *>(dlsym(handle_, name));
        if (!fn) {
            out_.send("missing", {QByteArray(name)});
            return -1;
        }
        out_.send("start", {QByteArray(name)});
        const qint64 t0 = NowNs();
        const int code = body(fn);
        lastMs_ = double(NowNs() - t0) / 1e6;
        out_.send("ret", {QByteArray(name), QByteArray::number(code)});
        return code;
    }

    void *handle_;
    EventWriter &out_;
    double lastMs_ = 0;
};

std::string Session(const char *voice = "xiaoyan", const char *rate = "16000") {
    return std::string("voice_name = ") + voice + ", text_encoding = gb2312, sample_rate = " + rate;
}

std::string Gb(const char *utf8) { return speech::PrepareText(utf8).bytes; }

// A verdict: empty when the check passed, else what went wrong.
using Verdict = QString;

QString NonZero(const char *what, int code) {
    return code != 0 ? QString() : QStringLiteral("%1 answered 0, expected an error code").arg(what);
}
QString Zero(const char *what, int code) {
    return code == 0 ? QString() : QStringLiteral("%1 answered %2, expected 0").arg(what).arg(code);
}
QString First(std::initializer_list<QString> verdicts) {
    for (const QString &v : verdicts)
        if (!v.isEmpty())
            return v;
    return {};
}

struct Check {
    const char *name;
    std::function<Verdict(Library &)> run;
};

const std::vector<Check> &Checks() {
    static const std::vector<Check> checks = {
        {"good-calls",
         [](Library &lib) {
             std::string s;
             QString v = First({Zero("SpLogin", lib.login()), Zero("SpGetVersion", lib.version()),
                                Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                                Zero("TtsTextPut", lib.put(s, Gb("你好")))});
             int status = TTS_STATUS_MORE_AUDIO;
             while (v.isEmpty() && status != TTS_STATUS_LAST_BLOCK) {
                 v = Zero("TtsAudioGet", lib.get(s, &status));
                 if (status != TTS_STATUS_LAST_BLOCK)
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
             return First({v, Zero("TtsSessionEnd", lib.end(s)), Zero("SpLogout", lib.logout())});
         }},
        {"fetch-before-text",
         [](Library &lib) {
             std::string s;
             lib.login();
             const QString v = Zero("TtsSessionBegin", lib.begin(Session(), &s));
             return First({v, NonZero("TtsAudioGet before any text", lib.get(s))});
         }},
        {"text-put-twice",
         [](Library &lib) {
             std::string s;
             lib.login();
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           Zero("TtsTextPut", lib.put(s, Gb("你好"))),
                           NonZero("the second TtsTextPut", lib.put(s, Gb("你好")))});
         }},
        {"session-end-twice",
         [](Library &lib) {
             std::string s;
             lib.login();
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           Zero("TtsSessionEnd", lib.end(s)),
                           NonZero("the second TtsSessionEnd", lib.end(s))});
         }},
        {"session-id-never-issued",
         [](Library &lib) {
             lib.login();
             const std::string bogus = "no-such-session";
             return First({NonZero("TtsTextPut with an unknown id", lib.put(bogus, Gb("你好"))),
                           NonZero("TtsAudioGet with an unknown id", lib.get(bogus)),
                           NonZero("TtsSessionEnd with an unknown id", lib.end(bogus))});
         }},
        {"session-id-already-ended",
         [](Library &lib) {
             std::string s;
             lib.login();
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           Zero("TtsSessionEnd", lib.end(s)),
                           NonZero("TtsTextPut on an ended session", lib.put(s, Gb("你好"))),
                           NonZero("TtsAudioGet on an ended session", lib.get(s))});
         }},
        {"session-call-after-logout",
         [](Library &lib) {
             std::string s;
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
             return First({Zero("SpLogin", lib.login()), NonZero("the second SpLogin", lib.login())});
         }},
        {"unknown-voice",
         [](Library &lib) {
             lib.login();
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
             return NonZero("TtsSessionBegin with an item lacking '='",
                            lib.begin("voice_name xiaoyan, text_encoding = gb2312", nullptr));
         }},
        {"empty-text",
         [](Library &lib) {
             std::string s;
             lib.login();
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
             return First({Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                           NonZero("a second TtsSessionBegin", lib.begin(Session("xujiu"), nullptr))});
         }},
        {"end-during-synthesis",
         [](Library &lib) {
             std::string s, text;
             for (int i = 0; i < 60; ++i)
                 text += Gb("晓看天色暮看云，行也思君，坐也思君。春赏百花冬观雪，醒也思卿，梦也思卿。");
             QString v = First({Zero("SpLogin", lib.login()), Zero("TtsSessionBegin", lib.begin(Session(), &s)),
                                Zero("TtsTextPut", lib.put(s, text)), Zero("TtsAudioGet", lib.get(s))});
             if (!v.isEmpty())
                 return v;
             v = Zero("TtsSessionEnd during synthesis", lib.end(s, "Normal"));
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
    QStringList names;
    for (const Check &c : Checks())
        names << QString::fromLatin1(c.name);
    return names;
}

ChildTask ContractTask(int index) {
    return ChildTask{[index](EventWriter &out) {
        out.send("begin");
        dlerror();
        void *handle = dlopen(speech::LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            out.send("done", {"0", QByteArray("library cannot be loaded: ") + (why ? why : "")});
            return;
        }
        Library library(handle, out);
        const QString verdict = Checks()[std::size_t(index)].run(library);
        out.send("done", {verdict.isEmpty() ? "1" : "0", verdict.toUtf8()});
        // Left loaded: the process ends here, and unloading is not under test.
    }};
}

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
            passed = e.field(0) == "1";
            verdict = QString::fromUtf8(e.field(1));
        }
    }
    QString outcomeName = passed ? "pass" : "fail";
    QString detail = verdict;
    if (outcome.timedOut) {
        outcomeName = "hung";
        detail = outcome.failure(timeoutS);
    } else if (outcome.signal) {
        outcomeName = "crashed";
        detail = outcome.failure(timeoutS);
    } else if (!done) {
        outcomeName = "fail";
        detail = outcome.failure(timeoutS);
        if (detail.isEmpty())
            detail = QStringLiteral("the check ended without a verdict");
    }
    const QString seen = QStringLiteral("codes: ") + (codes.isEmpty() ? QStringLiteral("none") : codes.join(", "));
    notes << seen;
    if (!detail.isEmpty())
        notes.prepend(detail);
    detail = notes.join(QStringLiteral("; "));
    return QJsonObject{{"check", Checks()[std::size_t(index)].name},
                       {"ok", outcomeName == "pass"},
                       {"outcome", outcomeName},
                       {"detail", detail},
                       {"codes", QJsonArray::fromStringList(codes)}};
}

} // namespace check
