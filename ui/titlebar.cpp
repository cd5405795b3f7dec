/*
 * On Wayland, when Qt would draw the window decorations itself, the window is made frameless and
 * given a widget title bar and a border line instead. UseOwnTitleBar decides this once per process
 * by showing a probe window. AddOwnTitleBar needs the window's layout, or its children and minimum
 * size, set up first, because it either takes the layout's menu-bar slot or shifts every child
 * down by the bar's height. The bar follows the window's title through an event filter, and a left
 * press on it starts a compositor-driven move.
 */
#include "titlebar.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QWindow>

namespace {

bool onWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Qt's Wayland plugin decides on showing a window whether it decorates it
// itself (the compositor offers no decorations of its own) and then gives
// the window frame margins. The window is destroyed before it is ever
// painted, so the compositor never maps it.
bool qtDecorates() {
    QWindow probe;
    probe.resize(64, 64);
    probe.show();
    // A frame margin on the probe means Qt's plugin has added decorations of its own.
    const bool decorated = !probe.frameMargins().isNull();
    probe.destroy();
    return decorated;
}

// A line around the frameless window, so that it stands apart from what
// lies behind it; above the window's controls, and transparent to input.
class WindowBorder final : public QWidget {
public:
    explicit WindowBorder(QWidget *window) : QWidget(window) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        window->installEventFilter(this);
        setGeometry(window->rect());
        raise();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // Raising again on each resize or show keeps the line above any siblings created after the
        // border.
        if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
            setGeometry(parentWidget()->rect());
            raise();
        }
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::Dark));
        // Shrinking by one pixel keeps the right and bottom edges of the pen inside the widget.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

} // namespace

bool UseOwnTitleBar() {
    // The probe runs only on the first call, so a QGuiApplication must exist by then; later calls
    // return the cached answer.
    static const bool use = onWayland() && qtDecorates();
    return use;
}

void AddOwnTitleBar(QWidget *window) {
    if (!UseOwnTitleBar())
        return;
    // The window's type and nothing but FramelessWindowHint: Qt drops that
    // hint again beside the title-bar hints of a customised window.
    window->setWindowFlags((window->windowFlags() & Qt::WindowType_Mask) | Qt::FramelessWindowHint);
    auto *bar = new OwnTitleBar(window);
    // The bar's size-hint height is how far the content moves down in the layout-less case.
    const int height = bar->sizeHint().height();
    if (QLayout *layout = window->layout()) {
        layout->setMenuBar(bar);
    } else {
        // Without a layout, children keep absolute positions and each moves down by the bar
        // height. For example, a 300x200 minimum with a 24-pixel bar fixes the window at 300x224,
        // with the bar at 0,0 and 300x24.
        for (QObject *child : window->children())
            if (auto *widget = qobject_cast<QWidget *>(child); widget != nullptr && widget != bar)
                widget->move(widget->pos() + QPoint(0, height));
        const QSize size = window->minimumSize() + QSize(0, height);
        window->setFixedSize(size);
        bar->setGeometry(0, 0, size.width(), height);
    }
    // The border comes last and raises itself, so it lies above the bar as well.
    new WindowBorder(window);
}

OwnTitleBar::OwnTitleBar(QWidget *window)
    : QWidget(window), window_(window), title_(new QLabel(this)),
      minimise_(new QToolButton(this)), close_(new QToolButton(this)) {
    setObjectName(QStringLiteral("OwnTitleBar"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    title_->setText(window->windowTitle());
    title_->setAlignment(Qt::AlignCenter);
    QFont font = title_->font();
    font.setBold(true);
    title_->setFont(font);
    minimise_->setIcon(style()->standardIcon(QStyle::SP_TitleBarMinButton, nullptr, window));
    minimise_->setAccessibleName(QStringLiteral("最小化"));
    minimise_->setToolTip(minimise_->accessibleName());
    minimise_->setAutoRaise(true);
    minimise_->setFocusPolicy(Qt::NoFocus);
    close_->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton, nullptr, window));
    close_->setAccessibleName(QStringLiteral("关闭"));
    close_->setToolTip(close_->accessibleName());
    close_->setAutoRaise(true);
    close_->setFocusPolicy(Qt::NoFocus);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 2, 2);
    layout->setSpacing(2);
    layout->addWidget(title_, 1);
    layout->addWidget(minimise_);
    layout->addWidget(close_);
    connect(minimise_, &QToolButton::clicked, window, &QWidget::showMinimized);
    connect(close_, &QToolButton::clicked, window, &QWidget::close);
    window->installEventFilter(this);
}

QString OwnTitleBar::title() const {
    return title_->text();
}

bool OwnTitleBar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && event->type() == QEvent::WindowTitleChange)
        title_->setText(window_->windowTitle());
    return QWidget::eventFilter(watched, event);
}

void OwnTitleBar::mousePressEvent(QMouseEvent *event) {
    // With no native window yet, or when the compositor refuses a system move, the press goes on
    // to default handling.
    if (event->button() == Qt::LeftButton && window_->windowHandle() != nullptr &&
        window_->windowHandle()->startSystemMove()) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void OwnTitleBar::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    // The line on the bottom pixel row separates the bar from the window's content.
    painter.drawLine(0, height() - 1, width(), height() - 1);
}
