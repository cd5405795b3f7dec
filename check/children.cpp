#include "children.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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

struct Active {
    std::size_t index;
    pid_t pid;
    int fd;
    int pidfd; // readable once the child has ended; -1 when not available
    QByteArray buffer;
    bool eof = false;
    qint64 deadline;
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
        if (ParseEvent(a.buffer.left(nl), &e))
            out.events.push_back(std::move(e));
        a.buffer.remove(0, nl + 1);
    }
}

void Finish(Active &a, ChildOutcome &out, int status) {
    Drain(a, out);
    ::close(a.fd);
    if (a.pidfd >= 0)
        ::close(a.pidfd);
    out.endNs = NowNs();
    if (WIFSIGNALED(status) && !out.timedOut)
        out.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        out.exitStatus = WEXITSTATUS(status);
}

[[noreturn]] void RunInChild(const ChildTask &task, int fd) {
    // A crash is the expected outcome of some runs: no core file for it.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // What the library prints must not mix with the report on stdout.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    EventWriter writer(fd);
    try {
        task(writer);
    } catch (const std::exception &e) {
        writer.send("error", {QByteArray(e.what())});
        ::_exit(3);
    } catch (...) {
        writer.send("error", {QByteArray("unknown exception")});
        ::_exit(3);
    }
    ::_exit(0);
}

} // namespace

std::vector<ChildOutcome> RunChildren(const std::vector<ChildTask> &tasks, const PoolOptions &options) {
    std::vector<ChildOutcome> outcomes(tasks.size());
    std::vector<Active> active;
    std::size_t next = 0;
    const int jobs = std::max(1, options.jobs);
    const qint64 timeoutNs = static_cast<qint64>(options.timeoutS * 1e9);
    qint64 nextTick = NowNs();

    while (next < tasks.size() || !active.empty()) {
        while (static_cast<int>(active.size()) < jobs && next < tasks.size()) {
            const std::size_t index = next++;
            ChildOutcome &out = outcomes[index];
            if (options.onStart)
                options.onStart(index);
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                out.started = false;
                out.startError = QString::fromLocal8Bit(std::strerror(errno));
                continue;
            }
            out.startNs = NowNs();
            const pid_t pid = ::fork();
            if (pid < 0) {
                out.started = false;
                out.startError = QString::fromLocal8Bit(std::strerror(errno));
                ::close(fds[0]);
                ::close(fds[1]);
                continue;
            }
            if (pid == 0) {
                ::close(fds[0]);
                for (const Active &a : active)
                    ::close(a.fd);
                RunInChild(tasks[index], fds[1]);
            }
            ::close(fds[1]);
            ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
            active.push_back({index, pid, fds[0], ::pidfd_open(pid, 0), {}, false, out.startNs + timeoutNs});
        }
        if (active.empty())
            continue;

        // Wakes for a child's events, its end (its pidfd), its deadline and
        // the next progress tick; without a pidfd, an ended pipe is checked
        // for the child's end every millisecond.
        std::vector<pollfd> fds;
        bool unwatchedEnd = false;
        qint64 nearest = nextTick;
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

        for (auto it = active.begin(); it != active.end();) {
            ChildOutcome &out = outcomes[it->index];
            Drain(*it, out);
            int status = 0;
            const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
            if (done == it->pid) {
                Finish(*it, out, status);
                it = active.erase(it);
                continue;
            }
            if (NowNs() >= it->deadline) {
                out.timedOut = true;
                ::kill(it->pid, SIGKILL);
                ::waitpid(it->pid, &status, 0);
                Finish(*it, out, status);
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
