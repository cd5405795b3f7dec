// The audio itself: real speech for each speaker, distinct voices, the
// same samples as the engine's command line, long texts in bounded blocks,
// prompt session end, and many cycles without a leak.
#include "client.h"
#include "fresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <soxr.h>
#include <thread>
#include <unistd.h>

namespace {

// The text is kept in UTF-8. Sessions get it through toGb2312, while the engine's command line and
// the utf8-encoded sessions take it unchanged.
const std::string kDefaultText = "晓看天色暮看云，行也思君，坐也思君。";
const char *const kVoices[] = {"xiaoyan", "xujiu", "xiaoping", "xiaojing", "xuxiaobao"};

// The same engine voices as the library's speaker table.
const std::map<std::string, std::string> kEngineVoices = {{"xiaoyan", "cmn-latn-pinyin+f2"},
                                                          {"xujiu", "cmn-latn-pinyin+m3"},
                                                          {"xiaoping", "cmn-latn-pinyin+f4"},
                                                          {"xiaojing", "cmn-latn-pinyin+belinda"},
                                                          {"xuxiaobao", "cmn-latn-pinyin+zac"}};

// The copies are joined first and converted once, so the length grows linearly with repeats.
std::string longText(int repeats) {
    std::string text;
    for (int i = 0; i < repeats; ++i)
        text += kDefaultText;
    return toGb2312(text);
}

// Each test logs in before it runs and logs out after. freshSynthesis runs in its own process and
// does not rely on this login.
class SpeechTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(client().login(nullptr, nullptr, kLogin), 0); }
    void TearDown() override { client().logout(); }
};

TEST_F(SpeechTest, DefaultTextInEachVoiceIsSpeech) {
    for (const char *voice : kVoices) {
        const Synthesis s = synthesize(sessionParams(voice), toGb2312(kDefaultText));
        ASSERT_EQ(s.code, 0) << voice;
        // At the default 16 kHz rate, 48000 samples are 3 seconds.
        const double seconds = double(s.pcm.size()) / 16000;
        // Seventeen syllables and two pauses.
        EXPECT_GT(seconds, 2.5) << voice;
        EXPECT_LT(seconds, 8.0) << voice;
        EXPECT_GT(rms(s.pcm), 500.0) << voice;
        EXPECT_GT(medianF0(s.pcm, 16000), 0.0) << voice;
    }
}

TEST_F(SpeechTest, EightKilohertzIsHalfTheSamples) {
    const Synthesis wide = synthesize(sessionParams("xiaoyan"), toGb2312(kDefaultText));
    const Synthesis narrow =
        synthesize(sessionParams("xiaoyan", "sample_rate = 8000"), toGb2312(kDefaultText));
    ASSERT_EQ(wide.code, 0);
    ASSERT_EQ(narrow.code, 0);
    // At 8 kHz the count must be half, within 64 samples, which is 4 ms at 16 kHz. For example,
    // 40000 samples against 80010 passes.
    EXPECT_NEAR(double(narrow.pcm.size()) * 2, double(wide.pcm.size()), 64.0);
}

TEST_F(SpeechTest, MaleLowestChildHighest) {
    std::map<std::string, double> f0;
    for (const char *voice : kVoices) {
        const Synthesis s = synthesize(sessionParams(voice), toGb2312(kDefaultText));
        ASSERT_EQ(s.code, 0) << voice;
        f0[voice] = medianF0(s.pcm, 16000);
        std::printf("median f0 %-9s %5.0f Hz\n", voice, f0[voice]);
    }
    for (const char *female : {"xiaoyan", "xiaoping", "xiaojing"}) {
        // With a female voice at 220 Hz, xujiu must stay under about 169 Hz and xuxiaobao must
        // exceed 253 Hz.
        EXPECT_LT(f0["xujiu"] * 1.3, f0[female]) << female;
        EXPECT_GT(f0["xuxiaobao"], f0[female] * 1.15) << female;
    }
}

TEST_F(SpeechTest, SettingsChangeTheSpeech) {
    const std::string text = toGb2312(kDefaultText);
    const Synthesis natural = synthesize(sessionParams("xiaoyan"), text);
    const Synthesis fast = synthesize(sessionParams("xiaoyan", "speed = 100"), text);
    const Synthesis quiet = synthesize(sessionParams("xiaoyan", "volume = 10"), text);
    const Synthesis high = synthesize(sessionParams("xiaoyan", "pitch = 100"), text);
    // Speed 100 must shorten the audio by more than 30%, volume 10 must cut the RMS below 40%, and
    // pitch 100 must raise the median f0 by more than 15%.
    EXPECT_LT(double(fast.pcm.size()), 0.7 * double(natural.pcm.size()));
    EXPECT_LT(rms(quiet.pcm), 0.4 * rms(natural.pcm));
    EXPECT_GT(medianF0(high.pcm, 16000), 1.15 * medianF0(natural.pcm, 16000));
}

TEST_F(SpeechTest, DigitModeTwoReadsDigitsOneByOne) {
    // Fresh processes start each conversion from the engine's initial state, so the samples can be
    // compared exactly. In mode 2, ASCII and fullwidth digits must sound the same as the digits
    // written as characters, while mode 1 must sound different.
    const Synthesis spelled =
        freshSynthesis(sessionParams("xiaoyan", "digit_mode = 2"), toGb2312("电话 2024，１２"));
    const Synthesis written =
        freshSynthesis(sessionParams("xiaoyan", "digit_mode = 0"), toGb2312("电话 二零二四，一二"));
    const Synthesis asNumber =
        freshSynthesis(sessionParams("xiaoyan", "digit_mode = 1"), toGb2312("电话 2024，１２"));
    ASSERT_EQ(spelled.code, 0);
    ASSERT_FALSE(spelled.pcm.empty());
    EXPECT_TRUE(spelled.pcm == written.pcm);
    EXPECT_FALSE(asNumber.pcm == spelled.pcm);
}

TEST_F(SpeechTest, LongTextInBoundedBlocksIsRepeatable) {
    // About ten minutes of speech: more than the 16 MiB the worker lets
    // wait unread.
    const std::string text = longText(150);
    // Polling every 1 ms against every 150 ms lets audio pile up in the slow reader. Even so, no
    // block may pass 17 MiB and both runs must give identical samples.
    const Synthesis first = freshSynthesis(sessionParams("xiaoping"), text, 1);
    const Synthesis second = freshSynthesis(sessionParams("xiaoping"), text, 150);
    ASSERT_EQ(first.code, 0);
    ASSERT_EQ(second.code, 0);
    // The size is in bytes at two per sample. 20 MiB is 10485760 samples, about 655 s at 16 kHz.
    EXPECT_GT(double(first.pcm.size()) * 2, 20.0 * 1024 * 1024);
    EXPECT_GE(first.blocks, 3);
    EXPECT_GE(second.blocks, 3);
    EXPECT_LE(second.largestBlock, 17u * 1024 * 1024);
    EXPECT_TRUE(first.pcm == second.pcm);
}

// At its middle volume the library leaves headroom: over the builtin
// corpus of ttsprobe-check and the five speakers, no sample reaches full
// scale and every peak stays below -1 dBFS (29205).
TEST_F(SpeechTest, VolumeFiftyNeverClips) {
    // Lines starting with '#' and empty lines are skipped. The text is whatever follows the first
    // tab; a line without a tab is taken whole, because npos + 1 wraps to 0.
    std::ifstream corpus(BUILTIN_CORPUS);
    ASSERT_TRUE(corpus) << BUILTIN_CORPUS;
    std::vector<std::string> texts;
    for (std::string line; std::getline(corpus, line);)
        if (!line.empty() && line[0] != '#')
            texts.push_back(line.substr(line.find('\t') + 1));
    ASSERT_GE(texts.size(), 20u);
    for (const char *voice : kVoices)
        for (const std::string &text : texts) {
            const Synthesis s = synthesize(
                std::string("voice_name = ") + voice + ", text_encoding = utf8, volume = 50", text);
            ASSERT_EQ(s.code, 0) << voice << ": " << text;
            int peak = 0;
            for (const std::int16_t v : s.pcm)
                peak = std::max(peak, std::abs(int(v)));
            EXPECT_LT(peak, 29205) << voice << ": " << text;
        }
}

TEST_F(SpeechTest, SessionEndStopsSynthesisMidText) {
    const Client &c = client();
    const std::string text = longText(200);
    int code = -1;
    const char *session = c.begin(sessionParams("xujiu").c_str(), &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(c.put(session, text.data(), unsigned(text.size()), nullptr), 0);
    // Fetch until audio comes, however long the machine takes for it: the
    // synthesis is then under way, far from its end.
    unsigned len = 0;
    int status = 0;
    // get returns null while no audio is ready, so this loop stops at the first block or at an
    // error.
    while (c.get(session, &len, &status, &code) == nullptr && code == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(code, 0);
    ASSERT_EQ(status, TTS_STATUS_MORE_AUDIO);
    // How promptly the session ends is a benchmark's matter.
    EXPECT_EQ(c.end(session, "TextPutError"), 0);

    // The stopped synthesis leaves nothing behind in the engine: the next
    // text comes out whole.
    const std::string shortText = toGb2312(kDefaultText);
    const Synthesis after = synthesize(sessionParams("xiaoyan"), shortText);
    // A fresh process gives the reference length, and the session after the stopped one must match
    // it within 1%.
    const Synthesis fresh = freshSynthesis(sessionParams("xiaoyan"), shortText);
    ASSERT_EQ(after.code, 0);
    ASSERT_EQ(fresh.code, 0);
    EXPECT_NEAR(double(after.pcm.size()), double(fresh.pcm.size()),
                0.01 * double(fresh.pcm.size()));
}

// Four threads each run fifteen conversions with 1 ms polling. Each conversion must either match
// the reference length within 1% or be refused with TTS_ERR_BUSY, and at least one must succeed in
// total.
TEST_F(SpeechTest, CallsFromSeveralThreads) {
    const std::string text = toGb2312("你好");
    const Synthesis reference = synthesize(sessionParams("xiaojing"), text);
    ASSERT_EQ(reference.code, 0);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the counters need no lock.
    std::vector<int> good(4, 0), bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const Synthesis s = synthesize(sessionParams("xiaojing"), text, 1);
                const double ratio = double(s.pcm.size()) / double(reference.pcm.size());
                if (s.code == 0 && ratio > 0.99 && ratio < 1.01)
                    ++good[t];
                else if (s.code != TTS_ERR_BUSY)
                    ++bad[t];
            }
        });
    for (std::thread &t : threads)
        t.join();
    int total = 0;
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(bad[t], 0) << "thread " << t;
        total += good[t];
    }
    EXPECT_GT(total, 0);
}

// The first session of a process is the same whatever the sound stack the
// engine loads does when it starts. With neither a runtime folder nor its
// own folder in XDG_CONFIG_HOME, the PulseAudio client makes a folder of a
// random name in /tmp and draws an uneven number of values from the C
// library's rand() on the way; xiaoyan's breath noise comes from the
// engine's random numbers, so it shows any such draw.
TEST(SpeechEngine, FirstSessionIgnoresAFreshConfigFolder) {
    const auto config = scratchFile("config");
    std::filesystem::create_directory(config);
    // The "-u" options go straight to env, after the two that freshSynthesis already unsets. The
    // trailing space keeps SYNTH_TOOL a separate word.
    const std::string env = "-u XDG_RUNTIME_DIR -u PULSE_RUNTIME_PATH -u PULSE_SERVER "
                            "XDG_CONFIG_HOME=" +
                            config.string() + " ";
    const std::string text = toGb2312(kDefaultText);
    // Both runs are fresh processes with the same empty config folder, so each is a first session,
    // and their samples must be equal.
    const Synthesis fresh = freshSynthesis(sessionParams("xiaoyan"), text, 10, env);
    const Synthesis again = freshSynthesis(sessionParams("xiaoyan"), text, 10, env);
    std::filesystem::remove_all(config);
    ASSERT_EQ(fresh.code, 0);
    ASSERT_EQ(again.code, 0);
    ASSERT_FALSE(fresh.pcm.empty());
    EXPECT_TRUE(fresh.pcm == again.pcm);
}

TEST(SpeechEngine, MissingVoiceDataIsReported) {
    const auto empty = scratchFile("no-voice-data");
    std::filesystem::create_directory(empty);
    const Synthesis s = freshSynthesis(sessionParams("xiaoyan"), toGb2312("你好"), 10,
                                       "ESPEAK_DATA_PATH=" + empty.string() + " ");
    std::filesystem::remove_all(empty);
    // With an empty data folder, the engine cannot start and no samples come back.
    EXPECT_EQ(s.code, TTS_ERR_ENGINE_INIT);
    EXPECT_TRUE(s.pcm.empty());
}

TEST(SpeechCycles, TwoHundredConversions) {
    const std::string text = toGb2312("你好");
    for (int i = 0; i < 200; ++i) {
        // i % 5 walks through all five voices, forty times each.
        const Synthesis s = convert(sessionParams(kVoices[i % 5]), text);
        ASSERT_EQ(s.code, 0) << "cycle " << i;
        ASSERT_FALSE(s.pcm.empty()) << "cycle " << i;
    }
}

// The engine's command line, resampled here to 16 kHz, against the library.
std::vector<std::int16_t> commandLineSpeech(const std::string &voice, int speed, int pitch,
                                            int amplitude, const std::string &text) {
    const auto wav = std::filesystem::temp_directory_path() /
                     ("ttsclient-cli-" + std::to_string(::getpid()) + ".wav");
    // -b 1 makes espeak-ng read the text as UTF-8, and -w writes a WAV file instead of playing it.
    const std::string cmd = "espeak-ng -b 1 -v " + voice + " -s " + std::to_string(speed) + " -p " +
                            std::to_string(pitch) + " -a " + std::to_string(amplitude) + " -w " +
                            wav.string() + " '" + text + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(wav);
    // Walk the RIFF chunks to "data"; the rate is in "fmt ".
    std::uint32_t rate = 0;
    // Chunks start after the 12-byte RIFF header. Each chunk has a 4-byte id and a 4-byte size
    // read in host order, and an odd size is followed by one pad byte, as the step below skips.
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        const std::string id = bytes.substr(pos, 4);
        // The sample rate sits 4 bytes into the fmt body, at pos + 12. The bound check keeps those
        // 4 bytes inside the file.
        if (id == "fmt " && pos + 16 <= bytes.size())
            std::memcpy(&rate, bytes.data() + pos + 12, 4);
        if (id == "data") {
            // The count is clamped to the bytes actually present after the chunk header.
            const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            if (n == 0 || rate == 0)
                return {};
            std::vector<std::int16_t> in22(n);
            std::memcpy(in22.data(), bytes.data() + pos + 8, n * 2);
            // The output gets the converted length plus 64 samples of slack. For example, 22050
            // input samples at 22050 Hz get room for 16064.
            std::vector<std::int16_t> out(size_t(double(n) * 16000 / rate) + 64);
            size_t made = 0;
            soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
            // 16-bit samples in and out without dither, so the resampled result repeats exactly
            // from run to run.
            io.flags |= SOXR_NO_DITHER;
            if (soxr_oneshot(rate, 16000, 1, in22.data(), n, nullptr, out.data(), out.size(), &made,
                             &io, nullptr, nullptr))
                return {};
            out.resize(made);
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    return {};
}

// Best normalised cross-correlation within +-10 ms.
double correlation(const std::vector<std::int16_t> &a, const std::vector<std::int16_t> &b) {
    const long n = long(std::min(a.size(), b.size()));
    double best = -1;
    // Lags of ±160 samples are ±10 ms at 16 kHz.
    for (long lag = -160; lag <= 160; lag += 1) {
        double r = 0, ea = 0, eb = 0;
        // The start and end of i keep both i and i + lag inside [0, n).
        for (long i = std::max(0L, -lag); i < n && i + lag < n; ++i) {
            r += double(a[size_t(i)]) * b[size_t(i + lag)];
            ea += double(a[size_t(i)]) * a[size_t(i)];
            eb += double(b[size_t(i + lag)]) * b[size_t(i + lag)];
        }
        // The +1 keeps a silent stretch from dividing by zero.
        best = std::max(best, r / std::sqrt(ea * eb + 1));
    }
    return best;
}

// From the table, the command-line amplitude is twice the volume and pitch passes through
// unchanged. Speed is not linear: 0, 50 and 100 become 80, 175 and 450.
struct CliCase {
    const char *voice;
    int speed, volume, pitch; // session settings
    int cliSpeed, cliAmplitude, cliPitch;
};

TEST_F(SpeechTest, MatchesTheEngineCommandLine) {
    if (std::system("espeak-ng --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng command line not installed";
    const std::vector<CliCase> table = {
        {"xiaoyan", 50, 50, 50, 175, 100, 50},   {"xujiu", 100, 80, 20, 450, 160, 20},
        {"xiaoping", 0, 50, 50, 80, 100, 50},    {"xiaojing", 70, 30, 60, 285, 60, 60},
        {"xuxiaobao", 30, 50, 90, 137, 100, 90},
    };
    for (const CliCase &row : table) {
        const std::string extra = "speed = " + std::to_string(row.speed) +
                                  ", volume = " + std::to_string(row.volume) +
                                  ", pitch = " + std::to_string(row.pitch);
        const Synthesis lib =
            freshSynthesis(sessionParams(row.voice, extra), toGb2312(kDefaultText));
        // The command line gets the UTF-8 text, while the library session gets GB2312.
        const auto cli = commandLineSpeech(kEngineVoices.at(row.voice), row.cliSpeed, row.cliPitch,
                                           row.cliAmplitude, kDefaultText);
        ASSERT_EQ(lib.code, 0) << row.voice;
        ASSERT_FALSE(cli.empty()) << row.voice;
        const double lengthRatio = double(lib.pcm.size()) / double(cli.size());
        const double r = correlation(lib.pcm, cli);
        std::printf("%-9s samples %zu / %zu (ratio %.4f), correlation %.4f, rms %.0f / %.0f\n",
                    row.voice, lib.pcm.size(), cli.size(), lengthRatio, r, rms(lib.pcm), rms(cli));
        // The length must match within 0.1% and the best correlation must exceed 0.99.
        EXPECT_NEAR(lengthRatio, 1.0, 0.001) << row.voice;
        EXPECT_GT(r, 0.99) << row.voice;
        // The library scales its output 3 dB below the engine's, which keeps
        // it from clipping.
        EXPECT_NEAR(rms(lib.pcm) / rms(cli), 0.708, 0.02) << row.voice;
    }
}

} // namespace
