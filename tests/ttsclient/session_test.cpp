// The session's start and the process around it: a text put again after
// its worker threads could not start is synthesised in full, and logging
// in leaves the host's locale as it was.
#include "client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <ostream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Thread creations that still succeed before one fails; -1: none fails.
std::atomic<int> g_threadsBeforeFailure{-1};

} // namespace

// The process' pthread_create, the speech library's included: the
// executable exports it (see CMakeLists.txt), so it comes before the C
// library's in symbol lookup. Fails one creation with EAGAIN, as a process
// at its thread limit does, when g_threadsBeforeFailure counts down to it.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    int left = g_threadsBeforeFailure.load();
    while (left >= 0 && !g_threadsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0 || !real)
        return EAGAIN;
    return real(thread, attr, start, arg);
}

namespace {

const std::string kShortText = "你好";

// Fetches until the last block, polling every 10 ms; the audio, or the
// first non-zero code in `code`.
std::vector<std::int16_t> fetchAll(const char *session, int &code) {
    std::vector<std::int16_t> pcm;
    int status = TTS_STATUS_MORE_AUDIO;
    code = 0;
    while (code == 0 && status != TTS_STATUS_LAST_BLOCK) {
        unsigned len = 0;
        const void *block = client().get(session, &len, &status, &code);
        if (code == 0 && block) {
            const auto *samples = static_cast<const std::int16_t *>(block);
            pcm.insert(pcm.end(), samples, samples + len / 2);
        }
        if (status != TTS_STATUS_LAST_BLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pcm;
}

struct StartFailure {
    const char *name;
    int threadsBefore; // thread creations in TtsTextPut that succeed first
};

void PrintTo(const StartFailure &row, std::ostream *out) {
    *out << row.name;
}

class FailedStartTest : public ::testing::TestWithParam<StartFailure> {
protected:
    void SetUp() override { ASSERT_EQ(client().login(nullptr, nullptr, kLogin), 0); }
    void TearDown() override {
        g_threadsBeforeFailure = -1;
        client().logout();
    }
};

TEST_P(FailedStartTest, TextPutAgainIsSynthesisedInFull) {
    const Client &c = client();
    int code = -1;
    const char *session = c.begin(sessionParams("xiaoyan").c_str(), &code);
    ASSERT_EQ(code, 0);
    const std::string text = toGb2312(kShortText);

    g_threadsBeforeFailure = GetParam().threadsBefore;
    EXPECT_EQ(c.put(session, text.data(), unsigned(text.size()), nullptr),
              TTS_ERR_OUT_OF_RESOURCES);
    EXPECT_EQ(g_threadsBeforeFailure.load(), -1) << "no thread creation failed";
    g_threadsBeforeFailure = -1;

    ASSERT_EQ(c.put(session, text.data(), unsigned(text.size()), nullptr), 0);
    const std::vector<std::int16_t> pcm = fetchAll(session, code);
    EXPECT_EQ(code, 0);
    // Two syllables and the closing pause.
    const double seconds = double(pcm.size()) / 16000;
    EXPECT_GT(seconds, 0.4);
    EXPECT_LT(seconds, 3.0);
    EXPECT_GT(rms(pcm), 500.0);
    EXPECT_EQ(c.end(session, "Normal"), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, FailedStartTest,
                         ::testing::Values(StartFailure{"FirstThread", 0},
                                           StartFailure{"SecondThread", 1}),
                         [](const auto &row) { return std::string(row.param.name); });

struct HostLocale {
    const char *name;
    const char *ctype;    // the host's LC_CTYPE
    const char *messages; // the host's LC_MESSAGES
    const char *expected; // what the child reports, all through
};

void PrintTo(const HostLocale &row, std::ostream *out) {
    *out << row.name;
}

std::string localeReport() {
    const char *ctype = std::setlocale(LC_CTYPE, nullptr);
    const char *messages = std::setlocale(LC_MESSAGES, nullptr);
    // MB_CUR_MAX follows the calling thread's locale: 1 in the C locale's
    // character type, more in a UTF-8 one.
    return std::string(ctype ? ctype : "?") + " " + (messages ? messages : "?") + " " +
           std::to_string(MB_CUR_MAX);
}

// Runs in a fresh process (a threadsafe death test executes the test
// program anew): sets the host's locale, logs in, synthesises and logs out,
// then reports the locale after each step on stderr and exits.
[[noreturn]] void hostLocaleChild(const HostLocale &row) {
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_CTYPE, row.ctype);
    std::setlocale(LC_MESSAGES, row.messages);
    const Client &c = client();
    const int login = c.login(nullptr, nullptr, kLogin);
    const std::string afterLogin = localeReport();
    int code = -1;
    const char *session = c.begin(sessionParams("xiaoyan").c_str(), &code);
    const std::string text = toGb2312(kShortText);
    if (code == 0)
        code = c.put(session, text.data(), unsigned(text.size()), nullptr);
    const std::string afterPut = localeReport();
    std::vector<std::int16_t> pcm;
    if (code == 0)
        pcm = fetchAll(session, code);
    if (session)
        c.end(session, "Normal");
    c.logout();
    std::fprintf(stderr, "login %d: %s; put: %s; synthesis %d, %s; end: %s\n", login,
                 afterLogin.c_str(), afterPut.c_str(), code,
                 pcm.size() > 16000 / 4 && rms(pcm) > 500 ? "speech" : "no speech",
                 localeReport().c_str());
    std::fflush(stderr);
    ::_exit(0);
}

class HostLocaleTest : public ::testing::TestWithParam<HostLocale> {};

TEST_P(HostLocaleTest, LoginAndSynthesisKeepIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hostLocaleChild(GetParam()), ::testing::ExitedWithCode(0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostLocaleTest,
    ::testing::Values(HostLocale{"PlainC", "C", "C",
                                 "login 0: C C 1; put: C C 1; synthesis 0, speech; end: C C 1\n"},
                      HostLocale{
                          "CWithUtf8Messages", "C", "C.UTF-8",
                          "login 0: C C.UTF-8 1; put: C C.UTF-8 1; synthesis 0, speech; end: C "
                          "C.UTF-8 1\n"}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
