#include "apps/lookup_desk/dialog_platform.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QValidator>

#include <cstring>

namespace dlg {
namespace {

const char* ID_PROPERTY = "controlId";

// The text of the form travels as ISO 8859-1, the character set that
// untagged DICOM text is read in by most peers.
QByteArray toWire(const QString& text) {
    return text.toLatin1();
}

class WireTextValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& text, int&) const override {
        for (QChar c : text)
            if (c.unicode() > 0xFF) return Invalid;
        return Acceptable;
    }
};

} // namespace

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetricsF m(font);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    baseX_ = m.horizontalAdvance(QString::fromLatin1(alphabet)) / 52.0;
    baseY_ = m.height();
}

QRect DialogUnits::rect(int x, int y, int width, int height) const {
    return QRect(QPoint(qRound(x * baseX_ / 4), qRound(y * baseY_ / 8)), size(width, height));
}

QSize DialogUnits::size(int width, int height) const {
    return QSize(qRound(width * baseX_ / 4), qRound(height * baseY_ / 8));
}

QFont fixedFont(const char* family, int points) {
    QFont font(QString::fromLatin1(family), points);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    if (!QFontInfo(font).fixedPitch()) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSize(points);
    }
    return font;
}

void setControlId(QWidget* control, int id) {
    control->setProperty(ID_PROPERTY, id);
}

QWidget* control(QWidget* dialog, int id) {
    for (QWidget* w : dialog->findChildren<QWidget*>())
        if (w->property(ID_PROPERTY).toInt() == id) return w;
    return nullptr;
}

void limitEditText(QWidget* dialog, int id, int chars) {
    if (auto* edit = qobject_cast<QLineEdit*>(control(dialog, id))) {
        edit->setMaxLength(chars);
        edit->setValidator(new WireTextValidator(edit));
    }
}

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
    if (auto* list = qobject_cast<QListWidget*>(control(dialog, id))) list->clear();
}

void listBoxAddString(QWidget* dialog, int id, const char* row) {
    if (auto* list = qobject_cast<QListWidget*>(control(dialog, id)))
        list->addItem(QString::fromLatin1(row));
}

int listBoxCurSel(QWidget* dialog, int id) {
    auto* list = qobject_cast<QListWidget*>(control(dialog, id));
    if (list == nullptr) return -1;
    QListWidgetItem* item = list->currentItem();
    return item != nullptr && item->isSelected() ? list->row(item) : -1;
}

const QIcon& applicationIcon() {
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
