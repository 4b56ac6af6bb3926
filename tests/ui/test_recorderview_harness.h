// The recorder view against a scripted microphone answer, a fake capture device
// and a runner with a scripted recogniser; shared by the recorder view's tests.
#pragma once

#include "ui/RecorderView.h"

#include "capture/AudioRecorder.h"
#include "capture/PlatformRecorder.h"
#include "platform/Bundle.h"
#include "platform/MicrophoneAuthorization.h"
#include "transcription/Recognizer.h"
#include "transcription/WhisperRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace recorderviewtest {

using recorderview::AudioWaveView;
using recorderview::ScrollableTextView;

// --- fakes -------------------------------------------------------------------

struct DeviceLog
{
    // Counts calls to the device factory in the harness, including the calls that fail.
    int created = 0;
    int records = 0;
    int stops = 0;
    // When set, the factory in the harness reports an error and returns no device.
    bool failToCreate = false;
    bool inputLost = false; // the input went away: the device records no more
    float power = -30.0f; // what the meter reads, in dB
};

// Its state lives in a DeviceLog shared with the test, so counts and switches stay readable and
// settable while the recorder owns the device and after it is gone.
class FakeDevice final : public PlatformRecorder
{
public:
    explicit FakeDevice(std::shared_ptr<DeviceLog> log) : m_log(std::move(log)) {}
    void record() override { ++m_log->records; m_recording = true; }
    void stop() override { ++m_log->stops; m_recording = false; }
    // Input loss overrides the device's own flag without calling stop(), so a later stop is still
    // counted.
    bool isRecording() const override { return m_recording && !m_log->inputLost; }
    void updateMeters() override {}
    // The channel argument is ignored; every channel reads the one scripted power.
    float averagePower(int) const override { return m_log->power; }

private:
    std::shared_ptr<DeviceLog> m_log;
    bool m_recording = false;
};

struct AuthorizationScript
{
    int status = platform::MicrophoneAuthorization::Authorized;
    // Counts every status query. A test can compare it before and after input to show that no
    // Start was attempted.
    int statusReads = 0;
    // Completions are kept in request order, and answerFromAnotherThread picks one by index.
    std::vector<std::function<void(bool)>> pending;
};

class ScriptedAuthorization final : public platform::MicrophoneAuthorization
{
public:
    explicit ScriptedAuthorization(std::shared_ptr<AuthorizationScript> script) : m_script(std::move(script)) {}
    int authorizationStatus() const override { ++m_script->statusReads; return m_script->status; }
    // Nothing is answered here; the request stays pending until the test calls the stored
    // completion.
    void requestAccess(std::function<void(bool)> completion) override
    {
        m_script->pending.push_back(std::move(completion));
    }

private:
    std::shared_ptr<AuthorizationScript> m_script;
};

// A recogniser that "hears" one fixed sentence.
class ScriptedRecognizer final : public Recognizer
{
public:
    whisper_context_params contextDefaultParams() override { return {}; }
    whisper_context* initFromFile(const char*, whisper_context_params) override { return context(); }
    whisper_full_params fullDefaultParams(whisper_sampling_strategy) override { return {}; }
    int full(whisper_context*, whisper_full_params, const float*, int) override { return 0; }
    int segmentCount(whisper_context*) override { return 1; }
    const char* segmentText(whisper_context*, int) override { return " hello world"; }
    void free(whisper_context*) override {}

private:
    // The address of a function-local static char serves as a non-null context handle that nothing
    // here dereferences. Every initFromFile returns the same one, and free() does nothing.
    static whisper_context* context()
    {
        static char token;
        return reinterpret_cast<whisper_context*>(&token);
    }
};

// One second of a quiet tone as a 16 kHz mono 16-bit WAV file.
inline bool writeRecording(const QString& path)
{
    constexpr int rate = 16000;
    QByteArray data;
    for (int i = 0; i < rate; ++i) {
        // The samples are a 440 Hz sine at amplitude 3000 of the 32767 range, 16000 of them, so
        // 32000 bytes of data.
        const auto sample = qint16(3000 * std::sin(2 * 3.14159265 * 440 * i / rate));
        data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    auto le32 = [](quint32 v) { v = qToLittleEndian(v); return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](quint16 v) { v = qToLittleEndian(v); return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    // This is the 44-byte PCM header. The RIFF size is 36 + 32000, format 1 is PCM with one
    // channel, the byte rate is 16000 × 2 = 32000 and the block align is 2 bytes of 16 bits.
    QByteArray file = "RIFF" + le32(36 + data.size()) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1)
        + le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" + le32(data.size()) + data;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    // Returns false if the file cannot be opened or not every byte is written.
    return out.open(QIODevice::WriteOnly) && out.write(file) == file.size();
}

// --- harness -----------------------------------------------------------------

struct Harness
{
    // With a host, the view is the content of that window, as in the application.
    explicit Harness(QWidget* host = nullptr)
    {
        // A five-byte placeholder named like the model is enough for the scripted recogniser.
        // withoutModelThePressAfterTheErrorStarts deletes it to force the error.
        QFile model(resources.filePath(QStringLiteral("ggml-base.en.bin")));
        if (model.open(QIODevice::WriteOnly))
            model.write("model");
        // Resource lookups now find the temporary folder, and the destructor clears this again.
        platform::setResourceSearchPathsForTesting({resources.path()});
        recorder = std::make_unique<AudioRecorder>(
            [log = device](const QUrl&, platform::Error& error) -> std::unique_ptr<PlatformRecorder> {
                ++log->created;
                if (log->failToCreate) {
                    error = {QStringLiteral("Test"), 1, QStringLiteral("No audio input")};
                    return nullptr;
                }
                return std::make_unique<FakeDevice>(log);
            });
        // Each test starts without a recording left by an earlier one.
        QFile::remove(recorder->audioFileURL().toLocalFile());
        // The binding, the runner factory and the counter all capture this, and read and write
        // showing and runnersBuilt on the harness.
        view = std::make_unique<RecorderView>(
            recorder.get(), platform::Binding<bool>{[this] { return showing; }, [this](bool v) { showing = v; }},
            std::make_unique<ScriptedAuthorization>(authorization),
            [this] {
                ++runnersBuilt;
                return std::make_unique<WhisperRunner>(std::make_unique<ScriptedRecognizer>());
            },
            host);
    }

    ~Harness()
    {
        // The view goes before the rest, while the recorder and authorization script it uses are
        // still alive.
        view.reset();
        platform::setResourceSearchPathsForTesting({});
    }

    bool show()
    {
        // With a host this shows the host window; otherwise it shows the view itself.
        view->window()->show();
        return QTest::qWaitForWindowExposed(view->window());
    }

    WhisperRunner& runner() const { return *view->whisperRunner(); }
    QPushButton* startStop() const { return button("Start", "Stop"); }
    QPushButton* close() const { return button("Close", "Close"); }
    QLabel* confirmationLine() const { return label(QStringLiteral("Copied to clipboard")); }
    QLabel* caption() const { return label(QString::fromUtf8("Listening\u2026")); }
    ScrollableTextView* textView() const { return view->findChild<ScrollableTextView*>(); }
    AudioWaveView* waveView() const { return view->findChild<AudioWaveView*>(); }
    QMessageBox* alert() const { return view->findChild<QMessageBox*>(); }

    // Only direct children are searched. Matching either label finds the same button whether it
    // reads Start or Stop.
    QPushButton* button(const char* a, const char* b) const
    {
        for (QPushButton* button : view->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
            if (button->text() == QLatin1String(a) || button->text() == QLatin1String(b))
                return button;
        }
        return nullptr;
    }

    // All descendants are searched by exact text, and the first match is returned or null if there
    // is none.
    QLabel* label(const QString& text) const
    {
        for (QLabel* label : view->findChildren<QLabel*>()) {
            if (label->text() == text)
                return label;
        }
        return nullptr;
    }

    // Through the real button, as the user would.
    void press() const { QTest::mouseClick(startStop(), Qt::LeftButton); }
    // Through the window, where the second press of the two becomes a double click.
    void doubleClick() const
    {
        QWidget* window = view->window();
        QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {},
                           startStop()->mapTo(window, startStop()->rect().center()));
    }
    // A click the window system stamped `at` milliseconds.
    void clickAt(quint64 at) const
    {
        // The position is in the button's own coordinates and is mapped to global for the event.
        const QPointF pos = startStop()->rect().center();
        // Both events carry the same stamp and are sent straight to the button, without going
        // through the window system. The press holds the left button and the release holds none.
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, pos, startStop()->mapToGlobal(pos), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, {});
            event.setTimestamp(at);
            QCoreApplication::sendEvent(startStop(), &event);
        }
    }

    void answerFromAnotherThread(size_t index, bool granted)
    {
        // The completion is copied out of the vector before the thread starts. at() throws for an
        // index that was never requested, and join() means the callback has returned before this
        // does.
        std::thread([completion = authorization->pending.at(index), granted] { completion(granted); }).join();
    }

    QTemporaryDir resources;
    // These shared scripts are declared before recorder and view, so they already exist when the
    // constructor hands them over.
    std::shared_ptr<DeviceLog> device = std::make_shared<DeviceLog>();
    std::shared_ptr<AuthorizationScript> authorization = std::make_shared<AuthorizationScript>();
    std::unique_ptr<AudioRecorder> recorder;
    // This is the value behind the view's showing binding: Close sets it false, and tests set it
    // back by hand.
    bool showing = true;
    int runnersBuilt = 0;
    std::unique_ptr<RecorderView> view;
};

} // namespace recorderviewtest
