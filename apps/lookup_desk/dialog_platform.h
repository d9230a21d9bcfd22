// The few dialog services the client needs, in the shape of a resource-based
// dialog toolkit (controls by numeric id, positions in dialog units), laid
// over Qt Widgets.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QByteArrayList>
#include <QDialog>
#include <QFont>
#include <QList>
#include <QPair>
#include <QRect>
#include <QString>

#include <deque>
#include <unordered_map>
#include <vector>

class QListView;
class QWidget;

namespace dlg {

// Dialog units scale with the dialog's font: a quarter of its average
// character width across, an eighth of its height down.
class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    QRect rect(int x, int y, int width, int height) const;
    QSize size(int width, int height) const;

  private:
    double baseX_;
    double baseY_;
};

// A fixed-pitch font of the given size: the named family when it is one,
// else the first installed family whose printable Latin-1 characters all
// have one advance. Font flags are not trusted: fontconfig leaves some
// monospaced families (Noto Sans Mono) unflagged and flags others wrongly.
QFont fixedFont(const char* family, int points);
// True when every printable Latin-1 character has the same advance.
bool hasFixedAdvances(const QFont& font);

// The rows of a list box. A row is either a record of the client's list,
// its text formatted only when the view asks for it, or a UTF-8 text of its
// own (a row whose values did not fit their record, or one that changes).
// So a record's row costs a pointer beside the record; the records must
// outlive their rows (clear() first, then free them).
class RowListModel : public QAbstractListModel {
  public:
    // A record's row as the list shows it.
    using Format = QString (*)(const void* record);
    // Rows told by position in a batch of records.
    using Texts = QList<QPair<int, QByteArray>>;

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void clear();
    void append(const QByteArrayList& rows);
    // Rows of records, each shown as format writes it unless texts gives
    // its text (a null record must have one).
    void appendRecords(const QList<const void*>& records, const Texts& texts, Format format);
    // Row index in the order the rows came.
    void setRow(int index, const QByteArray& row);
    // Shown row r is the row that came r-th in order[r]; empty: as they came.
    void setOrder(std::vector<int> order);
    // The row that came index-th (its record's place in its list) for a shown row.
    int arrivedIndex(int shown) const;
    QString text(int shown) const;
    int count() const { return static_cast<int>(records_.size()); }

  private:
    // Chunked, so a long list never holds its rows twice while it grows.
    std::deque<const void*> records_;
    std::unordered_map<int, QByteArray> texts_; // by arrival index
    Format format_ = nullptr;
    std::vector<int> order_;
};

// A list view for rows of one height, over its own RowListModel.
QListView* createListBox(QWidget* parent);
RowListModel* listBoxRows(QWidget* listBox);

// Gives a control its numeric id, by which the calls below find it.
void setControlId(QWidget* control, int id);
QWidget* control(QWidget* dialog, int id);

// An edit takes at most chars characters, and no more than chars bytes of
// UTF-8 (the handlers' fields).
void limitEditText(QWidget* dialog, int id, int chars);

// Text of an edit control, at most size - 1 bytes, NUL-terminated; an
// unknown id gives an empty text.
void dlgItemText(QWidget* dialog, int id, char* text, int size);
void setDlgItemText(QWidget* dialog, int id, const QString& text);

// List box calls: reset, append a row, current selection (-1 for none),
// the row texts.
void listBoxReset(QWidget* dialog, int id);
void listBoxAddString(QWidget* dialog, int id, const char* row);
int listBoxCurSel(QWidget* dialog, int id);
int listBoxCount(QWidget* dialog, int id);
QString listBoxText(QWidget* dialog, int id, int row);

// The application icon (icon 128), drawn once.
const QIcon& applicationIcon();

} // namespace dlg
