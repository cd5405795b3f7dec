#include "toolrun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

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

ToolResult ToolRun::run(const QStringList &args) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.setWorkingDirectory(dir_.path());
    p.start(CHECK_TOOL, args);
    p.waitForFinished(600000);
    ToolResult r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QJsonObject ToolRun::report(const QStringList &args, ToolResult *result) {
    const QString file = dir_.filePath("report.json");
    QFile::remove(file);
    const ToolResult r = run(args + QStringList{"--json", file});
    if (result)
        *result = r;
    QFile in(file);
    in.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(in.readAll()).object();
}
