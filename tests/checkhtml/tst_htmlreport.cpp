// The HTML report from hand-made JSON reports and generated WAV files:
// markup, pictures, open sections, escaping, clipping marks, spectrogram
// orientation, sound inline or linked, waterfall colours, failures.
#include "htmlreport.h"
#include "pagequery.h"
#include "reportfixture.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cmath>

using namespace pagequery;

// Tests for checkhtml::WriteHtmlReport. Each test builds a JSON report with the fixture helpers,
// writes any WAV outputs it needs into out_, and renders the page through Draw. It then inspects
// elements with the pagequery helpers (All, WithClass, Picture, DataUri). initTestCase must run
// first, because Wav and the reports with out_ depend on the folder it creates. Files written by
// one test stay in out_ for later tests, and a name written twice is overwritten.
class TestHtmlReport : public QObject {
    Q_OBJECT

private:
    // Owns every file the tests write: report.html, out/ and old/. By Qt's default it is removed
    // with its contents when the test object is destroyed.
    QTemporaryDir dir_;
    // Set in initTestCase. It is passed as the out-dir to fixture::Report, and Wav writes each
    // output file here.
    QString out_; // the out-dir of the fixtures

    // Writes the page for `report` and parses it; fails the test otherwise.
    QDomDocument Draw(const QJsonObject &report, QByteArray *raw = nullptr) {
        // Each Draw overwrites the same report.html, so after a call only the latest page is on
        // disk.
        const QString file = dir_.filePath("report.html");
        QString error;
        // QTest::qFail records the failure but does not leave the calling test, which then carries
        // on with an empty document.
        if (!checkhtml::WriteHtmlReport(report, file, &error)) {
            QTest::qFail(qPrintable("WriteHtmlReport: " + error), __FILE__, __LINE__);
            return {};
        }
        QFile f(file);
        // The whole file is read back as bytes so that tests can also search the raw markup
        // (regexes, size limits), not only the parsed tree.
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        if (raw)
            *raw = bytes;
        // QDomDocument is an XML parser, so the page must be well-formed XML: every element closed
        // and every attribute quoted. That is stricter than what a browser accepts.
        QDomDocument doc;
        QString message;
        int line = 0, column = 0;
        // The message, line and column from the parser go into the failure text so a malformed
        // page points at its first error.
        if (!doc.setContent(bytes, &message, &line, &column))
            QTest::qFail(
                qPrintable(
                    QString("page does not parse: %1 at %2:%3").arg(message).arg(line).arg(column)),
                __FILE__, __LINE__);
        return doc;
    }

    // Writes the samples as a WAV file under out_ and returns the bare name, not the path, because
    // a run's output field names a file relative to the out-dir. qFatal stops the whole test
    // binary if the file cannot be written.
    QString Wav(const QString &name, const std::vector<int16_t> &samples, int rate = 16000) {
        const QString path = QDir(out_).filePath(name);
        if (!fixture::WriteWav(path, samples, rate))
            qFatal("cannot write %s", qPrintable(path));
        return name;
    }

    // Wraps one run in a full report whose out-dir is out_, so its output name resolves against
    // the files Wav wrote.
    QJsonObject OneRun(const QJsonObject &run) { return fixture::Report({run}, out_); }

private slots:
    // Runs once before any test. It creates out/ inside the temporary folder; mkpath succeeds if
    // the folder already exists.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        out_ = dir_.filePath("out");
        QVERIFY(QDir().mkpath(out_));
    }

    // One passed run with a 1.5 s output and one failed run with no output. This gives the page
    // pictures, charts, tables and a problem list to check together.
    void pageIsAccessibleMarkup() {
        Wav("1-xiaoyan-1.wav", fixture::Speechlike(1.5));
        QByteArray raw;
        const QDomDocument doc =
            Draw(fixture::Report(
                     {fixture::Run("1", "xiaoyan", true, "1-xiaoyan-1.wav"),
                      fixture::Run("2", "xujiu", false, QString(), "silence: RMS -75.0 dBFS")},
                     out_),
                 &raw);
        // HTML ignores "/>" on its own elements: <span/> would swallow what
        // follows. Void elements and SVG's may close themselves.
        static const QRegularExpression selfClosed("<([a-zA-Z0-9]+)[^<>]*/>");
        // The regex matches any tag that ends in "/>". Only HTML void elements (meta, link, img)
        // and the SVG shapes line, rect and path may close themselves this way.
        for (auto m = selfClosed.globalMatch(QString::fromUtf8(raw)); m.hasNext();) {
            const QString tag = m.next().captured(1);
            QVERIFY2(QStringList({"meta", "link", "img", "line", "rect", "path"}).contains(tag),
                     qPrintable(tag));
        }
        // The page's root must be html with lang="en"; other tests rely on this root language when
        // checking nested lang attributes.
        QCOMPARE(doc.documentElement().tagName(), QString("html"));
        QCOMPARE(doc.documentElement().attribute("lang"), QString("en"));
        QCOMPARE(All(doc, "h1").size(), 1);
        QStringList sections;
        for (const QDomElement &h : All(doc, "h2"))
            sections << h.text();
        QVERIFY2(sections.contains("Per speaker") && sections.contains("Runs") &&
                     sections.contains("Contract checks"),
                 qPrintable(sections.join(" | ")));
        // Each table on the page needs at least one th cell, so a screen reader can name its
        // columns.
        for (const QDomElement &table : All(doc, "table"))
            QVERIFY2(!All(table, "th").isEmpty(), "a table without headers");
        for (const QDomElement &img : All(doc, "img"))
            QVERIFY2(!img.attribute("alt").isEmpty(), "a picture without alt text");
        // Each inline chart is an svg with role="img" and a non-empty title child, which gives the
        // chart an accessible name.
        const QList<QDomElement> svgs = All(doc, "svg");
        QVERIFY(!svgs.isEmpty());
        for (const QDomElement &svg : svgs) {
            QCOMPARE(svg.attribute("role"), QString("img"));
            QVERIFY2(!svg.firstChildElement("title").text().isEmpty(), "a chart without a title");
        }
        // Nothing outside the page: no element refers to another file or host.
        for (const char *attr : {"src", "href"})
            for (const char *tag : {"img", "audio", "link", "script"})
                for (const QDomElement &e : All(doc, tag))
                    if (e.hasAttribute(attr))
                        QVERIFY2(e.attribute(attr).startsWith("data:"),
                                 qPrintable(e.attribute(attr).left(60)));
    }

    // A ramp's chart and table, a soak's memory line and problems; neither
    // section without its record.
    void rampAndSoakSections() {
        // A report with no runs and no ramp or soak keys must draw neither section. The same
        // report is then extended below and drawn again.
        QJsonObject report = fixture::Report({}, out_);
        QDomDocument doc = Draw(report);
        for (const QDomElement &section : All(doc, "section"))
            QVERIFY(section.attribute("id") != "ramp" && section.attribute("id") != "soak");

        // Builds one ramp step. passed is derived as runs − failed, and p50 is half the given p95.
        // A code entry appears only when failed is non-zero. For example, level(4, 4, 2, 300,
        // true) gives 2 passed, 2 failed, p50 150 ms and one TtsSessionBegin code counted twice.
        auto level = [](int n, int runs, int failed, double p95, bool past) {
            return QJsonObject{{"level", n}, {"runs", runs}, {"passed", runs - failed}, {"failed", failed},
                               {"first_audio_ms", QJsonObject{{"p50", p95 / 2}, {"p95", p95}}},
                               {"rtf", QJsonObject{{"p50", 0.1}, {"p95", 0.2}}}, {"audio_per_s", 3.5},
                               {"past_capacity", past},
                               {"codes", failed ? QJsonArray{QJsonObject{{"call", "TtsSessionBegin"}, {"code", 10131},
                                                                          {"name", "busy"}, {"count", failed}}}
                                                : QJsonArray()}};
        };
        // Levels 1, 2 and 4; only level 4 has failures and is past capacity. That yields one
        // failed bar, one failed row and two passed rows below.
        report.insert("ramp", QJsonArray{level(1, 1, 0, 100, false), level(2, 2, 0, 180, false), level(4, 4, 2, 300, true)});
        QJsonObject summary = report["summary"].toObject();
        // The summary is a copy, so it is edited and written back; capacity 2 and min_capacity 1
        // give the sentence checked below.
        summary.insert("capacity", 2);
        summary.insert("min_capacity", 1);
        report.insert("summary", summary);
        QJsonArray samples;
        // rss_kb climbs 1000, 1100 … 1400, 100 KB per sample, and fds climbs 6 … 10, a growth of
        // 4. These match the soak record's rss_kb_per_conversion and fd_growth fields.
        for (int i = 0; i < 5; ++i)
            samples.append(QJsonObject{{"rss_kb", 1000 + 100 * i}, {"fds", 6 + i}, {"threads", 1}, {"library_maps", 0}});
        report.insert("soak", QJsonObject{{"conversions", 5}, {"samples", samples}, {"rss_kb_per_conversion", 100.0},
                                          {"fd_growth", 4}, {"thread_growth", 0}, {"ok", false},
                                          {"problems", QJsonArray{"memory grows by 100.0 KB per conversion"}}});
        doc = Draw(report);
        QDomElement ramp, soak;
        for (const QDomElement &section : All(doc, "section")) {
            if (section.attribute("id") == "ramp")
                ramp = section;
            if (section.attribute("id") == "soak")
                soak = section;
        }
        QVERIFY(!ramp.isNull() && !soak.isNull());
        QCOMPARE(ramp.firstChildElement("h2").text(), QString("Capacity ramp"));
        // value(0) returns a null element when nothing matches; its empty text makes the
        // comparison fail rather than indexing an empty list.
        QCOMPARE(WithClass(ramp, "p", "capacity").value(0).text(), QString("Capacity: 2 sessions at once (minimum 1)."));
        QStringList points;
        // One p95 point per ramp level, each named by its title child, in level order.
        for (const QDomElement &c : WithClass(ramp, "circle", "p95"))
            points << c.firstChildElement("title").text();
        QCOMPARE(points, (QStringList{"level 1: p95 first audio 100 ms", "level 2: p95 first audio 180 ms",
                                      "level 4: p95 first audio 300 ms"}));
        const QList<QDomElement> bars = WithClass(ramp, "rect", "failed");
        QCOMPARE(bars.size(), 1);
        QCOMPARE(bars[0].firstChildElement("title").text(), QString("level 4: 2 of 4 runs failed"));
        QCOMPARE(WithClass(ramp, "tr", "failed").size(), 1);
        QCOMPARE(WithClass(ramp, "tr", "passed").size(), 2);
        // Failure codes are written as call=code (name) ×count.
        QVERIFY(ramp.text().contains("TtsSessionBegin=10131 (busy) ×2"));

        const QList<QDomElement> line = WithClass(soak, "polyline", "rss");
        QCOMPARE(line.size(), 1);
        // The polyline's points attribute holds one space-separated x,y pair per soak sample, so
        // five samples give five pairs.
        QCOMPARE(line[0].attribute("points").split(' ').size(), 5);
        QCOMPARE(All(soak, "li").value(0).text(), QString("memory grows by 100.0 KB per conversion"));
        QVERIFY(soak.text().contains("descriptors +4"));
    }

    // Each row names a setup that spoils the good case in one way, whether the two pictures are
    // expected, and a piece of text the media note must contain.
    void promisedPicturesDecode_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("pictures");
        QTest::addColumn<QString>("note");
        QTest::newRow("output kept") << "kept" << true << "";
        QTest::newRow("no out-dir") << "no-out-dir" << false << "not kept (no --out-dir)";
        QTest::newRow("no output") << "no-output" << false << "wrote no output";
        QTest::newRow("file gone") << "gone" << false << "is no longer there";
        QTest::newRow("not a sound file") << "text" << false << "cannot be read as sound";
        QTest::newRow("name leaves the out-dir") << "escape" << false << "is not a file name";
        QTest::newRow("relative out-dir") << "relative" << false << "not an absolute path";
    }
    void promisedPicturesDecode() {
        QFETCH(QString, setup);
        QFETCH(bool, pictures);
        QFETCH(QString, note);
        // p.wav is written fresh for each row. The default case has a kept 2 s output under an
        // absolute out-dir.
        QString name = Wav("p.wav", fixture::Speechlike(2.0));
        QString outDir = out_;
        if (setup == "no-out-dir")
            outDir.clear();
        if (setup == "no-output")
            name.clear();
        if (setup == "gone")
            name = "gone.wav";
        // "../out/p.wav" leads back to the very file that exists, yet it is refused as a file
        // name, so any name with path parts is turned away even when it resolves inside the
        // out-dir.
        if (setup == "escape")
            name = "../out/p.wav";
        // "out" is relative, and the expected note says the out-dir must be absolute.
        if (setup == "relative")
            outDir = "out";
        // The file's contents are text, so it exists but cannot be decoded as sound. QFile closes
        // when the block ends, before Draw reads the report.
        if (setup == "text") {
            QFile f(QDir(out_).filePath("t.wav"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("this is not a sound file, only text\n");
            name = "t.wav";
        }
        const QDomDocument doc =
            Draw(fixture::Report({fixture::Run("1", "xiaoyan", true, name)}, outDir));
        const QList<QDomElement> wave = WithClass(doc, "img", "waveform");
        const QList<QDomElement> spectro = WithClass(doc, "img", "spectrogram");
        QCOMPARE(wave.size(), pictures ? 1 : 0);
        QCOMPARE(spectro.size(), pictures ? 1 : 0);
        if (pictures) {
            // Picture decodes the element's data URI as the given MIME type. Both pictures are
            // 640×100: the waveform as PNG and the spectrogram as JPEG. With pictures present, no
            // media note is drawn.
            QCOMPARE(Picture(wave[0], "image/png").size(), QSize(640, 100));
            QCOMPARE(Picture(spectro[0], "image/jpeg").size(), QSize(640, 100));
            QCOMPARE(WithClass(doc, "p", "media").size(), 0);
        } else {
            const QList<QDomElement> notes = WithClass(doc, "p", "media");
            QStringList texts;
            for (const QDomElement &n : notes)
                texts << n.text();
            // All media notes are joined, so the expected phrase may come from any of them.
            QVERIFY2(texts.join('\n').contains(note), qPrintable(texts.join('\n')));
        }
        // Every run has its waterfall whether or not the output is there.
        QCOMPARE(WithClass(doc, "svg", "waterfall").size(), 1);
    }

    // The out-dir is empty, so neither run has pictures. Only the open state, the summary line and
    // the problem list are checked.
    void failedRunsOpenPassedClosed() {
        const QDomDocument doc = Draw(fixture::Report(
            {fixture::Run("greeting", "xiaoyan", true, QString()),
             fixture::Run("digits", "xujiu", false, QString(), "more than 1 % clipped: 3.20 %")},
            QString()));
        const QList<QDomElement> runs = WithClass(doc, "details", "run");
        QCOMPARE(runs.size(), 2);
        // Run sections follow the report's order: the passed run first stays closed, and the
        // failed one is opened.
        QVERIFY(!runs[0].hasAttribute("open"));
        QVERIFY(runs[1].hasAttribute("open"));
        QVERIFY(runs[1].firstChildElement("summary").text().contains("FAILED"));
        QVERIFY(runs[1].firstChildElement("summary").text().contains("digits"));
        const QList<QDomElement> problems = WithClass(runs[1], "ul", "problems");
        QCOMPARE(problems.size(), 1);
        QCOMPARE(problems[0].firstChildElement("li").text(),
                 QString("more than 1 % clipped: 3.20 %"));
    }

    // Three runs: one passed, two failed for "silence". The header's totals and its failure list
    // are derived from these.
    void headerTotalsAndRegressions() {
        QJsonObject report =
            fixture::Report({fixture::Run("1", "xiaoyan", true, QString()),
                             fixture::Run("2", "xiaoyan", false, QString(), "silence"),
                             fixture::Run("3", "xujiu", false, QString(), "silence")},
                            QString());
        QDomElement header = WithClass(Draw(report), "header", "top").value(0);
        QStringList totals;
        // Each total is its own span inside the totals paragraph, compared in order.
        for (const QDomElement &s : All(WithClass(header, "p", "totals").value(0), "span"))
            totals << s.text();
        QCOMPARE(totals, QStringList({"3 runs", "1 passed", "2 failed"}));
        QStringList failures;
        for (const QDomElement &li : All(WithClass(header, "ul", "failures").value(0), "li"))
            failures << li.firstChildElement("a").attribute("href") + " " + li.text();
        QCOMPARE(failures, QStringList({"#run-2 2 · xiaoyan · repeat 1: silence",
                                        "#run-3 3 · xujiu · repeat 1: silence"}));
        const QDomElement regressions = WithClass(header, "section", "regressions").value(0);
        QVERIFY2(!regressions.isNull(), "regressions are not in the header");
        // The regression text, library path, version and the 150 ms figure are not set in this
        // test, so they come from the fixture's default report.
        QVERIFY(regressions.text().contains("xiaoyan: p95 first_audio_ms 310 against 200"));
        QVERIFY(header.text().contains("/opt/speech/lib/libttsclient.so"));
        QVERIFY(header.text().contains("ttsclient stand-in 1.0"));
        QVERIFY(header.text().contains("150 ms"));

        // With the regressions array emptied, the header must drop the whole regressions section
        // rather than draw it empty.
        QJsonObject summary = report["summary"].toObject();
        summary["regressions"] = QJsonArray{};
        report["summary"] = summary;
        header = WithClass(Draw(report), "header", "top").value(0);
        QVERIFY(WithClass(header, "section", "regressions").isEmpty());
    }

    // Each row names one place in the report where free text reaches the page.
    void reportTextCannotInjectMarkup_data() {
        QTest::addColumn<QString>("field");
        const char *fields[] = {"case",    "voice",      "problem",  "message",
                                "library", "regression", "contract", "output"};
        for (const char *f : fields)
            QTest::newRow(f) << QString(f);
    }
    // The string closes a summary, opens a script, starts an element with an attribute, carries an
    // entity, and ends with accented and CJK characters. It tests escaping of element, attribute
    // and entity syntax and the UTF-8 round trip together.
    void reportTextCannotInjectMarkup() {
        QFETCH(QString, field);
        const QString evil = "</summary><script>alert(\"x\")</script><b a='1'>&amp; é 行";
        QJsonObject run = fixture::Run("1", "xiaoyan", false, QString(), "ordinary problem");
        QJsonObject report = fixture::Report({run}, out_);
        if (field == "case" || field == "voice")
            run[field] = evil;
        if (field == "problem")
            run["problems"] = QJsonArray{evil};
        if (field == "message")
            run["messages"] = QJsonArray{evil};
        if (field == "output")
            run["output"] = evil;
        if (field == "library")
            report["library"] = QJsonObject{{"path", evil}, {"version", evil}};
        if (field == "regression") {
            QJsonObject s = report["summary"].toObject();
            s["regressions"] = QJsonArray{evil};
            report["summary"] = s;
        }
        // The same text fills every field of one contract check, including its codes list.
        if (field == "contract")
            report["contract"] = QJsonArray{QJsonObject{
                {"check", evil}, {"outcome", evil}, {"detail", evil}, {"codes", QJsonArray{evil}}}};
        report["runs"] = QJsonArray{run};
        QByteArray raw;
        const QDomDocument doc = Draw(report, &raw);
        // Exactly one script element may exist, the page's own, so the injected one must not have
        // become an element.
        QCOMPARE(All(doc, "script").size(), 1); // the page's own
        QCOMPARE(All(doc, "b").size(), 0);
        // The raw bytes are checked too, since a well-escaped DOM could still hide a literal
        // script tag inside a comment or CDATA.
        QVERIFY(!raw.contains("<script>alert"));
        // The parser turns entities back into characters. The page text therefore contains the
        // string verbatim only if "&amp;" was itself escaped, and only if é and 行 survived as
        // UTF-8.
        QVERIFY2(doc.documentElement().text().contains(evil), "the text is not shown as it is");
    }

    // -32767 counts as clipped like both extremes, while 32766 does not; the test pins down the
    // boundary on each side.
    void waveformMarksClipping_data() {
        QTest::addColumn<int>("peak");
        QTest::addColumn<bool>("red");
        QTest::newRow("clipped at +32767") << 32767 << true;
        QTest::newRow("clipped at -32768") << -32768 << true;
        QTest::newRow("clipped at -32767") << -32767 << true;
        QTest::newRow("loud but unclipped 32766") << 32766 << false;
    }
    void waveformMarksClipping() {
        QFETCH(int, peak);
        QFETCH(bool, red);
        // 1 s: 0.2 s silence, then a quiet tone; 0.45 to 0.55 s hold `peak`.
        std::vector<int16_t> s = fixture::Tone(1.0, 300, 6000);
        // At 16 kHz, 3200 samples are the first 0.2 s and samples 7200 to 8800 are 0.45 to 0.55 s.
        std::fill(s.begin(), s.begin() + 3200, int16_t(0));
        for (size_t i = 7200; i < 8800; ++i)
            s[i] = (i % 40 < 20) ? int16_t(peak) : int16_t(0);
        // The run passes exactly when the stretch is not clipped, so the red mark must come from
        // the samples, not from the run's outcome.
        QJsonObject run = fixture::Run("clip", "xiaoyan", !red, Wav("clip.wav", s), "clipped");
        QJsonObject audio = run["audio"].toObject();
        // lead_silence_s of 0.2 s matches the zeroed start, which is 128 px of the 640 px for 1 s.
        audio["lead_silence_s"] = 0.2;
        audio["trail_silence_s"] = 0.0;
        run["audio"] = audio;
        const QImage wave =
            Picture(WithClass(Draw(OneRun(run)), "img", "waveform").value(0), "image/png");
        QCOMPARE(wave.size(), QSize(640, 100));
        // PNG is lossless, so exact colour equality is expected at each pixel.
        const QRgb clipRed = qRgb(211, 47, 47), signal = qRgb(21, 101, 192),
                   silence = qRgb(221, 221, 221), paper = qRgb(255, 255, 255);
        // True if any pixel in column x has exactly this colour; this does not depend on the
        // height of the trace.
        auto column = [&wave](int x, QRgb colour) {
            for (int y = 0; y < wave.height(); ++y)
                if (wave.pixel(x, y) == colour)
                    return true;
            return false;
        };
        // x = 320 is t = 0.5 s, inside the stretch; x = 400 is t = 0.625 s.
        QCOMPARE(column(320, clipRed), red);
        // In the unclipped case the stretch must be drawn in the ordinary signal colour instead.
        QCOMPARE(column(320, signal), !red);
        QVERIFY(column(400, signal));
        QVERIFY(!column(400, clipRed));
        // Leading silence (t < 0.2 s, x < 128) is shaded; the tone's columns are not.
        QCOMPARE(wave.pixel(60, 5), silence);
        QCOMPARE(wave.pixel(400, 5), paper);
    }

    // What a listener hears: seams and defects over the waveform, the
    // model player with its stalls under the calls, and its figures.
    void listenerMarks() {
        // three 100 ms blocks arriving 150 ms apart (and an empty fetch):
        // two seams, and the player waits between blocks
        QJsonObject run = fixture::Run("seams", "xiaoyan", false, Wav("seams.wav", fixture::Tone(1.0, 300, 6000)),
                                       "click at 0.500 s, block 3: a spike");
        // The calls come from the fixture with 3200-byte blocks; the seams and stalls checked
        // below are derived from them.
        run["calls"] = fixture::Calls(4, 3200);
        // The click has a time and a block. The rate defect has null at_s and block, so it belongs
        // to the whole run and gets no mark on the waveform.
        run["defects"] = QJsonArray{QJsonObject{{"kind", "click"}, {"at_s", 0.5}, {"block", 3}, {"detail", "a spike"}},
                                    QJsonObject{{"kind", "rate"}, {"at_s", QJsonValue::Null},
                                                {"block", QJsonValue::Null}, {"detail", "too fast"}}};
        // The stream figures appear in the figures table, formatted to one decimal.
        run["stream"] = QJsonObject{{"first_sound_ms", 12.5}, {"stalls", 2}, {"stall_ms", 100.0},
                                    {"worst_stall_ms", 50.0}, {"start_delay_ms", 100.0}, {"poll_wait_ms", 150.0}};
        QJsonObject audio = run["audio"].toObject();
        audio["lead_silence_s"] = 0.0;
        audio["loudness_lufs"] = -23.4;
        audio["true_peak_dbtp"] = -14.7;
        run["audio"] = audio;
        const QDomDocument doc = Draw(OneRun(run));

        const QList<QDomElement> seams = WithClass(doc, "path", "seams");
        QCOMPARE(seams.size(), 1);
        // 640 px for 1 s: the blocks meet at 0.1 and 0.2 s
        QCOMPARE(seams[0].attribute("d"), QString("M64.0 0v6M128.0 0v6"));
        const QList<QDomElement> defects = WithClass(doc, "g", "defect");
        QCOMPARE(defects.size(), 1);  // the whole run's rate has no place
        QCOMPARE(defects[0].text(), QString("click"));
        // The click at 0.5 s lands at 0.5 × 640 = 320.0.
        QCOMPARE(All(defects[0], "line").value(0).attribute("x1"), QString("320.0"));

        QCOMPARE(WithClass(doc, "rect", "player").size(), 1);
        // One stall rect per stall, matching stalls: 2, below one rect for the player.
        QCOMPARE(WithClass(doc, "rect", "stall").size(), 2);
        QStringList figures;
        for (const QDomElement &row : All(WithClass(doc, "table", "figures").value(0), "tr"))
            figures << row.text();
        // A row's text joins its th and td without a separator, hence "First sound12.5 ms".
        QVERIFY2(figures.contains("First sound12.5 ms"), qPrintable(figures.join(" | ")));
        QVERIFY2(figures.contains("Stalls: count / in all / worst2 / 100.0 ms / 50.0 ms"), qPrintable(figures.join(" | ")));
        QVERIFY2(figures.contains("Loudness / true peak-23.4 LUFS / -14.7 dBTP"), qPrintable(figures.join(" | ")));
    }

    void spectrogramShowsToneAtItsHeight_data() {
        QTest::addColumn<double>("hz");
        // 100 rows of 80 Hz cover 0 to 8 kHz; row 0 is the top.
        QTest::addColumn<int>("row"); // from the top; 100 rows of 80 Hz span 8 kHz
        // 500 / 80 = 6.25, which falls in band 6 from the bottom, so the row from the top is 99 −
        // 6 = 93. For 2 kHz: 99 − 25 = 74. For 6 kHz: 99 − 75 = 24.
        QTest::newRow("500 Hz") << 500.0 << 93;
        QTest::newRow("2 kHz") << 2000.0 << 74;
        QTest::newRow("6 kHz") << 6000.0 << 24;
    }
    void spectrogramShowsToneAtItsHeight() {
        QFETCH(double, hz);
        QFETCH(int, row);
        // A loud tone (amplitude 12000), with the frequency in the file name so each row writes
        // its own file.
        const QString name = Wav(QString("tone%1.wav").arg(hz), fixture::Tone(1.0, hz, 12000));
        const QImage spectro = Picture(
            WithClass(Draw(OneRun(fixture::Run("t", "xiaoyan", true, name))), "img", "spectrogram")
                .value(0),
            "image/jpeg");
        QCOMPARE(spectro.size(), QSize(640, 100));
        // Scans column 320, the middle of the 1 s run, for the row with the highest grey level.
        int brightest = -1, best = -1;
        for (int y = 0; y < spectro.height(); ++y) {
            const int level = qGray(spectro.pixel(320, y));
            if (level > best)
                best = level, brightest = y;
        }
        // One row of slack allows for JPEG's lossy coding and for energy spread into a
        // neighbouring band.
        QVERIFY2(std::abs(brightest - row) <= 1,
                 qPrintable(QString("brightest row %1, expected %2").arg(brightest).arg(row)));
        // Far from the tone the picture is dark.
        QVERIFY(qGray(spectro.pixel(320, (row + 50) % 100)) < best / 3);
    }

    void soundInlineOrLinked_data() {
        QTest::addColumn<QList<double>>("seconds"); // one run per output
        QTest::addColumn<QString>("expected");      // per run: i = inline, l = link
        // Sizes assume 16 kHz, 16-bit mono as written by Wav: 32000 bytes per second.
        QTest::newRow("short output inline") << QList<double>{1.0} << "i";
        // 2 MiB of 16-bit samples at 16 kHz is 65.536 s.
        QTest::newRow("just under 2 MiB inline") << QList<double>{65.5} << "i";
        // 65.6 s is 2,099,200 bytes, over 2 MiB.
        QTest::newRow("2 MiB and more linked") << QList<double>{65.6} << "l";
        // 1.5 MiB each: two fit within 5 MiB, the third is linked, a small
        // one after it still fits.
        QTest::newRow("page budget") << QList<double>{49.0, 49.0, 49.0, 1.0} << "iili";
    }
    void soundInlineOrLinked() {
        QFETCH(QList<double>, seconds);
        QFETCH(QString, expected);
        QJsonArray runs;
        QStringList files;
        // One file and one run per entry, named s0.wav, s1.wav …; case ids are the indices, so
        // sections line up with files.
        for (int i = 0; i < seconds.size(); ++i) {
            const QString name =
                Wav(QString("s%1.wav").arg(i), fixture::Tone(seconds[i], 440, 3000));
            files << QDir(out_).filePath(name);
            runs.append(fixture::Run(QString::number(i), "xiaoyan", true, name));
        }
        QByteArray raw;
        const QDomDocument doc = Draw(fixture::Report(runs, out_), &raw);
        // Whatever is inlined, the page itself must stay under 5 MiB.
        QVERIFY2(raw.size() < 5 * 1024 * 1024, qPrintable(QString::number(raw.size())));
        const QList<QDomElement> sections = WithClass(doc, "details", "run");
        QCOMPARE(sections.size(), int(expected.size()));
        for (int i = 0; i < sections.size(); ++i) {
            const QList<QDomElement> audio = All(sections[i], "audio");
            QFile wav(files[i]);
            QVERIFY(wav.open(QIODevice::ReadOnly));
            if (expected[i] == 'i') {
                QCOMPARE(audio.size(), 1);
                QVERIFY(audio[0].hasAttribute("controls"));
                // DataUri checks the MIME type and decodes the payload, which must equal the WAV
                // file byte for byte.
                QCOMPARE(DataUri(audio[0].attribute("src"), "audio/wav"), wav.readAll());
            } else {
                QCOMPARE(audio.size(), 0);
                QStringList links;
                for (const QDomElement &a : All(sections[i], "a"))
                    links << a.attribute("href");
                QCOMPARE(links, QStringList{QUrl::fromLocalFile(files[i]).toString()});
            }
        }
    }

    // A run whose sound changed shows the baseline's output and its own side
    // by side, each with its waveform and player, and the three figures; a
    // run within the limits shows no comparison.
    void changedRunSideBySide() {
        // The baseline lives outside the out-dir, so the page must inline it from its own path. It
        // is a 1 s, 440 Hz tone, and the current output is 0.5 s at 660 Hz.
        const QString oldDir = dir_.filePath("old");
        QVERIFY(QDir().mkpath(oldDir));
        QVERIFY(fixture::WriteWav(QDir(oldDir).filePath("1-xiaoyan-1.wav"), fixture::Tone(1.0, 440, 3000)));
        const QString now = Wav("1-xiaoyan-1.wav", fixture::Tone(0.5, 660, 3000));
        // Builds a run with a change record. regressed lists which figures are beyond their
        // limits; an empty list means the run is within limits.
        auto run = [&](const char *caseId, const QJsonArray &regressed) {
            QJsonObject r = fixture::Run(caseId, "xiaoyan", true, now);
            r.insert("change", QJsonObject{{"baseline_output", QDir(oldDir).filePath("1-xiaoyan-1.wav")},
                                           {"duration_ratio", 0.5},
                                           {"loudness_lu", -0.04},
                                           {"spectral_distance_db", 31.5},
                                           {"regressed", regressed}});
            return r;
        };
        const QDomDocument doc = Draw(fixture::Report(
            {run("1", {"duration_ratio", "spectral_distance_db"}), run("2", QJsonArray{})}, out_));
        const QList<QDomElement> sections = WithClass(doc, "details", "run");
        QCOMPARE(sections.size(), 2);
        const QList<QDomElement> pairs = WithClass(sections[0], "div", "pair");
        QCOMPARE(pairs.size(), 1);
        QStringList sides;
        for (const QDomElement &h : All(pairs[0], "h5"))
            sides << h.text();
        QCOMPARE(sides, (QStringList{"Baseline", "Now"}));
        const QList<QDomElement> waves = WithClass(pairs[0], "img", "waveform");
        QCOMPARE(waves.size(), 2);
        QVERIFY(!Picture(waves[0], "image/png").isNull());
        const QList<QDomElement> audio = All(pairs[0], "audio");
        QCOMPARE(audio.size(), 2);
        QFile old(QDir(oldDir).filePath("1-xiaoyan-1.wav"));
        QVERIFY(old.open(QIODevice::ReadOnly));
        // The first player in the pair is the baseline: its bytes equal the old file.
        QCOMPARE(DataUri(audio[0].attribute("src"), "audio/wav"), old.readAll());
        QStringList figures;
        for (const QDomElement &f : All(WithClass(sections[0], "p", "change").value(0), "span"))
            figures << f.text() + (f.attribute("class") == "beyond" ? " !" : "");
        QCOMPARE(figures, (QStringList{"duration ratio 0.500 !", "loudness -0.0 LU", "spectral distance 31.50 dB !"}));
        QVERIFY(WithClass(sections[1], "div", "pair").isEmpty());
    }

    void baselineNotesInTheHeader() {
        QJsonObject report = fixture::Report({}, out_);
        QJsonObject summary = report["summary"].toObject();
        // The note text is shown as given, inside a list of class baseline-notes.
        summary["baseline_notes"] = QJsonArray{"the baseline was not compared: it has method 2, this report method 1"};
        report["summary"] = summary;
        const QDomDocument doc = Draw(report);
        const QList<QDomElement> notes = WithClass(doc, "ul", "baseline-notes");
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes[0].text(), QString("the baseline was not compared: it has method 2, this report method 1"));
    }

    void waterfallColoursCallsByOutcome_data() {
        QTest::addColumn<QJsonObject>("call");
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QString>("fill");
        QTest::addColumn<QString>("label");
        // A TtsAudioGet call at 500 ms lasting 100 ms. Its code, byte length and status choose the
        // colour class.
        auto fetch = [](int code, int length, int status) {
            return QJsonObject{{"call", "TtsAudioGet"}, {"start_ms", 500},  {"ms", 100},
                               {"code", code},          {"length", length}, {"status", status}};
        };
        // Code 0 with data and status 1 is a block labelled with its size. With zero length it is
        // empty and unlabelled. Status 2 makes it the last block. A non-zero code is an error
        // whatever the length.
        QTest::newRow("block") << fetch(0, 3200, 1) << "fetch block"
                               << "#2e7d32"
                               << "3200 B";
        QTest::newRow("empty") << fetch(0, 0, 1) << "fetch empty"
                               << "#767676"
                               << "";
        QTest::newRow("last") << fetch(0, 1600, 2) << "fetch last"
                              << "#1565c0"
                              << "1600 B";
        QTest::newRow("error") << fetch(10162, 0, 1) << "fetch error"
                               << "#d32f2f"
                               << "";
        // A failed call other than a fetch is "call error", sharing the fetch error's colour.
        QTest::newRow("failed call") << QJsonObject{{"call", "TtsSessionBegin"},
                                                    {"start_ms", 500},
                                                    {"ms", 100},
                                                    {"code", 10125}}
                                     << "call error"
                                     << "#d32f2f"
                                     << "";
        // Never returned: from its start to the chart's end, 890.
        QTest::newRow("hung fetch") << QJsonObject{{"call", "TtsAudioGet"},
                                                   {"start_ms", 500},
                                                   {"ms", QJsonValue::Null},
                                                   {"code", QJsonValue::Null},
                                                   {"returned", false}}
                                    << "fetch never"
                                    << "#e65100"
                                    << "";
        // A successful call other than a fetch has the plain "call" class.
        QTest::newRow("good call")
            << QJsonObject{{"call", "TtsTextPut"}, {"start_ms", 500}, {"ms", 100}, {"code", 0}}
            << "call"
            << "#6d5b97"
            << "";
    }
    void waterfallColoursCallsByOutcome() {
        QFETCH(QJsonObject, call);
        QFETCH(QString, cls);
        QFETCH(QString, fill);
        QFETCH(QString, label);
        QJsonObject run = fixture::Run("w", "xiaoyan", true, QString());
        // A login at 0 and a logout ending at 1000 ms frame the call under test.
        run["calls"] = QJsonArray{
            QJsonObject{{"call", "SpLogin"}, {"start_ms", 0}, {"ms", 10}, {"code", 0}}, call,
            QJsonObject{{"call", "SpLogout"}, {"start_ms", 990}, {"ms", 10}, {"code", 0}}};
        const QDomElement svg = WithClass(Draw(OneRun(run)), "svg", "waterfall").value(0);
        const QList<QDomElement> bars = All(svg, "rect");
        // One rect per call (login, the call, logout) and no other rects in the waterfall.
        QCOMPARE(bars.size(), 3);
        QCOMPARE(bars[1].attribute("class"), cls);
        QCOMPARE(bars[1].attribute("fill"), fill);
        // Plot from x = 120 to 890 for 0 to 1000 ms: 500 ms is at 505, 100 ms is 77 wide.
        QCOMPARE(bars[1].attribute("x"), QString("505.0"));
        // The hung call runs from 505 to the plot's end at 890, so it is 385.0 wide.
        QCOMPARE(bars[1].attribute("width"), QString(call.contains("returned") ? "385.0" : "77.0"));
        // Logout at 990 ms: 120 + 990 × 0.77 = 882.3.
        QCOMPARE(bars[2].attribute("x"), QString("882.3"));
        QStringList sizes; // the block-size labels
        for (const QDomElement &t : All(svg, "text"))
            if (t.text().endsWith(" B"))
                sizes << t.text();
        // Only fetches that brought data carry a size label ending in " B".
        QCOMPARE(sizes, label.isEmpty() ? QStringList() : QStringList{label});
    }

    // The contract's checks are counted in the header as the runs are, and
    // each failed one links to its row.
    void headerCountsContractChecks() {
        // No runs and an all-zero summary. The two contract checks come from the fixture's default
        // report.
        QJsonObject report = fixture::Report({}, QString());
        report["summary"] = QJsonObject{{"runs", 0}, {"passed", 0}, {"failed", 0}};
        const QDomDocument doc = Draw(report);
        const QDomElement header = WithClass(doc, "header", "top").value(0);
        QStringList totals;
        // Each totals paragraph becomes one comma-joined line. Expecting a single line means that
        // with zero runs only the contract totals are drawn.
        for (const QDomElement &p : WithClass(header, "p", "totals")) {
            QStringList spans;
            for (const QDomElement &s : All(p, "span"))
                spans << s.text();
            totals << spans.join(", ");
        }
        QCOMPARE(totals, QStringList{"2 contract checks, 1 passed, 1 failed"});
        const QList<QDomElement> failed = All(WithClass(header, "ul", "checks").value(0), "li");
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0].text(),
                 QString("session ended twice: crashed, crashed: SIGSEGV during TtsSessionEnd"));
        // The link is a fragment; mid(1) drops the '#' to match the row's id.
        const QString target = failed[0].firstChildElement("a").attribute("href");
        QCOMPARE(target, QString("#check-2"));
        bool found = false;
        // Searches every row of the contract table for the link's target id and the check's name
        // in its th.
        for (const QDomElement &tr : All(WithClass(doc, "table", "contract").value(0), "tr"))
            found = found || (tr.attribute("id") == target.mid(1) &&
                              tr.firstChildElement("th").text() == "session ended twice");
        QVERIFY2(found, "the link leads to no row of the check");
    }

    // Every Chinese text is marked as such: the nearest lang around it is zh.
    void chineseTextCarriesItsLanguage() {
        // Chinese appears in the case id, the problem and a message, and the contract detail is
        // edited below. That puts Han text in several different parts of the page.
        QJsonObject run = fixture::Run("你好", "xiaoyan", false, QString(), "读取语音失败码:10162 (synthesis failed)");
        run["messages"] = QJsonArray{"读取语音失败码:10162"};
        QJsonObject report = fixture::Report({run}, QString());
        QJsonArray contract = report["contract"].toArray();
        // toArray and toObject return values, so the second check is edited and written back at
        // each level.
        QJsonObject check = contract[1].toObject();
        check["detail"] = "合成失败";
        contract[1] = check;
        report["contract"] = contract;
        const QDomDocument doc = Draw(report);
        // CJK ideographs (U+3400–U+9FFF), CJK punctuation (U+3000–U+303F) and fullwidth forms
        // (U+FF00–U+FFEF). A text node with any one of them counts as Chinese.
        static const QRegularExpression han("[\\x{3400}-\\x{9fff}\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}]");
        int chinese = 0;
        // Depth-first walk over every node with an explicit stack; child order does not matter for
        // the check.
        QList<QDomNode> todo{doc.documentElement()};
        while (!todo.isEmpty()) {
            const QDomNode n = todo.takeLast();
            for (QDomNode c = n.firstChild(); !c.isNull(); c = c.nextSibling())
                todo << c;
            if (!n.isText() || !n.nodeValue().contains(han))
                continue;
            ++chinese;
            QDomNode e = n.parentNode();
            // Climbs to the nearest ancestor with a lang attribute. The root has lang="en", so
            // Chinese text not wrapped in a zh element fails.
            while (!e.isNull() && !e.toElement().hasAttribute("lang"))
                e = e.parentNode();
            QVERIFY2(!e.isNull() && e.toElement().attribute("lang") == "zh",
                     qPrintable(n.parentNode().toElement().tagName() + ": " + n.nodeValue()));
        }
        // At least six Chinese text nodes must be found, so the check cannot pass by skipping most
        // of the Chinese text.
        QVERIFY2(chinese >= 6, qPrintable(QString::number(chinese)));
    }

    // Relative luminance contrast (WCAG 2) of two #rrggbb or #rgb colours.
    static double Contrast(QString a, QString b) {
        // Computes WCAG relative luminance from a hex colour. Each channel is scaled to 0–1,
        // linearised from sRGB, then weighted 0.2126 / 0.7152 / 0.0722.
        auto luminance = [](QString hex) {
            hex = hex.mid(1);
            if (hex.size() == 3)
                hex = QString(hex[0]) + hex[0] + hex[1] + hex[1] + hex[2] + hex[2];
            double l = 0;
            const double weights[] = {0.2126, 0.7152, 0.0722};
            for (int i = 0; i < 3; ++i) {
                const double c = hex.mid(2 * i, 2).toInt(nullptr, 16) / 255.0;
                // Below 0.03928 the sRGB curve is linear (c / 12.92); above it uses the power 2.4
                // segment. For #f7f7f7, 247/255 ≈ 0.969, which gives a luminance of about 0.930.
                l += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
            }
            return l;
        };
        const double la = luminance(a), lb = luminance(b);
        // The ratio runs from 1 (equal) to 21 (black on white). For 3:1, a colour needs luminance
        // ≤ 0.30 against #fff and ≤ about 0.277 against #f7f7f7.
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }

    // Every colour of a chart and of its legend stands 3:1 against the page
    // (#f7f7f7) and a run's section (#fff).
    void chartColoursStandOut() {
        QJsonObject run = fixture::Run("1", "xiaoyan", false, QString(), "no answer");
        // Besides the fixture's calls, this adds a failed fetch, a failed TtsSessionEnd and a
        // fetch that never returned, so the error and never-returned colours appear on the page.
        QJsonArray calls = fixture::Calls(4);
        calls.append(QJsonObject{{"call", "TtsAudioGet"}, {"start_ms", 5}, {"ms", 1}, {"code", 10162}});
        calls.append(QJsonObject{{"call", "TtsSessionEnd"}, {"start_ms", 6}, {"ms", 1}, {"code", 10132}});
        calls.append(QJsonObject{{"call", "TtsAudioGet"}, {"start_ms", 7}, {"ms", QJsonValue::Null},
                                 {"code", QJsonValue::Null}, {"returned", false}});
        run["calls"] = calls;
        QByteArray raw;
        const QDomDocument doc = Draw(fixture::Report({run}, QString()), &raw);
        QStringList colours;
        // Collects each distinct rect fill across all charts on the page.
        for (const QDomElement &svg : All(doc, "svg"))
            for (const QDomElement &rect : All(svg, "rect"))
                if (!colours.contains(rect.attribute("fill")))
                    colours << rect.attribute("fill");
        // the legends' swatches; silence is a light shade, drawn with its border
        static const QRegularExpression swatch("\\.sw-([a-z0-9]+)\\{background:(#[0-9a-f]+)");
        int swatches = 0;
        for (auto m = swatch.globalMatch(QString::fromUtf8(raw)); m.hasNext();) {
            const auto match = m.next();
            ++swatches;
            if (match.captured(1) != "silence" && !colours.contains(match.captured(2)))
                colours << match.captured(2);
        }
        // At least 10 swatch rules and 7 distinct colours guard against the scan silently matching
        // nothing.
        QVERIFY(swatches >= 10);
        QVERIFY2(colours.size() >= 7, qPrintable(colours.join(' ')));
        for (const QString &c : colours)
            for (const char *background : {"#ffffff", "#f7f7f7"})
                QVERIFY2(Contrast(c, background) >= 3.0,
                         qPrintable(QString("%1 on %2: %3:1").arg(c, background).arg(Contrast(c, background), 0, 'f', 2)));
    }

    // The time axis names each tick differently, however short the run.
    void waterfallTicksDiffer_data() {
        // From a fraction of a millisecond to 45 s, so the tick labels must switch units and
        // precision.
        QTest::addColumn<double>("endMs");
        QTest::newRow("3 ms") << 3.0;
        QTest::newRow("0.4 ms") << 0.4;
        QTest::newRow("2.5 s") << 2500.0;
        QTest::newRow("45 s") << 45000.0;
    }
    void waterfallTicksDiffer() {
        QFETCH(double, endMs);
        QJsonObject run = fixture::Run("1", "xiaoyan", true, QString());
        // Login from 0 for a quarter of the span and logout from half to the end, so the axis
        // spans 0 to endMs. For 3 ms: 0–0.75 ms and 1.5–3 ms.
        run["calls"] = QJsonArray{QJsonObject{{"call", "SpLogin"}, {"start_ms", 0}, {"ms", endMs / 4}, {"code", 0}},
                                  QJsonObject{{"call", "SpLogout"}, {"start_ms", endMs / 2}, {"ms", endMs / 2}, {"code", 0}}};
        const QDomElement svg = WithClass(Draw(OneRun(run)), "svg", "waterfall").value(0);
        QStringList ticks;
        // Tick labels are the texts ending in " ms" or " s".
        for (const QDomElement &t : All(svg, "text"))
            if (t.text().endsWith(" ms") || t.text().endsWith(" s"))
                ticks << t.text();
        QVERIFY2(ticks.size() >= 3, qPrintable(ticks.join(", ")));
        // A set drops duplicates, so equal sizes mean no two ticks read alike. Rounding 0.1 and
        // 0.2 ms both to "0 ms" would fail.
        QCOMPARE(QSet<QString>(ticks.begin(), ticks.end()).size(), ticks.size());
    }

    // Value labels over neighbouring bars never run into each other
    // (12 px digits are taken as 7 px wide).
    void barLabelsDoNotOverlap_data() {
        // Equal values, close values with many digits, and wide five-digit numbers, so labels are
        // as close or as long as possible.
        QTest::addColumn<double>("p50");
        QTest::addColumn<double>("p95");
        QTest::newRow("equal") << 0.588 << 0.588;
        QTest::newRow("long") << 0.00588 << 0.00591;
        QTest::newRow("large") << 12345.0 << 12346.0;
    }
    void barLabelsDoNotOverlap() {
        QFETCH(double, p50);
        QFETCH(double, p95);
        const QJsonObject figures{{"p50", p50}, {"p95", p95}};
        QJsonObject report = fixture::Report({}, QString());
        // The summary has only the two voices, each with the same first_audio_ms and rtf figures.
        report["summary"] = QJsonObject{
            {"voices", QJsonObject{{"xiaoyan", QJsonObject{{"first_audio_ms", figures}, {"rtf", figures}}},
                                   {"xujiu", QJsonObject{{"first_audio_ms", figures}, {"rtf", figures}}}}}};
        const QDomElement svg = WithClass(Draw(report), "svg", "chart").value(0);
        struct Label {
            double left, right, y;
            QString text;
        };
        QList<Label> labels;
        for (const QDomElement &t : All(svg, "text")) {
            // Value labels are centred texts; the speakers' names, both starting with "x", are
            // skipped.
            if (t.attribute("text-anchor") != "middle" || t.text().startsWith("x"))
                continue; // the speakers' names
            // Each label's box spans x ± 3.5 px per character, from the 7 px digit width.
            const double x = t.attribute("x").toDouble(), half = 3.5 * double(t.text().size());
            labels.append({x - half, x + half, t.attribute("y").toDouble(), t.text()});
        }
        // Four value labels are expected in the first chart; any other count means the filter
        // above is wrong.
        QCOMPARE(labels.size(), 4);
        for (qsizetype i = 0; i < labels.size(); ++i)
            for (qsizetype j = i + 1; j < labels.size(); ++j) {
                // Two labels collide when their boxes overlap across and their baselines are less
                // than 12 px apart, the text height.
                const bool overlap = labels[i].left < labels[j].right && labels[j].left < labels[i].right &&
                                     std::abs(labels[i].y - labels[j].y) < 12;
                QVERIFY2(!overlap, qPrintable(labels[i].text + " and " + labels[j].text));
            }
    }

    // A call that never returned lasts until the run ended, at the end of
    // the axis, and the legend names it.
    void neverReturnedCallRunsToTheRunsEnd() {
        QJsonObject run = fixture::Run("1", "xiaoyan", false, QString(), "no answer from TtsAudioGet after 3 s");
        // wall_ms sets the axis end to 3000 ms, which lies beyond the last call's start.
        run["wall_ms"] = 3000;
        run["calls"] = QJsonArray{
            QJsonObject{{"call", "SpLogin"}, {"start_ms", 0}, {"ms", 10}, {"code", 0}},
            QJsonObject{{"call", "TtsAudioGet"}, {"start_ms", 30}, {"ms", QJsonValue::Null},
                        {"code", QJsonValue::Null}, {"returned", false}}};
        const QDomDocument doc = Draw(OneRun(run));
        const QDomElement svg = WithClass(doc, "svg", "waterfall").value(0);
        const QList<QDomElement> bars = All(svg, "rect");
        QCOMPARE(bars.size(), 2);
        // Plot from x = 120 to 890 for 0 to 3000 ms: 30 ms is at 127.7.
        QCOMPARE(bars[1].attribute("class"), QString("fetch never"));
        // 770 px / 3000 ms ≈ 0.2567 px/ms: 30 ms → 120 + 7.7 = 127.7. Its width is 890 − 127.7 =
        // 762.3.
        QCOMPARE(bars[1].attribute("x"), QString("127.7"));
        QCOMPARE(bars[1].attribute("width"), QString("762.3"));
        QStringList ticks;
        for (const QDomElement &t : All(svg, "text"))
            if (t.text().endsWith(" s"))
                ticks << t.text();
        // The last "s" tick is the axis end, the run's 3.0 s.
        QCOMPARE(ticks.value(ticks.size() - 1), QString("3.0 s"));
        // The legend's figcaption is searched under the svg's grandparent, the element that holds
        // both the chart and its caption.
        const QDomElement legend = WithClass(svg.parentNode().parentNode().toElement(), "figcaption", "legend").value(0);
        QVERIFY2(!WithClass(legend, "span", "sw-never").isEmpty(), qPrintable(legend.text()));
        QVERIFY2(legend.text().contains("never returned"), qPrintable(legend.text()));
    }

    void contractTable() {
        const QDomDocument doc = Draw(fixture::Report({}, QString()));
        const QDomElement table = WithClass(doc, "table", "contract").value(0);
        QVERIFY(!table.isNull());
        QStringList rows;
        // Each tbody row becomes "class: cells…". Header rows are in thead, so they are not
        // counted.
        for (const QDomElement &tr : All(table.firstChildElement("tbody"), "tr")) {
            QStringList cells;
            for (QDomElement c = tr.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
                cells << c.text();
            rows << tr.attribute("class") + ": " + cells.join(" | ");
        }
        // The failed check has no codes, so its third cell is empty, which shows as two spaces
        // between the bars.
        QCOMPARE(rows, QStringList(
                           {"passed: fetch before any text | pass | 10134 | TtsAudioGet gave 10134",
                            "failed: session ended twice | crashed |  | crashed: SIGSEGV during "
                            "TtsSessionEnd"}));
        QJsonObject none = fixture::Report({}, QString());
        // Without a contract key, no contract table is drawn at all.
        none.remove("contract");
        QVERIFY(WithClass(Draw(none), "table", "contract").isEmpty());
    }

    void malformedReportsStillDraw_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty object") << QByteArray("{}");
        // Each key holds the wrong JSON type: a string for runs, an array for summary, a number
        // for library.
        QTest::newRow("wrong types") << QByteArray(
            R"({"runs":"many","summary":[],"library":7,"poll_ms":"fast","contract":{}})");
        // Runs that are not objects, and calls with string numbers, negative or huge durations.
        // The output is ".", a name that is not a file.
        QTest::newRow("runs of junk") << QByteArray(
            R"({"out_dir":"/","runs":[1,null,"x",{"ok":"yes","calls":[7,{"call":3,"start_ms":"a",)"
            R"("ms":-5,"length":"big"},{"call":"TtsAudioGet","start_ms":1e308,"ms":1e308}],)"
            R"("problems":"p","metrics":[],"audio":{"lead_silence_s":"x"},"output":"."}]})");
        // Voice figures that are a number, a negative p50, a string p95 and a huge p95.
        QTest::newRow("speaker figures of junk") << QByteArray(
            R"({"summary":{"voices":{"a":1,"b":{"rtf":{"p50":-3,"p95":"x"}},"c":{"rtf":{"p95":1e300}}}}})");
    }
    void malformedReportsStillDraw() {
        QFETCH(QByteArray, json);
        // Draw fails the test unless the page is written and parses, so the bad input must still
        // give a well-formed page with its title.
        const QDomDocument doc = Draw(QJsonDocument::fromJson(json).object());
        QCOMPARE(All(doc, "h1").value(0).text(), QString("ttsprobe-check report"));
    }

    void unwritableFileIsReported() {
        // The parent folder does not exist, so opening the file for writing fails.
        const QString file = dir_.filePath("no-such-folder/report.html");
        QString error;
        QVERIFY(!checkhtml::WriteHtmlReport(fixture::Report({}, QString()), file, &error));
        QVERIFY2(error.contains(file), qPrintable(error));
        // A failed write must leave no file at the target path.
        QVERIFY(!QFile::exists(file));
    }
};

// Runs the tests under a QCoreApplication, without a window system.
QTEST_GUILESS_MAIN(TestHtmlReport)
#include "tst_htmlreport.moc"
