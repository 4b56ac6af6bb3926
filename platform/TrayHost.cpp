#include "TrayHost.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <utility>

namespace platform {
namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

class SystemTrayHost final : public TrayHost
{
    Q_OBJECT

public:
    SystemTrayHost()
    {
        // The watcher may start, or its host register, at any time.
        if (QDBusConnection bus = QDBusConnection::sessionBus(); bus.isConnected()) {
            m_names = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration, this);
            connect(m_names, &QDBusServiceWatcher::serviceRegistered, this, &SystemTrayHost::check);
            bus.connect(kWatcher, kWatcherPath, kWatcher, kHostRegistered, this, SLOT(check()));
        }
        // Where Qt draws through X11 it falls back to the X11 tray; elsewhere only the
        // D-Bus tray can show the icon.
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            watchX11Tray();
    }

    // Asked once, as Quenlo starts: the D-Bus question waits for its answer, two seconds
    // at most, so that the start knows whether the icon shows.
    bool isRunning() override
    {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        const bool running = (bus.isConnected() && hostRegistered(bus.call(hostQuestion(), QDBus::Block, 2000)))
            || x11TrayOwned();
        if (running)
            stopWatching();
        else
            // A watcher too busy to answer in time is asked again without a limit.
            QTimer::singleShot(0, this, &SystemTrayHost::check);
        return running;
    }

private slots:
    // Later signs of a tray are checked without waiting: a watcher that does not answer
    // holds up nothing.
    void check()
    {
        if (!m_watching)
            return;
        if (x11TrayOwned())
            return report();
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        // An answer still out may predate this sign: ask again once it is in.
        if (m_asking) {
            m_askAgain = true;
            return;
        }
        m_asking = true;
        auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(hostQuestion()), this);
        connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answer) {
            answer->deleteLater();
            m_asking = false;
            if (hostRegistered(answer->reply()))
                report();
            else if (std::exchange(m_askAgain, false))
                check();
        });
    }

private:
    static inline const QString kHostRegistered = QStringLiteral("StatusNotifierHostRegistered");

    static QDBusMessage hostQuestion()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(
            kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
        return get;
    }

    static bool hostRegistered(const QDBusMessage& reply)
    {
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    }

    void report()
    {
        stopWatching();
        emit started();
    }

    // Once the item is made, Qt follows the tray itself.
    void stopWatching()
    {
        if (!std::exchange(m_watching, false))
            return;
        QDBusConnection::sessionBus().disconnect(kWatcher, kWatcherPath, kWatcher, kHostRegistered, this,
                                                 SLOT(check()));
        delete m_names;
        m_names = nullptr;
        // Possibly called from the notifier's own signal: the connection goes after it.
        if (m_readable) {
            m_readable->setEnabled(false);
            QTimer::singleShot(0, this, [this] {
                m_readable.reset();
                m_connection.reset();
            });
        }
    }

    // A connection of our own: Qt reads its connection's events on its own thread.
    void watchX11Tray()
    {
        int screen = 0;
        m_connection.reset(xcb_connect(nullptr, &screen));
        xcb_connection_t* const x11 = m_connection.get();
        if (xcb_connection_has_error(x11))
            return;
        xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(x11));
        for (int i = 0; i < screen && roots.rem > 1; ++i)
            xcb_screen_next(&roots);
        // A new owner of the selection announces itself to the root window (MANAGER);
        // listening starts before the first look, so no start falls in between.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(x11, roots.data->root, XCB_CW_EVENT_MASK, &mask);
        const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(x11, xcb_intern_atom(x11, 0, uint16_t(name.size()), name.constData()), nullptr);
        m_selection = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        drainQueuedEvents(); // the first look follows

        m_readable = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x11), QSocketNotifier::Read);
        connect(m_readable.get(), &QSocketNotifier::activated, this, [this, x11] {
            bool any = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(x11)) {
                std::free(event);
                any = true;
            }
            if (xcb_connection_has_error(x11))
                m_readable->setEnabled(false);
            else if (any)
                check();
        });
    }

    // Waiting for a reply reads whatever came before and with it: events the socket
    // notifier will never see. Whether any did is returned.
    bool drainQueuedEvents()
    {
        bool any = false;
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_connection.get())) {
            std::free(event);
            any = true;
        }
        return any;
    }

    bool x11TrayOwned()
    {
        xcb_connection_t* const x11 = m_connection.get();
        if (!x11 || m_selection == XCB_ATOM_NONE)
            return false;
        // A tray that starts while the answer is on its way announces itself in an event
        // read along with that answer: look again.
        for (;;) {
            if (xcb_connection_has_error(x11))
                return false;
            xcb_get_selection_owner_reply_t* reply
                = xcb_get_selection_owner_reply(x11, xcb_get_selection_owner(x11, m_selection), nullptr);
            const bool owned = reply && reply->owner != XCB_NONE;
            std::free(reply);
            if (!drainQueuedEvents() || owned)
                return owned;
        }
    }

    bool m_watching = true;
    bool m_asking = false;
    bool m_askAgain = false;
    QDBusServiceWatcher* m_names = nullptr;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> m_connection{nullptr, &xcb_disconnect};
    xcb_atom_t m_selection = XCB_ATOM_NONE;
    std::unique_ptr<QSocketNotifier> m_readable; // goes before the connection it reads
};

} // namespace

std::unique_ptr<TrayHost> systemTrayHost()
{
    return std::make_unique<SystemTrayHost>();
}

} // namespace platform

#include "TrayHost.moc"
