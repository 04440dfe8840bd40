// The table cells: cell widgets made from their column's kind and kept in
// step with the model, text fields that report the start, first change and
// end of an edit to the table's controller, and the cases where nobody hears.

#include "tables/CheckBoxCellView.h"
#include "tables/ComboBoxCellView.h"
#include "tables/TableCell.h"
#include "tables/TableTextEditingDelegate.h"
#include "tables/TwoImageCellView.h"
#include "tables/ZRSSecureTextField.h"
#include "tables/ZRSTableView.h"
#include "tables/ZRSTextField.h"

#include "TablesTestSupport.h"

#include <QAbstractItemModelTester>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace sorvel {
namespace {

using TableCell::Kind;

// A table of one column per cell kind; it records what the cells hand it and
// what the text fields report. `acceptChecks` false refuses every check-box
// change, as a validation rule would.
class CellTestModel : public QAbstractTableModel, public TableTextEditingDelegate {
public:
    // The table's fixed layout: `identifier` is what the header gives out and what starts an entry
    // in `edits`, and `kind` picks the branch taken in `data` and `setData`.
    struct Column {
        const char* identifier;
        Kind kind;
    };
    // A column's place in this array is its model column number, so headers, flags, data and edits
    // all index it directly. The tests look columns up by identifier and so don't depend on the
    // order. They do expect object names built on these identifiers, such as "onCheckBox" for "on"
    // and "nameTextField" for "name".
    static constexpr Column kColumns[] = {
        {"name", Kind::Text},          {"secret", Kind::SecureText}, {"on", Kind::CheckBox},
        {"mode", Kind::ComboBox},      {"status", Kind::TwoImage},   {"note", Kind::Plain},
    };

    // An aggregate, so the order of the fields matters to callers: `Row {"Booth", {}, true}` sets
    // the name, leaves the secret empty and turns the check box on. Whatever a test leaves out
    // takes the default given here.
    struct Row {
        QString name;
        QString secret = {};
        bool on = false;
        // Has to be one of the texts that `data` gives for ChoicesRole, since the combo box test
        // expects it to be the current choice.
        QString mode = QStringLiteral("Voice");
        QString image = QStringLiteral("audioPresent");
        QString shield = {};
    };

    // Two rows, so 0 and 1 are the valid indexes at the start and an inserted row becomes row 2.
    // The abandoned edit checks that row 1 is still "Hall".
    std::vector<Row> rows = {Row {QStringLiteral("Studio")}, Row {QStringLiteral("Hall")}};
    bool acceptChecks = true;
    std::vector<std::string> reports;   // editing reports, in order
    // An entry is added before the outcome is known, so a refused change is listed too.
    std::vector<std::string> edits;     // setData calls: "<row>:<identifier>=<value>"

    int columnOf(const char* identifier) const
    {
        for (int column = 0; column < int(std::size(kColumns)); ++column)
            if (QLatin1String(kColumns[column].identifier) == QLatin1String(identifier))
                return column;
        return -1;
    }

    // The table is flat: a valid parent has no rows or columns under it, which keeps the model
    // from looking like a tree to the view and the model tester.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows.size()); }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(std::size(kColumns));
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && role == TableCell::IdentifierRole)
            return QString::fromLatin1(kColumns[section].identifier);
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        // Without the editable flag the view would refuse to open an editor, so text, secret,
        // check-box and combo-box columns carry it, while the plain and two-image columns stay
        // read-only.
        if (kColumns[index.column()].kind != Kind::Plain && kColumns[index.column()].kind != Kind::TwoImage)
            flags |= Qt::ItemIsEditable;
        return flags;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Rejects an index that is invalid, out of range or from another model, because the
        // lookups below index `rows` and `kColumns` without a check of their own.
        if (!checkIndex(index, CheckIndexOption::IndexIsValid))
            return {};
        const Row& row = rows[index.row()];
        const Kind kind = kColumns[index.column()].kind;
        // Answered before the switch because every column has a kind, whatever its other roles
        // hold.
        if (role == TableCell::KindRole)
            return int(kind);
        switch (kind) {
        case Kind::Text:
            return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(row.name) : QVariant();
        case Kind::SecureText:
            return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(row.secret) : QVariant();
        case Kind::CheckBox:
            // The state is given only under CheckStateRole, so the column has no text to draw
            // beside the box.
            return role == Qt::CheckStateRole ? QVariant(row.on ? Qt::Checked : Qt::Unchecked) : QVariant();
        case Kind::ComboBox:
            if (role == TableCell::ChoicesRole)
                return QStringList {QStringLiteral("Voice"), QStringLiteral("Audio")};
            return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(row.mode) : QVariant();
        case Kind::TwoImage:
            if (role == TableCell::ImageNameRole)
                return row.image;
            if (role == TableCell::SecondImageNameRole)
                return row.shield;
            return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
        default:
            return role == Qt::DisplayRole ? QVariant(QStringLiteral("note")) : QVariant();
        }
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        const char* identifier = kColumns[index.column()].identifier;
        // Checking the box in row 1 passes Qt::Checked, whose value is 2, and is logged as
        // "1:on=2". Other roles are logged as text, as in "0:mode=Audio".
        edits.push_back(std::to_string(index.row()) + ":" + identifier + "="
                        + (role == Qt::CheckStateRole ? std::to_string(value.toInt())
                                                      : value.toString().toStdString()));
        Row& row = rows[size_t(index.row())];
        switch (kColumns[index.column()].kind) {
        case Kind::Text:
            row.name = value.toString();
            break;
        case Kind::SecureText:
            row.secret = value.toString();
            break;
        case Kind::CheckBox:
            // A click flips the box before the model is asked, and `row.on` is still the old value
            // here, so the signal is what brings the two back together.
            if (!acceptChecks) {
                // Refused: the cell must show the stored state again.
                emit dataChanged(index, index);
                return false;
            }
            // Only a full check counts as on; an unchecked or partly checked value stores false.
            row.on = value.toInt() == Qt::Checked;
            break;
        case Kind::ComboBox:
            row.mode = value.toString();
            break;
        default:
            // Plain and two-image cells store nothing and send no signal, though the attempt is
            // already in `edits`.
            return false;
        }
        // Sent after the row is updated, so that a listener reading the cell during the signal
        // gets the new value.
        emit dataChanged(index, index);
        return true;
    }

    void insertRow(Row row)
    {
        // The first and last new row are both the old size: with two rows, the insertion is
        // announced as 2 to 2. The announcement has to come before the vector grows, or the row
        // count would change outside the begin and end pair.
        beginInsertRows({}, int(rows.size()), int(rows.size()));
        rows.push_back(std::move(row));
        endInsertRows();
    }
    // Writes to the rows directly instead of through `setData`, so nothing lands in `edits`. One
    // signal then covers the whole table, from (0, 0) to (1, 5) with two rows. It needs at least
    // one row, since the last corner is worked out from the row count.
    void changeAll(const std::function<void(Row&)>& change)
    {
        for (Row& row : rows)
            change(row);
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    }
    // Swaps in a new set of rows, which may be shorter or longer. The reset tells the view that
    // its old indexes no longer hold, so it can't rely on row signals to adjust its cells.
    void resetRows(std::vector<Row> newRows)
    {
        beginResetModel();
        rows = std::move(newRows);
        endResetModel();
    }

    void editorStarted() override { reports.push_back("editorStarted"); }
    // The field is known by its object name, so an entry reads "begin nameTextField" and shows
    // which field reported as well as when.
    void control_textShouldBeginEditing(QWidget* control) override
    {
        reports.push_back("begin " + control->objectName().toStdString());
    }
    void control_textShouldEndEditing(QWidget* control) override
    {
        reports.push_back("end " + control->objectName().toStdString());
    }
};

// The same table without the editing reports (the Incoming and Outgoing
// tables' controllers).
class SilentModel : public QStandardItemModel {
public:
    // A single cell is enough for the one edit made in this table.
    SilentModel() : QStandardItemModel(1, 1) {}
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Only the kind is added, so that the view treats the cell as text; the base class keeps
        // the value and stores the typed text.
        if (role == TableCell::KindRole)
            return int(Kind::Text);
        return QStandardItemModel::data(index, role);
    }
};

// Shows the model in a real, active window, because focus and key events are part of what is
// tested. Members are destroyed in reverse order, so the window and the table it owns go first,
// then the tester, and the model last, after everything that points to it.
class CellsTest : public ::testing::Test {
protected:
    CellsTest()
    {
        window.resize(800, 300);
        auto* layout = new QVBoxLayout(&window);
        table = new ZRSTableView(&window);
        table->setObjectName(QStringLiteral("cellTable"));
        layout->addWidget(table);
        table->setModel(&model);
        window.show();
        window.activateWindow();
        // Typing needs an active window. A fatal assertion can't be used in a constructor, so a
        // failure is recorded here and the test still runs.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    int column(const char* identifier) const { return table->columnWithIdentifier(QString::fromLatin1(identifier)); }
    // Gives null both when the view has no widget for the cell and when the widget is of another
    // class, since the cast passes null through.
    template <class Cell>
    Cell* cell(int row, const char* identifier) const
    {
        return qobject_cast<Cell*>(table->existingCell(row, column(identifier)));
    }
    // Looks the box up afresh on each call, so a test can use it after an insertion or a reset
    // without holding an old pointer.
    QCheckBox* checkBox(int row) const
    {
        auto* found = cell<CheckBoxCellView>(row, "on");
        return found ? found->button() : nullptr;
    }

    CellTestModel model;
    // Watches the model's signals and answers throughout the test; in this mode a broken model
    // rule ends the program instead of counting as one failed check.
    QAbstractItemModelTester tester {&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QWidget window;
    ZRSTableView* table = nullptr;
};

TEST_F(CellsTest, WidgetKindsGetCellWidgetsAndTextKindsDoNot)
{
    for (int row = 0; row < 2; ++row) {
        // Text cells have no standing widget; their field is there only while an edit is open.
        EXPECT_EQ(table->existingCell(row, column("name")), nullptr);
        EXPECT_EQ(table->existingCell(row, column("secret")), nullptr);
        EXPECT_EQ(table->existingCell(row, column("note")), nullptr);
        ASSERT_NE(checkBox(row), nullptr);
        EXPECT_EQ(checkBox(row)->objectName(), QStringLiteral("onCheckBox"));
        ASSERT_NE(cell<ComboBoxCellView>(row, "mode"), nullptr);
        EXPECT_EQ(cell<ComboBoxCellView>(row, "mode")->comboBox()->objectName(), QStringLiteral("modeComboBox"));
        ASSERT_NE(cell<TwoImageCellView>(row, "status"), nullptr);
    }
    // A name or row that doesn't exist gives -1 or null, so callers can test for it.
    EXPECT_EQ(table->columnWithIdentifier(QStringLiteral("missing")), -1);
    EXPECT_EQ(table->existingCell(5, column("on")), nullptr);
}

TEST_F(CellsTest, CheckBoxClickGoesToTheModelAndARefusalPutsTheBoxBack)
{
    checkBox(1)->click();
    EXPECT_EQ(model.edits, std::vector<std::string>({"1:on=2"}));
    EXPECT_TRUE(model.rows[1].on);
    EXPECT_TRUE(checkBox(1)->isChecked());

    // Row 0 starts unchecked, so the click would turn it on; both the stored value and the box
    // must still be off afterwards.
    model.acceptChecks = false;
    checkBox(0)->click();
    EXPECT_FALSE(model.rows[0].on);
    EXPECT_FALSE(checkBox(0)->isChecked());
}

TEST_F(CellsTest, ComboBoxOffersTheChoicesAndHandsTheChosenText)
{
    QComboBox* box = cell<ComboBoxCellView>(0, "mode")->comboBox();
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->currentText(), QStringLiteral("Voice"));
    // Setting the index from code doesn't emit `activated`, which Qt keeps for a choice by the
    // user, so the test sends it by hand. The single entry expected below shows that the index
    // change alone wasn't handed on.
    box->setCurrentIndex(1);
    emit box->activated(1);
    EXPECT_EQ(model.edits, std::vector<std::string>({"0:mode=Audio"}));
    EXPECT_EQ(model.rows[0].mode, QStringLiteral("Audio"));
}

TEST_F(CellsTest, CellWidgetsFollowChangesOfManyCellsRowsAndResets)
{
    // Kept across the change below, so the later checks show that this same widget is updated in
    // place.
    TwoImageCellView* status = cell<TwoImageCellView>(1, "status");
    EXPECT_EQ(status->imageView()->property("imageName").toString(), QStringLiteral("audioPresent"));
    EXPECT_EQ(status->secondImage()->property("imageName").toString(), QString());
    EXPECT_TRUE(status->secondImage()->pixmap().isNull());

    model.changeAll([](CellTestModel::Row& row) {
        row.on = true;
        row.image = QStringLiteral("audioAbsent");
        row.shield = QStringLiteral("halvekStatusRed");
    });
    EXPECT_TRUE(checkBox(0)->isChecked());
    EXPECT_TRUE(checkBox(1)->isChecked());
    EXPECT_EQ(status->imageView()->property("imageName").toString(), QStringLiteral("audioAbsent"));
    EXPECT_EQ(status->secondImage()->property("imageName").toString(), QStringLiteral("halvekStatusRed"));
    // The property holds just the name; a pixmap that isn't null shows that an image was found for
    // it.
    EXPECT_FALSE(status->secondImage()->pixmap().isNull());

    // The row arrives already checked, so its new cell must take its state from the model when it
    // is made, without a later change signal.
    model.insertRow(CellTestModel::Row {QStringLiteral("Booth"), {}, true});
    ASSERT_NE(checkBox(2), nullptr);
    EXPECT_TRUE(checkBox(2)->isChecked());

    // Goes from three rows to one. Row 0 was on after the change above and must now show the new
    // row's off state, and row 1 must have no cell left.
    model.resetRows({CellTestModel::Row {QStringLiteral("Only")}});
    ASSERT_NE(checkBox(0), nullptr);
    EXPECT_FALSE(checkBox(0)->isChecked());
    EXPECT_EQ(table->existingCell(1, column("on")), nullptr);
}

TEST_F(CellsTest, TextEditReportsStartFirstChangeAndEndThenCommits)
{
    // Both text kinds run through the same steps and differ in the field's class and in whether
    // the typed text is hidden.
    const struct {
        const char* identifier;
        const char* fieldName;
        bool hidden;
    } cases[] = {
        {"name", "nameTextField", false},
        {"secret", "secretTextField", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // Both passes share one model, so entries from the first would otherwise be counted in the
        // second.
        model.reports.clear();
        model.edits.clear();
        table->edit(model.index(0, column(c.identifier)));
        auto* field = table->findChild<QLineEdit*>(QString::fromLatin1(c.fieldName));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->echoMode() == QLineEdit::Password, c.hidden);
        EXPECT_EQ(c.hidden, qobject_cast<ZRSSecureTextField*>(field) != nullptr);
        // Opening the editor reports only its start; "begin" waits for the first typed character,
        // and the second character adds no further report.
        EXPECT_EQ(model.reports, std::vector<std::string>({"editorStarted"}));

        QTest::keyClicks(field, QStringLiteral("xy"));
        QTest::keyClick(field, Qt::Key_Return);
        QCoreApplication::processEvents();   // the view commits on its next turn
        const std::string name = c.fieldName;
        EXPECT_EQ(model.reports, std::vector<std::string>({"editorStarted", "begin " + name, "end " + name}));
        EXPECT_EQ(model.edits.size(), 1u);
        // Compares just the row and column part: for "name" that is 2 + 4 = 6 characters,
        // "0:name", which leaves the typed value out.
        EXPECT_EQ(model.edits.back().substr(0, 2 + std::strlen(c.identifier)), std::string("0:") + c.identifier);
    }
}

TEST_F(CellsTest, AbandonedEditEndsWithoutCommitting)
{
    table->edit(model.index(1, column("name")));
    auto* field = table->findChild<ZRSTextField*>(QStringLiteral("nameTextField"));
    ASSERT_NE(field, nullptr);
    // One character is typed first, since without a change there would be no "begin" to pair with
    // the "end".
    QTest::keyClicks(field, QStringLiteral("z"));
    QTest::keyClick(field, Qt::Key_Escape);
    QCoreApplication::processEvents();
    // Escape still reports the end, so the controller learns that editing is over even though no
    // value reaches `setData`.
    EXPECT_EQ(model.reports, std::vector<std::string>({"editorStarted", "begin nameTextField", "end nameTextField"}));
    EXPECT_TRUE(model.edits.empty());
    EXPECT_EQ(model.rows[1].name, QStringLiteral("Hall"));
}

TEST_F(CellsTest, FieldsReportNothingOutsideATableOrToASilentController)
{
    QWidget box;
    auto* layout = new QVBoxLayout(&box);
    auto* loose = new ZRSTextField(&box);
    auto* looseSecure = new ZRSSecureTextField(&box);
    layout->addWidget(loose);
    layout->addWidget(looseSecure);
    SilentModel silent;
    auto* silentTable = new ZRSTableView(&box);
    silentTable->setModel(&silent);
    layout->addWidget(silentTable);
    box.show();
    box.activateWindow();
    // This second window takes activation from the fixture's own, and its fields can't get
    // keyboard focus until it has.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&box));

    // The casts give the list a single element type, so that both field classes run through the
    // same checks.
    for (QLineEdit* field : {static_cast<QLineEdit*>(loose), static_cast<QLineEdit*>(looseSecure)}) {
        field->setFocus();
        EXPECT_TRUE(field->hasFocus());
        QTest::keyClicks(field, QStringLiteral("abc"));
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(field->text(), QStringLiteral("abc"));
    }
    silentTable->edit(silent.index(0, 0));
    // Found by type alone, as the editor opened on the line above is the field wanted.
    auto* inSilentTable = silentTable->findChild<ZRSTextField*>();
    ASSERT_NE(inSilentTable, nullptr);
    EXPECT_TRUE(inSilentTable->hasFocus());
    QTest::keyClicks(inSilentTable, QStringLiteral("Kick"));
    QTest::keyClick(inSilentTable, Qt::Key_Return);
    QCoreApplication::processEvents();
    // A standard item keeps its edit and display text as one value, so the default role reads back
    // what the editor stored.
    EXPECT_EQ(silent.index(0, 0).data().toString(), QStringLiteral("Kick"));
    // The fixture's model is still attached to its own table, so this also shows that no report
    // strayed to it.
    EXPECT_TRUE(model.reports.empty());
}

// Deleting a control takes it out of its parent cell, so the cell doesn't delete it again, and the
// accessor must then give null and not a dangling pointer. The first image outlives the second, so
// each reference is cleared on its own.
TEST_F(CellsTest, CellReferencesGoEmptyWhenTheirControlsGo)
{
    CheckBoxCellView check;
    ComboBoxCellView combo;
    TwoImageCellView images;
    delete check.button();
    delete combo.comboBox();
    delete images.secondImage();
    EXPECT_EQ(check.button(), nullptr);
    EXPECT_EQ(combo.comboBox(), nullptr);
    EXPECT_EQ(images.secondImage(), nullptr);
    EXPECT_NE(images.imageView(), nullptr);
}

} // namespace
} // namespace sorvel
