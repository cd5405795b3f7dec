// Runs the built ttsprobe-check in a scratch folder of its own.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Whether the process pid has ended (its zombie counts as ended), waiting
// for it up to waitMs.
bool ProcessEnded(long pid, int waitMs = 10000);

// The strings of a JSON array.
QStringList Strings(const QJsonValue &array);

struct ToolResult {
    int exitCode = -1;
    QString out, err;
};

class ToolRun {
public:
    ToolRun();
    // Writes a script for the scripted fake into the scratch folder and
    // points the next runs at it and at the fake library.
    void useScript(const QString &script);
    // Points the next runs at the stand-in library.
    void useStandIn();
    void setEnv(const QString &name, const QString &value) { env_.insert(name, value); }
    ToolResult run(const QStringList &args);
    // Starts the tool as run() would, and leaves it running.
    void start(QProcess &process, const QStringList &args);
    // Runs the tool with stdout a pipe whose reader has gone; out stays
    // empty, and exitCode is -1 when the tool was killed by a signal.
    ToolResult runWithStdoutClosed(const QStringList &args);
    // The JSON report that run(args + --json) wrote.
    QJsonObject report(const QStringList &args, ToolResult *result = nullptr);
    QString path(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QProcessEnvironment env_;
};
