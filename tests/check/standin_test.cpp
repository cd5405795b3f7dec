// ttsprobe-check against the stand-in library: the builtin corpus, the
// contract and the stand-in's fault rules.
#include "toolrun.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

TEST(StandIn, BuiltinCorpusPassesForEverySpeaker) {
    ToolRun tool;
    tool.useStandIn();
    ToolResult result;
    const QJsonObject report = tool.report({"--corpus", "builtin", "--jobs", "2", "--quiet"}, &result);
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    QStringList failed;
    for (const QJsonValue &r : report["runs"].toArray())
        if (!r["ok"].toBool())
            failed << r["case"].toString() + '/' + r["voice"].toString() + ": " + Strings(r["problems"]).join("; ");
    EXPECT_TRUE(failed.isEmpty()) << failed.join('\n').toStdString();
    EXPECT_EQ(report["summary"]["voices"].toObject().keys(),
              (QStringList{"xiaojing", "xiaoping", "xiaoyan", "xujiu", "xuxiaobao"}));
    EXPECT_EQ(report["library"]["version"].toString(), "ttsclient 0.1.0");
}

TEST(StandIn, ContractPasses) {
    ToolRun tool;
    tool.useStandIn();
    ToolResult result;
    const QJsonObject report = tool.report({"--contract"}, &result);
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString();
    EXPECT_TRUE(report["runs"].toArray().isEmpty());
    const QJsonArray checks = report["contract"].toArray();
    EXPECT_EQ(checks.size(), 16);
    for (const QJsonValue &c : checks)
        EXPECT_EQ(c["outcome"].toString(), "pass") << c["check"].toString().toStdString() << ": "
                                                   << c["detail"].toString().toStdString();
}

// A library that takes every misuse quietly fails the contract, and the
// check that finds it says which call answered 0.
TEST(StandIn, ContractFindsAQuietLibrary) {
    ToolRun tool;
    tool.useScript("fetch 3200 2\n");
    ToolResult result;
    const QJsonObject report = tool.report({"--contract"}, &result);
    EXPECT_EQ(result.exitCode, 1);
    QStringList outcomes;
    for (const QJsonValue &c : report["contract"].toArray())
        if (c["check"].toString() == "login-twice" || c["check"].toString() == "good-calls")
            outcomes << c["check"].toString() + ' ' + c["outcome"].toString() + ' ' + c["detail"].toString();
    EXPECT_EQ(outcomes, (QStringList{"good-calls pass codes: SpLogin=0, SpGetVersion=0, TtsSessionBegin=0, "
                                     "TtsTextPut=0, TtsAudioGet=0, TtsSessionEnd=0, SpLogout=0",
                                     "login-twice fail the second SpLogin answered 0, expected an error code; "
                                     "codes: SpLogin=0, SpLogin=0"}));
}

struct ContractRow {
    const char *name;
    const char *library;
    const char *script;
    const char *check;
    const char *detail;  // the start of the failed check's detail
};

class ContractTest : public ::testing::TestWithParam<ContractRow> {};

// An answer counts only as the library gave it: a code it never wrote, a
// result that contradicts its code, or an entry point that is not there
// fails the check, whatever code the check hoped for.
TEST_P(ContractTest, FaultyAnswerFailsTheCheck) {
    const ContractRow &row = GetParam();
    ToolRun tool;
    tool.useScript(QString::fromUtf8(row.script));
    tool.setEnv("TTSPROBE_LIBRARY", QString::fromUtf8(row.library));
    ToolResult result;
    const QJsonObject report = tool.report({"--contract", "--timeout", "5"}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    QJsonObject found;
    for (const QJsonValue &c : report["contract"].toArray())
        if (c["check"].toString() == row.check)
            found = c.toObject();
    EXPECT_EQ(found["outcome"].toString(), "fail") << found["detail"].toString().toStdString();
    EXPECT_TRUE(found["detail"].toString().startsWith(QString::fromUtf8(row.detail)))
        << found["detail"].toString().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ContractTest,
    ::testing::Values(
        ContractRow{"codeNotWritten", SCRIPT_FAKE, "unwritten TtsAudioGet\nfetch 3200 2\n", "fetch-before-text",
                    "TtsAudioGet did not write its error code; codes: SpLogin=0, TtsSessionBegin=0, "
                    "TtsAudioGet=unwritten"},
        ContractRow{"sessionCodeNotWritten", SCRIPT_FAKE, "unwritten TtsSessionBegin\n", "unknown-voice",
                    "TtsSessionBegin did not write its error code"},
        ContractRow{"blockWithError", SCRIPT_FAKE, "fetch 3200 1 10134 block\n", "fetch-before-text",
                    "TtsAudioGet answered 10134 and returned a block"},
        ContractRow{"lengthWithoutBlock", SCRIPT_FAKE, "fetch 3200 2 0 noblock\n", "good-calls",
                    "TtsAudioGet answered 0 with length 3200 and no block"},
        ContractRow{"missingEntryPoint", SCRIPT_FAKE_NO_END, "put 10132\nfetch 0 1 10132\n",
                    "session-id-never-issued", "the library has no entry point TtsSessionEnd"}),
    [](const auto &row) { return std::string(row.param.name); });

// A speaker the library does not know fails its run with the library's
// code, as it would in the window.
TEST(StandIn, UnknownSpeakerFailsItsRunWithTheLibrarysCode) {
    ToolRun tool;
    tool.useStandIn();
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoqi,xiaoyan", "--poll", "10", "好"}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    const QJsonArray runs = report["runs"].toArray();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(Strings(runs[0]["problems"]), QStringList{"启动合成,错误码:10125 (unknown voice)"});
    EXPECT_TRUE(runs[1]["ok"].toBool()) << Strings(runs[1]["problems"]).join(" | ").toStdString();
}

struct FaultRow {
    const char *rules;
    const char *problem;  // the first problem: the window's message for that step
};

class FaultTest : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultTest, EachRuleGivesItsStepsMessage) {
    ToolRun tool;
    tool.useStandIn();
    tool.setEnv("TTSCLIENT_FAULTS", GetParam().rules);
    ToolResult result;
    const QJsonObject report = tool.report({"--voice", "xiaoyan", "--poll", "10"}, &result);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_EQ(Strings(report["runs"][0]["problems"]).value(0), QString::fromUtf8(GetParam().problem));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FaultTest,
    ::testing::Values(FaultRow{"SpLogin=10112", "登陆错误码:10112 (bad AppId)"},
                      // the version stays unknown, so no catalogue names the code
                      FaultRow{"SpGetVersion=10151", "获取版本号错误:10151"},
                      FaultRow{"TtsSessionBegin=10131", "启动合成,错误码:10131 (busy)"},
                      FaultRow{"TtsTextPut=10143", "合成语音,错误码:10143 (text encoding)"},
                      FaultRow{"TtsAudioGet@1=10162", "读取语音失败码:10162 (synthesis failed)"},
                      FaultRow{"TtsSessionEnd=10132", "合成语音结束,错误码:10132 (unknown session)"},
                      FaultRow{"SpLogout=10101", "登陆错误码:10101 (not logged in)"},
                      // a malformed rule: every call fails with the rules' own code
                      FaultRow{"TtsAudioGet@x=1", "登陆错误码:10171"}));

} // namespace
