// Long runs and faults through the real stand-in speech library, in one
// process, the way the window drives it.
#include "speech/uSpeech.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <malloc.h>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

struct Sink : speech::MessageSink {
    std::vector<std::string> shown;
    void showMessage(const std::string &text) override { shown.push_back(text); }
};

// Polls without waiting: these runs test resources, not timing.
struct NoSleep : speech::Sleeper {
    void sleep(std::chrono::milliseconds) override {}
};

std::size_t CountEntries(const fs::path &dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Shared objects mapped into the process, each counted once.
std::size_t CountMappedLibraries() {
    std::ifstream in("/proc/self/maps");
    std::set<std::string> libraries;
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            libraries.insert(line.substr(slash));
    }
    return libraries.size();
}

std::string Slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t U32(const std::string &b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// A finished WAV: header as written, both sizes matching the file.
::testing::AssertionResult IsCompleteWav(const fs::path &path) {
    const std::string wav = Slurp(path);
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 8, "WAVEfmt ") != 0 ||
        wav.compare(36, 4, "data") != 0)
        return ::testing::AssertionFailure() << "no WAV header, " << wav.size() << " bytes";
    if (U32(wav, 40) != wav.size() - 44 || U32(wav, 4) != wav.size() - 8)
        return ::testing::AssertionFailure() << "sizes " << U32(wav, 4) << "/" << U32(wav, 40)
                                             << " for " << wav.size() << " bytes";
    return ::testing::AssertionSuccess();
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ttsprobe-soak-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        previous_ = fs::current_path();
        fs::current_path(dir_);
        setenv("TTSPROBE_LIBRARY", TTSCLIENT_PATH, 1);
        setenv("TTSPROBE_APPID", "5e2d7f19", 1);
        speech::CurrentVoice = "xiaoyan";
        text_ = speech::ToGb2312("晓看天色暮看云。").bytes;
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    bool convert() { return speech::TextToWavFile(text_.c_str(), "./tmp.wav", sink_, sleep_); }

    fs::path dir_, previous_;
    std::string text_;
    Sink sink_;
    NoSleep sleep_;
};

struct Usage {
    std::size_t fds, libraries, heap;
};

Usage Measure() {
    return {CountEntries("/proc/self/fd"), CountMappedLibraries(), mallinfo2().uordblks};
}

} // namespace

TEST_F(SoakTest, ThousandConversionsKeepResourcesFlat) {
    constexpr int kRuns = 1000, kWindow = 100;
    std::vector<Usage> usage;
    for (int i = 0; i < kRuns; ++i) {
        ASSERT_TRUE(convert()) << "run " << i;
        ASSERT_TRUE(IsCompleteWav("tmp.wav")) << "run " << i;
        usage.push_back(Measure());
    }
    EXPECT_TRUE(sink_.shown.empty());

    auto maxOf = [&](int from, auto field) {
        std::size_t m = 0;
        for (int i = from; i < from + kWindow; ++i)
            m = std::max(m, usage[static_cast<std::size_t>(i)].*field);
        return m;
    };
    EXPECT_LE(maxOf(kRuns - kWindow, &Usage::fds), maxOf(0, &Usage::fds));
    EXPECT_LE(maxOf(kRuns - kWindow, &Usage::libraries), maxOf(0, &Usage::libraries));
    // Heap in use may wobble with allocator caches, not grow with the runs.
    EXPECT_LE(maxOf(kRuns - kWindow, &Usage::heap), maxOf(0, &Usage::heap) + 256 * 1024);
}

// The disk fills up one byte past what the test lets through: the byte of
// the block that no longer fits is on disk, the sizes count only the blocks
// before it, and the next conversion works.
struct DiskFullCase {
    const char *name;
    bool afterFirstAudio; // false: only the header fits from the start
};
void PrintTo(const DiskFullCase &c, std::ostream *os) { *os << c.name; }

class DiskFullTest : public SoakTest, public ::testing::WithParamInterface<DiskFullCase> {};

// Polls without waiting and adds up the audio the library hands over; at the
// first pause after some audio it lets one more byte through.
struct LimitAfterFirstAudio : speech::Sleeper, speech::CallObserver {
    std::uintmax_t audioBefore = 0; // bytes handed over before the limit
    bool limited = false;
    void callReturned(const speech::LibraryCall &call) override {
        if (!limited && call.fetch && call.code == 0 && call.block)
            audioBefore += call.length;
    }
    void sleep(std::chrono::milliseconds) override {
        if (limited || audioBefore == 0)
            return;
        rlimit full{};
        getrlimit(RLIMIT_FSIZE, &full);
        full.rlim_cur = 44 + audioBefore + 1;
        setrlimit(RLIMIT_FSIZE, &full);
        limited = true;
    }
};

TEST_P(DiskFullTest, KeepsWhatWasWrittenAndTheNextConversionWorks) {
    // Long enough to come in many blocks: about a second of synthesis, so
    // even a fast machine has not finished it by the end of the first
    // fetch's wait.
    std::string chinese;
    for (int i = 0; i < 200; ++i)
        chinese += "晓看天色暮看云，行也思君，坐也思君。";
    text_ = speech::ToGb2312(std::string(20, 'x') + chinese).bytes;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    LimitAfterFirstAudio limiter;
    if (!GetParam().afterFirstAudio) {
        rlimit full = saved;
        full.rlim_cur = 44 + 1;
        setrlimit(RLIMIT_FSIZE, &full);
        limiter.limited = true;
    }
    EXPECT_THROW(speech::TextToWavFile(text_.c_str(), "./tmp.wav", sink_, limiter, &limiter),
                 speech::StreamWriteError);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);
    if (GetParam().afterFirstAudio) {
        ASSERT_GT(limiter.audioBefore, 0u) << "no pause after the first audio";
    }

    const std::string wav = Slurp("tmp.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.size(), 44 + limiter.audioBefore + 1); // and one byte of the next block
    EXPECT_EQ(U32(wav, 40), limiter.audioBefore); // the blocks written in full
    EXPECT_EQ(U32(wav, 4), limiter.audioBefore + 36);
    EXPECT_TRUE(sink_.shown.empty()) << sink_.shown.front();

    // Logged out: a second login in this process succeeds. (The library
    // keeps itself resident across dlclose, so its unloading is checked
    // with the fake library in the core tests.)
    text_ = speech::ToGb2312("晓看天色暮看云。").bytes;
    EXPECT_TRUE(convert());
    EXPECT_TRUE(IsCompleteWav("tmp.wav"));
    EXPECT_TRUE(sink_.shown.empty()) << sink_.shown.front();
}

INSTANTIATE_TEST_SUITE_P(
    Soak, DiskFullTest,
    ::testing::Values(DiskFullCase{"HeaderOnly", false}, DiskFullCase{"AfterFirstAudio", true}),
    [](const ::testing::TestParamInfo<DiskFullCase> &row) { return row.param.name; });
