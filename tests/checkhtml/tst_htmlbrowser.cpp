// The HTML report in a real browser: headless Chromium opens it from disk
// with no console message (the page's security policy turns any attempt to
// fetch something into one), and its screenshots at 1280 and 420 px wide
// show the header band and a page that is not blank.
#include "htmlreport.h"
#include "reportfixture.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

class TestHtmlBrowser : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString page_;

    // Runs Chromium headless on the page with `extra` options; its exit
    // status must be 0. Returns stdout; stderr goes to *log.
    QByteArray Chromium(const QStringList &extra, QByteArray *log) {
        QTemporaryDir profile;
        QStringList args{"--headless",
                         "--no-sandbox",
                         "--disable-gpu",
                         "--disable-quic",
                         "--no-first-run",
                         "--disable-background-networking",
                         "--disable-component-update",
                         "--disable-sync",
                         "--hide-scrollbars",
                         "--user-data-dir=" + profile.path()};
        args << extra << QUrl::fromLocalFile(page_).toString();
        QProcess chromium;
        chromium.start(CHROMIUM, args);
        if (!chromium.waitForStarted(20000)) {
            QTest::qFail(qPrintable("cannot start " CHROMIUM ": " + chromium.errorString()),
                         __FILE__, __LINE__);
            return {};
        }
        if (!chromium.waitForFinished(90000))
            chromium.kill();
        chromium.waitForFinished(5000);
        if (log)
            *log = chromium.readAllStandardError();
        if (chromium.exitStatus() != QProcess::NormalExit || chromium.exitCode() != 0)
            QTest::qFail(qPrintable("chromium failed: " +
                                    QString::fromUtf8(chromium.readAllStandardError())),
                         __FILE__, __LINE__);
        return chromium.readAllStandardOutput();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // CHECKHTML_KEEP=1 keeps the page and the screenshots for a look.
        if (qEnvironmentVariableIsSet("CHECKHTML_KEEP")) {
            dir_.setAutoRemove(false);
            qInfo("page and screenshots kept in %s", qPrintable(dir_.path()));
        }
        const QString out = dir_.filePath("out");
        QVERIFY(QDir().mkpath(out));
        // Two outputs with pictures and sound, one failed run without output.
        QVERIFY(fixture::WriteWav(QDir(out).filePath("1-xiaoyan-1.wav"), fixture::Speechlike(2.5)));
        QVERIFY(
            fixture::WriteWav(QDir(out).filePath("1-xujiu-1.wav"), fixture::Speechlike(1.5, 0.1)));
        const QJsonObject report =
            fixture::Report({fixture::Run("1", "xiaoyan", true, "1-xiaoyan-1.wav"),
                             fixture::Run("1", "xujiu", true, "1-xujiu-1.wav"),
                             fixture::Run("2", "xiaoyan", false, QString(),
                                          "启动合成,错误码:10125 (unknown voice)")},
                            out);
        page_ = dir_.filePath("report.html");
        QString error;
        QVERIFY2(checkhtml::WriteHtmlReport(report, page_, &error), qPrintable(error));
    }

    void loadsWithoutConsoleMessages() {
        QByteArray log;
        const QByteArray dom = Chromium({"--enable-logging=stderr", "--v=0", "--dump-dom"}, &log);
        QVERIFY2(dom.contains("<h1>ttsprobe-check report</h1>"), dom.left(400).constData());
        // The waveform, the spectrogram and the player of the first run are in the DOM.
        QVERIFY(dom.contains("class=\"waveform\""));
        QVERIFY(dom.contains("<audio controls=\"controls\""));
        QStringList console;
        for (const QByteArray &line : log.split('\n'))
            if (line.contains("CONSOLE"))
                console << QString::fromUtf8(line);
        QVERIFY2(console.isEmpty(), qPrintable(console.join('\n')));
    }

    void screenshotShowsHeader_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("desktop, 1280 px") << 1280;
        QTest::newRow("narrow, 420 px") << 420;
    }
    void screenshotShowsHeader() {
        QFETCH(int, width);
        const QString shot = dir_.filePath(QString("shot-%1.png").arg(width));
        Chromium({"--screenshot=" + shot, QString("--window-size=%1,2000").arg(width)}, nullptr);
        const QImage image = QImage(shot).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(width, 2000));
        // The header band (#263238) runs across the whole width at the top ...
        const QRgb band = qRgb(0x26, 0x32, 0x38);
        QCOMPARE(image.pixel(3, 3), band);
        QCOMPARE(image.pixel(width - 4, 3), band);
        // ... and holds light text: the title and the facts.
        int light = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < width; ++x)
                light += qGray(image.pixel(x, y)) > 200;
        QVERIFY2(light > 100, qPrintable(QString::number(light)));
        // Below it the page has content: many colours, not one plain fill.
        QSet<QRgb> colours;
        for (int y = 300; y < 2000; y += 3)
            for (int x = 0; x < width; x += 3)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 50, qPrintable(QString::number(colours.size())));
    }
};

QTEST_GUILESS_MAIN(TestHtmlBrowser)
#include "tst_htmlbrowser.moc"
