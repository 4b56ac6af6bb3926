#include "System.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sched.h>

#include <algorithm>

namespace platform {

QString documentsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

int activeProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

namespace {

struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage>* heldMessages = nullptr;
std::mutex heldMessagesMutex; // Qt may log from a thread of its own meanwhile

void holdUntilConnected(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        std::unique_lock lock(heldMessagesMutex);
        if (heldMessages) {
            heldMessages->append({type, context.category, text});
            return;
        }
        // Another thread's message that came in as the connect ended: the handler
        // before this one is back.
        lock.unlock();
        qt_message_output(type, context, text);
        return;
    }
    // The only fatal message while the application object is made is Qt's "no platform
    // plugin could be initialized"; its lines before it name the display that failed.
    const auto shown = [](const char* name) {
        return !qEnvironmentVariableIsEmpty(name) ? QStringLiteral("\"%1\"").arg(qEnvironmentVariable(name))
                                               : QStringLiteral("not set");
    };
    std::fprintf(stderr,
                 "quenlo: needs a graphical desktop session, and none could be reached (DISPLAY is %s, "
                 "WAYLAND_DISPLAY is %s); start it from a terminal or the menu of your desktop\n",
                 qPrintable(shown("DISPLAY")), qPrintable(shown("WAYLAND_DISPLAY")));
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

void connectToDisplay(const std::function<void()>& connect)
{
    // Qt's own attempt decides, not a guess at which plugin it picks: its choice depends
    // on arguments, variables and installed plugins, and may change between versions.
    QList<HeldMessage> held;
    heldMessages = &held;
    const QtMessageHandler previous = qInstallMessageHandler(holdUntilConnected);
    connect();
    qInstallMessageHandler(previous);
    {
        const std::lock_guard lock(heldMessagesMutex);
        heldMessages = nullptr;
    }
    for (const HeldMessage& message : held) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
}

void setClipboardText(const QString& text)
{
    // setText replaces every format the clipboard held before.
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

QString clipboardText()
{
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

} // namespace platform
