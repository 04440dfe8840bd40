// AppDelegate: the settings record and the General panel's change rules, the
// shell's copy of the stored remotes, start at login, the taskbar switch, and
// the device and interface lists the panel offers.
//
// Every handler changes the record, saves "Preferences", and only then calls
// the engine: the engine re-reads "Preferences" on its own queue and must see
// the new value.

#include "shell/AppDelegate.h"

#include "engine/Remote.h"
#include "platform/HostResolution.h"
#include "platform/Localization.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "shell/EngineControl.h"
#include "shell/GeneralView.h"
#include "shell/HalvekServices.h"
#include "shell/KeyboardHandlerWindow.h"
#include "shell/LoginItems.h"
#include "shell/OutgoingTableControl.h"
#include "shell/ShellText.h"
#include "shell/SplitView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>

namespace sorvel {

using ShellText::fromStd;
using ShellText::localized;

namespace {

constexpr const char* kPreferencesKey = "Preferences";
constexpr const char* kRemotesKey = "Remotes";

bool isOn(const QCheckBox* box)
{
    // The mixed state counts as off.
    return box->checkState() == Qt::Checked;
}

// findText compares the whole text with case, and returns -1 when no item matches. setCurrentIndex
// takes -1 as no selection, so a stored value that the box does not offer leaves it blank instead
// of showing some other item.
void selectItemWithText(QComboBox* combo, const QString& text)
{
    combo->setCurrentIndex(combo->findText(text));
}

QString localLabel(const QString& name)
{
    return ShellText::format(QStringLiteral("%@ %@"), {name, localized("(Local)")});
}

} // namespace

// Uses signals that answer the user: activated and clicked are not sent when code sets an index or
// a check mark, and setText does not send editingFinished. This lets fillPrefInformation fill the
// whole panel without running the change handlers. Return in a text field can send editingFinished
// with the text unchanged, which is why nameChanged compares before it saves.
void AppDelegate::connectControls()
{
    GeneralView* view = ui.generalView;
    // These boxes share one handler, which tells them apart by objectName. The object names are
    // therefore part of the wiring: a box whose name matches no branch in comboBoxWillDismiss
    // changes nothing, and no error is reported.
    for (QComboBox* combo : {view->audioInputDevice, view->audioOutputDevice, view->networkInterfaces,
                             view->playbackSampleRate, view->captureSampleRate, view->encoderBitRate})
        connect(combo, &QComboBox::activated, this, [this, combo] { comboBoxWillDismiss(combo); });
    connect(view->ourName, &QLineEdit::editingFinished, this, &AppDelegate::nameChanged);
    connect(view->udpPort, &QLineEdit::editingFinished, this, &AppDelegate::portChanged);
    connect(view->startAtLogin, &QCheckBox::clicked, this, &AppDelegate::startAtLoginChanged);
    connect(view->atomicClock, &QCheckBox::clicked, this, &AppDelegate::atomicClockChanged);
    connect(view->exclusiveAccess, &QCheckBox::clicked, this, &AppDelegate::exclusiveAccessChanged);
    connect(view->showInDock, &QCheckBox::clicked, this, &AppDelegate::showInDockChanged);
    connect(view->jitterConceal, &QCheckBox::clicked, this, &AppDelegate::jitterConceal);
    for (SplitView* split : {ui.outgoingSplitView, ui.incomingSplitView, ui.incomingSplitMatrixView})
        connect(split, &QSplitter::splitterMoved, this, [this, split] { splitViewDidResizeSubviews(split); });
}

// Keeps the rule that preferences is never null after this call: a missing record becomes one with
// default values. fillPrefInformation, saveConfig and the handlers dereference it without a check,
// so a new record should come in through here.
void AppDelegate::setUserPreference(std::shared_ptr<Preferences> record)
{
    preferences = record ? std::move(record) : std::make_shared<Preferences>();
}

void AppDelegate::loadRemotes()
{
    // The list is replaced only after decoding has succeeded, so an archive error leaves the
    // previous list in place. remoteListReadable separates the two cases that could look alike: no
    // stored archive is an empty but readable list, while a damaged one is marked unreadable.
    try {
        const auto archive = dependencies.defaults->dataForKey(kRemotesKey);
        remoteList = archive ? platform::unarchiveRecords<Remote>(*archive) : RemoteList{};
        remoteListReadable = true;
    } catch (const platform::ArchiveError& error) {
        platform::logFormat("Can't load remote defaults, exception %s", error.what());
        remoteListReadable = false;
    }
}

// Loads the stored record, repairs it, makes it current and shows it, in that order. The device
// lists and the interface table should be filled first, because fillPrefInformation builds the
// combo boxes from them.
void AppDelegate::loadConfig()
{
    // Stays null both when nothing is stored and when the archive cannot be decoded. Either way
    // setUserPreference then supplies the defaults, and start-up goes on.
    std::shared_ptr<Preferences> loaded;
    try {
        if (const auto archive = dependencies.defaults->dataForKey(kPreferencesKey))
            loaded = platform::unarchiveRecord<Preferences>(*archive);
    } catch (const platform::ArchiveError& error) {
        platform::logFormat("Can't load preference defaults, exception %s", error.what());
    }
    // Values the General panel would refuse are put back to their defaults,
    // and stored so that the engine reads the same.
    if (loaded && ConfigurationFile::keepValidValues(*loaded, Preferences()) > 0)
        dependencies.defaults->setData(platform::archiveRecord(*loaded), kPreferencesKey);
    // Must be read before the move below: a moved-from shared_ptr is null, so a later test would
    // report each load as fresh.
    const bool fresh = !loaded;
    setUserPreference(std::move(loaded));
    fillPrefInformation();
    if (fresh)
        saveConfig(false);   // stores nothing yet: the first change after start-up does
}

// Copies the current record into the panel and corrects the record's login flag on the way. It
// needs a non-null record, and it also passes the chosen devices' channel counts to the two
// tables. It can be run again after the devices or interfaces change, since the lists it builds
// are cleared first.
void AppDelegate::fillPrefInformation()
{
    GeneralView* view = ui.generalView;
    Preferences& record = *preferences;

    view->ourName->setText(fromStd(record.ourName()));

    // The login items, not the stored flag, are the truth.
    record.setStartAtLogin(isLaunchAtStartup());
    view->startAtLogin->setChecked(record.startAtLogin());
    view->exclusiveAccess->setChecked(record.exclusiveAccess());
    view->atomicClock->setChecked(record.atomicClock());
    // Without a tray the window keeps its taskbar entry whatever is stored.
    view->showInDock->setChecked(record.showInDock() || !menuInTray);

    selectItemWithText(view->playbackSampleRate, fromStd(record.playbackSampleRateString()));
    selectItemWithText(view->captureSampleRate, fromStd(record.captureSampleRateString()));

    // The default port is shown as an empty field, and portChanged reads an empty field as the
    // default, so the two must stay in step.
    view->udpPort->setText(record.udpPort() == Preferences::kDefaultUdpPort ? QString()
                                                                             : QString::number(record.udpPort()));

    // One entry for each direction lets a single loop fill both boxes. The list is held by pointer
    // because the loop writes each device's combo index back into it.
    struct Direction {
        QComboBox* combo;
        QLabel* label;
        std::vector<ZRSAudioDevice>* list;
        std::string chosenUID;
        const char* unselectedLabel;
        bool capture;
    };
    const Direction directions[] = {
        {view->audioInputDevice, view->audioInputDeviceLabel, &devices.audioInputDeviceArray,
         record.audioInputDevice(), "Capture Device (Local)", true},
        {view->audioOutputDevice, view->audioOutputDeviceLabel, &devices.audioOutputDeviceArray,
         record.audioOutputDevice(), "Playback Device (Local)", false},
    };
    for (const Direction& direction : directions) {
        direction.combo->clear();
        int selected = -1;
        for (size_t i = 0; i < direction.list->size(); ++i) {
            ZRSAudioDevice& device = (*direction.list)[i];
            const QString shown = fromStd(displayDeviceName_withInstance(device.deviceName(), device.whichInstance()));
            direction.combo->addItem(shown);
            // Set before the UID test, so that each device gets its position and not just the
            // chosen one. audioDeviceChanged later finds the picked device by this number.
            device.setComboIndex(static_cast<int32_t>(i));
            // The stored choice is a UID, since two devices of the same model can have the same
            // name. With twins shown as "Mic 1" and "Mic 2", only the one whose UID was stored is
            // selected.
            if (device.deviceUID() != direction.chosenUID)
                continue;
            selected = static_cast<int>(i);
            direction.label->setText(localLabel(shown));
            if (direction.capture && dependencies.outgoingTable)
                dependencies.outgoingTable->setChannelLimit(device.deviceChannels());
            if (!direction.capture && dependencies.incomingTable)
                dependencies.incomingTable->setChannelLimit(device.deviceChannels());
        }
        // Adding the first item selects it; only the stored device may be shown.
        direction.combo->setCurrentIndex(selected);
        // A stored device that is not in the list leaves the box blank and the label neutral. The
        // record keeps its UID, so the device is selected again if it is present at a later fill.
        if (selected < 0)
            direction.label->setText(localized(direction.unselectedLabel));
    }

    // Row 0 is the "Any" choice. The loop skips the table entry whose key is the localized "Any",
    // which would otherwise be listed twice.
    QComboBox* interfaceCombo = view->networkInterfaces;
    interfaceCombo->clear();
    interfaceCombo->addItem(localized("Any"));
    const std::string anyKey = platform::localized("Any");
    for (const auto& [key, displayName] : interfaces.entries())
        if (key != anyKey)
            interfaceCombo->addItem(fromStd(displayName));
    // The record holds the interface's key while the box lists display names, hence the lookup. If
    // the stored interface is not in the table, the box falls back to "Any" but the record is left
    // as it was.
    if (const auto shown = interfaces.displayNameForKey(record.interface()))
        selectItemWithText(interfaceCombo, fromStd(*shown));
    else
        interfaceCombo->setCurrentIndex(0);

    // A rate of 0 means automatic and is shown by the first item. Any other rate is matched by its
    // text, so 128 looks for "128 kbps" in an untranslated panel; the items must be worded like
    // this format.
    if (record.encoderBitRate() != 0)
        selectItemWithText(view->encoderBitRate,
                           ShellText::format(localized("%d kbps"), {QString::number(record.encoderBitRate())}));
    else
        view->encoderBitRate->setCurrentIndex(0);

    if (halvekServices)
        halvekServices->fillPrefInformation(record);
}

// Stores the whole record, not single fields. Until initCompleted is set, an unforced call does
// nothing, so values filled in during start-up are not written back; force gets past that.
void AppDelegate::saveConfig(bool force)
{
    if (!force && !initCompleted)
        return;
    lastSave = now();
    setDirtyFlagForHalvek();
    platform::logLine("Saving config");
    dependencies.defaults->setData(platform::archiveRecord(*preferences), kPreferencesKey);
    // Callers notify the engine as soon as this returns, so the new value is synchronized here and
    // not left for later.
    dependencies.defaults->synchronize();
}

// Sends a picked item to the handler for that box. The audio, network and bit rate boxes have
// handlers of their own; the three Halvek boxes are handled here, where an unchanged value ends
// without a save.
void AppDelegate::comboBoxWillDismiss(QComboBox* comboBox)
{
    const QString identifier = comboBox->objectName();
    Preferences& record = *preferences;
    if (identifier == QLatin1String("audioInputDeviceCombo")) {
        inputAudioDeviceChanged(comboBox);
    } else if (identifier == QLatin1String("audioOutputDeviceCombo")) {
        outputAudioDeviceChanged(comboBox);
    } else if (identifier == QLatin1String("networkInterfaceCombo")) {
        networkInterfaceChanged(comboBox);
    } else if (identifier == QLatin1String("audioOutputSampleRateCombo")) {
        playbackSampleRateChanged(comboBox);
    } else if (identifier == QLatin1String("audioInputSampleRateCombo")) {
        captureSampleRateChanged(comboBox);
    } else if (identifier == QLatin1String("encoderBitRateChangedCombo")) {
        encoderBitRateChanged(comboBox);
    } else if (identifier == QLatin1String("halvekTextTypeCombo")) {
        const int index = comboBox->currentIndex();
        if (index != record.halvekTextType()) {
            record.setHalvekTextType(index);
            if (halvekServices)
                halvekServices->setHalvekTextByType();
            saveConfig(false);
        }
    } else if (identifier == QLatin1String("halvekRepeatCombo")) {
        // The first item means 0 whatever its text says. For the others the number at the start of
        // the text is the value, so their wording must begin with it.
        const int32_t value =
            comboBox->currentIndex() == 0 ? 0 : platform::leadingInt(comboBox->currentText().toStdString());
        if (value != record.halvekRepeat()) {
            record.setHalvekRepeat(value);
            if (halvekServices)
                halvekServices->setHalvekEnableDisables();
            saveConfig(false);
        }
    } else if (identifier == QLatin1String("halvekRepeatTimesCombo")) {
        const int32_t value = platform::leadingInt(comboBox->currentText().toStdString());
        if (value != record.halvekRepeatTimes()) {
            record.setHalvekRepeatTimes(value);
            saveConfig(false);
        }
    }
}

void AppDelegate::inputAudioDeviceChanged(QComboBox* sender)
{
    audioDeviceChanged(sender, true);
}

void AppDelegate::outputAudioDeviceChanged(QComboBox* sender)
{
    audioDeviceChanged(sender, false);
}

// Shared by both directions. It updates the label, the record and the channel limit of the
// matching table (outgoing for capture, incoming for playback), then saves and tells the engine.
// It relies on the combo indices that fillPrefInformation assigned, so the boxes must be refilled
// whenever the device lists are.
void AppDelegate::audioDeviceChanged(QComboBox* sender, bool capture)
{
    if (!initCompleted || sender->currentIndex() < 0)
        return;
    const auto& list = capture ? devices.audioInputDeviceArray : devices.audioOutputDeviceArray;
    // By position, not by name: twins share a name.
    const auto device = std::find_if(list.begin(), list.end(), [&](const ZRSAudioDevice& d) {
        return d.comboIndex() == sender->currentIndex();
    });
    if (device == list.end())
        return;
    // Picking the device already in use ends here, without a save or an audio change in the
    // engine.
    if (device->deviceUID() == (capture ? preferences->audioInputDevice() : preferences->audioOutputDevice()))
        return;
    GeneralView* view = ui.generalView;
    (capture ? view->audioInputDeviceLabel : view->audioOutputDeviceLabel)->setText(localLabel(sender->currentText()));
    if (capture) {
        preferences->setAudioInputDevice(device->deviceUID());
        if (dependencies.outgoingTable)
            dependencies.outgoingTable->setChannelLimit(device->deviceChannels());
    } else {
        preferences->setAudioOutputDevice(device->deviceUID());
        if (dependencies.incomingTable)
            dependencies.incomingTable->setChannelLimit(device->deviceChannels());
    }
    saveConfig(false);
    if (engine)
        engine->audioConfigHasChanged();
}

void AppDelegate::networkInterfaceChanged(QComboBox* sender)
{
    if (!initCompleted)
        return;
    // Turns the shown name back into the key that is stored. A name the table does not know, or
    // the key already stored, changes nothing.
    const auto key = interfaces.keyForDisplayName(sender->currentText().toStdString());
    if (!key || *key == preferences->interface())
        return;
    preferences->setInterface(*key);
    saveConfig(false);
    if (engine)
        engine->mainConfigHasChanged(false);
}

void AppDelegate::playbackSampleRateChanged(QComboBox* sender)
{
    sampleRateChanged(sender, false);
}

void AppDelegate::captureSampleRateChanged(QComboBox* sender)
{
    sampleRateChanged(sender, true);
}

// The rate is kept in two forms that must change together: the text, which fillPrefInformation
// uses to select the item, and the number derived from it by sampleRateForText. Setting just one
// would let the panel and the numeric rate disagree.
void AppDelegate::sampleRateChanged(QComboBox* sender, bool capture)
{
    if (!initCompleted || sender->currentIndex() < 0)
        return;
    const std::string rate = sender->currentText().toStdString();
    if (rate == (capture ? preferences->captureSampleRateString() : preferences->playbackSampleRateString()))
        return;
    if (capture) {
        preferences->setCaptureSampleRateString(rate);
        preferences->setCaptureSampleRateInt(Preferences::sampleRateForText(rate));
    } else {
        preferences->setPlaybackSampleRateString(rate);
        preferences->setPlaybackSampleRateInt(Preferences::sampleRateForText(rate));
    }
    saveConfig(false);
    if (engine)
        engine->audioConfigHasChanged();
}

// Takes over a new station name, or puts the old one back in the field if the new one is too long.
// The limit counts UTF-8 bytes, not characters: "é" takes two, so a name with accents reaches it
// sooner than its length suggests.
void AppDelegate::nameChanged()
{
    if (!initCompleted)
        return;
    // Not trimmed: surrounding blanks are part of the name the user typed.
    const std::string name = ui.generalView->ourName->text().toStdString();
    if (name == preferences->ourName())
        return;
    // Longer than a stored name may be: it would be refused at the next start.
    if (name.size() > ConfigurationFile::kMaxNameBytes) {
        platform::logFormat("Text refused: ourName of %zu bytes is longer than the %zu a station name may be",
                            name.size(), ConfigurationFile::kMaxNameBytes);
        ui.generalView->ourName->setText(fromStd(preferences->ourName()));
        return;
    }
    preferences->setOurName(name);
    saveConfig(false);
    if (engine)
        engine->mainConfigHasChanged(true);
}

// An empty field means the default port. Otherwise the leading number is tested: "5000" is stored
// as typed, while "70000" is above 65535, so the default is stored, the field is emptied and the
// refusal is shown with the typed text.
void AppDelegate::portChanged()
{
    if (!initCompleted)
        return;
    GeneralView* view = ui.generalView;
    const QString text = view->udpPort->text();
    int32_t port = text.isEmpty() ? Preferences::kDefaultUdpPort : platform::leadingInt(text.toStdString());
    if (!platform::isValidPortNumber(port)) {
        // Refused where it was typed: the field shows the port in use again,
        // and why beside it.
        port = Preferences::kDefaultUdpPort;
        view->udpPort->setText(QString());
        view->showRefusedPort(ShellText::format(localized("Port %@ refused: a UDP port is 1 to 65535, so the "
                                                          "default port %d is used"),
                                                {text, QString::number(port)}));
    } else {
        // An accepted port clears the notice left by an earlier refusal.
        view->showRefusedPort(QString());
    }
    preferences->setUdpPort(port);
    saveConfig(false);
    if (engine)
        engine->mainConfigHasChanged(false);
}

void AppDelegate::startAtLoginChanged()
{
    if (!initCompleted)
        return;
    const bool on = isOn(ui.generalView->startAtLogin);
    preferences->setStartAtLogin(on);
    // The login item can only be flipped, not set to a value. Comparing with its present state
    // first prevents a flip in the wrong direction when it already matches the box.
    if (on != isLaunchAtStartup())
        toggleLaunchAtStartup();
    saveConfig(false);
}

void AppDelegate::atomicClockChanged()
{
    if (!initCompleted)
        return;
    preferences->setAtomicClock(isOn(ui.generalView->atomicClock));
    saveConfig(false);
    if (engine)
        engine->atomicClockHasChanged(preferences->atomicClock());
}

void AppDelegate::exclusiveAccessChanged()
{
    if (!initCompleted)
        return;
    preferences->setExclusiveAccess(isOn(ui.generalView->exclusiveAccess));
    saveConfig(false);
    if (engine)
        engine->audioConfigHasChanged();
}

// The number at the start of the item is the rate, so "128 kbps" gives 128. The engine is given
// the rate directly as well as finding it in the saved record.
void AppDelegate::encoderBitRateChanged(QComboBox* sender)
{
    if (!initCompleted || sender->currentIndex() < 0 || sender->currentText().isEmpty())
        return;
    // An item without a leading number is the automatic rate, 0.
    const int32_t rate = platform::leadingInt(sender->currentText().toStdString());
    preferences->setEncoderBitRate(rate);
    saveConfig(false);
    if (engine)
        engine->encoderBitRateHasChanged(rate);
}

// The record must be changed before setDockStatus, which reads the setting from there and not from
// the box.
void AppDelegate::showInDockChanged()
{
    if (!initCompleted)
        return;
    preferences->setShowInDock(isOn(ui.generalView->showInDock));
    setDockStatus();
    saveConfig(false);
}

// Passes the box's state straight to the engine. Unlike the other boxes it is neither stored in
// the record nor held back until start-up is complete.
void AppDelegate::jitterConceal()
{
    if (engine)
        engine->enableMagic(isOn(ui.generalView->jitterConceal));
}

void AppDelegate::setDockStatus()
{
    // The entry is hidden only when the setting is off and a tray exists. With the setting off and
    // no tray, the window still shows its entry and the box is ticked but disabled.
    ui.window->setShownInTaskbar(preferences->showInDock() || !menuInTray);
    // The box shows what the window does: without a tray the entry stays
    // (nothing else would reach the station), and the box cannot be changed.
    // The stored setting is kept for when a tray appears.
    QCheckBox* box = ui.generalView->showInDock;
    box->setChecked(preferences->showInDock() || !menuInTray);
    box->setEnabled(menuInTray);
    box->setToolTip(menuInTray ? QString()
                               : localized("There is no tray on this desktop: the window keeps its taskbar "
                                           "entry so that Sorvel can always be reached."));
}

// Without a login item service this reports false, and toggleLaunchAtStartup does nothing, so the
// panel also works where the service is absent.
bool AppDelegate::isLaunchAtStartup()
{
    return dependencies.loginItems && dependencies.loginItems->isLaunchAtStartup();
}

void AppDelegate::toggleLaunchAtStartup()
{
    if (dependencies.loginItems)
        dependencies.loginItems->toggleLaunchAtStartup();
}

// Reads the devices again but does not touch the combo boxes. The new entries get their combo
// indices from fillPrefInformation, which should follow.
void AppDelegate::fillAudioDevices()
{
    if (dependencies.audioDevices)
        devices.fillAudioDevices(*dependencies.audioDevices);
}

// Builds the table anew each time. Without a function to list the interfaces it becomes a default
// table, so no entries from an earlier listing remain.
void AppDelegate::getNetworkStuff()
{
    interfaces = dependencies.listNetworkInterfaces
                     ? NetworkInterfaceTable::fromInterfaces(dependencies.listNetworkInterfaces())
                     : NetworkInterfaceTable();
}

std::string AppDelegate::displayDeviceName_withInstance(const std::string& name, int32_t instance)
{
    return AudioDeviceLists::displayDeviceName_withInstance(name, instance);
}

} // namespace sorvel
