// Runs the built ttsprobe-check in a scratch folder of its own.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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
    // The JSON report that run(args + --json) wrote.
    QJsonObject report(const QStringList &args, ToolResult *result = nullptr);
    QString path(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QProcessEnvironment env_;
};
