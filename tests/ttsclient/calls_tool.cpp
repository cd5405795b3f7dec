// Runs a script of calls through the library in a process of its own and
// prints one line per call, so that a test can run it with an environment
// of its choice (the library reads TTSCLIENT_FAULTS once, when it loads).
//
//   ttsclient_calls OP...
//
// OP is one of
//   login[=TEXT]  SpLogin with the program's login text, or TEXT
//   version       SpGetVersion("ver_client")
//   versions      SpGetVersion 1000000 times on each of four threads at once;
//                 prints the code of the failed calls and how many there were
//   begin         TtsSessionBegin with the program's session text
//   put           TtsTextPut of a short GB2312 text
//   get           TtsAudioGet, length preset to 99 and status to 77
//   last          TtsAudioGet until the last block or an error
//   end           TtsSessionEnd
//   logout        SpLogout
//   nomem         every allocation fails during the next call (login,
//                 version, begin, put, end or logout)
//   bg-get        starts a TtsAudioGet on a thread of its own and goes on
//                 once that thread sleeps inside the call; until `join`, a
//                 line is marked " (get waiting)" if that call had not
//                 returned when the line's own call did
//   join          waits for the bg-get and prints its line
//   wait          waits until its standard input ends (prints nothing), so
//                 that a test can hold a session open while it runs others
//
// Pointers are printed as "null" or, when not NULL, as the session
// identifier, "text" for a version text and "block" for audio. A fetch that
// succeeds prints its code alone, since its length and status depend on
// the machine's pace.
#include "client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> g_failAllocations{false};

void *allocate(std::size_t size) {
    if (g_failAllocations.load())
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *allocateNoThrow(std::size_t size) noexcept {
    if (g_failAllocations.load())
        return nullptr;
    return std::malloc(size ? size : 1);
}

} // namespace

// The replacements serve the loaded library too: it takes operator new
// from the executable, as every shared object does.
void *operator new(std::size_t size) {
    return allocate(size);
}
void *operator new[](std::size_t size) {
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocateNoThrow(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocateNoThrow(size);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

const char *pointer(const void *p, const char *what) {
    return p ? what : "null";
}

// Runs one library call, with every allocation failing if `failing`.
template <typename F> auto call(bool failing, F f) {
    g_failAllocations = failing;
    const auto result = f();
    g_failAllocations = false;
    return result;
}

struct Calls {
    const Client &c = client();
    bool failNext = false; // the next call runs with every allocation failing
    const std::string params = sessionParams("xiaoyan");
    const std::string text = toGb2312("你好");
    const char *session = nullptr;

    std::string get() {
        unsigned len = 99;
        int status = 77, code = -1;
        const void *block = c.get(session, &len, &status, &code);
        return line("TtsAudioGet", code, block, len, status);
    }

    std::string last() {
        unsigned len = 0;
        int status = TTS_STATUS_MORE_AUDIO, code = -1;
        const void *block = nullptr;
        for (;;) {
            block = c.get(session, &len, &status, &code);
            if (code != 0 || status == TTS_STATUS_LAST_BLOCK)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string out = line("TtsAudioGet", code, block, len, status);
        if (code == 0)
            out += " status=" + std::to_string(status);
        return out;
    }

    static std::string line(const char *name, int code, const void *block, unsigned len,
                            int status) {
        std::string out = std::string(name) + " " + std::to_string(code);
        if (code != 0)
            out += std::string(" ") + pointer(block, "block") + " len=" + std::to_string(len) +
                   " status=" + std::to_string(status);
        return out;
    }

    std::string versions() {
        std::vector<std::thread> threads;
        std::map<int, int> failures;
        std::vector<std::map<int, int>> perThread(4);
        std::atomic<int> ready{0};
        for (auto &mine : perThread)
            threads.emplace_back([this, &mine, &ready] {
                // All four start together, so that their calls overlap.
                ++ready;
                while (ready < 4)
                    std::this_thread::yield();
                for (int i = 0; i < 1000000; ++i) {
                    int code = -1;
                    c.version("ver_client", &code);
                    if (code != 0)
                        ++mine[code];
                }
            });
        for (std::thread &t : threads)
            t.join();
        for (const auto &mine : perThread)
            for (const auto &[code, n] : mine)
                failures[code] += n;
        std::string out = "SpGetVersion";
        if (failures.empty())
            out += " none failed";
        for (const auto &[code, n] : failures)
            out += " " + std::to_string(code) + " x" + std::to_string(n);
        return out;
    }

    // One call; false for an unknown OP.
    bool run(const std::string &op, std::string &out) {
        int code = -1;
        const bool failing = failNext;
        failNext = false;
        if (op == "login" || op.rfind("login=", 0) == 0) {
            const char *login = op == "login" ? kLogin : op.c_str() + 6;
            code = call(failing, [&] { return c.login(nullptr, nullptr, login); });
            out = "SpLogin " + std::to_string(code);
        } else if (op == "version") {
            const char *v = call(failing, [&] { return c.version("ver_client", &code); });
            out = "SpGetVersion " + std::to_string(code) + " " + pointer(v, "text");
        } else if (op == "versions") {
            out = versions();
        } else if (op == "begin") {
            const char *id = call(failing, [&] { return c.begin(params.c_str(), &code); });
            out = "TtsSessionBegin " + std::to_string(code) + " " + (id ? id : "null");
            if (id)
                session = id;
        } else if (op == "put") {
            code = call(failing, [&] {
                return c.put(session, text.data(), unsigned(text.size()), nullptr);
            });
            out = "TtsTextPut " + std::to_string(code);
        } else if (op == "get") {
            out = get();
        } else if (op == "last") {
            out = last();
        } else if (op == "end") {
            code = call(failing, [&] { return c.end(session, "Normal"); });
            out = "TtsSessionEnd " + std::to_string(code);
        } else if (op == "logout") {
            code = call(failing, [&] { return c.logout(); });
            out = "SpLogout " + std::to_string(code);
        } else {
            return false;
        }
        return true;
    }
};

// Whether thread `tid` is inside a sleep system call.
bool sleeping(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return false;
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep)
        return true;
#endif
#ifdef SYS_clock_nanosleep_time64
    if (number == SYS_clock_nanosleep_time64)
        return true;
#endif
    return number == SYS_clock_nanosleep;
}

} // namespace

int main(int argc, char **argv) {
    Calls calls;
    std::thread background;
    std::string backgroundLine;
    std::atomic<long> backgroundTid{0};
    std::atomic<bool> backgroundDone{false};
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        if (op == "nomem") {
            calls.failNext = true;
            continue;
        }
        if (op == "bg-get") {
            background = std::thread([&] {
                backgroundTid = static_cast<long>(::syscall(SYS_gettid));
                backgroundLine = calls.get();
                backgroundDone = true;
            });
            // On until the call sleeps, which is where an injected delay
            // waits; a call that returns first is fine too.
            while (!backgroundDone && !(backgroundTid && sleeping(backgroundTid)))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (op == "wait") {
            char ignored[64];
            while (std::fgets(ignored, sizeof ignored, stdin))
                ;
            continue;
        }
        if (op == "join") {
            if (background.joinable())
                background.join();
            std::printf("%s\n", backgroundLine.c_str());
            continue;
        }
        std::string out;
        if (!calls.run(op, out)) {
            std::fprintf(stderr, "unknown OP: %s\n", op.c_str());
            return 2;
        }
        if (background.joinable() && !backgroundDone)
            out += " (get waiting)";
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
    }
    if (background.joinable())
        background.join();
    return 0;
}
