#pragma once

#include <QString>

namespace platform {

// Keeps a second Quenlo from starting where both would record into the one recording
// file, whatever their session variables. The lock is an advisory lock on the folder
// that holds the recording, held for the life of the object; the kernel drops it when
// the process ends in any way, so a crashed or killed Quenlo never blocks the next
// start, and nothing is left in the folder.
class InstanceLock final
{
public:
    enum class Result { Acquired, HeldElsewhere, Unavailable };

    // Tries once, without waiting; a missing folder is made first, as the recording
    // needs it anyway. `path` empty: the default folder.
    explicit InstanceLock(const QString& path = {});
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result result() const { return m_result; }
    QString path() const { return m_path; }
    // Why the folder could not be locked, when result() is Unavailable.
    QString errorString() const { return m_error; }

    // The folder of the recording file: the user's documents folder.
    static QString defaultPath();

private:
    QString m_path;
    int m_fd = -1;
    Result m_result = Result::Unavailable;
    QString m_error;
};

} // namespace platform
