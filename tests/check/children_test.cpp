// The pool of child processes: the child of the next task is forked before
// the task's turn and must not run it before then, nor ever once its parent
// is gone.
#include "children.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace check;

namespace {

void Append(const QString &path, const QByteArray &line) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(line + '\n');
}

QByteArray Read(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

// One job: each run starts after the one before has ended, in task order,
// and sees what its preparation left.
TEST(Children, RunsTakeTheirTurnsOneAfterAnother) {
    QTemporaryDir dir;
    const QString log = dir.filePath("log");
    std::vector<ChildTask> tasks;
    for (int i = 0; i < 3; ++i) {
        auto prepared = std::make_shared<QByteArray>();
        const QByteArray id = QByteArray::number(i);
        tasks.push_back({[=](EventWriter &out) {
                             Append(log, "start " + id);
                             out.send("prepared", {*prepared});
                             SleepMs(100);
                             Append(log, "end " + id);
                         },
                         [=] { *prepared = "ready " + id; }});
    }
    const std::vector<ChildOutcome> outcomes = RunChildren(tasks, {});
    EXPECT_EQ(Read(log), "start 0\nend 0\nstart 1\nend 1\nstart 2\nend 2\n");
    ASSERT_EQ(outcomes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(outcomes[std::size_t(i)].events.size(), 1u);
        EXPECT_EQ(outcomes[std::size_t(i)].events[0].field(0), "ready " + QByteArray::number(i));
    }
}

// A child forked while the one before still runs gets its whole time-out
// from its own turn on.
TEST(Children, TimeOutCountsFromTheTurn) {
    const std::vector<ChildTask> tasks{{[](EventWriter &) { SleepMs(1500); }},
                                       {[](EventWriter &) { SleepMs(1000); }}};
    PoolOptions options;
    options.timeoutS = 2;
    const std::vector<ChildOutcome> outcomes = RunChildren(tasks, options);
    EXPECT_FALSE(outcomes[0].timedOut);
    EXPECT_FALSE(outcomes[1].timedOut);
    EXPECT_TRUE(outcomes[1].failure(2).isEmpty()) << outcomes[1].failure(2).toStdString();
}

// When the parent dies during a run, the child already forked for the next
// run leaves without running it.
TEST(Children, NextChildDoesNotRunWithoutItsParent) {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid"), ran = dir.filePath("ran");
    // Orphans come back to this process, which can then wait for them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const std::vector<ChildTask> tasks{
            {[pidFile](EventWriter &) {
                 // until the next child is forked and prepared
                 for (int i = 0; i < 1000 && Read(pidFile).isEmpty(); ++i)
                     SleepMs(10);
                 kill(getppid(), SIGKILL);
             }},
            {[ran](EventWriter &) { Append(ran, "ran"); },
             [pidFile] { Append(pidFile, QByteArray::number(getpid())); }}};
        RunChildren(tasks, {});
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFSIGNALED(status));
    const pid_t next = pid_t(Read(pidFile).trimmed().toInt());
    ASSERT_GT(next, 0) << "the next child was not forked ahead";
    // Reap what comes back to this process until the next child has ended.
    for (;;) {
        const pid_t done = waitpid(-1, &status, 0);
        ASSERT_TRUE(done > 0 || errno != ECHILD) << "the next child never ended";
        if (done == next)
            break;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(QFile::exists(ran));
}

// Until line appears in log, for up to 5 s.
void AwaitLine(const QString &log, const QByteArray &line) {
    for (int i = 0; i < 500 && !Read(log).contains(line); ++i)
        SleepMs(10);
}

// A child that hands its slot back goes on beside the next run, which
// starts at once; its later events still count, the hand-over's do not.
TEST(Children, HandingTheSlotBackStartsTheNextRun) {
    QTemporaryDir dir;
    const QString log = dir.filePath("log");
    const std::vector<ChildTask> tasks{{[log](EventWriter &out) {
                                           out.send(kReleaseEvent);
                                           AwaitLine(log, "start 1");
                                           out.send("checked");
                                           Append(log, "end 0");
                                       }},
                                       {[log](EventWriter &) { Append(log, "start 1"); }}};
    const std::vector<ChildOutcome> outcomes = RunChildren(tasks, {});
    EXPECT_EQ(Read(log), "start 1\nend 0\n");
    ASSERT_EQ(outcomes[0].events.size(), 1u);
    EXPECT_EQ(outcomes[0].events[0].kind, "checked");
    EXPECT_GT(outcomes[0].releaseNs, outcomes[0].startNs);
    EXPECT_LT(outcomes[0].releaseNs, outcomes[1].startNs + 1);
    EXPECT_EQ(outcomes[1].releaseNs, 0);
}

// A termination signal ends the run that holds the slot at once; the one
// that handed its slot back finishes and keeps its outcome. In a child
// process of its own, since the signal's mark lasts for the process.
TEST(Children, ASignalLetsAChildThatHandedItsSlotBackFinish) {
    const auto run = [] {
        QTemporaryDir dir;
        const QString log = dir.filePath("log");
        CatchTerminationSignals();
        const std::vector<ChildTask> tasks{{[log](EventWriter &out) {
                                               out.send(kReleaseEvent);
                                               AwaitLine(log, "start 1");
                                               ::kill(getppid(), SIGTERM);
                                               SleepMs(200);
                                               out.send("checked");
                                           }},
                                           {[log](EventWriter &) {
                                               Append(log, "start 1");
                                               SleepMs(60000);
                                           }}};
        const std::vector<ChildOutcome> o = RunChildren(tasks, {});
        std::fprintf(stderr, "first: %s %s %d; second: %s\n", o[0].events.empty() ? "" : o[0].events[0].kind.constData(),
                     qPrintable(o[0].failure(60)), TerminationSignal(), qPrintable(o[1].failure(60)));
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "first: checked  15; second: interrupted");
}
