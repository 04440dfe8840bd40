#pragma once

// The Incoming and Outgoing controllers' sheets: a title and a text looked up
// in the localisation table, with "OK" or with "No" (the default) and "Yes",
// shown on the window of the controller's table. When a sheet ends, that
// window is brought to the front, then the answer runs, but only while the
// controller still exists.
//
// Thread safety: main thread only.

#include <QObject>

#include <functional>

class QWidget;

namespace sorvel {

class AlertSheetPresenter;

enum class SheetButtons { Ok, NoYes };

void showTableSheet(AlertSheetPresenter& alerts, const QObject* owner, QWidget* table, const char* title,
                    const char* text, SheetButtons buttons, std::function<void(int button)> answer = {});

} // namespace sorvel
