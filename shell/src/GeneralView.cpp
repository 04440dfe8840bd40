/*
 * Builds the form for the general settings and shows problems with the UDP port beside its field.
 * The constructor creates the controls first, then places them in rows and last sets the keyboard
 * order. It neither loads nor stores values; code that holds the view fills the controls and reads
 * them. Two separate port messages, one for the socket and one for a refused entry, are kept as
 * state and merged into a single label.
 */
#include "shell/GeneralView.h"

#include "shell/ShellText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <iterator>

namespace sorvel {

namespace {

QComboBox* makeCombo(const char* identifier, QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(identifier);
    combo->setPlaceholderText(ShellText::localized("Please Select"));
    // The width follows the minimum length below instead of the longest item, so a long device
    // name does not stretch the form.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(24);
    return combo;
}

QCheckBox* makeCheckBox(const char* objectName, const char* title, QWidget* parent)
{
    auto* box = new QCheckBox(ShellText::localized(title), parent);
    box->setObjectName(objectName);
    return box;
}

// Stacks a combo box and its label in one widget, because a form row takes a single field. Adding
// them to the column also makes them children of the new widget, so they are then deleted with it.
QWidget* deviceField(QComboBox* combo, QLabel* label)
{
    auto* field = new QWidget(combo->parentWidget());
    auto* column = new QVBoxLayout(field);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(combo);
    column->addWidget(label);
    return field;
}

} // namespace

GeneralView::GeneralView(QWidget* parent) : QWidget(parent)
{
    using ShellText::localized;
    setObjectName("generalView");

    ourName = new QLineEdit(this);
    ourName->setObjectName("ourNameLineEdit");
    udpPort = new QLineEdit(this);
    udpPort->setObjectName("udpPortLineEdit");
    udpPort->setPlaceholderText(QStringLiteral("20102"));
    // Digits only; a number outside 1..65535 is refused when it is entered.
    udpPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), udpPort));
    udpPortStatus = new QLabel(this);
    udpPortStatus->setObjectName("udpPortStatusLabel");
    udpPortStatus->setWordWrap(true);
    udpPortStatus->setStyleSheet(QStringLiteral("color: #c0281e;"));
    // Stays hidden until updatePortStatus() has a text to show.
    udpPortStatus->setVisible(false);

    audioInputDevice = makeCombo("audioInputDeviceCombo", this);
    audioOutputDevice = makeCombo("audioOutputDeviceCombo", this);
    audioInputDeviceLabel = new QLabel(localized("Capture Device (Local)"), this);
    audioInputDeviceLabel->setObjectName("audioInputDeviceLabel");
    audioOutputDeviceLabel = new QLabel(localized("Playback Device (Local)"), this);
    audioOutputDeviceLabel->setObjectName("audioOutputDeviceLabel");
    networkInterfaces = makeCombo("networkInterfaceCombo", this);

    // Rates are the texts the settings record understands.
    playbackSampleRate = makeCombo("audioOutputSampleRateCombo", this);
    captureSampleRate = makeCombo("audioInputSampleRateCombo", this);
    // Both boxes get the same rates in the same order, so an index means the same rate in either
    // of them.
    for (QComboBox* combo : {playbackSampleRate, captureSampleRate}) {
        for (const char* rate : kOfferedSampleRates)
            combo->addItem(QString::fromLatin1(rate));
    }

    // Item 0, without a number, lets the codec choose.
    encoderBitRate = makeCombo("encoderBitRateChangedCombo", this);
    // Because of this extra first item, a listed rate sits one place later than in
    // kOfferedBitRates: element 0 of the array is item 1 of the box.
    encoderBitRate->addItem(localized("Automatic"));
    for (const int rate : kOfferedBitRates)
        encoderBitRate->addItem(ShellText::format(localized("%d kbps"), {QString::number(rate)}));

    startAtLogin = makeCheckBox("startAtLoginCheckBox", "Start at login", this);
    exclusiveAccess = makeCheckBox("exclusiveAccessCheckBox", "Exclusive access to the playback device", this);
    atomicClock = makeCheckBox("atomicClockCheckBox", "Atomic clock", this);
    showInDock = makeCheckBox("showInDockCheckBox", "Show in taskbar", this);
    jitterConceal = makeCheckBox("jitterConcealCheckBox", "Jitter concealment", this);

    auto* form = new QFormLayout(this);
    form->addRow(localized("Stream name"), ourName);
    auto* portField = new QWidget(this);
    auto* portRow = new QHBoxLayout(portField);
    portRow->setContentsMargins(0, 0, 0, 0);
    // Room for ten digits in the current font is ample for a port number and leaves the rest of
    // the row to the message, which takes the stretch.
    udpPort->setMaximumWidth(udpPort->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));
    portRow->addWidget(udpPort);
    portRow->addWidget(udpPortStatus, 1);
    form->addRow(localized("UDP port"), portField);
    // The device labels name the chosen device ("<device> (Local)"), so the
    // row keeps its own caption and the label sits under the combo box.
    form->addRow(localized("Capture"), deviceField(audioInputDevice, audioInputDeviceLabel));
    form->addRow(localized("Capture sample rate"), captureSampleRate);
    form->addRow(localized("Playback"), deviceField(audioOutputDevice, audioOutputDeviceLabel));
    form->addRow(localized("Playback sample rate"), playbackSampleRate);
    form->addRow(localized("Network interface"), networkInterfaces);
    form->addRow(localized("Encoder bit rate"), encoderBitRate);
    // A check box carries its own title, so it spans the row without a caption.
    for (QCheckBox* box : {startAtLogin, exclusiveAccess, atomicClock, showInDock, jitterConceal})
        form->addRow(box);

    // The keyboard goes through the controls in the order they are laid out,
    // not in the order they were made.
    const QWidget* const chain[] = {ourName, udpPort, audioInputDevice, captureSampleRate, audioOutputDevice,
                                    playbackSampleRate, networkInterfaces, encoderBitRate, startAtLogin,
                                    exclusiveAccess, atomicClock, showInDock, jitterConceal};
    // setTabOrder() links two widgets at a time, so the loop starts at 1 and joins each control to
    // the one before it: 13 controls make 12 links. It runs after the layout is built, when the
    // controls already have their final parents. The casts are harmless because the widgets
    // themselves are not const.
    for (size_t at = 1; at < std::size(chain); ++at)
        setTabOrder(const_cast<QWidget*>(chain[at - 1]), const_cast<QWidget*>(chain[at]));
}

// Remembers the socket's message until the next call; an empty text clears it and lets a refusal
// that is still stored appear again.
void GeneralView::showSocketProblem(int port, const QString& problem)
{
    (void)port;   // the failure names it
    socketProblem = problem;
    updatePortStatus();
}

void GeneralView::showRefusedPort(const QString& refusal)
{
    // Kept apart from the socket problem, so clearing one message does not erase the other.
    portRefusal = refusal;
    updatePortStatus();
}

QString GeneralView::portStatusText() const
{
    // Reads the label itself, so the answer is the text chosen by updatePortStatus() rather than
    // either stored message.
    return udpPortStatus->text();
}

void GeneralView::updatePortStatus()
{
    // The socket problem wins. If both messages are set, the refusal stays hidden until
    // showSocketProblem() is called with an empty text; with both empty the label disappears.
    const QString text = socketProblem.isEmpty() ? portRefusal : socketProblem;
    udpPortStatus->setText(text);
    // The tooltip repeats the text for when the narrow row makes the label hard to read.
    udpPortStatus->setToolTip(text);
    udpPortStatus->setVisible(!text.isEmpty());
}

} // namespace sorvel
