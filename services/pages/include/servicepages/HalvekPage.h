#pragma once

// HalvekPage: the handlers of the Halvek page (HalvekView). Each handler
// changes the application's settings record, saves it with saveConfig(false)
// and, where the alert configuration changed, tells the monitoring client
// that its configuration message is due again (makeConfigDirty). Invalid
// input is refused with a sheet and changes nothing; a blank alert subject or
// content is never stored.
//
// The page also shows the two indicators: the online backup's (pending,
// stored, failed or off) and the monitoring service's.
//
// Thread safety: a QObject of the main thread. setBackupIndicator() may be
// called from any thread and moves its work to the main thread.
//
// Ownership: the view, host and clients are borrowed and must outlive the
// page.

#include <QObject>
#include <QString>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLineEdit;

namespace sorvel {

class HalvekClientOperations;
class HalvekPageHost;
class HalvekView;
class Preferences;

class HalvekPage : public QObject {
    Q_OBJECT

public:
    HalvekPage(HalvekView& view, HalvekPageHost& host, HalvekClientOperations& clients, QObject* parent = nullptr);
    ~HalvekPage() override;

    // Fills the page from the record (start-up and every restore), then
    // brings placeholders, enabled states and the alert texts in line.
    void fillPrefInformation(const Preferences& record);

    // Enabled states, switches, backup indicator and toolbar image from the
    // settings; switches the monitoring client on or off.
    void setHalvekEnableDisables();
    // The subject and content of the current alert text type; any other type
    // empties both fields.
    void setHalvekTextByType();
    void setPhoneAndEmailPlaceholders();
    // Test is possible with monitoring on and at least one recipient.
    void enableDisableHalvekTestButton();
    // Any thread: the backup indicator from the pending flag and the switch.
    void setBackupIndicator();

    // Shows a named image in an indicator ("statusConnected", ...).
    void showBackupIndicator(const QString& imageName);
    void showMonitoringIndicator(const QString& imageName);

    // The whole text must match.
    static bool validateEmailWithString(const QString& text);
    // After removing "(", ")", "-", "." and " ".
    static bool validatePhone(const QString& text);

    // ---- Handlers, each taking the control that sent it -----------------
    void halvekEnableOnlineBackupChanged(QCheckBox* sender);
    void halvekEnableMonitoringChanged(QCheckBox* sender);
    void halvekBlackoutChanged(QCheckBox* sender);
    void halvekTimePickerChanged(QDateTimeEdit* sender);
    void halvekEmailChanged(QComboBox* sender);
    void halvekEmailDelete();
    void halvekPhoneNumberChanged(QComboBox* sender);
    void halvekPhoneDelete();
    void halvekSubjectChanged(QLineEdit* sender);
    void halvekContentChanged(QLineEdit* sender);
    void halvekTest();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct RecipientKind;
    struct AlertTextKind;

    void connectControls();
    // Return in a recipient field, or an item chosen from its list.
    void recipientEntered(QComboBox* combo);
    void recipientChanged(QComboBox* combo, const RecipientKind& kind);
    void recipientDelete(const RecipientKind& kind);
    void alertTextChanged(QLineEdit* field, const AlertTextKind& kind);
    void recipientListChanged(const RecipientKind& kind);
    static const RecipientKind& emails();
    static const RecipientKind& phoneNumbers();
    static const AlertTextKind& subjects();
    static const AlertTextKind& contents();
    Preferences& record() const;

    HalvekView& view;
    HalvekPageHost& host;
    HalvekClientOperations& clients;
};

} // namespace sorvel
