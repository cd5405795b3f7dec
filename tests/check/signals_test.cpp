// ttsprobe-check and the processes around it: what a library starts, a
// termination signal, and a reader of stdout that has gone away.
#include "toolrun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

// The ids the scripted fake noted in $CHECKFAKE_PIDS.
QList<long> NotedPids(const QString &file) {
    QList<long> pids;
    QFile f(file);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                pids << line.trimmed().toLong();
    return pids;
}

// Every noted process has ended; the survivors are killed, so that a
// failing test leaves nothing behind.
void ExpectAllEnded(const QList<long> &pids) {
    for (const long pid : pids) {
        const bool ended = ProcessEnded(pid);
        EXPECT_TRUE(ended) << "process " << pid << " outlived the tool";
        if (!ended)
            ::kill(pid_t(pid), SIGKILL);
    }
}

// The scratch folders left in the tool's temporary folder.
QStringList ScratchLeft(const QString &tmp) {
    return QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

ToolRun &WithScratch(ToolRun &tool) {
    QDir().mkpath(tool.path("tmp"));
    tool.setEnv("TMPDIR", tool.path("tmp"));
    tool.setEnv("CHECKFAKE_PIDS", tool.path("pids"));
    return tool;
}

} // namespace

// A process that the library starts goes with its run: at the time-out,
// and when the run's child ends by itself.
TEST(Processes, WhatTheLibraryStartsEndsWithItsRun) {
    ToolRun tool;
    WithScratch(tool).useScript("xiaoyan: fetch spawn\nxiaoyan: fetch hang\nxujiu: fetch spawn\nfetch 3200 2\n");
    ToolResult result;
    // a short text: the fake's 0.1 s is too short for the default one
    const QJsonObject report =
        tool.report({"--voice", "xiaoyan,xujiu", "--timeout", "1", "--poll", "10", "好"}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    const QJsonArray runs = report["runs"].toArray();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(Strings(runs[0]["problems"]).value(0), "no answer from TtsAudioGet after 1 s");
    EXPECT_TRUE(runs[1]["ok"].toBool()) << Strings(runs[1]["problems"]).join(" | ").toStdString();
    const QList<long> pids = NotedPids(tool.path("pids"));
    EXPECT_EQ(pids.size(), 4);
    ExpectAllEnded(pids);
    EXPECT_EQ(ScratchLeft(tool.path("tmp")), QStringList());
}

struct SignalRow {
    const char *name;
    int signal;
    int exitCode;
};

class SignalTest : public ::testing::TestWithParam<SignalRow> {};

// A termination signal during a hung run: the children go, the reports
// asked for are written with the unfinished runs marked, the scratch
// folder is removed, and the exit status is 128 + the signal.
TEST_P(SignalTest, EndsTheRunsAndWritesTheReports) {
    ToolRun tool;
    WithScratch(tool).useScript("xiaoyan: fetch 3200 2\nxujiu: fetch spawn\nxujiu: fetch hang\n");
    QProcess process;
    tool.start(process,
               {"--voice", "xiaoyan,xujiu,xiaoping", "--poll", "10", "--json", "r.json", "--junit", "r.xml", "好"});
    // until the second run hangs in its fetch, its sleeper started
    for (int i = 0; i < 3000 && NotedPids(tool.path("pids")).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(NotedPids(tool.path("pids")).size(), 2) << "the run never reached its fetch";
    ::kill(pid_t(process.processId()), GetParam().signal);
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), GetParam().exitCode);
    EXPECT_TRUE(process.readAllStandardError().contains("interrupted by "));

    QFile json(tool.path("r.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(json.readAll()).object();
    EXPECT_TRUE(report["interrupted"].toBool());
    const QJsonArray runs = report["runs"].toArray();
    ASSERT_EQ(runs.size(), 3);
    EXPECT_TRUE(runs[0]["ok"].toBool()) << Strings(runs[0]["problems"]).join(" | ").toStdString();
    EXPECT_FALSE(runs[0]["interrupted"].toBool(true));
    for (qsizetype i = 1; i < 3; ++i) {
        EXPECT_TRUE(runs[i]["interrupted"].toBool()) << i;
        EXPECT_FALSE(runs[i]["ok"].toBool(true)) << i;
        EXPECT_EQ(Strings(runs[i]["problems"]).value(0), "interrupted") << i;
        EXPECT_EQ(runs[i]["outcome"].toString(), "interrupted") << i;
    }
    QFile junit(tool.path("r.xml"));
    ASSERT_TRUE(junit.open(QIODevice::ReadOnly));
    EXPECT_EQ(junit.readAll().count("<error "), 2);
    ExpectAllEnded(NotedPids(tool.path("pids")));
    EXPECT_EQ(ScratchLeft(tool.path("tmp")), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SignalRow{"SIGINT", SIGINT, 130}, SignalRow{"SIGTERM", SIGTERM, 143},
                                           SignalRow{"SIGHUP", SIGHUP, 129}),
                         [](const auto &row) { return std::string(row.param.name); });

// Nobody reads stdout: the runs and the report files go on, and the exit
// status is the runs' own.
TEST(Processes, ClosedStdoutLosesNothingElse) {
    ToolRun tool;
    WithScratch(tool).useScript("fetch 3200 2\n");
    const ToolResult result =
        tool.runWithStdoutClosed({"--voice", "xiaoyan,xujiu", "--repeat", "3", "--poll", "10", "--json", "r.json",
                                  "--junit", "r.xml", "好"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    QFile json(tool.path("r.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(json.readAll()).object()["runs"].toArray().size(), 6);
    EXPECT_TRUE(QFile::exists(tool.path("r.xml")));
    EXPECT_EQ(ScratchLeft(tool.path("tmp")), QStringList());
}
