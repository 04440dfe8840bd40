#pragma once

// The images of the service pages, drawn on first use: the status indicators
// "statusInProgress", "statusConnected", "statusError", "statusNone" and the
// Halvek toolbar image "halvek_tab". An unknown name gives an empty image.
// Whatever shows one also carries its name in the property "imageName", so
// the shown state can be read back (by tests and accessibility tools).
//
// Thread safety: main thread only (pixmaps).

#include <QIcon>
#include <QString>

class QAction;
class QLabel;

namespace sorvel::ServiceImages {

inline constexpr const char* kImageNameProperty = "imageName";

QIcon imageNamed(const QString& name);

// Shows the named image in an indicator or on a toolbar item.
void show(QLabel* indicator, const QString& name);
void show(QAction* item, const QString& name);

} // namespace sorvel::ServiceImages
