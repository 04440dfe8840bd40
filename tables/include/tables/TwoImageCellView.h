#pragma once

// A cell with an image, a second image beside it and a text: the status
// column of the Remotes table (link icon and encryption shield).
//
// Thread safety: a widget of the main thread.

#include "tables/TableCellView.h"

namespace sorvel {

class TwoImageCellView : public TableCellView {
    Q_OBJECT

public:
    explicit TwoImageCellView(QWidget* parent = nullptr);

    QLabel* secondImage() const { return secondImageReference; }
    void setSecondImage(QLabel* view) { secondImageReference = view; }

private:
    QPointer<QLabel> secondImageReference;
};

} // namespace sorvel
