/*
 * Loads the speech library once with dlopen and resolves its entry points into a Client, then
 * drives sessions through them. convert logs in, calls synthesize and logs out. synthesize begins
 * a session, hands over the text, polls TtsAudioGet until the last block or a failure, and ends
 * the session. Each step keeps the first non-zero code in Synthesis.code, and a later code fills
 * it only while it is still 0. rms and medianF0 measure the collected 16-bit samples.
 */
#include "client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <dlfcn.h>
#include <iconv.h>
#include <stdexcept>
#include <thread>

namespace {

// Throwing here, instead of leaving a null pointer, makes a missing entry point fail the test at
// once rather than crash on its first call.
template <typename F> void resolve(void *handle, const char *name, F &out) {
    void *symbol = dlsym(handle, name);
    if (!symbol)
        throw std::runtime_error(std::string("entry point missing: ") + name);
    out = reinterpret_cast<F>(symbol);
}

Client load() {
    // RTLD_NOW binds every symbol at load time, so an unresolved reference fails here rather than
    // midway through a test.
    void *handle = dlopen(TTSCLIENT_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error(std::string("cannot load the library: ") + dlerror());
    Client c{};
    resolve(handle, "SpLogin", c.login);
    resolve(handle, "SpGetVersion", c.version);
    resolve(handle, "TtsSessionBegin", c.begin);
    resolve(handle, "TtsTextPut", c.put);
    resolve(handle, "TtsAudioGet", c.get);
    resolve(handle, "TtsSessionEnd", c.end);
    resolve(handle, "SpLogout", c.logout);
    return c;
}

} // namespace

const Client &client() {
    // A function-local static, so load runs on the first call only; if it throws, the next call
    // tries again.
    static const Client c = load();
    return c;
}

std::string sessionParams(const std::string &voice, const std::string &extra) {
    std::string p = "voice_name = " + voice +
                    ", text_encoding = gb2312, sample_rate = 16000, speed = 50, volume = "
                    "50, pitch = 50, digit_mode = 2";
    // A non-empty extra replaces the rate, speed, volume, pitch and digit defaults entirely; only
    // the voice and encoding are kept.
    if (!extra.empty())
        p = "voice_name = " + voice + ", text_encoding = gb2312, " + extra;
    return p;
}

std::string toGb2312(const std::string &utf8) {
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("no GB2312 converter");
    // No character takes more bytes in GB2312 than in UTF-8, so this buffer is large enough for a
    // single iconv call.
    std::string out(utf8.size() * 2 + 4, '\0');
    char *in = const_cast<char *>(utf8.data());
    size_t inLeft = utf8.size();
    char *o = out.data();
    size_t outLeft = out.size();
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1))
        throw std::runtime_error("text not representable in GB2312");
    // Keeps only the bytes written: "你好" is 6 UTF-8 bytes, so the buffer is 16 and outLeft 12,
    // leaving 4.
    out.resize(out.size() - outLeft);
    return out;
}

Synthesis synthesize(const std::string &params, const std::string &text, int pollMs) {
    const Client &c = client();
    Synthesis s;
    const char *session = c.begin(params.c_str(), &s.code);
    // A failed begin returns with no session to end.
    if (s.code)
        return s;
    const auto put = std::chrono::steady_clock::now();
    s.code = c.put(session, text.data(), static_cast<unsigned>(text.size()), nullptr);
    // Starts as more-audio so that the loop fetches at least once after a successful put.
    int status = TTS_STATUS_MORE_AUDIO;
    while (s.code == 0 && status != TTS_STATUS_LAST_BLOCK) {
        unsigned len = 0;
        const void *block = c.get(session, &len, &status, &s.code);
        const std::chrono::duration<double, std::milli> since =
            std::chrono::steady_clock::now() - put;
        s.fetches.push_back({len, status, s.code, since.count()});
        if (s.code == 0 && block && len) {
            const auto *samples = static_cast<const std::int16_t *>(block);
            // len / 2 samples in native byte order; an odd trailing byte is dropped.
            s.pcm.insert(s.pcm.end(), samples, samples + len / 2);
            ++s.blocks;
            s.largestBlock = std::max<std::size_t>(s.largestBlock, len);
        }
        if (status != TTS_STATUS_LAST_BLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    // The session is ended even after a failure; its code counts only when nothing failed before
    // it.
    const int endCode = c.end(session, s.code ? "TextPutError" : "Normal");
    if (s.code == 0)
        s.code = endCode;
    return s;
}

Synthesis convert(const std::string &params, const std::string &text) {
    Synthesis s;
    // A failed login returns before synthesizing, so no logout follows.
    if ((s.code = client().login(nullptr, nullptr, kLogin)) != 0)
        return s;
    s = synthesize(params, text);
    const int logoutCode = client().logout();
    if (s.code == 0)
        s.code = logoutCode;
    return s;
}

double rms(const std::vector<std::int16_t> &pcm) {
    double sum = 0;
    for (std::int16_t v : pcm)
        sum += double(v) * v;
    // An empty buffer gives 0 rather than dividing by zero.
    return pcm.empty() ? 0 : std::sqrt(sum / double(pcm.size()));
}

double medianF0(const std::vector<std::int16_t> &pcm, int rate) {
    // At 16000 Hz the frame is 640 samples, the hop 160, minLag 26 (about 600 Hz) and maxLag 266
    // (about 60 Hz).
    const size_t frame = size_t(rate) * 40 / 1000, hop = size_t(rate) / 100;
    const size_t minLag = size_t(rate) / 600, maxLag = size_t(rate) / 60;
    double peak = 0;
    for (std::int16_t v : pcm)
        peak = std::max(peak, std::abs(double(v)));
    std::vector<double> f0;
    // Each frame needs maxLag more samples past its end, so a shorter tail is never analysed.
    for (size_t start = 0; start + frame + maxLag < pcm.size(); start += hop) {
        const std::int16_t *x = pcm.data() + start;
        double energy = 0;
        for (size_t i = 0; i < frame; ++i)
            energy += double(x[i]) * x[i];
        if (std::sqrt(energy / double(frame)) < 0.05 * peak)
            continue; // silence or a weak consonant
        std::vector<double> corr(maxLag + 1, 0.0);
        double best = 0;
        for (size_t lag = minLag; lag <= maxLag; ++lag) {
            double r = 0, e2 = 0;
            for (size_t i = 0; i < frame; ++i) {
                r += double(x[i]) * x[i + lag];
                e2 += double(x[i + lag]) * x[i + lag];
            }
            // The +1 keeps the denominator non-zero when the lagged window is all zeros.
            corr[lag] = r / std::sqrt(energy * e2 + 1);
            best = std::max(best, corr[lag]);
        }
        // The shortest lag that nearly reaches the best correlation is the
        // period; its multiples correlate as well and would halve f0.
        size_t bestLag = 0;
        // The local-peak test needs both neighbours, so the end lags are never chosen; a frame
        // with no such peak is skipped.
        for (size_t lag = minLag + 1; lag < maxLag && !bestLag; ++lag)
            if (corr[lag] >= 0.9 * best && corr[lag] >= corr[lag - 1] && corr[lag] >= corr[lag + 1])
                bestLag = lag;
        if (!bestLag)
            continue;
        if (best > 0.6)
            f0.push_back(double(rate) / double(bestLag));
    }
    if (f0.empty())
        return 0;
    // For an even count this takes the upper of the two middle values.
    std::nth_element(f0.begin(), f0.begin() + f0.size() / 2, f0.end());
    return f0[f0.size() / 2];
}
