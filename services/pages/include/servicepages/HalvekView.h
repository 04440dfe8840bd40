#pragma once

// The Halvek page of the main window: the online backup and monitoring
// switches with their indicators, the alert recipients, the alert texts, the
// repeat rule, the weekly blackout schedule and the Test button. Only the
// controls; HalvekPage fills them and handles their changes.
//
// Object names are the control names ("enableMonitoringButton",
// "sundayStartPicker", ...) and the combo-box identifiers the settings
// dispatch on ("halvekTextTypeCombo", "halvekRepeatCombo",
// "halvekRepeatTimesCombo"); the two text fields are "halvekSubjectLineEdit"
// and "halvekContentLineEdit". Each blackout check box and time picker
// carries its tag in the property "tag": blackout boxes 0..6 from Sunday,
// pickers day × 2 + (0 start, 1 stop).
//
// Items offered: text types "Connection Lost", "Error", "Recovered" (the item
// index is the alert text type); repeat "No Repeat" then minutes; repeat
// counts as plain numbers.
//
// Thread safety: a widget; main thread only.

#include <QWidget>

#include <array>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;

namespace sorvel {

class HalvekView : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* kTagProperty = "tag";
    static constexpr size_t kDayCount = 7;

    explicit HalvekView(QWidget* parent = nullptr);

    QCheckBox* enableOnlineBackupButton = nullptr;
    QCheckBox* enableMonitoringButton = nullptr;
    QLabel* halvekOnlineBackupIndicator = nullptr;
    QLabel* halvekMonitoringIndicator = nullptr;

    // Sunday first.
    std::array<QCheckBox*, kDayCount> blackoutButtons{};
    std::array<QDateTimeEdit*, kDayCount> startPickers{};
    std::array<QDateTimeEdit*, kDayCount> stopPickers{};

    QComboBox* halvekEmailCombo = nullptr;
    QPushButton* deleteEmailButton = nullptr;
    QComboBox* halvekPhoneNumbersCombo = nullptr;
    QPushButton* deleteNumberButton = nullptr;

    QComboBox* halvekTextTypeCombo = nullptr;
    QComboBox* halvekRepeatCombo = nullptr;
    QComboBox* halvekRepeatTimesCombo = nullptr;
    QLineEdit* halvekSubject = nullptr;
    QLineEdit* halvekContent = nullptr;
    QPushButton* halvekTestButton = nullptr;
};

} // namespace sorvel
