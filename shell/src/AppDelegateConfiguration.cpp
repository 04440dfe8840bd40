// AppDelegate: configuration save and restore (to and from a file; the
// online backup uses createSaveDictionary and the restore operation too).
//
// A restore is all or nothing: the whole file is read and every entry decoded
// and checked before the station changes; a file or dictionary that fails
// changes nothing and the user sees one alert naming it and the reason.

#include "shell/AppDelegate.h"

#include "platform/SystemLog.h"
#include "shell/AlertPresenter.h"
#include "shell/EngineControl.h"
#include "shell/OutgoingTableControl.h"
#include "shell/RemoteTableControl.h"
#include "shell/ShellText.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QPointer>
#include <QThreadPool>

namespace sorvel {

using ShellText::fromStd;
using ShellText::localized;

namespace {

// What the user sees of a configuration that could not be restored.
Alert restoreFailedAlert(const std::string& source, const std::string& reason)
{
    // The source is a file path or the name of the online backup. The promise that nothing was
    // changed holds because callers show this alert before applyConfiguration is reached.
    return Alert::localized(Alert::Style::Warning, "The configuration was not restored",
                            ShellText::format(localized("%@ could not be restored: %@. Nothing was changed."),
                                              {fromStd(source), fromStd(reason)}),
                            {"OK"});
}

} // namespace

// Collects the current state for the file export, the delayed upload and the upload at quit, so
// all three save the same content. A table that is not present leaves its key out instead of
// adding an empty entry.
ConfigurationDictionary AppDelegate::createSaveDictionary()
{
    ConfigurationDictionary dictionary;
    dictionary[ConfigurationFile::kPreferencesKey] = platform::archiveRecord(*preferences);
    if (dependencies.incomingTable)
        dictionary[ConfigurationFile::kSourcesKey] = dependencies.incomingTable->getSourcesForExport();
    if (dependencies.outgoingTable) {
        dictionary[ConfigurationFile::kDestinationsKey] = dependencies.outgoingTable->getDestinationsForExport();
        dictionary[ConfigurationFile::kChannelDescriptionsKey] =
            dependencies.outgoingTable->getChannelDescriptionsForExport();
    }
    if (dependencies.remoteTable)
        dictionary[ConfigurationFile::kRemotesKey] = dependencies.remoteTable->getRemotesForExport();
    return dictionary;
}

// Returns whether the file was written. A failure has already been logged and shown to the user,
// so a caller need not report it again.
bool AppDelegate::saveConfigurationToFile(const std::string& path)
{
    std::string reason;
    if (ConfigurationFile::write(createSaveDictionary(), path, &reason))
        return true;
    platform::logFormat("Can't write the configuration file %s: %s", path.c_str(), reason.c_str());
    showAlertSheet(Alert::localized(Alert::Style::Warning, "The configuration was not saved",
                                    ShellText::format(localized("%@ could not be written: %@."),
                                                      {fromStd(path), fromStd(reason)}),
                                    {"OK"}),
                   [](int) {});
    return false;
}

// Reads and applies in one go on the calling thread, which must be the main thread because
// applying changes the window. For large files the background variant keeps the window responsive.
bool AppDelegate::restoreConfigurationFromFile(const std::string& path, bool restoreHardwareConfig)
{
    return applyCheckedConfiguration(ConfigurationFile::readChecked(path), path, restoreHardwareConfig);
}

// Checks the file on a pool thread and applies it on the main thread. The done callback, if given,
// also runs on the main thread and receives false when the check failed; it is not called at all
// if this object is gone by then.
void AppDelegate::restoreConfigurationFromFileInBackground(const std::string& path, bool restoreHardwareConfig,
                                                           std::function<void(bool restored)> done)
{
    // Reading and decoding a large file takes longer than the window may
    // stand still; only the checked result comes back to the main thread.
    QPointer<AppDelegate> self(this);
    // The lambda is mutable because it moves the callback onward; a const lambda would copy it.
    QThreadPool::globalInstance()->start([self, path, restoreHardwareConfig, done = std::move(done)]() mutable {
        // The shared pointer lets the result travel through the queued call without being copied,
        // and its content is moved out at the far end.
        auto result = std::make_shared<ConfigurationFile::CheckResult>(ConfigurationFile::readChecked(path));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, path, restoreHardwareConfig, result, done = std::move(done)] {
                // The guarded pointer is tested here and not on the pool thread, since this object
                // could still be destroyed between such a test and the queued call.
                if (!self)
                    return;
                const bool restored = self->applyCheckedConfiguration(std::move(*result), path, restoreHardwareConfig);
                if (done)
                    done(restored);
            },
            Qt::QueuedConnection);
    });
}

// Common end of both file restores. Without a checked configuration it reports the error and
// returns before any setting is touched.
bool AppDelegate::applyCheckedConfiguration(ConfigurationFile::CheckResult result, const std::string& source,
                                            bool restoreHardwareConfig)
{
    if (!result.configuration) {
        platform::logFormat("Can't restore the configuration from %s: %s", source.c_str(), result.error.c_str());
        showAlertSheet(restoreFailedAlert(source, result.error), [](int) {});
        return false;
    }
    // The devices and the network interface in use now are passed along, so that
    // applyConfiguration can put them back when the hardware part is not wanted.
    applyConfiguration(*result.configuration, restoreHardwareConfig, preferences->audioInputDevice(),
                       preferences->audioOutputDevice(), preferences->interface());
    return true;
}

void AppDelegate::exportConfig()
{
    QFileDialog panel(nullptr, localized("Save Sorvel Configuration"));
    panel.setObjectName("saveConfigurationPanel");
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setNameFilter(QStringLiteral("Sorvel (*.%1)").arg(ConfigurationFile::kFileExtension));
    // Adds the extension when the user types a name without one, so that the name filter of the
    // restore dialog finds the file again.
    panel.setDefaultSuffix(ConfigurationFile::kFileExtension);
    panel.setDirectory(QDir::home());
    panel.selectFile(ConfigurationFile::kProposedFileName);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    (void)saveConfigurationToFile(panel.selectedFiles().constFirst().toStdString());
}

// Lets the user pick a file and choose whether the audio and network settings are restored with
// it. The reading happens in the background, so this method returns before the restore is done.
void AppDelegate::importConfig()
{
    QFileDialog panel(nullptr, localized("Restore Sorvel Configuration"));
    panel.setObjectName("restoreConfigurationPanel");
    // The accessory check box needs the toolkit's own dialog.
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setAcceptMode(QFileDialog::AcceptOpen);
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setNameFilter(QStringLiteral("Sorvel (*.%1)").arg(ConfigurationFile::kFileExtension));
    auto* restoreHardware =
        new QCheckBox(localized("Restore audio/network configuration in addition to incoming/outgoing streams"));
    restoreHardware->setObjectName("restoreHardwareCheckBox");
    // The check box goes into a new row below the existing ones, across all columns. If the
    // dialog's layout is not a grid it is just made a child. Either way the dialog owns it and
    // deletes it.
    if (auto* grid = qobject_cast<QGridLayout*>(panel.layout()))
        grid->addWidget(restoreHardware, grid->rowCount(), 0, 1, grid->columnCount());
    else
        restoreHardware->setParent(&panel);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    // The check box is read while the dialog still exists; its state is passed by value into the
    // background work.
    restoreConfigurationFromFileInBackground(panel.selectedFiles().constFirst().toStdString(),
                                             restoreHardware->checkState() == Qt::Checked);
}

// Restores from a dictionary already in memory, with the same check and alert as a file. The
// caller supplies the current device names instead of having them read from the preferences here.
bool AppDelegate::
    restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        const ConfigurationDictionary& dictionary, bool restoreHardwareConfig,
        const std::string& currentAudioInputDevice, const std::string& currentAudioOutputDevice,
        const std::string& currentNetworkDevice)
{
    auto result = ConfigurationFile::check(dictionary);
    if (!result.configuration) {
        const std::string source = localized("The online backup").toStdString();
        platform::logFormat("Can't restore the configuration from %s: %s", source.c_str(), result.error.c_str());
        showAlertSheet(restoreFailedAlert(source, result.error), [](int) {});
        return false;
    }
    applyConfiguration(*result.configuration, restoreHardwareConfig, currentAudioInputDevice, currentAudioOutputDevice,
                       currentNetworkDevice);
    return true;
}

// Puts a checked configuration into effect: preferences first, then the tables, then the engine.
// It has no way to report failure, so checking must be complete before it is called.
void AppDelegate::applyConfiguration(const ConfigurationFile::CheckedConfiguration& configuration,
                                     bool restoreHardwareConfig, const std::string& currentAudioInputDevice,
                                     const std::string& currentAudioOutputDevice,
                                     const std::string& currentNetworkDevice)
{
    using namespace ConfigurationFile;
    const ConfigurationDictionary& dictionary = configuration.dictionary;
    if (configuration.preferences) {
        // Needs both the restored and the current preferences, so it must run before the restored
        // ones are put into use in the next step.
        keepValidValues(*configuration.preferences, *preferences);
        setUserPreference(configuration.preferences);
    } else {
        // Not an error for the restore as a whole: the present preferences stay and the tables are
        // still imported.
        platform::logFormat("Can't load preferences from backup file, exception %s",
                            "the configuration has no Preferences entry");
    }

    // Puts this station's own devices back over the restored ones. If the backup names device A
    // and the station uses B, the preferences hold B again after this step. It has to come before
    // the display is filled and the configuration saved, or both would show A.
    if (!restoreHardwareConfig) {
        preferences->setAudioInputDevice(currentAudioInputDevice);
        preferences->setAudioOutputDevice(currentAudioOutputDevice);
        preferences->setInterface(currentNetworkDevice);
    }
    fillPrefInformation();
    saveConfig(false);

    // The remotes come first because sources and destinations are set up against the remote list.
    if (dependencies.remoteTable)
        dependencies.remoteTable->importRemotes(entry(dictionary, kRemotesKey));
    if (dependencies.incomingTable)
        dependencies.incomingTable->importSources(entry(dictionary, kSourcesKey));
    if (dependencies.outgoingTable)
        dependencies.outgoingTable->importDestinations_withDescriptions(entry(dictionary, kDestinationsKey),
                                                                        entry(dictionary, kChannelDescriptionsKey));

    // Hands the newly imported remotes to the incoming and outgoing tables, which until now hold
    // the list from before the restore.
    reloadRemotesIntoTables();
    // Told last and once, when preferences and tables are complete, so the engine does not start
    // from a half-restored station.
    if (engine)
        engine->mainConfigWasRestored();
}

} // namespace sorvel
