// The recorder view against a scripted microphone answer, a fake capture device
// and a runner with a scripted recogniser, on the off-screen platform.
#include "test_recorderview_harness.h"

#include "platform/Console.h"
#include "platform/MainQueue.h"
#include "platform/System.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QSignalSpy>

using recorderview::AudioWaveView;
using recorderview::ScrollableTextView;

using namespace recorderviewtest;

namespace {

// The temporary folder is a function-local static, so it is created on the first call, shared by
// every render row and removed at program exit. The result of mkpath is not checked here; a folder
// that cannot be made shows up as the failed image.save in renders().
QString renderDir()
{
    // Images go to a temporary folder, kept only when asked for by name.
    static QTemporaryDir temporary;
    const QString wanted = qEnvironmentVariable("QUENLO_RENDER_DIR");
    if (!wanted.isEmpty()) {
        QDir().mkpath(wanted);
        return wanted;
    }
    return temporary.path();
}

} // namespace

class RecorderViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // Each test starts with console lines swallowed, so whatever the recorder prints stays out of
    // the test log.
    void init()
    {
        platform::setLineSinkForTesting([](const QString&) {});
    }

    void cleanup()
    {
        // Passing nullptr resets the sink, so a capturing lambda installed by a test does not
        // outlive that test's locals.
        platform::setLineSinkForTesting(nullptr);
    }

    // The runner factory in the harness counts its calls. The view builds no runner before it is
    // first shown, and a hide followed by a show keeps the same instance.
    void runnerIsBuiltOnFirstShowOnly()
    {
        Harness h;
        QCOMPARE(h.runnersBuilt, 0);
        QVERIFY(!h.view->whisperRunner());
        QVERIFY(h.show());
        QCOMPARE(h.runnersBuilt, 1);
        WhisperRunner* first = h.view->whisperRunner();
        h.view->hide();
        QVERIFY(h.show());
        QCOMPARE(h.runnersBuilt, 1);
        QCOMPARE(h.view->whisperRunner(), first);
        // The view keeps a fixed 480 by 296 size; the layout checks in renders() are worked out
        // from it.
        QCOMPARE(h.view->size(), QSize(480, 296));
    }

    // There are eight rows: idle, recording, transcribing and both, each with and without the
    // copied flag.
    void controlsFollowTheModels_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("copied");
        for (const bool copied : {false, true}) {
            const char* suffix = copied ? " copied" : "";
            QTest::addRow("idle%s", suffix) << false << false << copied;
            QTest::addRow("recording%s", suffix) << true << false << copied;
            QTest::addRow("transcribing%s", suffix) << false << true << copied;
            QTest::addRow("both%s", suffix) << true << true << copied;
        }
    }

    // The "both" row shows the Stop label on a disabled button, because the text follows recording
    // while enabled follows processing.
    void controlsFollowTheModels()
    {
        QFETCH(bool, recording);
        QFETCH(bool, processing);
        QFETCH(bool, copied);
        Harness h;
        QVERIFY(h.show());
        if (recording)
            h.press();
        h.runner().setIsProcessing(processing);
        h.runner().setCopiedToClipboard(copied);

        // Close is enabled only when the view is neither recording nor transcribing; Start/Stop is
        // disabled whenever the runner is processing.
        const bool startStopEnabled = !processing;
        const bool closeEnabled = !recording && !processing;
        QTRY_COMPARE(h.startStop()->text(), recording ? QStringLiteral("Stop") : QStringLiteral("Start"));
        QTRY_COMPARE(h.startStop()->isEnabled(), startStopEnabled);
        QCOMPARE(h.close()->isEnabled(), closeEnabled);
        QTRY_COMPARE(h.confirmationLine()->isVisible(), copied);
        // Label areas never change size with their wording.
        QCOMPARE(h.startStop()->size(), QSize(80, 32));
        QCOMPARE(h.close()->size(), QSize(80, 32));
        QCOMPARE(h.startStop()->font().pixelSize(), 14);
        // The panel shows exactly one branch.
        QTRY_COMPARE(bool(h.waveView()), recording);
        QTRY_COMPARE(bool(h.textView()), !recording);
    }

    // The harness default status is Authorized. The press starts the device in the same call, with
    // no access request queued and no alert.
    void authorizedStartsAtOnce()
    {
        Harness h;
        QVERIFY(h.show());
        h.press();
        QVERIFY(h.recorder->isRecording());
        QCOMPARE(h.device->records, 1);
        QVERIFY(h.authorization->pending.empty());
        QVERIFY(!h.view->showMicAccessAlert());
    }

    void notDeterminedGrantedStartsAfterTheHop()
    {
        Harness h;
        QVERIFY(h.show());
        // Set after show() so the first appearance runs with the default status; only this press
        // meets NotDetermined.
        h.authorization->status = platform::MicrophoneAuthorization::NotDetermined;
        h.press();
        // The completion is only stored by ScriptedAuthorization, and no device is created until
        // it is answered.
        QCOMPARE(h.authorization->pending.size(), size_t(1));
        QCOMPARE(h.device->created, 0);

        // The completion runs on a separate thread that is joined before this returns.
        h.answerFromAnotherThread(0, true);
        // The answer only queues the toggle on the main thread.
        QVERIFY(!h.recorder->isRecording());
        // QTRY_VERIFY spins the event loop, which runs the job the answer posted to the main
        // queue.
        QTRY_VERIFY(h.recorder->isRecording());
        QVERIFY(!h.view->showMicAccessAlert());
    }

    // A refusal delivered through the request must raise the alert without touching the device or
    // the earlier transcript.
    void notDeterminedRefusedRaisesTheAlertOnly()
    {
        Harness h;
        QVERIFY(h.show());
        h.runner().setTranscription(QStringLiteral("kept"));
        h.authorization->status = platform::MicrophoneAuthorization::NotDetermined;
        h.press();
        h.answerFromAnotherThread(0, false);
        QTRY_VERIFY(h.view->showMicAccessAlert());
        QCOMPARE(h.device->created, 0);
        QCOMPARE(h.runner().transcription(), QStringLiteral("kept"));
    }

    void refusedStatusRaisesTheAlertOnly_data()
    {
        QTest::addColumn<int>("status");
        // These are raw status values. Whatever each one means, none of them may start a
        // recording.
        for (const int status : {1, 2, 7, -1})
            QTest::addRow("status %d", status) << status;
    }

    void refusedStatusRaisesTheAlertOnly()
    {
        QFETCH(int, status);
        Harness h;
        QVERIFY(h.show());
        // The transcript and copied flag are set first, so the test can show that a refused Start
        // leaves them as they were.
        h.runner().setTranscription(QStringLiteral("kept"));
        h.runner().setCopiedToClipboard(true);

        h.authorization->status = status;
        h.press();
        // The alert flag is set in the same call as the press, with no request queued.
        QVERIFY(h.view->showMicAccessAlert());
        QVERIFY(h.authorization->pending.empty());
        QCOMPARE(h.device->created, 0);
        QVERIFY(!h.recorder->isRecording());
        QCOMPARE(h.runner().transcription(), QStringLiteral("kept"));
        QVERIFY(h.runner().copiedToClipboard());
        QTRY_VERIFY(h.confirmationLine()->isVisible());
        QCOMPARE(h.startStop()->text(), QStringLiteral("Start"));
    }

    void stopIsNeverRefused_data()
    {
        QTest::addColumn<int>("status");
        for (const int status : {0, 1, 2, 7, -1})
            QTest::addRow("status %d", status) << status;
    }

    // Row 0 is included here as well. The final branch treats it as NotDetermined, so that row
    // expects a queued request where the other rows expect the alert.
    void stopIsNeverRefused()
    {
        // The input vanished during the recording: the answer turns to "denied"
        // (or anything else), and Stop still stops and hands the file over.
        QFETCH(int, status);
        Harness h;
        // The fake device writes nothing, so the WAV this helper writes is the file the runner
        // transcribes.
        QVERIFY(writeRecording(h.recorder->audioFileURL().toLocalFile()));
        QVERIFY(h.show());
        h.press();
        QVERIFY(h.recorder->isRecording());

        // The status changes only while recording, so the Stop press is the first to see it.
        h.authorization->status = status;
        h.press();
        QVERIFY(!h.recorder->isRecording());
        QCOMPARE(h.device->stops, 1);
        QVERIFY(!h.view->showMicAccessAlert());
        QVERIFY(!h.alert());
        QVERIFY(h.authorization->pending.empty());
        QTRY_COMPARE(h.runner().transcription(), QStringLiteral("hello world"));

        // The next Start meets the check again.
        QTRY_VERIFY(h.startStop()->isEnabled());
        h.press();
        QVERIFY(!h.recorder->isRecording());
        // The device record count stays at 1, so this Start did not reach the device whatever the
        // status.
        QCOMPARE(h.device->records, 1);
        if (status == platform::MicrophoneAuthorization::NotDetermined)
            QCOMPARE(h.authorization->pending.size(), size_t(1));
        else
            QVERIFY(h.view->showMicAccessAlert());
    }

    // FakeDevice::isRecording reports false once inputLost is set, while its own flag stays true.
    // The recorder has to notice the loss itself, and its stop still counts on the device.
    void recordingThatEndsByItselfEndsAsAStop()
    {
        // The microphone is unplugged with nothing to take over: without a press, the
        // recording is saved and transcribed, and the window shows it.
        Harness h;
        QVERIFY(writeRecording(h.recorder->audioFileURL().toLocalFile()));
        QVERIFY(h.show());
        QStringList lines;
        // The capturing sink replaces the silent one from init(), so the "Recording saved to:"
        // line can be checked.
        platform::setLineSinkForTesting([&lines](const QString& line) { lines << line; });
        h.press();
        QVERIFY(h.recorder->isRecording());
        h.device->inputLost = true;
        QTRY_VERIFY(!h.recorder->isRecording());
        QCOMPARE(h.device->stops, 1);
        // The first line printed after the loss is the save notice with the recording's local
        // path.
        QCOMPARE(lines.first(), QStringLiteral("Recording saved to: ") + h.recorder->audioFileURL().toLocalFile());
        QTRY_COMPARE(h.runner().transcription(), QStringLiteral("hello world"));
        QVERIFY(h.runner().copiedToClipboard());
        QTRY_COMPARE(h.textView()->toPlainText(), QStringLiteral("hello world"));

        // The Stop the user was about to press starts nothing.
        h.device->inputLost = false;
        // inputLost is cleared first, so a recording started by the next press would be reported
        // as running.
        QTRY_VERIFY(h.startStop()->isEnabled());
        h.press();
        QVERIFY(!h.recorder->isRecording());
        QCOMPARE(h.device->records, 1);
        QCOMPARE(h.runner().transcription(), QStringLiteral("hello world"));
        // A later press is a Start again.
        QTest::qWait(1100);
        h.press();
        QVERIFY(h.recorder->isRecording());
        QCOMPARE(h.device->records, 2);
        // The silent sink goes back before the local list goes out of scope.
        platform::setLineSinkForTesting([](const QString&) {});
    }

    void lateAnswerAfterTheViewIsGone()
    {
        Harness h;
        QVERIFY(h.show());
        h.authorization->status = platform::MicrophoneAuthorization::NotDetermined;
        h.press();
        QCOMPARE(h.authorization->pending.size(), size_t(1));
        // The view is destroyed while the request is still pending; the stored completion outlives
        // it in AuthorizationScript.
        h.view.reset();

        h.answerFromAnotherThread(0, true);
        // Jobs on the main queue run in order: once this one has, so has the answer's.
        bool drained = false;
        // The recorder is used as the context object for postToMain because the view no longer
        // exists.
        platform::postToMain(h.recorder.get(), [&] { drained = true; });
        QTRY_VERIFY(drained);
        // No device was created, so the late grant started nothing.
        QCOMPARE(h.device->created, 0);
        QVERIFY(!h.recorder->isRecording());
    }

    // Denied is refused at once, so the alert is created synchronously and becomes visible once
    // the event loop runs.
    void alertSaysItOnceAndOkDismissesIt()
    {
        Harness h;
        QVERIFY(h.show());
        h.authorization->status = platform::MicrophoneAuthorization::Denied;
        h.press();
        QMessageBox* alert = h.alert();
        QVERIFY(alert);
        QTRY_VERIFY(alert->isVisible());

        // Three U+2192 arrows, each between single spaces, and a final full stop.
        const QString message = QString::fromUtf8("Please enable microphone access in System Preferences \u2192 "
                                                  "Security & Privacy \u2192 Privacy \u2192 Microphone.");
        // The message has 98 UTF-16 units and 104 UTF-8 bytes. Each arrow takes one unit but three
        // bytes, so the three arrows add 3 × 2 = 6 bytes.
        QCOMPARE(alert->informativeText().size(), 98);
        QCOMPARE(alert->informativeText().toUtf8().size(), 104);
        QCOMPARE(alert->windowTitle(), QStringLiteral("Microphone Access Denied"));
        QCOMPARE(alert->text(), QStringLiteral("Microphone Access Denied"));
        QCOMPARE(alert->informativeText(), message);
        QCOMPARE(alert->buttons().size(), 1);
        QCOMPARE(alert->buttons().first()->text(), QStringLiteral("OK"));

        // A second refusal while it is up does not stack another one.
        h.view->activateWindow();
        // The button is clicked through invokeMethod instead of a synthetic mouse event. This
        // second refusal must leave a single QMessageBox among the view's children.
        QMetaObject::invokeMethod(h.startStop(), &QPushButton::click);
        QCOMPARE(h.view->findChildren<QMessageBox*>().size(), 1);

        // Clicking OK clears the view's alert flag straight away.
        QTest::mouseClick(alert->buttons().first(), Qt::LeftButton);
        QVERIFY(!h.view->showMicAccessAlert());

        // It comes back on the next refusal, also one that arrives before the
        // dismissed alert has been deleted.
        h.press();
        QVERIFY(h.view->showMicAccessAlert());
        QTRY_VERIFY(h.alert() && h.alert()->isVisible());
        // The dismissed alert may not be deleted yet, but only one QMessageBox is found among the
        // children once the new one is up.
        QCOMPARE(h.view->findChildren<QMessageBox*>().size(), 1);
    }

    // Two presses while asking queue two requests. Answering both grants in order turns them into
    // a Start and then a Stop, so the device records once, stops once, and the file is
    // transcribed.
    void twoPressesWhileAskingBothGranted()
    {
        Harness h;
        QVERIFY(writeRecording(h.recorder->audioFileURL().toLocalFile()));
        QVERIFY(h.show());
        h.authorization->status = platform::MicrophoneAuthorization::NotDetermined;
        h.press();
        h.press();
        QCOMPARE(h.authorization->pending.size(), size_t(2));
        QCOMPARE(h.device->created, 0);

        h.answerFromAnotherThread(0, true);
        h.answerFromAnotherThread(1, true);
        QTRY_COMPARE(h.device->stops, 1);
        QCOMPARE(h.device->records, 1);
        QVERIFY(!h.recorder->isRecording());
        QTRY_COMPARE(h.runner().transcription(), QStringLiteral("hello world"));
    }

    void stopClearsTheTranscriptAndHandsTheFileOver()
    {
        Harness h;
        QVERIFY(writeRecording(h.recorder->audioFileURL().toLocalFile()));
        QVERIFY(h.show());
        // This is a single Start: the second click of the double click adds no press of its own.
        h.doubleClick(); // one press: the second click is within the double-click interval
        QVERIFY(h.recorder->isRecording());
        h.runner().setTranscription(QStringLiteral("stale"));
        // The spy counts objectWillChange emissions. The lambda below records the transcription
        // before each change, so consecutive values show the runner's whole sequence.
        QSignalSpy changes(&h.runner(), &WhisperRunner::objectWillChange);
        QStringList seen; // the value before each change: the whole history
        connect(&h.runner(), &WhisperRunner::objectWillChange, &h.runner(),
                [&] { seen << h.runner().transcription(); });

        const quint64 stopAt = 1'000'000'000; // after every click the test framework stamps
        // This is a Stop stamped 1e9 ms, past any stamp the test framework has used so far.
        h.clickAt(stopAt);
        // The press comes right after the Stop and is taken as its double click, so it starts no
        // new recording over the file just handed over.
        h.press(); // at once, as a double click: starts nothing over the file handed over
        QCOMPARE(h.device->stops, 1);
        QCOMPARE(h.device->records, 1);
        // Synchronously: only the clear; the engine's updates come through the queue.
        QCOMPARE(changes.size(), 1);
        QVERIFY(h.runner().transcription().isEmpty());
        QVERIFY(!h.runner().isProcessing());
        QVERIFY(!h.runner().copiedToClipboard());

        QTRY_COMPARE(h.runner().transcription(), QStringLiteral("hello world"));
        seen << h.runner().transcription();
        // Repeated values from several emissions collapse here, leaving the history stale, empty,
        // "Processing audio...", then the result.
        seen.removeDuplicates();
        QCOMPARE(seen, QStringList({QStringLiteral("stale"), QString(), QStringLiteral("Processing audio..."),
                                    QStringLiteral("hello world")}));
        QVERIFY(!h.runner().isProcessing());
        QVERIFY(h.runner().copiedToClipboard());
        QCOMPARE(platform::clipboardText(), QStringLiteral("hello world"));
        QTRY_VERIFY(h.confirmationLine()->isVisible());
        QTRY_COMPARE(h.textView()->toPlainText(), QStringLiteral("hello world"));
        // A double click's second click, after a short recording's quick outcome: still
        // part of the Stop.
        h.clickAt(stopAt + 100);
        QCOMPARE(h.device->records, 1);
        h.press(); // the outcome is out: a Start again
        QCOMPARE(h.device->records, 2);
    }

    // With the model file deleted the runner cannot load a context. The second press stops and
    // yields the error text, and the third press still starts a new recording, so records reaches
    // 2.
    void withoutModelThePressAfterTheErrorStarts()
    {
        Harness h;
        QVERIFY(QFile::remove(h.resources.filePath(QStringLiteral("ggml-base.en.bin"))));
        QVERIFY(h.show());
        h.press();
        h.press();
        QTRY_COMPARE(h.runner().transcription(), QStringLiteral("Error: Whisper context not initialized"));
        h.press();
        QCOMPARE(h.device->records, 2);
    }

    void failedStartLeavesTheTranscriptEmpty()
    {
        Harness h;
        QVERIFY(h.show());
        h.runner().setTranscription(QStringLiteral("earlier result"));
        h.runner().setCopiedToClipboard(true);
        QTRY_VERIFY(h.confirmationLine()->isVisible());

        // The device factory in the harness now returns null with an error, so the start fails
        // before any device exists.
        h.device->failToCreate = true;
        h.press();
        QVERIFY(!h.recorder->isRecording());
        // The recorder's status carries the failure as a prefixed message.
        QVERIFY(h.recorder->status().startsWith(QStringLiteral("Failed to start recording: ")));
        // A failed Start still clears the earlier transcript and the copied flag, and the
        // confirmation line fades out.
        QVERIFY(h.runner().transcription().isEmpty());
        QVERIFY(!h.runner().copiedToClipboard());
        QTRY_VERIFY(!h.confirmationLine()->isVisible());
        QCOMPARE(h.startStop()->text(), QStringLiteral("Start"));
        QVERIFY(h.textView());
        QTRY_VERIFY(h.textView()->toPlainText().isEmpty());
    }

    // Each appearance clears the transcript and copied flag but leaves a running recording alone:
    // the device saw no stop.
    void appearanceClearsButLeavesTheRecordingAlone()
    {
        Harness h;
        QVERIFY(h.show());
        h.press();
        h.runner().setTranscription(QStringLiteral("text"));
        h.runner().setCopiedToClipboard(true);

        h.view->hide();
        QVERIFY(h.show());
        QVERIFY(h.runner().transcription().isEmpty());
        QVERIFY(!h.runner().copiedToClipboard());
        QVERIFY(h.recorder->isRecording());
        QCOMPARE(h.device->stops, 0);
        QVERIFY(!h.view->showMicAccessAlert());
    }

    void closeOnlyHidesAndIsBlockedWhileBusy()
    {
        Harness h;
        QVERIFY(h.show());
        // Close only clears the showing binding; nothing is recording yet, and nothing starts.
        QTest::mouseClick(h.close(), Qt::LeftButton);
        QVERIFY(!h.showing);
        QVERIFY(!h.recorder->isRecording());

        // The binding is set back by hand, the way the application would show the window again.
        h.showing = true;
        h.press();
        QTRY_VERIFY(!h.close()->isEnabled());
        // The click on the disabled Close is ignored, so showing stays true and the recording
        // continues.
        QTest::mouseClick(h.close(), Qt::LeftButton);
        QVERIFY(h.showing);
        QVERIFY(h.recorder->isRecording());
    }

    void listeningPanelFollowsTheLevel()
    {
        Harness h;
        QVERIFY(h.show());
        h.press();
        QTRY_VERIFY(h.waveView());
        QVERIFY(h.caption());
        // The wave view holds 24 bars.
        QCOMPARE(h.waveView()->bars().size(), 24);
        // The meter publishes -30 dB, level 0.5.
        QTRY_COMPARE(h.waveView()->audioLevel(), 0.5f);
        h.press();
        // Stopping removes the wave view and the caption from the widget tree.
        QTRY_VERIFY(!h.waveView());
        QVERIFY(!h.caption());
    }

    // Each row renders one state to a PNG named after the state and checks its layout and colours.
    void renders_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("idle") << "idle";
        QTest::newRow("recording") << "recording";
        QTest::newRow("transcribing") << "transcribing";
        QTest::newRow("copied") << "copied";
    }

    void renders()
    {
        QFETCH(QString, state);
        Harness h;
        QVERIFY(h.show());
        if (state == QLatin1String("recording")) {
            h.press();
        } else if (state == QLatin1String("transcribing")) {
            h.runner().setIsProcessing(true);
            h.runner().setTranscription(QStringLiteral("Processing audio..."));
        } else if (state == QLatin1String("copied")) {
            h.runner().setTranscription(QStringLiteral("The quick brown fox jumps over the lazy dog."));
            h.runner().setCopiedToClipboard(true);
        }
        // Let the panel switch and the line's fade finish.
        const bool recording = state == QLatin1String("recording");
        QTRY_VERIFY(recording ? h.waveView() && !h.textView() : h.textView() && !h.waveView());
        // The fade leaves an opacity effect behind while it runs, so the test waits until at most
        // one is left before grabbing.
        QTRY_VERIFY(h.view->findChildren<QGraphicsOpacityEffect*>().size() <= 1);
        QTRY_COMPARE(h.startStop()->isEnabled(), state != QLatin1String("transcribing"));
        if (!recording)
            QTRY_COMPARE(h.textView()->toPlainText(), h.runner().transcription());
        // The confirmation line's effect opacity is 1.0 only in the copied state, and 0.0 in every
        // other row.
        QTRY_COMPARE(h.confirmationLine()->graphicsEffect()->property("opacity").toReal(),
                     state == QLatin1String("copied") ? 1.0 : 0.0);

        const QImage image = h.view->grab().toImage();
        // QUENLO_RENDER_DIR makes the images stay after the run; otherwise they go to the
        // temporary folder.
        QVERIFY(image.save(QDir(renderDir()).filePath(state + QStringLiteral(".png"))));
        QCOMPARE(h.view->size(), QSize(480, 296));

        const QRect view = h.view->rect();
        // In the recording state the panel is the wave view's grandparent; otherwise it is the
        // text view's parent.
        QWidget* panel = state == QLatin1String("recording") ? h.waveView()->parentWidget()->parentWidget()
                                                             : h.textView()->parentWidget();
        // Panel above, the two buttons centred 20 below it, everything inside the view.
        QCOMPARE(panel->width(), 440);
        QCOMPARE(panel->x(), 20);
        QCOMPARE_GE(panel->height(), 204);
        // QRect::bottom() is top + height - 1, so +21 leaves a 20 px gap. With the panel at
        // 20..223 the buttons sit at y = 244, and 244 + 32 + 20 = 296, the view's height.
        QCOMPARE(h.startStop()->geometry(), QRect(152, panel->geometry().bottom() + 21, 80, 32));
        // Close sits 96 px to the right, a 16 px gap after the 80 px button. The pair spans
        // 152..328, centred on 240, half of 480.
        QCOMPARE(h.close()->geometry(), h.startStop()->geometry().translated(96, 0));
        QVERIFY(view.contains(panel->geometry()));
        QVERIFY(view.contains(h.close()->geometry()));
        if (state == QLatin1String("copied")) {
            // The line needs more room than the margin leaves: the column grows, centred.
            QVERIFY(view.contains(h.confirmationLine()->geometry()));
            // Start/Stop's bottom() is its last row, so +7 leaves 6 px between the button and the
            // line.
            QCOMPARE(h.confirmationLine()->y(), h.startStop()->geometry().bottom() + 7);
            QCOMPARE(panel->height(), 204);
            // The panel keeps its 204 px, and the taller column is centred, so its top moves above
            // the 20 px margin.
            QCOMPARE_LT(panel->y(), 20);
        } else {
            QCOMPARE(panel->geometry(), QRect(20, 20, 440, 204));
        }

        // Points in widget coordinates are scaled by the device pixel ratio before the image is
        // sampled.
        const qreal dpr = image.devicePixelRatio();
        const QColor base = h.view->palette().color(QPalette::Base);
        const QColor window = h.view->palette().color(QPalette::Window);
        // x = 10 lies in the 20 px left margin, outside the panel, so only the window colour shows
        // there.
        QCOMPARE(image.pixelColor(QPoint(10, 150) * dpr), window);
        if (state == QLatin1String("recording")) {
            QVERIFY(h.caption()->isVisible());
            QCOMPARE(h.caption()->font().pixelSize(), 13);
            AudioWaveView* row = h.waveView();
            QVERIFY(row->isVisible());
            // The bars stand in the panel, painted in the accent colour over its fill.
            const QPoint barFoot = row->bars().at(0)->mapTo(h.view.get(), QPoint(3, 98));
            QVERIFY(panel->geometry().contains(barFoot));
            const QColor painted = image.pixelColor(barFoot * dpr);
            QVERIFY2(painted != base && painted.blue() > painted.red(), qPrintable(painted.name()));
            // A point 6 px from the panel's left edge at half its height shows the plain base
            // fill.
            QCOMPARE(image.pixelColor(panel->mapTo(h.view.get(), QPoint(6, panel->height() / 2)) * dpr), base);
        } else {
            QVERIFY(h.textView()->isVisible());
            QVERIFY(!h.caption());
            QCOMPARE(h.confirmationLine()->isVisible(), state == QLatin1String("copied"));
            QCOMPARE(h.textView()->toPlainText(), h.runner().transcription());
            // The text view lets the panel's fill show through: a fill of its own,
            // in a colour the panel does not use, would show here.
            QPalette own = h.textView()->palette();
            own.setColor(QPalette::Base, QColor(250, 0, 250));
            own.setColor(QPalette::Window, QColor(0, 250, 0));
            h.textView()->setPalette(own);
            const QImage withOwnColours = h.view->grab().toImage();
            const QPoint inside = panel->mapTo(h.view.get(), QPoint(20, panel->height() - 16));
            // The sample point must actually lie inside the text view, or the colour check below
            // would prove nothing.
            QVERIFY(h.textView()->geometry().contains(h.textView()->parentWidget()->mapFrom(h.view.get(), inside)));
            QCOMPARE(withOwnColours.pixelColor(inside * dpr), base);
        }
        QCOMPARE(h.startStop()->isEnabled(), state != QLatin1String("transcribing"));
        // Close is enabled only in the idle and copied rows, the two that are neither recording
        // nor transcribing.
        QCOMPARE(h.close()->isEnabled(), state == QLatin1String("idle") || state == QLatin1String("copied"));
    }
};

QTEST_MAIN(RecorderViewTest)
#include "test_recorderview.moc"
