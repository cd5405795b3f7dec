/*
 * Shared helpers for the core tests: locating the fake module and checking whether a library is
 * loaded, reading and writing whole files, and reading little-endian words. Objects that keep an
 * flock in a child process, reserve a 4 GiB read-only mapping or lower the file size limit each
 * hold their state only while they live. RunProgram forks and execs a program and captures its
 * stdout and stderr. ConversionTest layers on ScratchDirTest: the base SetUp runs first, and its
 * own TearDown unsets the variables before the base restores the directory.
 */
#include "fixture.h"

#include "speech/voices.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <csignal>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "speech/texttowav.h"

// For example, "no_SpLogout" gives FAKE_TTSCLIENT_DIR/libfakettsclient_no_SpLogout.so.
std::string FakeModule(const std::string &variant) {
    return std::string(FAKE_TTSCLIENT_DIR) + "/libfakettsclient" +
           (variant.empty() ? "" : "_" + variant) + ".so";
}

bool IsLoaded(const std::string &path) {
    // RTLD_NOLOAD returns a handle only when the object is already mapped and never loads it; the
    // dlclose drops the reference this check added.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads a little-endian word: the bytes 24 00 00 00 give 36. at() throws when fewer than four
// bytes follow offset.
std::uint32_t ReadU32(const std::string &bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<std::size_t>(i)));
    return v;
}

// The child takes the lock, reports '1' or '0' on the ready pipe and then blocks on the release
// pipe. The parent waits for that report, so locked() is settled when the constructor returns.
LockHolder::LockHolder(const std::filesystem::path &path) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
        return;
    const std::string file = path.string();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        char c;
        // read returns 0 once the parent closes its end, and the child then exits, which drops the
        // lock.
        while (::read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    // When fork fails, pid_ is negative and the lock counts as not taken.
    if (pid_ > 0 && ::read(ready[0], &ok, 1) != 1)
        ok = '0';
    ::close(ready[0]);
    locked_ = ok == '1';
}

// The release pipe must close before waitpid, because the child exits only on end-of-file; in the
// other order the destructor would wait forever.
LockHolder::~LockHolder() {
    if (release_ >= 0)
        ::close(release_);
    if (pid_ > 0)
        ::waitpid(pid_, nullptr, 0);
}

// A 1 << 32 byte anonymous mapping with MAP_NORESERVE reads as zeros without committing memory for
// untouched pages; on failure data() is null.
HugeBlock::HugeBlock()
    : data_(mmap(nullptr, std::size_t{1} << 32, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
    if (data_ == MAP_FAILED)
        data_ = nullptr;
}

HugeBlock::~HugeBlock() {
    if (data_)
        munmap(data_, std::size_t{1} << 32);
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    // SIGXFSZ is ignored so that a write past the limit comes back short instead of killing the
    // test process; both the soft and hard limits are saved for the destructor.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    saved_[0] = saved.rlim_cur;
    saved_[1] = saved.rlim_max;
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit() {
    const rlimit saved{saved_[0], saved_[1]};
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);
}

// argv and envp point into the caller's strings, which outlive the exec. The child exits with 126
// when the redirection or chdir fails and with 127 when execve fails.
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, const std::filesystem::path &cwd) {
    ProgramRun run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const std::string dirName = cwd.string();

    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on descriptors 1 and 2 only, so the other pipe ends close at
        // exec.
        if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 || chdir(dirName.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Both pipes are polled together, so a child filling one pipe cannot stall while the parent
    // blocks reading the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) >= 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            // End-of-file or an error closes that pipe; the loop ends once both pipes are closed.
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // A child killed by a signal leaves exitCode at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

void ScratchDirTest::SetUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ttsprobe-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
}

void ScratchDirTest::TearDown() {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    // Owner permissions are restored so remove_all can delete directories a test made unreadable,
    // and the error_code forms keep TearDown from throwing.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
}

void ConversionTest::SetUp() {
    ScratchDirTest::SetUp();
    fake::reset();
    setenv("TTSPROBE_LIBRARY", FakeModule().c_str(), 1);
    setenv("TTSPROBE_APPID", "5e2d7f19", 1);
    speech::CurrentVoice = "xiaoyan";
}

void ConversionTest::TearDown() {
    unsetenv("TTSPROBE_LIBRARY");
    unsetenv("TTSPROBE_APPID");
    ScratchDirTest::TearDown();
}

bool ConversionTest::convert(const std::string &text) {
    return speech::TextToWavFile(text.c_str(), "./tmp.wav", sink, sleeper);
}
