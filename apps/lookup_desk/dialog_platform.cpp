/*
 * Supplies dialog services over Qt Widgets: layout units, a fixed-pitch font, the model behind
 * list boxes, and calls that reach a control by number. setControlId stores the number as a
 * property, control() searches for it, and the edit and list box calls go through control() and
 * treat a missing control as an empty one. In RowListModel, records_ and texts_ are indexed by
 * order of arrival and order_ alone maps shown rows to it, so sorting moves no row data.
 */
#include "apps/lookup_desk/dialog_platform.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QIcon>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QValidator>

#include <algorithm>
#include <cstring>

namespace dlg {
namespace {

const char* ID_PROPERTY = "controlId";

// The form's text is read as UTF-8; the operations choose the character
// set it goes out in.
QByteArray toWire(const QString& text) {
    return text.toUtf8();
}

// Any character, as long as the UTF-8 fits the field the handlers read.
class WireTextValidator : public QValidator {
  public:
    WireTextValidator(int bytes, QObject* parent) : QValidator(parent), bytes_(bytes) {}
    // Invalid, not Intermediate, makes the line edit refuse the keystroke. With a limit of 16,
    // nine two-byte letters (18 bytes) are refused although they are fewer than 16 characters.
    State validate(QString& text, int&) const override {
        return text.toUtf8().size() <= bytes_ ? Acceptable : Invalid;
    }

  private:
    int bytes_;
};

} // namespace

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetricsF m(font);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    baseX_ = m.horizontalAdvance(QString::fromLatin1(alphabet)) / 52.0;
    baseY_ = m.height();
}

// With baseX_ 7 and baseY_ 16, x 10 becomes 17.5, rounded to 18, and y 8 becomes 16. The extent is
// rounded on its own, so equal sizes stay equal wherever they stand.
QRect DialogUnits::rect(int x, int y, int width, int height) const {
    return QRect(QPoint(qRound(x * baseX_ / 4), qRound(y * baseY_ / 8)), size(width, height));
}

QSize DialogUnits::size(int width, int height) const {
    return QSize(qRound(width * baseX_ / 4), qRound(height * baseY_ / 8));
}

bool hasFixedAdvances(const QFont& font) {
    QFontMetricsF m(font);
    const qreal advance = m.horizontalAdvance(QLatin1Char('M'));
    if (advance <= 0) return false;
    for (int c = 0x20; c <= 0xFF; c++) {
        if (c >= 0x7F && c < 0xA0) continue;
        if (qAbs(m.horizontalAdvance(QChar(c)) - advance) > 0.01) return false;
    }
    return true;
}

QFont fixedFont(const char* family, int points) {
    QFont font(QString::fromLatin1(family), points);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    if (hasFixedAdvances(font)) return font;
    QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    system.setPointSize(points);
    if (hasFixedAdvances(system)) return system;
    // Families named as monospaced first, then the rest.
    QStringList families = QFontDatabase::families();
    std::stable_partition(families.begin(), families.end(), [](const QString& f) {
        return f.contains(QLatin1String("Mono"), Qt::CaseInsensitive);
    });
    for (const QString& f : families) {
        QFont candidate(f, points);
        if (hasFixedAdvances(candidate)) return candidate;
    }
    return font; // none installed: columns will not line up, but rows still read
}

int RowListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= count()) return {};
    return text(index.row());
}

void RowListModel::clear() {
    if (records_.empty()) return;
    beginResetModel();
    // Swapping with empty containers lets the memory go, which clear() need not do. The records
    // are only forgotten, not freed; they belong to the caller.
    std::deque<const void*>().swap(records_);
    std::unordered_map<int, QByteArray>().swap(texts_);
    std::vector<int>().swap(order_);
    format_ = nullptr;
    endResetModel();
}

void RowListModel::append(const QByteArrayList& rows) {
    if (rows.isEmpty()) return;
    const int first = count();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    for (const QByteArray& row : rows) {
        // The text is stored under the index the row is about to get, so this must come before
        // push_back raises count(). The null record keeps the place.
        texts_[count()] = row;
        records_.push_back(nullptr);
    }
    endInsertRows();
}

void RowListModel::appendRecords(const QList<const void*>& records, const Texts& texts,
                                 Format format) {
    if (records.isEmpty()) return;
    const int first = count();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(records.size()) - 1);
    records_.insert(records_.end(), records.begin(), records.end());
    // Positions in texts count from the start of this batch: with 100 rows present, position 2 is
    // row 102.
    for (const auto& [at, row] : texts)
        texts_[first + at] = row;
    if (format != nullptr) format_ = format;
    endInsertRows();
}

void RowListModel::setRow(int index, const QByteArray& text) {
    if (index < 0 || index >= count()) return;
    texts_[index] = text;
    int shown = index;
    // The view needs the shown row: with order_ {2, 0, 1}, the row that came as 0 is shown as row
    // 1.
    if (!order_.empty())
        shown = static_cast<int>(std::find(order_.begin(), order_.end(), index) - order_.begin());
    QModelIndex at = this->index(shown);
    emit dataChanged(at, at, {Qt::DisplayRole});
}

void RowListModel::setOrder(std::vector<int> order) {
    // A reset makes views drop their selection and current row, so it is skipped when arrival
    // order is already in use and asked for again.
    if (order.empty() && order_.empty()) return;
    beginResetModel();
    order_ = std::move(order);
    endResetModel();
}

// Rows past the end of order_, such as those appended after a sort, show at their own arrival
// index. With order_ {2, 0, 1}, shown row 0 gives 2 and shown row 5 gives 5.
int RowListModel::arrivedIndex(int shown) const {
    return shown >= 0 && static_cast<size_t>(shown) < order_.size()
               ? order_[static_cast<size_t>(shown)]
               : shown;
}

QString RowListModel::text(int shown) const {
    const int at = arrivedIndex(shown);
    if (at < 0 || at >= count()) return {};
    // A row's own text wins over its record, which is how setRow can change a record's row.
    if (auto own = texts_.find(at); own != texts_.end()) return QString::fromUtf8(own->second);
    const void* record = records_[static_cast<size_t>(at)];
    return record != nullptr && format_ != nullptr ? format_(record) : QString();
}

QListView* createListBox(QWidget* parent) {
    auto* view = new QListView(parent);
    view->setModel(new RowListModel(view));
    // Every row has the one height of the fixed-pitch font: no row is
    // measured on its own.
    view->setUniformItemSizes(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return view;
}

RowListModel* listBoxRows(QWidget* listBox) {
    auto* view = qobject_cast<QListView*>(listBox);
    return view != nullptr ? dynamic_cast<RowListModel*>(view->model()) : nullptr;
}

void setControlId(QWidget* control, int id) {
    control->setProperty(ID_PROPERTY, id);
}

QWidget* control(QWidget* dialog, int id) {
    // The search includes nested widgets and takes the first match. An unset property reads as 0,
    // so ids must be unique and not 0.
    for (QWidget* w : dialog->findChildren<QWidget*>())
        if (w->property(ID_PROPERTY).toInt() == id) return w;
    return nullptr;
}

void limitEditText(QWidget* dialog, int id, int chars) {
    if (auto* edit = qobject_cast<QLineEdit*>(control(dialog, id))) {
        edit->setMaxLength(chars);
        edit->setValidator(new WireTextValidator(chars, edit));
    }
}

// The buffer needs room for at least one byte, since it is emptied before anything is checked. A
// size of 17 takes at most 16 bytes and the terminator.
void dlgItemText(QWidget* dialog, int id, char* text, int size) {
    text[0] = '\0';
    auto* edit = qobject_cast<QLineEdit*>(control(dialog, id));
    if (edit == nullptr || size <= 0) return;
    QByteArray bytes = toWire(edit->text());
    size_t n = std::min<size_t>(static_cast<size_t>(bytes.size()), static_cast<size_t>(size - 1));
    memcpy(text, bytes.constData(), n);
    text[n] = '\0';
}

void setDlgItemText(QWidget* dialog, int id, const QString& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(control(dialog, id))) edit->setText(text);
}

void listBoxReset(QWidget* dialog, int id) {
    if (RowListModel* rows = listBoxRows(control(dialog, id))) rows->clear();
}

void listBoxAddString(QWidget* dialog, int id, const char* row) {
    if (RowListModel* rows = listBoxRows(control(dialog, id))) rows->append({QByteArray(row)});
}

int listBoxCurSel(QWidget* dialog, int id) {
    auto* view = qobject_cast<QListView*>(control(dialog, id));
    if (view == nullptr || view->selectionModel() == nullptr) return -1;
    QModelIndex current = view->currentIndex();
    // A current index can remain without being selected, so both are tested. The result is a shown
    // row; arrivedIndex() leads from it to the record.
    return current.isValid() && view->selectionModel()->isSelected(current) ? current.row() : -1;
}

int listBoxCount(QWidget* dialog, int id) {
    RowListModel* rows = listBoxRows(control(dialog, id));
    return rows != nullptr ? rows->count() : 0;
}

QString listBoxText(QWidget* dialog, int id, int row) {
    RowListModel* rows = listBoxRows(control(dialog, id));
    if (rows == nullptr || row < 0 || row >= rows->count()) return {};
    return rows->text(row);
}

const QIcon& applicationIcon() {
    // Built on the first call and kept. QPixmap needs the GUI application, so the first call must
    // come after that exists.
    static const QIcon icon = [] {
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(30, 80, 150));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(1, 1, 30, 30, 5, 5);
        p.setPen(QPen(Qt::white, 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(6, 6, 14, 14); // a magnifier
        p.drawLine(18, 18, 26, 26);
        return QIcon(pixmap);
    }();
    return icon;
}

} // namespace dlg
