#pragma once

// The table controllers' alert sheets, shown by the shell's alert presenter
// in the warning style.
//
// Called on: the main thread.

#include "tables/AlertSheetPresenter.h"

namespace sorvel {

class AlertPresenter;

class TableAlertSheets final : public AlertSheetPresenter {
public:
    // `alerts` must outlive this object.
    explicit TableAlertSheets(AlertPresenter& alerts) : alerts(alerts) {}

    void beginSheet(QWidget* window, const AlertSheet& alert, std::function<void(int button)> completion) override;

private:
    AlertPresenter& alerts;
};

} // namespace sorvel
