#pragma once
// Fonts, colours and small layout helpers shared by the launcher's two windows.
#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace vesk::launcher::ui {

// Segoe UI where it exists; otherwise the closest sans-serif the system has.
QFont ui_font(int point_size, bool bold = false);
// Consolas where it exists; otherwise a monospaced font.
QFont mono_font(int point_size, bool bold = false);

// Paints the widget's text and background.
void set_colors(QWidget* widget, const QColor& text, const QColor& background);

QLabel* make_label(const QString& text, const QFont& font, const QColor& text_color, const QColor& background,
                   QWidget* parent = nullptr);

struct ButtonLook {
  QFont font;
  QColor text;
  QColor background;
  QColor active_background;
  QColor active_text;  // invalid: same as text
  int pad_x = 10;
  int pad_y = 7;
};
// A flat button with a hand cursor that takes the active colours while pressed.
QPushButton* make_button(const QString& text, const ButtonLook& look, QWidget* parent = nullptr);

// Wraps a widget in a transparent holder with outer padding, as packing with padx/pady does.
QWidget* padded(QWidget* inner, int left, int top, int right, int bottom, Qt::Alignment align = {});

// Top-left corner that centres a window of the given size on the primary screen (rounded down).
QPoint centred_position(int width, int height);

}  // namespace vesk::launcher::ui
