#include "platform/InstanceLock.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

using platform::InstanceLock;

class TestInstanceLock : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void oneHolderAtATime();
    void killedHolderLeavesNothingBehind();
    void unusableFileIsReported();
    void liesWithTheRecording();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestInstanceLock::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("Documents"));
}

void TestInstanceLock::oneHolderAtATime()
{
    {
        const InstanceLock first(m_path);
        QCOMPARE(first.result(), InstanceLock::Result::Acquired);
        // Another open of the same file is refused, as another process's would be.
        const InstanceLock second(m_path);
        QCOMPARE(second.result(), InstanceLock::Result::HeldElsewhere);
        QVERIFY(second.errorString().isEmpty());
    }
    const InstanceLock afterwards(m_path);
    QCOMPARE(afterwards.result(), InstanceLock::Result::Acquired);
}

void TestInstanceLock::killedHolderLeavesNothingBehind()
{
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The child holds the lock until it is killed; it never returns to the test.
        const InstanceLock held(m_path);
        const char state = held.result() == InstanceLock::Result::Acquired ? 'y' : 'n';
        if (::write(ready[1], &state, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char state = 0;
    QCOMPARE(::read(ready[0], &state, 1), ssize_t(1));
    ::close(ready[0]);
    QCOMPARE(state, 'y');

    QCOMPARE(InstanceLock(m_path).result(), InstanceLock::Result::HeldElsewhere);

    QCOMPARE(::kill(child, SIGKILL), 0);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QVERIFY(QFile::exists(m_path)); // the file stays; only the lock went with the process
    QCOMPARE(InstanceLock(m_path).result(), InstanceLock::Result::Acquired);
}

void TestInstanceLock::unusableFileIsReported()
{
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const InstanceLock underAFile(m_path + QStringLiteral("/Quenlo"));
    QCOMPARE(underAFile.result(), InstanceLock::Result::Unavailable);
    QVERIFY(!underAFile.errorString().isEmpty());

    const InstanceLock relative(QStringLiteral("Documents"));
    QCOMPARE(relative.result(), InstanceLock::Result::Unavailable);
}

void TestInstanceLock::liesWithTheRecording()
{
    // Whatever the session's runtime folder, starts that share the recording file share
    // the lock; a missing documents folder is made, as the recording needs it.
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(m_dir->path()));
    qunsetenv("XDG_CONFIG_HOME");
    const InstanceLock held;
    qputenv("HOME", savedHome);
    qputenv("XDG_CONFIG_HOME", savedConfig);
    QCOMPARE(held.path(), m_path);
    QCOMPARE(held.result(), InstanceLock::Result::Acquired);
}

QTEST_APPLESS_MAIN(TestInstanceLock)
#include "test_instancelock.moc"
