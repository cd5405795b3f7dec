#include "dialogs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

QString ApplicationTitle() {
    return QGuiApplication::applicationDisplayName();
}

QWidget *DialogOwner(QWidget *fallback) {
    QWidget *active = QApplication::activeWindow();
    return active != nullptr ? active : fallback;
}

void ShowMessage(QWidget *owner, const QString &text) {
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok,
                    DialogOwner(owner));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void DialogMessageSink::showMessage(const std::string &text) {
    ShowMessage(owner_, QString::fromStdString(text));
}

QString ConvertProgressText(std::uint64_t bytes) {
    const double seconds = static_cast<double>(bytes) / 32000.0;
    return QStringLiteral("正在转换… 已收到 %1 秒语音").arg(seconds, 0, 'f', 1);
}

namespace {

// m:ss of whole seconds; anything not a positive number reads 0:00.
QString minutesAndSeconds(double seconds) {
    const double whole = std::isfinite(seconds) && seconds > 0 ? std::floor(seconds) : 0;
    // Beyond any sound that plays: keeps the conversion to an integer defined.
    const auto total = static_cast<long long>(std::fmin(whole, 1e12));
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QString PlayProgressText(double playedSeconds, double durationSeconds) {
    return QStringLiteral("正在播放… %1 / %2")
        .arg(minutesAndSeconds(playedSeconds), minutesAndSeconds(durationSeconds));
}

WorkDialog::WorkDialog(QWidget *owner, const QString &title, const QString &buttonText,
                       const QString &busyBarName)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint),
      label_(new QLabel(this)) {
    setWindowTitle(title);
    setAccessibleName(title);
    setWindowModality(Qt::ApplicationModal);
    setMinimumWidth(320);

    auto *layout = new QVBoxLayout(this);
    label_->setTextFormat(Qt::PlainText);
    // The label's accessible name is its text, so a screen reader reads the
    // progress itself.
    layout->addWidget(label_);
    if (!busyBarName.isEmpty()) {
        busyBar_ = new QProgressBar(this);
        busyBar_->setRange(0, 0); // busy: no known end
        busyBar_->setTextVisible(false);
        busyBar_->setAccessibleName(busyBarName);
        layout->addWidget(busyBar_);
    }
    // Created last: the accessibility tree lists the controls in the order
    // of their creation, top to bottom like the dialog.
    button_ = new QPushButton(buttonText, this);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    button_->setAccessibleName(buttonText);
    button_->setAutoDefault(false);
    buttons->addWidget(button_);
    layout->addLayout(buttons);
    connect(button_, &QPushButton::clicked, this, &WorkDialog::stopRequested);
}

void WorkDialog::setText(const QString &text) {
    label_->setText(text);
}

QString WorkDialog::text() const {
    return label_->text();
}

void WorkDialog::reject() {
    emit stopRequested();
}
