// Timing and memory figures of the stand-in speech library, loaded with
// dlopen as the program loads it:
//  - how long TtsSessionEnd takes while a long text is being synthesised
//    (target: under 100 ms);
//  - whether the default text arrives in the first fetch, and how long that
//    fetch waits;
//  - the largest block and the growth of the peak resident set while a long
//    text is fetched every 150 ms, as the program does;
//  - the engine's speed as a multiple of real time.
#include "ttsclient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

} // namespace

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : TTSCLIENT_PATH;
    void *handle = dlopen(path, RTLD_NOW);
    Api api{};
    if (!handle || !resolve(handle, "SpLogin", api.login) ||
        !resolve(handle, "TtsSessionBegin", api.begin) || !resolve(handle, "TtsTextPut", api.put) ||
        !resolve(handle, "TtsAudioGet", api.get) || !resolve(handle, "TtsSessionEnd", api.end) ||
        !resolve(handle, "SpLogout", api.logout)) {
        std::fprintf(stderr, "cannot load %s\n", path);
        return 1;
    }
    const long rssStart = peakRssKiB();
    const auto loginStart = Clock::now();
    if (api.login(nullptr, nullptr, "appid =5e2d7f19, work_dir = .") != 0)
        return 1;
    std::printf("first login (engine start)     %8.1f ms, peak RSS %.1f -> %.1f MiB\n",
                ms(Clock::now() - loginStart), double(rssStart) / 1024,
                double(peakRssKiB()) / 1024);

    const std::string shortText = toGb2312(kText);
    std::string longText;
    for (int i = 0; i < 200; ++i)
        longText += shortText;
    int code = 0;
    unsigned len = 0;
    int status = 0;

    // Session end in the middle of a long text.
    std::vector<double> ends;
    for (int i = 0; i < 20; ++i) {
        const char *s = api.begin(kParams, &code);
        api.put(s, longText.data(), unsigned(longText.size()), nullptr);
        api.get(s, &len, &status, &code);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (i % 5)));
        const auto t = Clock::now();
        api.end(s, "TextPutError");
        ends.push_back(ms(Clock::now() - t));
    }
    std::sort(ends.begin(), ends.end());
    std::printf("session end mid-text           median %6.2f ms, max %6.2f ms (target < 100)\n",
                ends[ends.size() / 2], ends.back());

    // Short text: one fetch?
    int oneFetch = 0;
    double firstFetch = 0;
    for (int i = 0; i < 10; ++i) {
        const char *s = api.begin(kParams, &code);
        api.put(s, shortText.data(), unsigned(shortText.size()), nullptr);
        const auto t = Clock::now();
        api.get(s, &len, &status, &code);
        firstFetch = std::max(firstFetch, ms(Clock::now() - t));
        oneFetch += status == TTS_STATUS_LAST_BLOCK;
        api.end(s, "Normal");
    }
    std::printf("default text in the first fetch %2d of 10, that fetch at most %.1f ms\n", oneFetch,
                firstFetch);

    // Long text fetched every 150 ms.
    const long rssBefore = peakRssKiB();
    const char *s = api.begin(kParams, &code);
    const auto t = Clock::now();
    api.put(s, longText.data(), unsigned(longText.size()), nullptr);
    size_t total = 0, largest = 0;
    int blocks = 0;
    status = TTS_STATUS_MORE_AUDIO;
    while (code == 0 && status != TTS_STATUS_LAST_BLOCK) {
        api.get(s, &len, &status, &code);
        total += len;
        largest = std::max<size_t>(largest, len);
        blocks += len > 0;
        if (status != TTS_STATUS_LAST_BLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const double wall = ms(Clock::now() - t) / 1000;
    api.end(s, "Normal");
    const double audio = double(total) / 2 / 16000;
    std::printf("long text: %.0f s of audio in %d blocks, largest %.2f MiB, %.1f s wall\n", audio,
                blocks, double(largest) / (1024 * 1024), wall);
    std::printf("peak RSS %.1f MiB before the long text, %.1f MiB after (audio %.1f MiB)\n",
                double(rssBefore) / 1024, double(peakRssKiB()) / 1024,
                double(total) / (1024 * 1024));

    // Engine speed without pauses.
    s = api.begin(kParams, &code);
    const auto t2 = Clock::now();
    api.put(s, longText.data(), unsigned(longText.size()), nullptr);
    total = 0;
    status = TTS_STATUS_MORE_AUDIO;
    while (code == 0 && status != TTS_STATUS_LAST_BLOCK) {
        api.get(s, &len, &status, &code);
        total += len;
    }
    const double wall2 = ms(Clock::now() - t2) / 1000;
    api.end(s, "Normal");
    std::printf("synthesis speed                 %.0f x real time\n",
                double(total) / 2 / 16000 / wall2);
    api.logout();
    return 0;
}
