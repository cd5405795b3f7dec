#include "Unit1.h"

#include "application.h"
#include "sound.h"
#include "ui_Unit1.h"

#include "speech/uSpeech.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMessageBox>

TForm1 *Form1 = nullptr;

namespace {

constexpr const char *kOutputPath = "./tmp.wav";

// The window font: Tahoma at 11 pixels (8 points at 96 dpi) when it is
// installed, the desktop's sans-serif font at that size otherwise, so the
// texts fit the fixed layout either way.
QFont windowFont() {
    QFont font = QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                     ? QFont(QStringLiteral("Tahoma"))
                     : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(11);
    return font;
}

// Index of the speaker whose label is exactly text; -1 when none is.
int voiceIndex(const QString &text) {
    for (std::size_t i = 0; i < speech::VoiceLabels.size(); ++i) {
        const auto &label = speech::VoiceLabels[i];
        if (text == QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())))
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui_(new Ui::TForm1) {
    setFont(windowFont());
    ui_->setupUi(this);
    Button1 = ui_->Button1;
    Memo1 = ui_->Memo1;
    Button2 = ui_->Button2;
    ComboBox1 = ui_->ComboBox1;
    Label1 = ui_->Label1;
    Label2 = ui_->Label2;

    setFixedSize(481, 276);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 72, 96, 128})
        icon.addFile(QStringLiteral(":/icons/%1/ttsprobe.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
    // Not positioned here: QDialog centres a window without a parent on the
    // screen when it is first shown, frame included.

    connect(Button1, &QPushButton::clicked, this, [this] { RunCommand([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { RunCommand([this] { Button2Click(); }); });
}

TForm1::~TForm1() {
    delete ui_;
}

void TForm1::Button1Click() {
    const int voice = voiceIndex(ComboBox1->currentText());
    if (voice < 0) {
        messages_.showMessage("请从列表中选择发音人");
        return;
    }
    speech::CurrentVoice = std::string(*speech::VoiceName(voice));

    // The control holds its lines separated by LF; the text is handed on
    // with CR LF between them.
    const QByteArray utf8 = Memo1->toPlainText().toUtf8();
    const speech::PreparedText text =
        speech::PrepareText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!text.ok()) {
        messages_.showMessage(text.refusal);
        return;
    }

    speech::ThreadSleeper sleeper;
    if (speech::TextToWavFile(text.bytes.c_str(), kOutputPath, messages_, sleeper)) {
        QMessageBox notice(QMessageBox::Information, QStringLiteral("提示"),
                           QStringLiteral("转换完毕！"), QMessageBox::Ok, DialogOwner(this));
        notice.exec();
    }
}

void TForm1::Button2Click() {
    const sound::PlayResult result = sound::PlaySoundFile(kOutputPath);
    if (!result.played)
        messages_.showMessage("播放失败:" + result.error);
}

void TForm1::keyPressEvent(QKeyEvent *event) {
    // A dialog closes on Escape; this window, like any main window, closes
    // only from its close button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
