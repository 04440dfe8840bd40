#pragma once

// The General view of the main window: the station's own settings. Only the
// controls; the application delegate fills them and handles their changes.
// Object names are the control identifiers the change rules dispatch on
// ("audioInputDeviceCombo", ...) and, for the rest, the outlet name plus the
// widget kind ("ourNameLineEdit", "startAtLoginCheckBox", ...).
//
// Thread safety: a widget; main thread only.

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace sorvel {

class GeneralView : public QWidget {
    Q_OBJECT

public:
    // The bit rates (kbit/s) the encoder bit-rate list offers after
    // "Automatic" (0), and the rate texts both sample-rate lists offer.
    static constexpr int kOfferedBitRates[] = {24, 32, 48, 64, 96, 128, 160, 192, 256, 320};
    static constexpr const char* kOfferedSampleRates[] = {"48 kHz", "44.1 kHz"};

    explicit GeneralView(QWidget* parent = nullptr);

    // Beside the port: why the station does not listen (the socket's
    // failure, empty once it listens), else why a typed port was refused
    // (empty: nothing refused). Hidden while both are empty.
    void showSocketProblem(int port, const QString& problem);
    void showRefusedPort(const QString& refusal);
    QString portStatusText() const;

    QLineEdit* ourName = nullptr;
    QLineEdit* udpPort = nullptr;
    QLabel* udpPortStatus = nullptr;
    QComboBox* audioInputDevice = nullptr;
    QComboBox* audioOutputDevice = nullptr;
    QLabel* audioInputDeviceLabel = nullptr;
    QLabel* audioOutputDeviceLabel = nullptr;
    QComboBox* networkInterfaces = nullptr;
    QComboBox* playbackSampleRate = nullptr;
    QComboBox* captureSampleRate = nullptr;
    QComboBox* encoderBitRate = nullptr;
    QCheckBox* startAtLogin = nullptr;
    QCheckBox* exclusiveAccess = nullptr;
    QCheckBox* atomicClock = nullptr;
    QCheckBox* showInDock = nullptr;
    QCheckBox* jitterConceal = nullptr;

private:
    void updatePortStatus();

    QString socketProblem;
    QString portRefusal;
};

} // namespace sorvel
