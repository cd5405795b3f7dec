// ttsprobe-check --html against the stand-in speech library: a run that
// speaks gets its waveform, spectrogram and player, a refused text gets an
// open section with the window's message; --from draws the same outputs
// again from the saved JSON report.
#include "pagequery.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace pagequery;

class TestHtmlCheck : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;

    // Runs the checker; returns its exit status.
    int Check(const QStringList &args) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tool.setWorkingDirectory(dir_.path());
        tool.start(CHECK_TOOL, args);
        if (!tool.waitForFinished(240000))
            tool.kill();
        tool.waitForFinished(5000);
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    }

    QDomDocument Parse(const QString &file) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QDomDocument doc;
        QString message;
        int line = 0;
        if (!doc.setContent(f.readAll(), &message, &line))
            qWarning("%s does not parse: %s at line %d", qPrintable(file), qPrintable(message),
                     line);
        return doc;
    }

    // Checks the page: two runs that spoke with pictures and inline sound,
    // two refused ones open with the window's message.
    void CheckPage(const QString &file) {
        const QDomDocument doc = Parse(file);
        const QList<QDomElement> runs = WithClass(doc, "details", "run");
        QCOMPARE(runs.size(), 4);
        QStringList summaries;
        for (const QDomElement &run : runs) {
            const QString summary = run.firstChildElement("summary").text();
            summaries << summary;
            const bool spoke = summary.contains("passed");
            QCOMPARE(run.hasAttribute("open"), !spoke);
            if (spoke) {
                QCOMPARE(Picture(WithClass(run, "img", "waveform").value(0), "image/png").size(),
                         QSize(640, 100));
                QCOMPARE(
                    Picture(WithClass(run, "img", "spectrogram").value(0), "image/jpeg").size(),
                    QSize(640, 100));
                const QByteArray wav =
                    DataUri(All(run, "audio").value(0).attribute("src"), "audio/wav");
                QCOMPARE(wav.left(4), QByteArray("RIFF"));
                QCOMPARE(wav.mid(8, 4), QByteArray("WAVE"));
                QVERIFY(!WithClass(run, "svg", "waterfall").isEmpty());
            } else {
                QCOMPARE(WithClass(run, "ul", "problems").value(0).firstChildElement("li").text(),
                         QString("文本含有GB2312无法表示的字符:😀"));
                QVERIFY(All(run, "img").isEmpty());
            }
        }
        QVERIFY2(summaries.filter("passed").size() == 2, qPrintable(summaries.join('\n')));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY2(QFile::exists(qEnvironmentVariable("TTSPROBE_LIBRARY")),
                 "TTSPROBE_LIBRARY names no file");
    }

    void afterRunAndFromSavedReport() {
        // Exit status 1: the refused text fails its runs.
        QCOMPARE(Check({"--voice", "xiaoyan,xujiu", "--out-dir", "out", "--html", "run.html",
                        "--json", "run.json", "你好，世界。", "笑😀"}),
                 1);
        CheckPage(dir_.filePath("run.html"));
        QCOMPARE(Check({"--from", "run.json", "--html", "again.html"}), 1);
        CheckPage(dir_.filePath("again.html"));
    }
};

QTEST_GUILESS_MAIN(TestHtmlCheck)
#include "tst_htmlcheck.moc"
