/*
 * Builds the launcher's look: fonts with fallback families, palette colouring, plain-text labels,
 * flat stylesheet buttons from a ButtonLook, padding holders, and a centred window position.
 * Widgets are returned without a parent unless one is passed, so the layout they are added to
 * takes ownership.
 */
#include "launcher/ui_style.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace vesk::launcher::ui {

QFont ui_font(int point_size, bool bold) {
  QFont font;
  // Families are tried in order, and the style hint lets the system choose a sans-serif when none
  // of them is installed.
  font.setFamilies({"Segoe UI", "Noto Sans", "DejaVu Sans", "Liberation Sans"});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

QFont mono_font(int point_size, bool bold) {
  QFont font;
  font.setFamilies({"Consolas", "DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

void set_colors(QWidget* widget, const QColor& text, const QColor& background) {
  QPalette palette = widget->palette();
  // Text and background are set for the window, text-entry and button roles, so one call serves
  // labels, text edits and buttons alike.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) palette.setColor(role, text);
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) palette.setColor(role, background);
  widget->setPalette(palette);
  // Without auto-fill the widget would not paint the Window background colour it was just given.
  widget->setAutoFillBackground(true);
}

QLabel* make_label(const QString& text, const QFont& font, const QColor& text_color, const QColor& background,
                   QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  // Plain text keeps any markup in the string from being rendered as rich text.
  label->setTextFormat(Qt::PlainText);
  set_colors(label, text_color, background);
  return label;
}

QPushButton* make_button(const QString& text, const ButtonLook& look, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(look.font);
  button->setCursor(Qt::PointingHandCursor);
  // Focus is taken only by Tab, so clicking a button leaves keyboard focus where it was.
  button->setFocusPolicy(Qt::TabFocus);
  const QColor active_text = look.active_text.isValid() ? look.active_text : look.text;
  // The two-string arg fills %1 and %2, then %3 takes pad_y and %4 takes pad_x in CSS
  // vertical-then-horizontal order. For example, the defaults give "padding: 7px 10px".
  button->setStyleSheet(QString("QPushButton { color: %1; background-color: %2; border: none; padding: %3px %4px; }"
                                "QPushButton:pressed { color: %5; background-color: %6; }")
                            .arg(look.text.name(), look.background.name())
                            .arg(look.pad_y)
                            .arg(look.pad_x)
                            .arg(active_text.name(), look.active_background.name()));
  return button;
}

QWidget* padded(QWidget* inner, int left, int top, int right, int bottom, Qt::Alignment align) {
  auto* holder = new QWidget;
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  layout->addWidget(inner, 0, align);
  return holder;
}

QPoint centred_position(int width, int height) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen the area equals the window, and the result is (0,0).
  const QRect area = screen ? screen->geometry() : QRect(0, 0, width, height);
  // Floor division, also when the screen is smaller than the window.
  const auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  // For example, a 1920-wide screen and a 520-wide window give x 700. A difference of -101 gives
  // -51 where plain division would give -50.
  return {area.x() + floor_half(area.width() - width), area.y() + floor_half(area.height() - height)};
}

}  // namespace vesk::launcher::ui
