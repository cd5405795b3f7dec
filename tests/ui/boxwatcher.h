// Closes every message box the code under test opens, and records what it
// showed. The boxes are the program's real QMessageBox dialogs; the
// watcher polls for the active modal box and presses its OK button.
// WorkDialogWatcher follows the dialog of a long command the same way.
#pragma once

#include "dialogs.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <vector>

struct ShownBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QAbstractButton *>::size_type buttons = 0;
    bool okButton = false;
    bool modal = false;
    QPointer<QWidget> owner;
};

class BoxWatcher {
public:
    BoxWatcher() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(5);
    }

    const std::vector<ShownBox> &boxes() const { return boxes_; }

    QStringList texts() const {
        QStringList list;
        for (const ShownBox &box : boxes_)
            list << box.text;
        return list;
    }

private:
    void poll() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        ShownBox shown;
        shown.title = box->windowTitle();
        shown.text = box->text();
        shown.icon = box->icon();
        shown.buttons = box->buttons().size();
        shown.okButton = box->button(QMessageBox::Ok) != nullptr;
        shown.modal = box->isModal();
        shown.owner = box->parentWidget();
        boxes_.push_back(shown);
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer timer_;
    std::vector<ShownBox> boxes_;
};

// Follows the work dialog of a command (WorkDialog): records its title and
// the accessible names of its controls when it first shows, each text it
// shows, and runs onShown once at that first sight; afterwards, every time
// it is still shown, onPoll.
class WorkDialogWatcher {
public:
    using Action = std::function<void(WorkDialog *)>;

    explicit WorkDialogWatcher(Action onShown = {}, Action onPoll = {})
        : onShown_(std::move(onShown)), onPoll_(std::move(onPoll)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(5);
    }

    bool seen() const { return seen_; }
    const QString &title() const { return title_; }
    bool modal() const { return modal_; }
    // Whether the user cannot resize it (minimum and maximum size agree),
    // and every size it had while shown.
    bool fixedSize() const { return fixedSize_; }
    const QList<QSize> &sizes() const { return sizes_; }
    QWidget *owner() const { return owner_; }
    const QStringList &accessibleNames() const { return accessibleNames_; }
    const QStringList &texts() const { return texts_; } // in order, each once

private:
    static WorkDialog *shownDialog() {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<WorkDialog *>(w); d != nullptr && d->isVisible())
                return d;
        return nullptr;
    }

    void poll() {
        WorkDialog *dialog = shownDialog();
        if (dialog == nullptr)
            return;
        if (texts_.isEmpty() || texts_.last() != dialog->text())
            texts_ << dialog->text();
        if (!sizes_.contains(dialog->size()))
            sizes_ << dialog->size();
        if (seen_) {
            if (onPoll_)
                onPoll_(dialog);
            return;
        }
        seen_ = true;
        title_ = dialog->windowTitle();
        modal_ = dialog->isModal();
        fixedSize_ = dialog->minimumSize() == dialog->maximumSize();
        owner_ = dialog->parentWidget();
        QAccessibleInterface *root = QAccessible::queryAccessibleInterface(dialog);
        for (int i = 0; root != nullptr && i < root->childCount(); ++i)
            if (QAccessibleInterface *child = root->child(i))
                accessibleNames_ << child->text(QAccessible::Name);
        if (onShown_)
            onShown_(dialog);
    }

    Action onShown_;
    Action onPoll_;
    QTimer timer_;
    bool seen_ = false;
    QString title_;
    bool modal_ = false;
    bool fixedSize_ = false;
    QList<QSize> sizes_;
    QPointer<QWidget> owner_;
    QStringList accessibleNames_;
    QStringList texts_;
};

// Presses the control named name of window through its accessibility tree,
// as a screen reader would; false when there is no such control.
inline bool PressAccessible(QWidget *window, const QString &name) {
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(window);
    for (int i = 0; root != nullptr && i < root->childCount(); ++i) {
        QAccessibleInterface *child = root->child(i);
        if (child != nullptr && child->text(QAccessible::Name) == name &&
            child->actionInterface() != nullptr) {
            child->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            return true;
        }
    }
    return false;
}
