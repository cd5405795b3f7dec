/*
 * Starts the built checker for tests inside its own scratch folder, under an environment copy that
 * ToolRun holds. useScript, useStandIn and setEnv edit that copy, so they must come before the run
 * they should affect. run and start go through QProcess, and report wraps run with --json and
 * reads the file back. runWithStdoutClosed forks by hand so stdout can be a pipe nobody reads, and
 * ProcessEnded polls /proc.
 */
#include "toolrun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// A value that is not an array gives an empty list, and elements that are not strings come out as
// empty strings.
QStringList Strings(const QJsonValue &array) {
    QStringList out;
    for (const QJsonValue &v : array.toArray())
        out << v.toString();
    return out;
}

ToolRun::ToolRun() : env_(QProcessEnvironment::systemEnvironment()) {
    // The settings come from here alone: no user configuration, a known
    // AppId, no faults.
    env_.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
    env_.insert("TTSPROBE_APPID", "5e2d7f19");
    env_.remove("TTSCLIENT_FAULTS");
    // Until useScript or useStandIn sets it again, runs get no TTSPROBE_LIBRARY, whatever the test
    // process had.
    env_.remove("TTSPROBE_LIBRARY");
}

void ToolRun::useScript(const QString &script) {
    QFile f(dir_.filePath("script"));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(script.toUtf8());
    env_.insert("CHECKFAKE_SCRIPT", f.fileName());
    env_.insert("TTSPROBE_LIBRARY", SCRIPT_FAKE);
}

void ToolRun::useStandIn() { env_.insert("TTSPROBE_LIBRARY", STANDIN_LIBRARY); }

// Reads /proc/<pid>/stat every 10 ms, and a file that cannot be opened counts as ended. The state
// letter follows ") " after the command name, so the last ')' is searched, since the name may hold
// parentheses. With waitMs 25 the checks fall at 0, 10, 20 and 30 ms, and the fourth gives false.
bool ProcessEnded(long pid, int waitMs) {
    for (int waited = 0;; waited += 10) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype paren = line.lastIndexOf(')');
        if (paren >= 0 && line.mid(paren + 2, 1) == "Z")
            return true;
        if (waited >= waitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ToolRun::start(QProcess &process, const QStringList &args) {
    process.setProcessEnvironment(env_);
    process.setWorkingDirectory(dir_.path());
    process.start(CHECK_TOOL, args);
    process.waitForStarted();
}

ToolResult ToolRun::runWithStdoutClosed(const QStringList &args) {
    // Everything the child needs is made before the fork.
    std::vector<QByteArray> argStore{QByteArray(CHECK_TOOL)}, envStore;
    for (const QString &a : args)
        argStore.push_back(a.toLocal8Bit());
    for (const QString &e : env_.toStringList())
        envStore.push_back(e.toLocal8Bit());
    // Pointers are taken only once both stores are full, so no later push_back can move what they
    // point into; execve needs each list closed by a null pointer.
    std::vector<char *> argv, envp;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(dir_.path());
    const QByteArray errFile = QFile::encodeName(dir_.filePath("stderr.txt"));

    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    ::close(pipeFds[0]); // nobody will read
    // The read end was closed before the fork, so the child inherits none, and any write to its
    // stdout meets a pipe with no reader and raises SIGPIPE.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int err = ::open(errFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        // The test process may ignore SIGPIPE itself; the tool starts with
        // the default, as from a shell.
        ::signal(SIGPIPE, SIG_DFL);
        // A failed chdir or an execve that returns ends the child with 127, which the parent sees
        // as an ordinary exit code.
        if (::chdir(dir.constData()) == 0)
            ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ToolResult r;
    // A child ended by a signal, such as that SIGPIPE, gives -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile err(dir_.filePath("stderr.txt"));
    if (err.open(QIODevice::ReadOnly))
        r.err = QString::fromUtf8(err.readAll());
    return r;
}

ToolResult ToolRun::run(const QStringList &args) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.setWorkingDirectory(dir_.path());
    p.start(CHECK_TOOL, args);
    // Waits up to ten minutes; output is read only afterwards, from QProcess's buffers.
    p.waitForFinished(600000);
    ToolResult r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QJsonObject ToolRun::report(const QStringList &args, ToolResult *result) {
    const QString file = dir_.filePath("report.json");
    // With the old report gone, a run that writes none yields an empty object from the failed
    // parse below instead of a stale report.
    QFile::remove(file);
    const ToolResult r = run(args + QStringList{"--json", file});
    if (result)
        *result = r;
    QFile in(file);
    in.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(in.readAll()).object();
}
