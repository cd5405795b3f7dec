#include "children.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// This glibc's <sys/pidfd.h> lacks C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace check {

qint64 NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void EventWriter::send(const QByteArray &kind, const QList<QByteArray> &fields) {
    QByteArray line = kind + '\t' + QByteArray::number(NowNs());
    for (const QByteArray &f : fields)
        line += '\t' + f.toPercentEncoding();
    line += '\n';
    const char *p = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the parent is gone; nobody reads the rest
        p += n;
        left -= n;
    }
}

bool ParseEvent(const QByteArray &line, Event *event) {
    const QList<QByteArray> parts = line.split('\t');
    if (parts.size() < 2 || parts[0].isEmpty())
        return false;
    bool ok = false;
    event->kind = parts[0];
    event->ns = parts[1].toLongLong(&ok);
    if (!ok)
        return false;
    event->fields.clear();
    for (qsizetype i = 2; i < parts.size(); ++i)
        event->fields.append(QByteArray::fromPercentEncoding(parts[i]));
    return true;
}

QString ChildOutcome::callUnderWay() const {
    QString open;
    for (const Event &e : events) {
        if (e.kind == "start")
            open = QString::fromUtf8(e.field(0));
        else if (e.kind == "ret")
            open.clear();
    }
    return open;
}

QString ChildOutcome::lastCall() const {
    QString last;
    for (const Event &e : events)
        if (e.kind == "start")
            last = QString::fromUtf8(e.field(0));
    return last;
}

QString SignalName(int signal) {
    const char *abbrev = sigabbrev_np(signal);
    return abbrev ? QStringLiteral("SIG") + QString::fromLatin1(abbrev)
                  : QStringLiteral("signal %1").arg(signal);
}

QString ChildOutcome::failure(double timeoutS) const {
    if (interrupted)
        return QStringLiteral("interrupted");
    if (!started)
        return QStringLiteral("could not start a child process: ") + startError;
    const QString during = callUnderWay();
    const QString last = lastCall();
    const QString where = !during.isEmpty() ? QStringLiteral(" during ") + during
                          : !last.isEmpty() ? QStringLiteral(" after ") + last
                                            : QString();
    if (timedOut) {
        const QString after = QStringLiteral(" after %1 s").arg(timeoutS);
        if (!during.isEmpty())
            return QStringLiteral("no answer from ") + during + after;
        return QStringLiteral("no answer") + after +
               (last.isEmpty() ? QString() : QStringLiteral(" (last call ") + last + ')');
    }
    if (signal)
        return QStringLiteral("crashed: ") + SignalName(signal) + where;
    if (exitStatus != 0)
        return QStringLiteral("exited with status %1").arg(exitStatus) + where;
    return {};
}

namespace {

volatile std::sig_atomic_t gSignal = 0;
int gWake[2] = {-1, -1}; // written once a signal is caught; the pool polls it

void OnTerminationSignal(int signal) {
    if (gSignal != 0)
        return;
    gSignal = signal;
    // Wakes the pool's poll; should the write fail, the pool still sees
    // the flag within its longest wait.
    const int saved = errno;
    if (gWake[1] >= 0) {
        const ssize_t written = ::write(gWake[1], "!", 1);
        static_cast<void>(written);
    }
    errno = saved;
}

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

void CatchTerminationSignals() {
    if (gWake[0] < 0 && ::pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0)
        gWake[0] = gWake[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kTerminationSignals)
        ::sigaction(signal, &action, nullptr);
}

int TerminationSignal() { return gSignal; }

namespace {

// Kills a child and everything in its process group.
void KillGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL); // in case it never became a group leader
}

// A child forked for a task before the task's turn waits this long after
// the newest running child started: two processes that build up their
// memory at once slow each other down, and a run's start is where it does
// most of that.
constexpr qint64 kAheadAfterNs = 5000000;

struct Active {
    std::size_t index;
    pid_t pid;
    int fd;
    int pidfd; // readable once the child has ended; -1 when not available
    QByteArray buffer;
    bool eof = false;
    qint64 deadline;
    bool released = false; // it handed its job slot back
};

// A child forked before its task's turn (always the task of tasks[next]):
// it prepares the task, then waits for one byte on its socket before
// running it, and leaves without running it when the socket is closed
// instead (the parent gave up on it or ended).
struct Ahead {
    pid_t pid;
    int fd; // its events
    int go; // the parent's end of the socket
};

// Reads what the pipe holds now; marks end of file.
void Drain(Active &a, ChildOutcome &out) {
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(a.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            a.eof = true;
        if (n <= 0)
            break;
        a.buffer.append(chunk, n);
    }
    qsizetype nl;
    while ((nl = a.buffer.indexOf('\n')) >= 0) {
        Event e;
        const bool parsed = ParseEvent(a.buffer.left(nl), &e);
        a.buffer.remove(0, nl + 1);
        if (!parsed)
            continue;
        if (e.kind != kReleaseEvent)
            out.events.push_back(std::move(e));
        else if (!a.released) {
            a.released = true;
            out.releaseNs = e.ns;
        }
    }
}

void Finish(Active &a, ChildOutcome &out, int status) {
    Drain(a, out);
    ::close(a.fd);
    if (a.pidfd >= 0)
        ::close(a.pidfd);
    out.endNs = NowNs();
    if (WIFSIGNALED(status) && !out.timedOut && !out.interrupted)
        out.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        out.exitStatus = WEXITSTATUS(status);
}

// go is the child's end of its socket when it was forked ahead, else -1.
[[noreturn]] void RunInChild(const ChildTask &task, int fd, int go) {
    // A group of its own, which the parent kills with it; the terminal's
    // signals reach the parent alone, which ends its children itself.
    ::setpgid(0, 0);
    for (const int signal : kTerminationSignals)
        ::signal(signal, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Not in the terminal's foreground group: reading it fails and writing
    // it goes on, instead of stopping the child.
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    if (gWake[0] >= 0) {
        ::close(gWake[0]);
        ::close(gWake[1]);
    }
    // A crash is the expected outcome of some runs: no core file for it.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // What the library prints must not mix with the report on stdout.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    EventWriter writer(fd);
    try {
        if (task.prepare)
            task.prepare();
        if (go >= 0) {
            char byte = 0;
            ssize_t n;
            do
                n = ::read(go, &byte, 1);
            while (n < 0 && errno == EINTR);
            if (n != 1)
                ::_exit(0);
            ::close(go);
        }
        task.run(writer);
    } catch (const std::exception &e) {
        writer.send("error", {QByteArray(e.what())});
        ::_exit(3);
    } catch (...) {
        writer.send("error", {QByteArray("unknown exception")});
        ::_exit(3);
    }
    ::_exit(0);
}

struct Forked {
    pid_t pid = -1;
    int fd = -1; // the parent's end of the event pipe
    int go = -1; // the parent's end of the socket, when forked ahead
    QString error;
};

// Forks a child for task; with ahead, one that waits for its turn. The
// child closes what the parent holds for other children, held.
Forked Fork(const ChildTask &task, bool ahead, const std::vector<int> &held) {
    Forked f;
    int pipe[2];
    int socket[2] = {-1, -1};
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        f.error = QString::fromLocal8Bit(std::strerror(errno));
        return f;
    }
    if (ahead && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket) != 0) {
        f.error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(pipe[0]);
        ::close(pipe[1]);
        return f;
    }
    f.pid = ::fork();
    if (f.pid < 0)
        f.error = QString::fromLocal8Bit(std::strerror(errno));
    if (f.pid == 0) {
        ::close(pipe[0]);
        if (ahead)
            ::close(socket[0]);
        for (int fd : held)
            ::close(fd);
        RunInChild(task, pipe[1], socket[1]);
    }
    ::close(pipe[1]);
    if (ahead)
        ::close(socket[1]);
    if (f.pid > 0)
        ::setpgid(f.pid, f.pid); // also here: the parent may kill it before it runs
    if (f.pid < 0) {
        ::close(pipe[0]);
        if (ahead)
            ::close(socket[0]);
        return f;
    }
    ::fcntl(pipe[0], F_SETFL, ::fcntl(pipe[0], F_GETFL) | O_NONBLOCK);
    f.fd = pipe[0];
    f.go = socket[0];
    return f;
}

// Gives a child its turn; false when it is gone, and then it is reaped.
bool Go(const Ahead &a) {
    const bool sent = ::send(a.go, "g", 1, MSG_NOSIGNAL) == 1;
    ::close(a.go);
    if (!sent) {
        ::close(a.fd);
        KillGroup(a.pid);
        ::waitpid(a.pid, nullptr, 0);
    }
    return sent;
}

// Whether a child has ended, without reaping it: while it is not reaped,
// its id names its group and nothing else.
bool Ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Kills a child with its group and reaps it; its status.
int KillAndReap(pid_t pid) {
    KillGroup(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The children that hold a job slot.
int Busy(const std::vector<Active> &active) {
    return int(std::count_if(active.begin(), active.end(), [](const Active &a) { return !a.released; }));
}

// After a termination signal: waits up to kReleaseGraceS for children that
// have handed their slot back, collecting their events; those still
// running then are interrupted.
void LetReleasedFinish(std::vector<Active> &active, std::vector<ChildOutcome> &outcomes) {
    const qint64 until = NowNs() + static_cast<qint64>(kReleaseGraceS * 1e9);
    while (!active.empty()) {
        const bool late = NowNs() >= until;
        for (auto it = active.begin(); it != active.end();) {
            ChildOutcome &out = outcomes[it->index];
            Drain(*it, out);
            const bool ended = Ended(it->pid);
            if (!ended && !late) {
                ++it;
                continue;
            }
            out.interrupted = !ended;
            Finish(*it, out, KillAndReap(it->pid));
            it = active.erase(it);
        }
        std::vector<pollfd> fds;
        for (const Active &a : active) {
            if (!a.eof)
                fds.push_back({a.fd, POLLIN, 0});
            if (a.pidfd >= 0)
                fds.push_back({a.pidfd, POLLIN, 0});
        }
        if (!active.empty())
            ::poll(fds.data(), fds.size(), 10);
    }
}

} // namespace

// While tasks run, the child of the next task is forked and prepares it,
// then waits for its turn: when a slot is free the task starts at once,
// without a fork and its preparation in between.
std::vector<ChildOutcome> RunChildren(const std::vector<ChildTask> &tasks, const PoolOptions &options) {
    std::vector<ChildOutcome> outcomes(tasks.size());
    std::vector<Active> active;
    std::optional<Ahead> ahead;
    std::size_t next = 0;
    const int jobs = std::max(1, options.jobs);
    const qint64 timeoutNs = static_cast<qint64>(options.timeoutS * 1e9);
    qint64 nextTick = NowNs();
    qint64 aheadAt = 0; // when to fork the next task's child

    const auto held = [&] {
        std::vector<int> fds;
        for (const Active &a : active) {
            fds.push_back(a.fd);
            if (a.pidfd >= 0)
                fds.push_back(a.pidfd);
        }
        return fds;
    };

    while (next < tasks.size() || !active.empty()) {
        if (gSignal != 0) {
            // Children that have ended keep their outcome; those that hold
            // their slot, and the tasks not started, are interrupted.
            for (auto it = active.begin(); it != active.end();) {
                ChildOutcome &out = outcomes[it->index];
                Drain(*it, out); // a hand-over not read yet counts
                const bool ended = Ended(it->pid);
                if (!ended && it->released) {
                    ++it;
                    continue;
                }
                out.interrupted = !ended;
                Finish(*it, out, KillAndReap(it->pid));
                it = active.erase(it);
            }
            LetReleasedFinish(active, outcomes);
            if (ahead) {
                ::close(ahead->go);
                ::close(ahead->fd);
                KillAndReap(ahead->pid);
                ahead.reset();
            }
            for (; next < tasks.size(); ++next) {
                outcomes[next].interrupted = true;
                outcomes[next].started = false;
            }
            break;
        }
        while (Busy(active) < jobs && next < tasks.size()) {
            const std::size_t index = next++;
            ChildOutcome &out = outcomes[index];
            if (options.onStart)
                options.onStart(index);
            out.startNs = NowNs();
            Forked f;
            if (ahead && Go(*ahead)) {
                f.pid = ahead->pid;
                f.fd = ahead->fd;
            } else {
                f = Fork(tasks[index], false, held());
            }
            ahead.reset();
            if (f.pid < 0) {
                out.started = false;
                out.startError = f.error;
                continue;
            }
            aheadAt = out.startNs + kAheadAfterNs;
            active.push_back({index, f.pid, f.fd, ::pidfd_open(f.pid, 0), {}, false, out.startNs + timeoutNs});
        }
        if (!ahead && next < tasks.size() && NowNs() >= aheadAt) {
            const Forked f = Fork(tasks[next], true, held());
            if (f.pid > 0)
                ahead = Ahead{f.pid, f.fd, f.go};
            else
                aheadAt = std::numeric_limits<qint64>::max(); // forked at its turn instead
        }
        if (active.empty())
            continue;

        // Wakes for a child's events, its end (its pidfd), its deadline,
        // the time to fork the next child and the next progress tick;
        // without a pidfd, an ended pipe is checked for the child's end
        // every millisecond.
        std::vector<pollfd> fds;
        bool unwatchedEnd = false;
        qint64 nearest = nextTick;
        if (!ahead && next < tasks.size())
            nearest = std::min(nearest, aheadAt);
        if (gWake[0] >= 0)
            fds.push_back({gWake[0], POLLIN, 0});
        for (const Active &a : active) {
            if (!a.eof)
                fds.push_back({a.fd, POLLIN, 0});
            if (a.pidfd >= 0)
                fds.push_back({a.pidfd, POLLIN, 0});
            else if (a.eof)
                unwatchedEnd = true;
            nearest = std::min(nearest, a.deadline);
        }
        const qint64 waitNs = std::max<qint64>(0, nearest - NowNs());
        int waitMs = static_cast<int>(std::min<qint64>(waitNs / 1000000 + 1, 200));
        if (unwatchedEnd)
            waitMs = std::min(waitMs, 1);
        ::poll(fds.data(), fds.size(), waitMs);
        if (gWake[0] >= 0) { // emptied, so that only a new byte wakes the next poll
            char bytes[64];
            while (::read(gWake[0], bytes, sizeof bytes) > 0) {
            }
        }

        for (auto it = active.begin(); it != active.end();) {
            ChildOutcome &out = outcomes[it->index];
            Drain(*it, out);
            if (Ended(it->pid)) {
                Finish(*it, out, KillAndReap(it->pid)); // what it left in its group
                it = active.erase(it);
                continue;
            }
            if (NowNs() >= it->deadline) {
                out.timedOut = true;
                Finish(*it, out, KillAndReap(it->pid));
                it = active.erase(it);
                continue;
            }
            ++it;
        }
        if (NowNs() >= nextTick) {
            nextTick = NowNs() + 200000000;
            if (options.onTick)
                options.onTick();
        }
    }
    return outcomes;
}

} // namespace check
