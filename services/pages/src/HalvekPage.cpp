/*
 * Carries changes both ways between the Halvek controls and the settings record. connectControls
 * wires the controls to handlers, which as a rule check the input, write the record, save it and
 * mark the client's configuration dirty. Static tables of member pointers let one routine serve
 * both e-mail and phone, and another both subject and content. In the other direction
 * fillPrefInformation copies a record into the controls, and setHalvekEnableDisables derives their
 * enabled states. Questions are answered later, in sheet callbacks, which fetch the record again
 * because a restore may have replaced it meanwhile.
 */
#include "servicepages/HalvekPage.h"

#include "ServiceText.h"
#include "engine/Preferences.h"
#include "engine/SharedTextList.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"
#include "servicepages/HalvekClientOperations.h"
#include "servicepages/HalvekPageHost.h"
#include "servicepages/HalvekView.h"
#include "servicepages/ServiceImages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>

#include <chrono>
#include <memory>

namespace sorvel {

using ServiceText::localized;
using ServiceText::trimmedSpacesAndTabs;
using ServiceText::withArgument;

// What differs between the e-mail and the phone-number controls.
struct HalvekPage::RecipientKind {
    // Pointers to members rather than to widgets, so that the table can be static and is applied
    // to the view at hand, as in view.*(kind.combo).
    QComboBox* HalvekView::*combo;
    QPushButton* HalvekView::*deleteButton;
    // The getter hands out the record's shared list, which recipientChanged and recipientDelete
    // edit in place; no setter is involved.
    std::shared_ptr<SharedTextList> (Preferences::*list)() const;
    bool (*validate)(const QString&);
    const char* placeholderFormat;   // not localised
    const char* invalidMessage;
    const char* invalidText;
    // A printf format for the log, hence %s; the '%@' texts around it are localised first and
    // filled by withArgument.
    const char* addedLogFormat;
    const char* deleteMessage;
    const char* deleteText;
};

// The subject or the content texts of the three alert text types.
struct HalvekPage::AlertTextKind {
    struct Field {
        std::string (Preferences::*get)() const;
        void (Preferences::*set)(std::string);
        std::string (Preferences::*defaultText)() const;
    };
    // Indexed directly by the alert text type. operator[] does not check its index, so callers
    // test isAlertTextType first.
    std::array<Field, 3> byType;   // 0 lost, 1 error, 2 recovered
    const char* blankMessage;
    const char* blankText;
};

namespace {

// A sheet that was closed without a button reports -1, so the callbacks compare with these numbers
// and treat any other answer as a refusal.
constexpr int kYesButton = 1;       // "No" then "Yes"
constexpr int kDefaultButton = 1;   // "Ok" then "Default"

bool isAlertTextType(int32_t type)
{
    return type >= 0 && type <= 2;
}

// A missing control or tag gives -1, which the range checks in the schedule handlers reject, so an
// untagged control can never write to Sunday's slot 0.
int tagOf(const QObject* control)
{
    const QVariant tag = control ? control->property(HalvekView::kTagProperty) : QVariant();
    return tag.isValid() ? tag.toInt() : -1;
}

bool isOn(const QCheckBox* box)
{
    // The mixed state counts as off.
    return box->checkState() == Qt::Checked;
}

// Anything finer than a millisecond is cut off. The result is in local time, which is what the
// pickers show.
QDateTime toDateTime(platform::Date date)
{
    using namespace std::chrono;
    return QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(date.time_since_epoch()).count());
}

// Milliseconds since the epoch do not depend on the time zone, so the picker's local time converts
// without an offset.
platform::Date toDate(const QDateTime& dateTime)
{
    using namespace std::chrono;
    return platform::Date(duration_cast<platform::Date::duration>(milliseconds(dateTime.toMSecsSinceEpoch())));
}

// The shown text of an editable combo box is emptied without choosing an item.
void emptyText(QComboBox* combo)
{
    // Both calls are needed: when the index is already -1 the first changes nothing, and text that
    // was merely typed would stay in the field.
    combo->setCurrentIndex(-1);
    combo->clearEditText();
}

void selectItemWithText(QComboBox* combo, const QString& text)
{
    // findText gives -1 for a text that is not offered, which leaves the combo box without a
    // selection instead of on a wrong item.
    combo->setCurrentIndex(combo->findText(text));
}

} // namespace

// Reads no settings: the indicators start as "statusNone" and the other controls keep the view's
// state until fillPrefInformation is called.
HalvekPage::HalvekPage(HalvekView& view, HalvekPageHost& host, HalvekClientOperations& clients, QObject* parent)
    : QObject(parent), view(view), host(host), clients(clients)
{
    ServiceImages::show(view.halvekOnlineBackupIndicator, QStringLiteral("statusNone"));
    ServiceImages::show(view.halvekMonitoringIndicator, QStringLiteral("statusNone"));
    connectControls();
}

HalvekPage::~HalvekPage() = default;

const HalvekPage::RecipientKind& HalvekPage::emails()
{
    // Built once and kept until the program ends, so a sheet callback may still refer to it after
    // the handler has returned. The values are matched to RecipientKind by position and must
    // follow its member order.
    static const RecipientKind kind = {
        &HalvekView::halvekEmailCombo,
        &HalvekView::deleteEmailButton,
        &Preferences::emailArray,
        &HalvekPage::validateEmailWithString,
        "%d emails in dropdown list",
        "Invalid Email Format",
        "'%@' is not in the correct format.\n\nPlease re-enter the email address",
        "Email %s has been added",
        "Delete Email Address",
        "Do you wish to delete the email '%@' from the notification list?",
    };
    return kind;
}

const HalvekPage::RecipientKind& HalvekPage::phoneNumbers()
{
    static const RecipientKind kind = {
        &HalvekView::halvekPhoneNumbersCombo,
        &HalvekView::deleteNumberButton,
        &Preferences::phoneArray,
        &HalvekPage::validatePhone,
        "%d numbers in dropdown list",
        "Invalid Phone Number Format",
        "'%@' is not in the correct format.\n\nPlease re-enter the phone number",
        "Phone number %s has been added",
        "Delete Phone Number",
        "Do you wish to delete the phone number '%@' from the SMS notification list?",
    };
    return kind;
}

const HalvekPage::AlertTextKind& HalvekPage::subjects()
{
    // The rows must stay in the order lost, error, recovered, since their position is the alert
    // text type; a swapped row would show and store a text under another type.
    static const AlertTextKind kind = {
        {{
            {&Preferences::halvekSubjectLost, &Preferences::setHalvekSubjectLost,
             &Preferences::defaultHalvekSubjectLost},
            {&Preferences::halvekSubjectError, &Preferences::setHalvekSubjectError,
             &Preferences::defaultHalvekSubjectError},
            {&Preferences::halvekSubjectRecovered, &Preferences::setHalvekSubjectRecovered,
             &Preferences::defaultHalvekSubjectRecovered},
        }},
        "Email Subject Must Not Be Blank",
        "Halvek requires an email subject to be specified.",
    };
    return kind;
}

const HalvekPage::AlertTextKind& HalvekPage::contents()
{
    static const AlertTextKind kind = {
        {{
            {&Preferences::halvekContentLost, &Preferences::setHalvekContentLost,
             &Preferences::defaultHalvekContentLost},
            {&Preferences::halvekContentError, &Preferences::setHalvekContentError,
             &Preferences::defaultHalvekContentError},
            {&Preferences::halvekContentRecovered, &Preferences::setHalvekContentRecovered,
             &Preferences::defaultHalvekContentRecovered},
        }},
        "Email/SMS Content Must Not Be Blank",
        "Halvek requires valid email/SMS content to be specified.",
    };
    return kind;
}

// Do not hold the returned reference across a sheet; call this again in the callback.
Preferences& HalvekPage::record() const
{
    return host.userPreference();
}

void HalvekPage::connectControls()
{
    // clicked comes only from the user, not from setChecked, so the code can put a check box back
    // without running its handler again.
    connect(view.enableOnlineBackupButton, &QCheckBox::clicked, this,
            [this] { halvekEnableOnlineBackupChanged(view.enableOnlineBackupButton); });
    connect(view.enableMonitoringButton, &QCheckBox::clicked, this,
            [this] { halvekEnableMonitoringChanged(view.enableMonitoringButton); });
    for (size_t day = 0; day < HalvekView::kDayCount; ++day) {
        QCheckBox* box = view.blackoutButtons[day];
        connect(box, &QCheckBox::clicked, this, [this, box] { halvekBlackoutChanged(box); });
        // Unlike clicked, dateTimeChanged is also emitted when code sets the value, which is why
        // fillPrefInformation blocks the pickers' signals.
        for (QDateTimeEdit* picker : {view.startPickers[day], view.stopPickers[day]})
            connect(picker, &QDateTimeEdit::dateTimeChanged, this, [this, picker] { halvekTimePickerChanged(picker); });
    }

    // A recipient combo box acts when Return is pressed in its field (caught
    // by eventFilter before the combo box's own matching, which would change
    // the text to a listed item) and when an item is chosen from its list,
    // which picks that item for deletion.
    for (QComboBox* combo : {view.halvekEmailCombo, view.halvekPhoneNumbersCombo}) {
        combo->setCompleter(nullptr);   // no inline completion of new entries
        // lineEdit() is null for a combo box that is not editable, so the view has to create these
        // two as editable ones.
        combo->lineEdit()->installEventFilter(this);
        connect(combo, &QComboBox::activated, this, [this, combo] { recipientEntered(combo); });
    }
    connect(view.deleteEmailButton, &QPushButton::clicked, this, &HalvekPage::halvekEmailDelete);
    connect(view.deleteNumberButton, &QPushButton::clicked, this, &HalvekPage::halvekPhoneDelete);

    // These three are not handled here: the host stores the choice, and activated reports only
    // choices made by the user.
    for (QComboBox* combo : {view.halvekTextTypeCombo, view.halvekRepeatCombo, view.halvekRepeatTimesCombo})
        connect(combo, &QComboBox::activated, this, [this, combo] { host.comboBoxWillDismiss(combo); });
    // editingFinished comes on Return and also when the field loses the focus, so the handler must
    // expect calls with an unchanged text.
    connect(view.halvekSubject, &QLineEdit::editingFinished, this,
            [this] { halvekSubjectChanged(view.halvekSubject); });
    connect(view.halvekContent, &QLineEdit::editingFinished, this,
            [this] { halvekContentChanged(view.halvekContent); });
    connect(view.halvekTestButton, &QPushButton::clicked, this, &HalvekPage::halvekTest);
}

bool HalvekPage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Key_Return is the main key and Key_Enter the one on the keypad; both count as finishing the
    // entry.
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return QObject::eventFilter(watched, event);
    for (QComboBox* combo : {view.halvekEmailCombo, view.halvekPhoneNumbersCombo})
        if (watched == combo->lineEdit()) {
            recipientEntered(combo);
            // Consumes the key press, so neither the field nor the combo box sees it and a refused
            // entry stays as typed.
            return true;
        }
    return QObject::eventFilter(watched, event);
}

void HalvekPage::recipientEntered(QComboBox* combo)
{
    if (combo == view.halvekEmailCombo)
        halvekEmailChanged(combo);
    else
        halvekPhoneNumberChanged(combo);
}

// ---- Filling and enabled states ---------------------------------------------

void HalvekPage::fillPrefInformation(const Preferences& source)
{
    {
        // Filling is not a change made by the user.
        std::vector<std::unique_ptr<QSignalBlocker>> blockers;
        // Only the pickers need blockers, which last until the end of this block; setChecked does
        // not emit the clicked signal that the check boxes are connected to.
        for (size_t day = 0; day < HalvekView::kDayCount; ++day) {
            for (const bool stop : {false, true}) {
                QDateTimeEdit* picker = stop ? view.stopPickers[day] : view.startPickers[day];
                blockers.push_back(std::make_unique<QSignalBlocker>(picker));
                // Two slots a day, start before stop: Tuesday is day 2, so its start is slot 4 and
                // its stop slot 5, the same numbering as the pickers' tags.
                const auto slot = static_cast<Preferences::ScheduleSlot>(day * 2 + (stop ? 1 : 0));
                picker->setDateTime(toDateTime(source.scheduleTime(slot)));
            }
            view.blackoutButtons[day]->setChecked(source.blackout(day));
        }
    }
    view.enableOnlineBackupButton->setChecked(source.enableOnlineBackup());
    view.enableMonitoringButton->setChecked(source.enableMonitoring());
    // A stored type beyond the offered items selects nothing; setHalvekTextByType then decides
    // separately what the text fields show.
    view.halvekTextTypeCombo->setCurrentIndex(
        source.halvekTextType() < view.halvekTextTypeCombo->count() ? source.halvekTextType() : -1);
    selectItemWithText(view.halvekRepeatTimesCombo, QString::number(source.halvekRepeatTimes()));
    // Zero means no repeat and has no item with that number, so it maps to the first item; a
    // repeat of 10 looks for the item "10".
    if (source.halvekRepeat() != 0)
        selectItemWithText(view.halvekRepeatCombo, QString::number(source.halvekRepeat()));
    else
        view.halvekRepeatCombo->setCurrentIndex(0);

    for (const RecipientKind* kind : {&emails(), &phoneNumbers()}) {
        QComboBox* combo = view.*(kind->combo);
        // Refilling the list leaves what the user typed in the field.
        const QString typed = combo->currentText();
        combo->clear();
        for (const std::string& entry : ((source.*(kind->list))())->texts())
            combo->addItem(QString::fromStdString(entry));
        // Adding to an empty combo box selects its first item and puts it in the field, so the
        // selection is dropped before the typed text returns.
        emptyText(combo);
        combo->setEditText(typed);
    }

    // Has to follow the refill, because the placeholders count the combo boxes' items. The next
    // two calls read the host's record and not the argument, so the host must already hold the
    // record being shown.
    setPhoneAndEmailPlaceholders();
    setHalvekEnableDisables();
    setHalvekTextByType();
    for (const RecipientKind* kind : {&emails(), &phoneNumbers()}) {
        const std::string shown = (view.*(kind->combo))->currentText().toStdString();
        (view.*(kind->deleteButton))->setEnabled(!platform::trimWhitespaceAndNewlines(shown).empty());
    }
}

// Derives everything from the record and never from the controls, so handlers must write the
// record before calling this.
void HalvekPage::setHalvekEnableDisables()
{
    const Preferences& settings = record();
    const bool monitoring = settings.enableMonitoring();
    for (size_t day = 0; day < HalvekView::kDayCount; ++day) {
        view.startPickers[day]->setEnabled(monitoring && settings.blackout(day));
        view.stopPickers[day]->setEnabled(monitoring && settings.blackout(day));
        view.blackoutButtons[day]->setEnabled(monitoring);
    }
    // A repeat count has a meaning only with a repeat interval, so "No Repeat" disables it even
    // while monitoring is on.
    view.halvekRepeatTimesCombo->setEnabled(monitoring && settings.halvekRepeat() > 0);
    for (QWidget* control :
         std::initializer_list<QWidget*>{view.halvekRepeatCombo, view.halvekTextTypeCombo, view.halvekSubject,
                                         view.halvekContent, view.halvekEmailCombo, view.halvekPhoneNumbersCombo})
        control->setEnabled(monitoring);
    // Deleting needs a text that names the entry; one made of blanks alone does not count.
    for (const RecipientKind* kind : {&emails(), &phoneNumbers()})
        (view.*(kind->deleteButton))
            ->setEnabled(monitoring && !trimmedSpacesAndTabs((view.*(kind->combo))->currentText()).isEmpty());
    // Passed on at every call, whether or not the switch has changed.
    clients.setEnabled(monitoring);
    enableDisableHalvekTestButton();
    view.enableOnlineBackupButton->setEnabled(true);
    view.enableMonitoringButton->setEnabled(true);
    // Sets both boxes back to the stored values, so a box cannot go on showing a state that was
    // never saved.
    view.enableOnlineBackupButton->setChecked(settings.enableOnlineBackup());
    view.enableMonitoringButton->setChecked(monitoring);
    setBackupIndicator();
    ServiceImages::show(host.toolbarHalvek(), QStringLiteral("halvek_tab"));
}

void HalvekPage::setHalvekTextByType()
{
    const Preferences& settings = record();
    const int32_t type = settings.halvekTextType();
    // Checked before the tables are indexed. Clearing both fields keeps the texts of the previous
    // type from appearing to belong to this one.
    if (!isAlertTextType(type)) {
        view.halvekSubject->clear();
        view.halvekContent->clear();
        return;
    }
    view.halvekSubject->setText(QString::fromStdString((settings.*(subjects().byType[type].get))()));
    view.halvekContent->setText(QString::fromStdString((settings.*(contents().byType[type].get))()));
}

void HalvekPage::setPhoneAndEmailPlaceholders()
{
    // Counts the items in the combo box and not the record's list, so the combo box has to be up
    // to date first.
    for (const RecipientKind* kind : {&emails(), &phoneNumbers()}) {
        QComboBox* combo = view.*(kind->combo);
        combo->lineEdit()->setPlaceholderText(
            withArgument(QString::fromLatin1(kind->placeholderFormat), QString::number(combo->count())));
    }
}

void HalvekPage::enableDisableHalvekTestButton()
{
    const Preferences& settings = record();
    // Looks at the record's lists, so an address still being typed does not enable the button; one
    // stored e-mail or phone number is enough.
    view.halvekTestButton->setEnabled(settings.enableMonitoring()
                                      && (settings.emailArray()->count() > 0 || settings.phoneArray()->count() > 0));
}

void HalvekPage::setBackupIndicator()
{
    // The work may run after the page is gone. The guarded pointer is then null and the work is
    // dropped; the settings are read only once on the main thread.
    DEL_RUN_ON_UI_THREAD([page = QPointer<HalvekPage>(this)] {
        if (!page)
            return;
        // Without a configured service nothing is backed up: the indicator
        // says so rather than show a backup that cannot happen.
        const std::string problem = page->host.onlineBackupProblem();
        if (!problem.empty()) {
            page->showBackupIndicator(QStringLiteral("statusNone"));
            page->view.halvekOnlineBackupIndicator->setToolTip(QString::fromStdString(problem));
            return;
        }
        // A pending backup is shown first, also while online backup is off:
        // the flag stays until an upload clears it.
        const char* image = page->host.halvekBackupNeeded() ? "statusInProgress"
            : page->record().enableOnlineBackup()           ? "statusConnected"
                                                            : "statusNone";
        page->showBackupIndicator(QString::fromLatin1(image));
        // Removes the explanation that an earlier call may have left while the service was not
        // configured.
        page->view.halvekOnlineBackupIndicator->setToolTip(QString());
    });
}

void HalvekPage::showBackupIndicator(const QString& imageName)
{
    ServiceImages::show(view.halvekOnlineBackupIndicator, imageName);
}

void HalvekPage::showMonitoringIndicator(const QString& imageName)
{
    ServiceImages::show(view.halvekMonitoringIndicator, imageName);
}

// ---- Validation ----------------------------------------------------------------

bool HalvekPage::validateEmailWithString(const QString& text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"([A-Z0-9a-z\._%+-]+@([A-Za-z0-9-]+\.)+[A-Za-z]{2,4})")));
    return pattern.match(text).hasMatch();
}

bool HalvekPage::validatePhone(const QString& text)
{
    // Six to fourteen digits, alone or after "+" or "00". "(02) 5550-1234" becomes "0255501234",
    // ten digits, and passes; "12345" is too short.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(^((\+)|(00))[0-9]{6,14}|[0-9]{6,14}$)")));
    static const QRegularExpression punctuation(QStringLiteral(R"([()\-. ])"));
    // Works on a copy, so the punctuation is removed for the check only and the entry is stored as
    // the user wrote it.
    return pattern.match(QString(text).remove(punctuation)).hasMatch();
}

// ---- Switches -------------------------------------------------------------------

void HalvekPage::halvekEnableOnlineBackupChanged(QCheckBox* sender)
{
    // The box has already switched when clicked arrives, so a state equal to the record means
    // there is nothing to change.
    if (isOn(sender) == record().enableOnlineBackup())
        return;
    // Switching on takes effect at once; only switching off, which gives up protection, is
    // confirmed below.
    if (isOn(sender)) {
        record().setEnableOnlineBackup(true);
        host.saveConfig(false);
        clients.makeConfigDirty();
        setHalvekEnableDisables();
        return;
    }
    const Alert alert = Alert::localized(
        Alert::Style::Warning, "Disable Sorvel Online Backups",
        localized("This will disable automatic Sorvel online backups and will expose you to configuration data loss "
                  "in the event of a system crash.\n\nDo you wish to disable online backups?"),
        {"No", "Yes"});
    // The record stays unchanged until Yes. Any other answer, -1 included, sets the box back on;
    // the guarded pointer covers a box deleted while the sheet was up.
    host.beginSheet(alert, [this, box = QPointer<QCheckBox>(sender)](int button) {
        if (button != kYesButton) {
            if (box)
                box->setChecked(true);
            return;
        }
        record().setEnableOnlineBackup(false);
        host.saveConfig(false);
        clients.makeConfigDirty();
        setHalvekEnableDisables();
        setBackupIndicator();
    });
}

void HalvekPage::halvekEnableMonitoringChanged(QCheckBox* sender)
{
    if (isOn(sender) == record().enableMonitoring())
        return;
    QPointer<QCheckBox> box(sender);
    // Monitoring is switched on only where encryption is available. The record is written first,
    // because setHalvekEnableDisables passes the switch on to the client from there.
    if (isOn(sender) && record().encryptionIsAvailable()) {
        record().setEnableMonitoring(true);
        host.saveConfig(false);
        clients.makeConfigDirty();
        setHalvekEnableDisables();
        // Makes the first status due at the next housekeeping tick instead of after a full
        // interval.
        host.setLastHalvekMonitor(0);
        return;
    }
    if (isOn(sender)) {
        const Alert alert = Alert::localized(
            Alert::Style::Critical, "Online Monitoring is Unavailable",
            localized("This Sorvel is running on a computer that does not support AES hardware instructions.\n\n"
                      "The computer must contain an Intel Westmere series processor (2011) or later, or Apple "
                      "silicon"),
            {"Ok"});
        // The record was never changed, so returning the box to off is all there is to undo.
        host.beginSheet(alert, [box](int) {
            if (box)
                box->setChecked(false);
        });
        return;
    }
    const Alert alert = Alert::localized(
        Alert::Style::Warning, "Disable Sorvel Monitoring",
        localized("This will disable Sorvel system monitoring, and you will no longer receive email or SMS alerts if "
                  "your network or system fails.\n\nDo you wish to disable system monitoring?"),
        {"No", "Yes"});
    host.beginSheet(alert, [this, box](int button) {
        if (button != kYesButton) {
            if (box)
                box->setChecked(true);
            return;
        }
        record().setEnableMonitoring(false);
        // setHalvekEnableDisables refreshes only the backup indicator, so the monitoring one is
        // reset here; otherwise the last result would stay on show.
        showMonitoringIndicator(QStringLiteral("statusNone"));
        host.saveConfig(false);
        clients.makeConfigDirty();
        setHalvekEnableDisables();
        host.setLastHalvekMonitor(0);
    });
}

// ---- Schedule --------------------------------------------------------------------

void HalvekPage::halvekBlackoutChanged(QCheckBox* sender)
{
    const int tag = tagOf(sender);
    // Tags 0 to 6 are the days from Sunday; anything else, including -1 for a missing tag, is
    // ignored before it can index the record.
    if (tag < 0 || tag >= static_cast<int>(HalvekView::kDayCount))
        return;
    if (isOn(sender) != record().blackout(static_cast<size_t>(tag)))
        record().setBlackout(static_cast<size_t>(tag), isOn(sender));
    host.saveConfig(false);
    // Enables or disables the two pickers of the day, which depend on its blackout flag.
    setHalvekEnableDisables();
    clients.makeConfigDirty();
}

void HalvekPage::halvekTimePickerChanged(QDateTimeEdit* sender)
{
    const int tag = tagOf(sender);
    // The picker's tag is the schedule slot itself, so Saturday's stop is 6 × 2 + 1 = 13, and no
    // conversion is needed once it is in range.
    if (tag < 0 || tag >= static_cast<int>(Preferences::ScheduleSlotCount))
        return;
    record().setScheduleTime(static_cast<Preferences::ScheduleSlot>(tag), toDate(sender->dateTime()));
    host.saveConfig(false);
    clients.makeConfigDirty();
}

// ---- Recipients ----------------------------------------------------------------------

void HalvekPage::halvekEmailChanged(QComboBox* sender)
{
    recipientChanged(sender, emails());
}

void HalvekPage::halvekPhoneNumberChanged(QComboBox* sender)
{
    recipientChanged(sender, phoneNumbers());
}

void HalvekPage::halvekEmailDelete()
{
    recipientDelete(emails());
}

void HalvekPage::halvekPhoneDelete()
{
    recipientDelete(phoneNumbers());
}

// Serves a typed entry and an item chosen from the list alike. A new entry goes to both the combo
// box and the record; a known one is only made ready for deletion.
void HalvekPage::recipientChanged(QComboBox* combo, const RecipientKind& kind)
{
    QPushButton* deleteButton = view.*(kind.deleteButton);
    const QString text = trimmedSpacesAndTabs(combo->currentText());
    if (text.isEmpty()) {
        deleteButton->setEnabled(false);
        return;
    }
    // The sheet shows the trimmed text, and the field is left alone so that the user can correct
    // the entry.
    if (!kind.validate(text)) {
        host.beginSheet(Alert::localized(Alert::Style::Critical, kind.invalidMessage,
                                         withArgument(localized(kind.invalidText), text), {"Ok"}),
                        [](int) {});
        return;
    }
    const std::string entry = text.toStdString();
    for (int i = 0; i < combo->count(); ++i) {
        if (platform::equalsIgnoringCase(combo->itemText(i).toStdString(), entry)) {
            platform::logFormat("%s already in list", entry.c_str());
            deleteButton->setEnabled(true);
            return;
        }
    }
    platform::logFormat(kind.addedLogFormat, entry.c_str());
    // The list and the record have to change together, before recipientListChanged: the
    // placeholder counts the items, the Test button the stored entries.
    combo->addItem(text);
    (record().*(kind.list))()->append(entry);
    recipientListChanged(kind);
}

void HalvekPage::recipientDelete(const RecipientKind& kind)
{
    QComboBox* combo = view.*(kind.combo);
    const QString text = trimmedSpacesAndTabs(combo->currentText());
    if (text.isEmpty()) {
        (view.*(kind.deleteButton))->setEnabled(false);
        return;
    }
    // The search stops at the first match and ignores case, as the check for duplicates does.
    int found = -1;
    for (int i = 0; i < combo->count() && found < 0; ++i)
        if (platform::equalsIgnoringCase(combo->itemText(i).toStdString(), text.toStdString()))
            found = i;
    // A text that is not in the list has nothing to delete, so the field is simply emptied without
    // a question.
    if (found < 0) {
        emptyText(combo);
        return;
    }
    platform::logFormat("%s found in list", text.toStdString().c_str());
    // The item's own spelling is kept, not the typed one, so the later comparison and the removal
    // from the record use the text as listed.
    const QString item = combo->itemText(found);
    const Alert alert = Alert::localized(Alert::Style::Warning, kind.deleteMessage,
                                         withArgument(localized(kind.deleteText), text), {"No", "Yes"});
    // The row number may be out of date by the time of the answer, so the row goes only if it
    // still holds the same text; the record's entry is removed by text instead. kind refers to a
    // static table and stays valid.
    host.beginSheet(alert, [this, &kind, found, item](int button) {
        if (button != kYesButton)
            return;
        QComboBox* list = view.*(kind.combo);
        // The list may have been refilled (a restore) while the sheet was up.
        if (found < list->count() && list->itemText(found) == item)
            list->removeItem(found);
        (record().*(kind.list))()->removeAll(item.toStdString());
        recipientListChanged(kind);
    });
}

// Common end of adding and deleting. Call it once the combo box and the record have both changed;
// it leaves the field empty, ready for the next entry, and Delete disabled.
void HalvekPage::recipientListChanged(const RecipientKind& kind)
{
    setPhoneAndEmailPlaceholders();
    emptyText(view.*(kind.combo));
    (view.*(kind.deleteButton))->setEnabled(false);
    enableDisableHalvekTestButton();
    host.saveConfig(false);
    clients.makeConfigDirty();
}

// ---- Alert texts and test ---------------------------------------------------------------

void HalvekPage::halvekSubjectChanged(QLineEdit* sender)
{
    alertTextChanged(sender, subjects());
}

void HalvekPage::halvekContentChanged(QLineEdit* sender)
{
    alertTextChanged(sender, contents());
}

// A text is stored trimmed under the record's current type. A blank one is not stored; the user
// chooses between the previous text and the default.
void HalvekPage::alertTextChanged(QLineEdit* field, const AlertTextKind& kind)
{
    const QString text = trimmedSpacesAndTabs(field->text());
    if (!text.isEmpty()) {
        const int32_t type = record().halvekTextType();
        if (!isAlertTextType(type))
            return;
        const AlertTextKind::Field& stored = kind.byType[type];
        // Without this comparison, merely leaving the field would save the record and make the
        // configuration message due again.
        if ((record().*(stored.get))() != text.toStdString()) {
            (record().*(stored.set))(text.toStdString());
            host.saveConfig(false);
            clients.makeConfigDirty();
        }
        return;
    }
    const Alert alert =
        Alert::localized(Alert::Style::Critical, kind.blankMessage, localized(kind.blankText), {"Ok", "Default"});
    host.beginSheet(alert, [this, &kind](int button) {
        // Read again when the sheet ends, since the type or the whole record may have changed
        // since the question was asked.
        const int32_t type = record().halvekTextType();
        if (button == kDefaultButton && isAlertTextType(type)) {
            const AlertTextKind::Field& stored = kind.byType[type];
            (record().*(stored.set))((record().*(stored.defaultText))());
            host.saveConfig(false);
            clients.makeConfigDirty();
        }
        // The fields show the stored texts again, whatever the answer.
        setHalvekTextByType();
    });
}

void HalvekPage::halvekTest()
{
    // Sends the stored type, not the combo box's index. The outcome does not come back here but
    // through the monitoring client's protocol.
    clients.testConfiguration(record().halvekTextType());
}

} // namespace sorvel
