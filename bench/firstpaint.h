// For the start-up benchmark: ends the process as soon as a widget has been
// painted for the first time and the window system has the picture, so the
// time of the whole run is the time from launch to the window shown.
#pragma once

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

class ExitAtFirstPaint final : public QObject {
public:
    explicit ExitAtFirstPaint(QWidget *widget) { widget->installEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            // After this paint event the backing store is flushed to the
            // window; sync() waits until the window system has done that.
            // Teardown is not part of start-up, so the process ends at once.
            QTimer::singleShot(0, [] {
                QGuiApplication::sync();
                ::_exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool painted_ = false;
};
