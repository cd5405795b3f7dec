// Closes every message box the code under test opens, and records what it
// showed. The boxes are the program's real QMessageBox dialogs; the
// watcher polls for the active modal box and presses its OK button.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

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
