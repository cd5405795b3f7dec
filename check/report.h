// The report: its summary, the comparison with a baseline, the lines on
// stdout and the files written from it (JSON, JUnit XML). Everything here
// works from the report's JSON form, so a saved report gives the same
// outputs as the run that wrote it.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace check {

// How the figures of a report are defined: raised whenever a definition
// changes (where first audio starts, the model player, thresholds).
// Reports of different methods are not compared.
inline constexpr int kReportMethod = 1;

// p50 and p95 of the values, rounded to four decimals; null without values.
QJsonObject Quantiles(const std::vector<double> &values);

// The summary of runs: counts, and per speaker (in the order they first
// appear) p50/p95 of first_audio_ms and rtf (null without values), runs,
// passed and failed. regressions is left empty.
QJsonObject Summarise(const QJsonArray &runs);

// 0 when every run and check passed, nothing regressed and no shard of a
// merged report is missing (unless allowed), else 1.
int ExitStatus(const QJsonObject &report);

// The table on stdout: a header and one line per run, then the summary.
QString RunTableHeader();
QString RunLine(const QJsonObject &run);
QString SummaryText(const QJsonObject &report);

bool WriteJsonReport(const QJsonObject &report, const QString &file, QString *error);
bool ReadJsonReport(const QString &file, QJsonObject *report, QString *error);

// JUnit XML (junit.cpp): a testsuite per speaker, one named "contract"
// and, with a baseline, one named "baseline"; a testcase per run
// ("<case>#<repeat>"), check, speaker and figure compared, and case that
// regressed. A failed testcase holds a <failure>, a run or check that
// crashed, hung or was interrupted an <error>.
bool WriteJUnit(const QJsonObject &report, const QString &file, QString *error);

} // namespace check
