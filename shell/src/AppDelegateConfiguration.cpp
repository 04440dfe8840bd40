// AppDelegate: configuration save and restore (to and from a file; the
// online backup uses createSaveDictionary and the restore operation too).

#include "shell/AppDelegate.h"

#include "platform/SystemLog.h"
#include "shell/EngineControl.h"
#include "shell/OutgoingTableControl.h"
#include "shell/RemoteTableControl.h"
#include "shell/ShellText.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>

namespace sorvel {

using ShellText::localized;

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

bool AppDelegate::saveConfigurationToFile(const std::string& path)
{
    if (ConfigurationFile::write(createSaveDictionary(), path))
        return true;
    platform::logFormat("Can't write the configuration file %s", path.c_str());
    return false;
}

bool AppDelegate::restoreConfigurationFromFile(const std::string& path, bool restoreHardwareConfig)
{
    const auto dictionary = ConfigurationFile::read(path);
    if (!dictionary)
        return false;
    restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        *dictionary, restoreHardwareConfig, preferences->audioInputDevice(), preferences->audioOutputDevice(),
        preferences->interface());
    return true;
}

void AppDelegate::exportConfig()
{
    QFileDialog panel(nullptr, localized("Save Sorvel Configuration"));
    panel.setObjectName("saveConfigurationPanel");
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setNameFilter(QStringLiteral("Sorvel (*.%1)").arg(ConfigurationFile::kFileExtension));
    panel.setDefaultSuffix(ConfigurationFile::kFileExtension);
    panel.setDirectory(QDir::home());
    panel.selectFile(ConfigurationFile::kProposedFileName);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    (void)saveConfigurationToFile(panel.selectedFiles().constFirst().toStdString());
}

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
    if (auto* grid = qobject_cast<QGridLayout*>(panel.layout()))
        grid->addWidget(restoreHardware, grid->rowCount(), 0, 1, grid->columnCount());
    else
        restoreHardware->setParent(&panel);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    restoreConfigurationFromFile(panel.selectedFiles().constFirst().toStdString(),
                                 restoreHardware->checkState() == Qt::Checked);
}

void AppDelegate::
    restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        const ConfigurationDictionary& dictionary, bool restoreHardwareConfig,
        const std::string& currentAudioInputDevice, const std::string& currentAudioOutputDevice,
        const std::string& currentNetworkDevice)
{
    using namespace ConfigurationFile;
    const auto preferencesEntry = entry(dictionary, kPreferencesKey);
    try {
        if (!preferencesEntry)
            throw platform::ArchiveError("the configuration has no Preferences entry");
        setUserPreference(platform::unarchiveRecord<Preferences>(*preferencesEntry));
    } catch (const platform::ArchiveError& error) {
        platform::logFormat("Can't load preferences from backup file, exception %s", error.what());
    }

    if (!restoreHardwareConfig) {
        preferences->setAudioInputDevice(currentAudioInputDevice);
        preferences->setAudioOutputDevice(currentAudioOutputDevice);
        preferences->setInterface(currentNetworkDevice);
    }
    fillPrefInformation();
    saveConfig(false);

    if (dependencies.remoteTable)
        dependencies.remoteTable->importRemotes(entry(dictionary, kRemotesKey));
    if (dependencies.incomingTable)
        dependencies.incomingTable->importSources(entry(dictionary, kSourcesKey));
    if (dependencies.outgoingTable)
        dependencies.outgoingTable->importDestinations_withDescriptions(entry(dictionary, kDestinationsKey),
                                                                        entry(dictionary, kChannelDescriptionsKey));

    reloadRemotesIntoTables();
    if (engine)
        engine->mainConfigWasRestored();
}

} // namespace sorvel
