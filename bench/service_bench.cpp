// The stand-in speech library as an online service: the figures of
// TTSCLIENT_SERVICE=online over the builtin corpus and one speaker, each
// case fetched every 150 ms as the program fetches it, checked against
// what the preset promises:
//  - first audio (from the return of TtsTextPut to the return of the first
//    fetch that brings audio) from 250 ms to 250 ms + one poll (150) + the
//    jitter (60) + 40 ms for the machine: 250..500 ms in every case;
//  - about 3 x real time: the audio's seconds over the seconds from the end
//    of the first 250 ms to the last block, summed over the corpus, from
//    2.4 to 3.3 (the last block of a case waits for the next poll, so the
//    figure stays below 3);
//  - every block at most 500 ms of audio, 16000 bytes.
// Every call's code is checked; a failing call ends the run at once.
// Exit status: 0 when every target is met, 1 otherwise.
//
//   ttsclient_service_bench [LIBRARY]
//
// The profile is set here, before the library is loaded; any
// TTSCLIENT_SERVICE or TTSCLIENT_FAULTS of the caller's is replaced or
// removed.
#include "ttsclient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

constexpr int kPollMs = 150;
constexpr double kFirstMin = 250, kFirstMax = 500;
constexpr double kPaceMin = 2.4, kPaceMax = 3.3;
constexpr unsigned kBlockMax = 16000;

struct Api {
    decltype(&::SpLogin) login;
    decltype(&::TtsSessionBegin) begin;
    decltype(&::TtsTextPut) put;
    decltype(&::TtsAudioGet) get;
    decltype(&::TtsSessionEnd) end;
    decltype(&::SpLogout) logout;
};

template <typename F> bool resolve(void *handle, const char *name, F &out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

[[noreturn]] void callFailed(const char *what, int code) {
    std::fprintf(stderr, "FAILED: %s returned error %d\n", what, code);
    std::exit(1);
}

struct Case {
    std::string id, text;
};

struct Run {
    double firstMs = -1; // first audio
    double lastMs = 0;   // the last block, from the put's return
    double audioS = 0;
    unsigned largest = 0; // bytes
    int blocks = 0;
};

Run convert(const Api &api, const std::string &text) {
    int code = -1;
    const char *s = api.begin("voice_name = xiaoyan, text_encoding = utf8, sample_rate = 16000, "
                              "speed = 50, volume = 50, pitch = 50",
                              &code);
    if (code || !s)
        callFailed("TtsSessionBegin", code);
    if ((code = api.put(s, text.data(), unsigned(text.size()), nullptr)))
        callFailed("TtsTextPut", code);
    const auto put = Clock::now();
    Run run;
    int status = TTS_STATUS_MORE_AUDIO;
    while (status != TTS_STATUS_LAST_BLOCK) {
        unsigned len = 0;
        api.get(s, &len, &status, &code);
        const double at = ms(Clock::now() - put);
        if (code)
            callFailed("TtsAudioGet", code);
        if (len > 0) {
            if (run.firstMs < 0)
                run.firstMs = at;
            run.lastMs = at;
            run.audioS += double(len) / 32000;
            run.largest = std::max(run.largest, len);
            ++run.blocks;
        }
        if (status != TTS_STATUS_LAST_BLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if ((code = api.end(s, "Normal")))
        callFailed("TtsSessionEnd", code);
    return run;
}

} // namespace

int main(int argc, char **argv) {
    ::setenv("TTSCLIENT_SERVICE", "online", 1);
    ::unsetenv("TTSCLIENT_FAULTS");
    // Slots of a folder of this run's own, so that no other process of the
    // user's takes the preset's sessions.
    char runtime[] = "/tmp/ttsclient-bench-XXXXXX";
    if (!::mkdtemp(runtime)) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);

    const char *path = argc > 1 ? argv[1] : TTSCLIENT_PATH;
    void *handle = dlopen(path, RTLD_NOW);
    Api api{};
    if (!handle || !resolve(handle, "SpLogin", api.login) ||
        !resolve(handle, "TtsSessionBegin", api.begin) || !resolve(handle, "TtsTextPut", api.put) ||
        !resolve(handle, "TtsAudioGet", api.get) || !resolve(handle, "TtsSessionEnd", api.end) ||
        !resolve(handle, "SpLogout", api.logout)) {
        std::fprintf(stderr, "cannot load %s: %s\n", path,
                     handle ? "entry point missing" : dlerror());
        return 1;
    }
    std::vector<Case> cases;
    std::ifstream corpus(BUILTIN_CORPUS);
    for (std::string line; std::getline(corpus, line);)
        if (!line.empty() && line[0] != '#' && line.find('\t') != std::string::npos)
            cases.push_back({line.substr(0, line.find('\t')), line.substr(line.find('\t') + 1)});
    if (cases.empty()) {
        std::fprintf(stderr, "no cases in %s\n", BUILTIN_CORPUS);
        return 1;
    }
    if (const int code = api.login(nullptr, nullptr, "appid =5e2d7f19, work_dir = ."))
        callFailed("SpLogin", code);

    std::printf("TTSCLIENT_SERVICE=online, xiaoyan, %zu cases, a fetch every %d ms\n", cases.size(),
                kPollMs);
    std::printf("%-12s %8s %8s %8s %7s %9s\n", "case", "first_ms", "last_ms", "audio_s", "blocks",
                "largest");
    std::vector<double> firsts;
    double audio = 0, delivery = 0;
    unsigned largest = 0;
    for (const Case &c : cases) {
        const Run r = convert(api, c.text);
        std::printf("%-12s %8.0f %8.0f %8.2f %7d %9u\n", c.id.c_str(), r.firstMs, r.lastMs,
                    r.audioS, r.blocks, r.largest);
        firsts.push_back(r.firstMs);
        audio += r.audioS;
        delivery += (r.lastMs - kFirstMin) / 1000;
        largest = std::max(largest, r.largest);
    }
    api.logout();
    std::sort(firsts.begin(), firsts.end());
    const double pace = audio / delivery;
    std::printf("first audio: min %.0f, median %.0f, max %.0f ms\n", firsts.front(),
                firsts[firsts.size() / 2], firsts.back());
    std::printf("pace: %.1f s of audio in %.1f s after the first 250 ms: %.2f x real time\n", audio,
                delivery, pace);
    std::printf("largest block: %u bytes\n", largest);
    int missed = 0;
    const auto target = [&missed](bool met, const char *what) {
        std::printf("  %s: %s\n", met ? "met" : "MISSED", what);
        missed += !met;
    };
    target(firsts.front() >= kFirstMin && firsts.back() <= kFirstMax,
           "first audio from 250 to 500 ms in every case");
    target(pace >= kPaceMin && pace <= kPaceMax, "about 3 x real time (2.4 to 3.3)");
    target(largest <= kBlockMax, "every block at most 16000 bytes (500 ms)");
    // The slots, and whatever else the libraries put in the runtime folder
    // (the sound library's "pulse").
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    if (missed) {
        std::printf("%d target(s) missed\n", missed);
        return 1;
    }
    return 0;
}
