// The comparison with a baseline as the report records it: one result per
// speaker and figure compared, and the cases that regressed.
#include "compare/baseline.h"
#include "report.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using namespace check;

QJsonObject RunOf(const char *caseId, const char *voice, bool ok, double firstMs, double rtf) {
    return QJsonObject{{"case", caseId}, {"voice", voice}, {"repeat", 1}, {"ok", ok},
                       {"metrics", QJsonObject{{"first_audio_ms", firstMs}, {"rtf", rtf}}}};
}

QJsonObject ReportOf(const QJsonArray &runs) {
    return QJsonObject{{"method", kReportMethod}, {"runs", runs}, {"summary", Summarise(runs)}};
}

QStringList Lines(const QJsonArray &entries) {
    QStringList out;
    for (const QJsonValue &e : entries)
        out << QString::fromUtf8(QJsonDocument(e.toObject()).toJson(QJsonDocument::Compact));
    return out;
}

TEST(Baseline, ResultPerSpeakerAndFigure) {
    const QJsonObject old = ReportOf({RunOf("1", "xiaoyan", true, 100, 0.10), RunOf("2", "xiaoyan", true, 100, 0.10),
                                      RunOf("1", "xujiu", true, 100, 0.10)});
    // xiaoyan: first audio within the tolerance, RTF beyond it and case 2
    // fails now; xujiu got quicker; xiaoping is new and not compared. One
    // or two runs a side: the medians and the floors decide.
    const QJsonObject now = ReportOf({RunOf("1", "xiaoyan", true, 110, 0.15), RunOf("2", "xiaoyan", false, 110, 0.15),
                                      RunOf("1", "xujiu", true, 90, 0.10), RunOf("1", "xiaoping", true, 90, 0.10)});
    const compare::Comparison c = compare::Compare(now, old, compare::Limits{});
    EXPECT_EQ(Lines(c.checks),
              (QStringList{
                  R"j({"detail":"xiaoyan: median first audio 110 ms, was 100 ms (+10 %, too few runs for the test; p95 110 ms, was 100 ms)","figure":"first_audio_ms","ok":true,"voice":"xiaoyan"})j",
                  R"j({"detail":"xiaoyan: median RTF 0.150, was 0.100 (+50 %, too few runs for the test; p95 0.150, was 0.100)","figure":"rtf","ok":false,"voice":"xiaoyan"})j",
                  R"j({"detail":"xujiu: median first audio 90 ms, was 100 ms (-10 %, too few runs for the test; p95 90 ms, was 100 ms)","figure":"first_audio_ms","ok":true,"voice":"xujiu"})j",
                  R"j({"detail":"xujiu: median RTF 0.100, was 0.100 (+0 %, too few runs for the test; p95 0.100, was 0.100)","figure":"rtf","ok":true,"voice":"xujiu"})j"}));
    EXPECT_EQ(Lines(c.cases),
              QStringList{R"j({"case":"2","detail":"case 2, xiaoyan: passed in the baseline, fails now","voice":"xiaoyan"})j"});
    EXPECT_EQ(c.regressions, (QStringList{"xiaoyan: median RTF 0.150, was 0.100 (+50 %, too few runs for the test; p95 0.150, was 0.100)",
                                          "case 2, xiaoyan: passed in the baseline, fails now"}));
}

} // namespace
