#include "Unit1.h"

#include "application.h"
#include "fontwarmup.h"
#include "soundmodule.h"
#include "titlebar.h"
#include "ui_Unit1.h"

#include "speech/uSpeech.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

TForm1 *Form1 = nullptr;

namespace {

constexpr const char *kOutputPath = "./tmp.wav";

// The window font at 11 pixels (8 points at 96 dpi), so the texts fit the
// fixed layout: Tahoma when it is installed, else the sans-serif face for
// Chinese (fontwarmup.h), else the desktop's font.
QFont windowFont(const WindowFace &face) {
    QFont font = face.family.empty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont)
                                     : QFont(QString::fromStdString(face.family));
    font.setPixelSize(11);
    if (face.unhinted)
        font.setHintingPreference(QFont::PreferNoHinting);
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

// How long work runs before its dialog opens.
constexpr std::chrono::milliseconds kDialogDelay{500};
// How often the playback dialog reads the position.
constexpr std::chrono::milliseconds kPlayTick{100};
// How long a command may take to end after the window was closed; then the
// program ends without waiting for it (a library call that never returns).
constexpr std::chrono::milliseconds kCloseGrace{5000};
// How long after the window is first shown the frame is centred again
// whenever the window manager tells a new size of it, and how often that
// is looked at.
constexpr std::chrono::milliseconds kFrameWait{10000};
constexpr std::chrono::milliseconds kFramePoll{20};

// The pause between fetches, on the worker thread; cancel() cuts a pause
// short, and every later pause returns at once. The conversion sees the
// cancel itself (speech::Cancellation).
class CancellableSleeper final : public speech::Sleeper {
public:
    void sleep(std::chrono::milliseconds duration) override {
        std::unique_lock lock(mutex_);
        woken_.wait_for(lock, duration, [this] { return cancelled_; });
    }

    void cancel() {
        {
            const std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        woken_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool cancelled_ = false;
};

// Hands each message of the worker to the window's thread, where show
// runs, and returns once it has returned (the user has closed the box).
// context lives on the window's thread until the worker has ended.
class ForwardingMessageSink final : public speech::MessageSink {
public:
    ForwardingMessageSink(QObject *context, std::function<void(const std::string &)> show)
        : context_(context), show_(std::move(show)) {}

    void showMessage(const std::string &text) override {
        std::promise<void> closed;
        std::future<void> done = closed.get_future();
        QMetaObject::invokeMethod(
            context_,
            [&] {
                try {
                    show_(text);
                    closed.set_value();
                } catch (...) {
                    closed.set_exception(std::current_exception());
                }
            },
            Qt::QueuedConnection);
        done.get(); // an error of the box passes on through the conversion
    }

private:
    QObject *context_;
    std::function<void(const std::string &)> show_;
};

// Counts the audio bytes fetched and hands the running total to the
// window's thread after every fetch.
class FetchObserver final : public speech::CallObserver {
public:
    FetchObserver(QObject *context, std::function<void(std::uint64_t)> fetched)
        : context_(context), fetched_(std::move(fetched)) {}

    void callReturned(const speech::LibraryCall &call) override {
        if (!call.fetch)
            return;
        if (call.code == 0 && call.block != nullptr)
            bytes_ += call.length; // what the conversion appends to the file
        const std::uint64_t total = bytes_;
        QMetaObject::invokeMethod(
            context_, [this, total] { fetched_(total); }, Qt::QueuedConnection);
    }

private:
    QObject *context_;
    std::function<void(std::uint64_t)> fetched_;
    std::uint64_t bytes_ = 0;
};

bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// While it exists, user input to window and its controls is dropped (not
// deferred); other windows (dialogs, message boxes) and every other event,
// painting included, go on as usual.
class InputBlocker final : public QObject {
public:
    explicit InputBlocker(QWidget *window) : window_(window) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~InputBlocker() override { QCoreApplication::instance()->removeEventFilter(this); }
    InputBlocker(const InputBlocker &) = delete;
    InputBlocker &operator=(const InputBlocker &) = delete;

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!isUserInput(event->type()))
            return false;
        if (watched->isWidgetType())
            return static_cast<QWidget *>(watched)->window() == window_;
        if (watched->isWindowType())
            return watched == window_->windowHandle();
        return false;
    }

private:
    QWidget *window_;
};

} // namespace

TForm1::TForm1(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui_(new Ui::TForm1) {
    setFont(windowFont(FinishFontWarmUp()));
    // The first text needs Qt's list of the installed fonts, and the first
    // accessible name starts the accessibility bridge, which connects to
    // the session bus and waits for the bus's answers. The list (Qt's font
    // database may be used from any thread) is read on a thread while the
    // bridge waits.
    {
        std::thread fontList([] { QFontDatabase::families(); });
        QAccessible::isActive();
        fontList.join();
    }
    ui_->setupUi(this);
    Button1 = ui_->Button1;
    Memo1 = ui_->Memo1;
    Button2 = ui_->Button2;
    ComboBox1 = ui_->ComboBox1;
    Label1 = ui_->Label1;
    Label2 = ui_->Label2;

    setFixedSize(481, 276);
    // Only where Qt would draw a title bar with maximise (titlebar.h).
    AddOwnTitleBar(this);
    // The icon is set once the window has been painted (event()): reading
    // its eight images is not needed for the first picture. The position
    // is set once the window manager has told the frame's size
    // (showEvent()).

    connect(Button1, &QPushButton::clicked, this, [this] { command(&TForm1::Button1Click); });
    connect(Button2, &QPushButton::clicked, this, [this] { command(&TForm1::Button2Click); });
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

    WorkDialog dialog(this, QStringLiteral("文本转语音"), QStringLiteral("取消"),
                      QStringLiteral("转换进度"));
    dialog.setText(ConvertProgressText(0));
    bool cancelled = false;
    speech::Cancellation cancel;
    CancellableSleeper sleeper;
    QObject context; // receives the worker's posts; outlives the worker
    ForwardingMessageSink messages(&context, [this](const std::string &message) {
        ++messagesOpen_;
        struct Closed {
            TForm1 *form;
            ~Closed() {
                --form->messagesOpen_;
                form->showWorkDialogWhenDue();
            }
        } closed{this};
        messages_.showMessage(message);
    });
    FetchObserver observer(&context, [&](std::uint64_t bytes) {
        if (!cancelled)
            dialog.setText(ConvertProgressText(bytes));
    });

    bool converted = false;
    std::exception_ptr failure;
    runInBackground(
        dialog,
        [&] {
            try {
                converted = speech::TextToWavFile(text.bytes.c_str(), kOutputPath, messages,
                                                  sleeper, &observer, &cancel);
            } catch (...) {
                failure = std::current_exception();
            }
        },
        [&] {
            cancelled = true;
            dialog.setText(QStringLiteral("正在取消…"));
            cancel.request();
            sleeper.cancel();
        });
    if (failure && !cancelled)
        std::rethrow_exception(failure);
    // After a cancel nothing is shown, whatever the conversion ended with.
    if (converted && !cancelled) {
        QMessageBox notice(QMessageBox::Information, QStringLiteral("提示"),
                           QStringLiteral("转换完毕！"), QMessageBox::Ok, DialogOwner(this));
        FitTitle(notice);
        notice.exec();
    }
}

void TForm1::Button2Click() {
    sound::PlayControl control;
    WorkDialog dialog(this, QStringLiteral("播放语音"), QStringLiteral("停止"), QString());
    const auto showPosition = [&] {
        dialog.setText(PlayProgressText(control.playedSeconds, control.durationSeconds));
    };
    showPosition();
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, &dialog, showPosition);
    ticker.start(kPlayTick);

    sound::PlayResult result;
    std::exception_ptr failure;
    runInBackground(
        dialog,
        [&] {
            try {
                result = sound::PlayThroughModule(kOutputPath, &control);
            } catch (...) {
                failure = std::current_exception();
            }
        },
        [&] { control.stopRequested = true; });
    if (failure)
        std::rethrow_exception(failure);
    if (!result.played && !result.stopped)
        messages_.showMessage("播放失败:" + result.error);
}

void TForm1::command(void (TForm1::*handler)()) {
    // A press that reaches a button while a command runs (say, through the
    // accessibility tree, which no modal dialog blocks) does nothing.
    if (busy_)
        return;
    busy_ = true;
    RunCommand([this, handler] { (this->*handler)(); });
    busy_ = false;
    if (closeRequested_) {
        closeRequested_ = false;
        close();
    }
}

void TForm1::runInBackground(WorkDialog &dialog, const std::function<void()> &work,
                             const std::function<void()> &stop) {
    struct Running {
        TForm1 *form;
        ~Running() {
            form->stopWork_ = nullptr;
            form->workDialog_ = nullptr;
            form->workDialogDue_ = false;
        }
    } running{this};
    stopWork_ = stop;
    workDialog_ = &dialog;
    workDialogDue_ = false;

    const InputBlocker blocker(this);
    QObject context;
    connect(&dialog, &WorkDialog::stopRequested, &context, [this] {
        if (stopWork_)
            stopWork_();
    });
    QTimer due;
    due.setSingleShot(true);
    connect(&due, &QTimer::timeout, &context, [this] {
        workDialogDue_ = true;
        showWorkDialogWhenDue();
    });
    due.start(kDialogDelay);

    std::atomic<bool> ended{false};
    std::thread worker([&] {
        work();
        ended = true;
        QMetaObject::invokeMethod(&context, [] {}, Qt::QueuedConnection); // wakes the loop
    });
    // Not a nested QEventLoop: an application exit would end that before the
    // work has, and the work may be waiting for a message box.
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
    dialog.hide();
}

void TForm1::showWorkDialogWhenDue() {
    // Not over a message box of the work: the box would be blocked by it.
    if (workDialog_ != nullptr && workDialogDue_ && messagesOpen_ == 0 &&
        !workDialog_->isVisible())
        workDialog_->show();
}

void TForm1::closeEvent(QCloseEvent *event) {
    if (busy_) {
        // Ends once the command has: its work is stopped now, its closing
        // steps still run. A command that has not ended after the grace
        // time (a library call that never returns) ends with the program.
        closeRequested_ = true;
        if (stopWork_)
            stopWork_();
        if (!closeDeadlineSet_) {
            closeDeadlineSet_ = true;
            QTimer::singleShot(kCloseGrace, this, [this] {
                if (!busy_)
                    return;
                std::fprintf(stderr, "%s: the command did not end within %lld s of closing the "
                                     "window; ending without its remaining steps\n",
                             qPrintable(QCoreApplication::applicationName()),
                             static_cast<long long>(kCloseGrace.count() / 1000));
                std::fflush(stderr);
                std::_Exit(0);
            });
        }
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool TForm1::event(QEvent *event) {
    if (event->type() == QEvent::Paint && !iconSet_) {
        iconSet_ = true;
        QTimer::singleShot(0, this, [this] {
            QIcon icon;
            for (int size : {16, 24, 32, 48, 64, 72, 96, 128})
                icon.addFile(QStringLiteral(":/icons/%1/ttsprobe.png").arg(size),
                             QSize(size, size));
            setWindowIcon(icon);
        });
    }
    return QDialog::event(event);
}

void TForm1::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (event->spontaneous() || placed_)
        return;
    placed_ = true;
    // On Wayland the compositor places windows; elsewhere the frame is
    // centred once its size is known: QDialog's own centring guesses it.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return;
    // The window manager may tell the frame's size in steps (borders
    // first, the title bar later): the frame is centred again whenever
    // the size it tells changes, for a while after the window appeared.
    auto *poll = new QTimer(this);
    struct Watch {
        std::chrono::milliseconds waited{0};
        QMargins margins;
    };
    auto watch = std::make_shared<Watch>();
    connect(poll, &QTimer::timeout, this, [this, poll, watch] {
        watch->waited += kFramePoll;
        if (watch->waited >= kFrameWait)
            poll->deleteLater();
        QWindow *window = windowHandle();
        if (window == nullptr || window->frameMargins() == watch->margins)
            return;
        watch->margins = window->frameMargins();
        centreFrame();
    });
    poll->start(kFramePoll);
    centreFrame();
}

void TForm1::centreFrame() {
    QWindow *window = windowHandle();
    if (window == nullptr)
        return;
    const QRect screen = window->screen()->availableGeometry();
    const QSize frame = window->frameGeometry().size();
    window->setFramePosition(QPoint(screen.x() + (screen.width() - frame.width()) / 2,
                                    screen.y() + (screen.height() - frame.height()) / 2));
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
