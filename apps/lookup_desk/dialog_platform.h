// The few dialog services the client needs, in the shape of a resource-based
// dialog toolkit (controls by numeric id, positions in dialog units), laid
// over Qt Widgets.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QString>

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

// A fixed-pitch font of the given size, the named family when present.
QFont fixedFont(const char* family, int points);

// Gives a control its numeric id, by which the calls below find it.
void setControlId(QWidget* control, int id);
QWidget* control(QWidget* dialog, int id);

// An edit takes at most chars characters, and only those the wire text can
// carry: anything else would reach the server as "?", a wildcard.
void limitEditText(QWidget* dialog, int id, int chars);

// Text of an edit control, at most size - 1 bytes, NUL-terminated; an
// unknown id gives an empty text.
void dlgItemText(QWidget* dialog, int id, char* text, int size);
void setDlgItemText(QWidget* dialog, int id, const QString& text);

// List box calls: reset, append a row, current selection (-1 for none).
void listBoxReset(QWidget* dialog, int id);
void listBoxAddString(QWidget* dialog, int id, const char* row);
int listBoxCurSel(QWidget* dialog, int id);

// The application icon (icon 128), drawn once.
const QIcon& applicationIcon();

} // namespace dlg
