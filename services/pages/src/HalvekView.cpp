/*
 * Builds the page's widget tree in code: switches with indicators, alert recipients, alert texts
 * with repeat settings, a weekly blackout schedule and a test button. The constructor does all of
 * it with a few helpers that create, name and configure widgets. It connects no signals and loads
 * no settings, so the object names, the tags and the order of the combo entries are what other
 * code can rely on.
 */
#include "servicepages/HalvekView.h"

#include "platform/Localization.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel {

namespace {

// The English text itself is passed for the lookup, and the result is read as UTF-8, as
// fromStdString expects.
QString localized(const char* englishText)
{
    return QString::fromStdString(platform::localized(englishText));
}

// Hands back the pointer with its own type, so a widget can be created, named and assigned to a
// typed member in one expression.
template <class Widget>
Widget* named(Widget* widget, const QString& objectName)
{
    widget->setObjectName(objectName);
    return widget;
}

QComboBox* makeRecipientCombo(const char* objectName, QWidget* parent)
{
    auto* combo = named(new QComboBox(parent), objectName);
    combo->setEditable(true);
    // The page adds valid entries itself; Return must not insert the text.
    combo->setInsertPolicy(QComboBox::NoInsert);
    // Together with the size policy below, this bases the preferred width on 28 characters instead
    // of the longest entry, so a long address does not widen the page.
    combo->setMinimumContentsLength(28);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return combo;
}

// The tag tells the fourteen pickers apart; the constructor computes it from the day and from the
// picker's role as start or stop.
QDateTimeEdit* makePicker(const QString& objectName, int tag, QWidget* parent)
{
    auto* picker = named(new QDateTimeEdit(parent), objectName);
    // The whole date and time is kept; only the time of day is shown and counts.
    picker->setDisplayFormat(QStringLiteral("HH:mm"));
    picker->setProperty(HalvekView::kTagProperty, tag);
    return picker;
}

// The label starts without a picture. Its fixed size reserves the space, so the layout does not
// shift when a picture is set or replaced.
QLabel* makeIndicator(const char* objectName, QWidget* parent)
{
    auto* indicator = named(new QLabel(parent), objectName);
    indicator->setFixedSize(16, 16);
    return indicator;
}

} // namespace

// Widgets get their parent on creation, so Qt deletes them with the page. Most layouts start
// without one and are adopted when added to an outer layout. Qt's default Tab order follows the
// order of creation, so moving these blocks also changes how the keyboard steps through the page.
HalvekView::HalvekView(QWidget* parent) : QWidget(parent)
{
    setObjectName("halvekPage");

    // ---- Switches ---------------------------------------------------------
    enableOnlineBackupButton =
        named(new QCheckBox(localized("Enable Sorvel online backups"), this), "enableOnlineBackupButton");
    enableMonitoringButton =
        named(new QCheckBox(localized("Enable Sorvel monitoring"), this), "enableMonitoringButton");
    halvekOnlineBackupIndicator = makeIndicator("halvekOnlineBackupIndicator", this);
    halvekMonitoringIndicator = makeIndicator("halvekMonitoringIndicator", this);
    auto* switches = new QGridLayout;
    switches->addWidget(enableOnlineBackupButton, 0, 0);
    switches->addWidget(halvekOnlineBackupIndicator, 0, 1);
    switches->addWidget(enableMonitoringButton, 1, 0);
    switches->addWidget(halvekMonitoringIndicator, 1, 1);
    // The empty third column takes the spare width, which keeps the indicators right beside their
    // switches.
    switches->setColumnStretch(2, 1);

    // ---- Recipients -------------------------------------------------------
    halvekEmailCombo = makeRecipientCombo("halvekEmailCombo", this);
    deleteEmailButton = named(new QPushButton(localized("Delete"), this), "deleteEmailButton");
    halvekPhoneNumbersCombo = makeRecipientCombo("halvekPhoneNumbersCombo", this);
    deleteNumberButton = named(new QPushButton(localized("Delete"), this), "deleteNumberButton");
    auto* recipients = new QGridLayout;
    recipients->addWidget(new QLabel(localized("Email alerts to"), this), 0, 0);
    recipients->addWidget(halvekEmailCombo, 0, 1);
    recipients->addWidget(deleteEmailButton, 0, 2);
    recipients->addWidget(new QLabel(localized("SMS alerts to"), this), 1, 0);
    recipients->addWidget(halvekPhoneNumbersCombo, 1, 1);
    recipients->addWidget(deleteNumberButton, 1, 2);
    // Here the combo boxes take the spare width, and the "Delete" buttons stay at the right edge.
    recipients->setColumnStretch(1, 1);

    // ---- Alert texts and repeats -----------------------------------------
    halvekTextTypeCombo = named(new QComboBox(this), "halvekTextTypeCombo");
    // The titles change with the language, so an entry is best identified by its position: 0 for a
    // lost connection, 1 for an error, 2 for a recovery.
    halvekTextTypeCombo->addItems({localized("Connection Lost"), localized("Error"), localized("Recovered")});
    halvekSubject = named(new QLineEdit(this), "halvekSubjectLineEdit");
    halvekContent = named(new QLineEdit(this), "halvekContentLineEdit");
    halvekRepeatCombo = named(new QComboBox(this), "halvekRepeatCombo");
    // This entry takes index 0 and shifts the minutes by one: 5 is at index 1, 15 at index 3 and
    // 60 at index 5.
    halvekRepeatCombo->addItem(localized("No Repeat"));
    for (const int minutes : {5, 10, 15, 30, 60})
        halvekRepeatCombo->addItem(QString::number(minutes));
    halvekRepeatTimesCombo = named(new QComboBox(this), "halvekRepeatTimesCombo");
    // No extra entry comes first here, so index 0 already stands for 1 and index 4 for 10.
    for (const int count : {1, 2, 3, 5, 10})
        halvekRepeatTimesCombo->addItem(QString::number(count));
    auto* repeat = new QHBoxLayout;
    repeat->addWidget(halvekRepeatCombo);
    repeat->addWidget(new QLabel(localized("minutes, at most"), this));
    repeat->addWidget(halvekRepeatTimesCombo);
    repeat->addWidget(new QLabel(localized("times"), this));
    repeat->addStretch(1);
    auto* texts = new QFormLayout;
    texts->addRow(localized("Alert type"), halvekTextTypeCombo);
    texts->addRow(localized("Subject"), halvekSubject);
    texts->addRow(localized("Content"), halvekContent);
    texts->addRow(localized("Repeat every"), repeat);

    // ---- Blackout schedule ------------------------------------------------
    auto* scheduleBox = new QGroupBox(localized("No alerts between (blackout)"), this);
    auto* schedule = new QGridLayout(scheduleBox);
    // These lower-case names become object names and are not translated, unlike the titles below.
    // Both arrays share one index, with Sunday as 0. QDate::dayOfWeek() counts Monday as 1 and
    // Sunday as 7, so its value modulo 7 gives this index.
    const char* const days[kDayCount] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    const char* const dayTitles[kDayCount] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
    for (size_t day = 0; day < kDayCount; ++day) {
        const QString prefix = QLatin1String(days[day]);
        const int row = static_cast<int>(day);
        blackoutButtons[day] =
            named(new QCheckBox(localized(dayTitles[day]), scheduleBox), prefix + QLatin1String("BlackoutButton"));
        // The check box carries the plain day index, the pickers a doubled one, so the ranges
        // overlap: 3 is Wednesday's check box but also Monday's stop picker. The kind of widget
        // must be known before its tag is read.
        blackoutButtons[day]->setProperty(kTagProperty, row);
        // Start pickers get even tags and stop pickers odd ones. Wednesday is day 3, so its
        // pickers are 6 and 7; halving either as an integer gives 3 again.
        startPickers[day] = makePicker(prefix + QLatin1String("StartPicker"), row * 2, scheduleBox);
        stopPickers[day] = makePicker(prefix + QLatin1String("StopPicker"), row * 2 + 1, scheduleBox);
        schedule->addWidget(blackoutButtons[day], row, 0);
        schedule->addWidget(startPickers[day], row, 1);
        schedule->addWidget(new QLabel(localized("to"), scheduleBox), row, 2);
        schedule->addWidget(stopPickers[day], row, 3);
    }
    schedule->setColumnStretch(4, 1);

    halvekTestButton = named(new QPushButton(localized("Test"), this), "halvekTestButton");
    auto* test = new QHBoxLayout;
    test->addStretch(1);
    test->addWidget(halvekTestButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(switches);
    layout->addLayout(recipients);
    layout->addLayout(texts);
    layout->addWidget(scheduleBox);
    layout->addLayout(test);
    // Takes up the spare height, so the sections stay together at the top when the page is taller
    // than they need.
    layout->addStretch(1);
}

} // namespace sorvel
