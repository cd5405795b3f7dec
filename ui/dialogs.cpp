#include "dialogs.h"

#include "titlebar.h"

#include <QApplication>
#include <QGridLayout>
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
    FitTitle(box);
    box.exec();
}

void FitTitle(QMessageBox &box) {
    // The title at the size title bars use (Qt's Wayland decoration: 14
    // pixels), with room for a few pixels more, and on each side the width
    // of three title-bar buttons or an icon and a margin.
    constexpr int kTitlePixels = 16;
    constexpr int kSideReserve = 80;
    QFont font = box.font();
    font.setPixelSize(kTitlePixels);
    const int width = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + 2 * kSideReserve;
    // QMessageBox sizes itself from its layout: a spacer across the last
    // row widens it.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    AddOwnTitleBar(&box);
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

    auto *layout = new QVBoxLayout(this);
    // The size follows the contents, and the user cannot change it; the
    // label is wide enough for the longest text, so the dialog keeps its
    // size while the text changes.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    label_->setTextFormat(Qt::PlainText);
    label_->setMinimumWidth(300);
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
    AddOwnTitleBar(this);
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
