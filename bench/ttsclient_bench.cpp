// Timing and memory figures of the stand-in speech library, loaded with
// dlopen as the program loads it, each checked against its target:
//  - TtsSessionEnd while a long text is being synthesised: every one under
//    100 ms;
//  - the default text arrives whole (status 2) in the first fetch, in at
//    least 8 of 10 runs, and that fetch waits at most 150 ms (one polling
//    interval);
//  - a long text (about 30 MiB of audio), then one four times as long,
//    fetched every 150 ms as the program does: the largest block stays
//    within the 16 MiB the library lets wait unread (plus one piece of the
//    resampler's), and the peak resident set is flat: the longer text adds
//    at most 16 MiB to it (a library that kept the audio would add 90);
//  - the engine's speed as a multiple of real time (printed only).
// Every call's code is checked; a failing call ends the run at once.
// Exit status: 0 when every target is met, 1 otherwise.
//
//   ttsclient_bench [LIBRARY]
#include "ttsclient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iconv.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

std::string toGb2312(const std::string &utf8) {
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    std::string out(utf8.size() * 2, '\0');
    char *in = const_cast<char *>(utf8.data());
    size_t inLeft = utf8.size(), outLeft = out.size();
    char *o = out.data();
    iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

const char *kParams = "voice_name = xiaoyan, text_encoding = gb2312, sample_rate = 16000, "
                      "speed = 50, volume = 50, pitch = 50, digit_mode = 2";
const std::string kText = "晓看天色暮看云，行也思君，坐也思君。";

constexpr double kSessionEndMs = 100;   // TtsSessionEnd mid-text, every run
constexpr double kFirstFetchMs = 150;   // the first fetch, at most one poll
constexpr long kPauseKiB = 16 * 1024;   // audio the library lets wait unread
constexpr long kPieceKiB = 1024;        // room for one piece of the resampler's
constexpr long kRssGrowthKiB = 16 * 1024;

// A call that fails ends the benchmark: what follows would measure nothing.
[[noreturn]] void callFailed(const char *what, int code) {
    std::fprintf(stderr, "FAILED: %s returned error %d\n", what, code);
    std::exit(1);
}

void expectOk(const char *what, int code) {
    if (code != 0)
        callFailed(what, code);
}

int missed = 0;

void target(bool met, const char *what) {
    std::printf("  %s: %s\n", met ? "met" : "MISSED", what);
    missed += !met;
}

// A session with the text handed over.
const char *startSession(const Api &api, const std::string &text) {
    int code = -1;
    const char *s = api.begin(kParams, &code);
    expectOk("TtsSessionBegin", code);
    if (!s)
        callFailed("TtsSessionBegin (no session)", code);
    expectOk("TtsTextPut", api.put(s, text.data(), unsigned(text.size()), nullptr));
    return s;
}

const void *fetch(const Api &api, const char *s, unsigned &len, int &status) {
    int code = -1;
    const void *block = api.get(s, &len, &status, &code);
    expectOk("TtsAudioGet", code);
    return block;
}

struct Polled {
    size_t total = 0, largest = 0;
    int blocks = 0;
    double wall = 0; // seconds
};

// One synthesis fetched every 150 ms, as the program fetches it.
Polled pollEvery150ms(const Api &api, const std::string &text) {
    Polled p;
    const auto t = Clock::now();
    const char *s = startSession(api, text);
    unsigned len = 0;
    int status = TTS_STATUS_MORE_AUDIO;
    while (status != TTS_STATUS_LAST_BLOCK) {
        fetch(api, s, len, status);
        p.total += len;
        p.largest = std::max<size_t>(p.largest, len);
        p.blocks += len > 0;
        if (status != TTS_STATUS_LAST_BLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    p.wall = ms(Clock::now() - t) / 1000;
    expectOk("TtsSessionEnd", api.end(s, "Normal"));
    return p;
}

} // namespace

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : TTSCLIENT_PATH;
    void *handle = dlopen(path, RTLD_NOW);
    Api api{};
    if (!handle || !resolve(handle, "SpLogin", api.login) ||
        !resolve(handle, "TtsSessionBegin", api.begin) || !resolve(handle, "TtsTextPut", api.put) ||
        !resolve(handle, "TtsAudioGet", api.get) || !resolve(handle, "TtsSessionEnd", api.end) ||
        !resolve(handle, "SpLogout", api.logout)) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, handle ? "entry point missing" : dlerror());
        return 1;
    }
    const long rssStart = peakRssKiB();
    const auto loginStart = Clock::now();
    expectOk("SpLogin", api.login(nullptr, nullptr, "appid =5e2d7f19, work_dir = ."));
    std::printf("first login (engine start)     %8.1f ms, peak RSS %.1f -> %.1f MiB\n",
                ms(Clock::now() - loginStart), double(rssStart) / 1024,
                double(peakRssKiB()) / 1024);

    const std::string shortText = toGb2312(kText);
    std::string longText;
    for (int i = 0; i < 200; ++i)
        longText += shortText;
    unsigned len = 0;
    int status = 0;

    // Session end in the middle of a long text.
    std::vector<double> ends;
    for (int i = 0; i < 20; ++i) {
        const char *s = startSession(api, longText);
        fetch(api, s, len, status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (i % 5)));
        const auto t = Clock::now();
        const int code = api.end(s, "TextPutError");
        ends.push_back(ms(Clock::now() - t));
        expectOk("TtsSessionEnd", code);
    }
    std::sort(ends.begin(), ends.end());
    std::printf("session end mid-text           median %6.2f ms, max %6.2f ms\n",
                ends[ends.size() / 2], ends.back());
    target(ends.back() < kSessionEndMs, "every session end under 100 ms");

    // Short text: one fetch?
    int oneFetch = 0;
    double firstFetch = 0;
    for (int i = 0; i < 10; ++i) {
        const char *s = startSession(api, shortText);
        const auto t = Clock::now();
        fetch(api, s, len, status);
        firstFetch = std::max(firstFetch, ms(Clock::now() - t));
        oneFetch += status == TTS_STATUS_LAST_BLOCK && len > 0;
        expectOk("TtsSessionEnd", api.end(s, "Normal"));
    }
    std::printf("default text in the first fetch %2d of 10, that fetch at most %.1f ms\n", oneFetch,
                firstFetch);
    // A loaded machine may slow one synthesis past the fetch's wait.
    target(oneFetch >= 8, "the default text whole in the first fetch, in 8 runs of 10 or more");
    target(firstFetch <= kFirstFetchMs, "the first fetch within 150 ms");

    // Long texts fetched every 150 ms: a text and one four times as long.
    const long rssBefore = peakRssKiB();
    const Polled once = pollEvery150ms(api, longText);
    const long rssAfterOnce = peakRssKiB();
    const Polled four = pollEvery150ms(api, longText + longText + longText + longText);
    const long rssAfterFour = peakRssKiB();
    for (const Polled *p : {&once, &four})
        std::printf("long text: %.0f s of audio (%.1f MiB) in %d blocks, largest %.2f MiB, "
                    "%.1f s wall\n",
                    double(p->total) / 2 / 16000, double(p->total) / (1024 * 1024), p->blocks,
                    double(p->largest) / (1024 * 1024), p->wall);
    std::printf("peak RSS %.1f MiB before, %.1f MiB after the text, %.1f MiB after four times "
                "as much\n",
                double(rssBefore) / 1024, double(rssAfterOnce) / 1024,
                double(rssAfterFour) / 1024);
    target(std::max(once.largest, four.largest) <= size_t(kPauseKiB + kPieceKiB) * 1024,
           "the largest block within 16 MiB and one resampler piece");
    target(rssAfterFour - rssAfterOnce <= kRssGrowthKiB,
           "peak RSS flat: four times the text adds at most 16 MiB");

    // Engine speed without pauses.
    const auto t2 = Clock::now();
    const char *s = startSession(api, longText);
    size_t total = 0;
    status = TTS_STATUS_MORE_AUDIO;
    while (status != TTS_STATUS_LAST_BLOCK) {
        fetch(api, s, len, status);
        total += len;
    }
    const double wall2 = ms(Clock::now() - t2) / 1000;
    expectOk("TtsSessionEnd", api.end(s, "Normal"));
    std::printf("synthesis speed                 %.0f x real time\n",
                double(total) / 2 / 16000 / wall2);
    expectOk("SpLogout", api.logout());
    if (missed) {
        std::printf("%d target(s) missed\n", missed);
        return 1;
    }
    return 0;
}
