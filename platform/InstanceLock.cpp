#include "InstanceLock.h"

#include "System.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

InstanceLock::InstanceLock(const QString& path)
    : m_path(path.isEmpty() ? defaultPath() : path)
{
    // A relative path here would depend on the working directory of each start.
    if (m_path.isEmpty() || QDir::isRelativePath(m_path)) {
        m_error = QStringLiteral("no documents folder");
        return;
    }
    QDir().mkpath(m_path);
    const QByteArray name = QFile::encodeName(m_path);
    m_fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    int status;
    do {
        status = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status == 0) {
        m_result = Result::Acquired;
        return;
    }
    m_result = errno == EWOULDBLOCK ? Result::HeldElsewhere : Result::Unavailable;
    if (m_result == Result::Unavailable)
        m_error = QString::fromLocal8Bit(std::strerror(errno));
    ::close(m_fd);
    m_fd = -1;
}

InstanceLock::~InstanceLock()
{
    // Closing the last descriptor releases the lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

QString InstanceLock::defaultPath()
{
    // What two starts must not share is the recording file, so its folder decides, not
    // the display or the runtime folder, which differ between a user's sessions.
    return documentsDirectory();
}

} // namespace platform
