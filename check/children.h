// Child processes for runs and checks. Each task runs in a forked child
// that streams its events to the parent through a pipe as they happen, so
// the parent knows which library call was under way when a child crashed
// or stopped answering. A crash or a hang costs that task only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

namespace check {

// Monotonic clock in nanoseconds; the same clock in parent and children.
qint64 NowNs();

// One event: a kind, the time it happened and its fields.
struct Event {
    QByteArray kind;
    qint64 ns = 0;
    QList<QByteArray> fields;
    QByteArray field(qsizetype i) const { return i < fields.size() ? fields[i] : QByteArray(); }
};

// Writes events from a child, one line each: kind, time, fields, separated
// by tabs, each field percent-encoded so that tabs and line ends in it
// cannot break the line.
class EventWriter {
public:
    explicit EventWriter(int fd) : fd_(fd) {}
    void send(const QByteArray &kind, const QList<QByteArray> &fields = {});

private:
    int fd_;
};

// Parses one line written by EventWriter; false for a line that is not one.
bool ParseEvent(const QByteArray &line, Event *event);

struct ChildOutcome {
    std::vector<Event> events;
    qint64 startNs = 0;  // when its turn came (its child may be older)
    qint64 endNs = 0;    // when it was reaped
    qint64 releaseNs = 0; // when it handed its job slot back, 0 if it never did
    bool timedOut = false;
    int signal = 0;      // the signal that ended it, 0 if none
    int exitStatus = 0;  // its exit status when it exited
    bool started = true; // false when no child could be started
    QString startError;
    // A termination signal ended the work before this task finished: its
    // child was killed, or it never started.
    bool interrupted = false;

    // The library call announced and not yet returned, or empty.
    QString callUnderWay() const;
    // The last call announced, returned or not.
    QString lastCall() const;
    // Empty when the child ended normally; otherwise why it did not, e.g.
    // "crashed: SIGSEGV during TtsAudioGet",
    // "no answer from TtsAudioGet after 60 s" or "interrupted".
    QString failure(double timeoutS) const;
};

// What a task does in its child. prepare, when set, runs first, possibly
// before the task's turn and so before the time-out counts; it may only do
// what does not need the turn (reading settings, preparing texts), and
// leaves its results in the child's memory for run. run does the task's
// work and sends its events. Once the part that needs a job slot is done,
// run may send kReleaseEvent: the child goes on (checking what it made,
// say) beside the next task, which starts at once.
struct ChildTask {
    std::function<void(EventWriter &)> run;
    std::function<void()> prepare = {};
};

// The event a child sends to hand its job slot back; it is not kept among
// the outcome's events, its time is releaseNs.
inline constexpr char kReleaseEvent[] = "release";
// How long a termination signal leaves such children to finish.
inline constexpr double kReleaseGraceS = 5;

struct PoolOptions {
    int jobs = 1;
    double timeoutS = 60;
    // Called in the parent when task index starts, and about five times a
    // second while tasks run.
    std::function<void(std::size_t index)> onStart;
    std::function<void()> onTick;
};

// Runs every task in a child of its own, at most jobs at once that have not
// handed their slot back, and returns their outcomes in task order. Each child leads a process group of its
// own, which holds whatever the library starts: a child past the time-out,
// counted from its turn, is killed with its whole group, and when a child
// has ended, what is left of its group is killed before it is reaped. The
// children neither see the terminal's signals nor share the parent's
// handlers: SIGINT, SIGTERM, SIGHUP and SIGPIPE have their default actions
// in them.
//
// Once a termination signal has been caught (CatchTerminationSignals),
// RunChildren kills every child that still holds its slot with its group
// and marks its task and those not started as interrupted. Children that
// have handed their slot back get kReleaseGraceS to finish before they
// are ended the same way; then it returns. Called after that, it starts
// nothing and marks every task so.
std::vector<ChildOutcome> RunChildren(const std::vector<ChildTask> &tasks, const PoolOptions &options);

// Makes SIGINT, SIGTERM and SIGHUP end the work instead of the process:
// the first one is noted (TerminationSignal) and RunChildren winds down as
// above, so that the caller can write what it has and exit with
// 128 + TerminationSignal(). Later ones are noted no further.
void CatchTerminationSignals();

// The first termination signal caught, 0 while none has been.
int TerminationSignal();

// "SIGSEGV" for SIGSEGV, "signal 77" for a number without a name.
QString SignalName(int signal);

} // namespace check
