// FlexLine: a row of cells laid out by the flexible-box rules of CSS, on one
// line or, with `wrap`, on as many as it takes. The children are the cells,
// in order; a hidden child takes no room and no gap. Each child says how it flexes through the
// attached FlexLine.* properties; what it does not say comes from its
// implicit size, as CSS takes an item's content size.
//
// `FlexLine` (a C++ item compiled into Kestrune.Ui) is the row of cells that
// the rows of buttons, labels and fields use: the CSS flexible-box rules on a
// single line, or with `wrap` on as many lines as it takes (`flex_widths` holds
// the width resolution and `flex_line_breaks` the line breaking, both free of
// Qt). Properties: `reversed` (right to left, the mirror image, of every line),
// `wrap` (a line takes cells in order while their bases, each within its
// limits, and the gaps fit; a cell that fits no line makes one of its own; each
// line is then sized and justified as a line of its own, `gap` below the one
// before), `gap`, `padding` with `left_padding`, `right_padding`,
// `top_padding`, `bottom_padding` (a side left unset takes `padding`),
// `justify` (`Start`, `Center`, `End`; what is left over, negative when the
// cells overflow, goes before, around or after the cells) and `align` (those
// and `Stretch`, the default: every cell as high as the line within its own
// limits, at the top when its maximum is lower). A cell says how it flexes
// through the attached `FlexLine.preferred_width` (the base; default its
// `implicitWidth`), `FlexLine.minimum_width` (default the smaller of base and
// `implicitWidth`, so a cell shrinks below its content only when it says so),
// `FlexLine.maximum_width`, `FlexLine.grow` (0), `FlexLine.shrink` (1, weighted
// by the base), `FlexLine.preferred_height` (default its `implicitHeight` at
// the width it gets, measured), `FlexLine.minimum_height` and
// `FlexLine.maximum_height`. A hidden child is no cell and adds no gap; nor is
// a `Repeater`, only the items it makes. What the line reports: `implicitWidth`
// (the bases within their limits, gaps and paddings), `minimum_width`,
// `stretch` (the grow factors), `minimum_height`, `implicitHeight` (its height
// at its width, every line counted: each line as high as its tallest cell) and
// `height_for_width(w)`; with no visible cell all are 0. When wrapping,
// `minimum_width` is the widest cell minimum with the paddings; height beyond
// or short of what the lines need is shared among them equally, so one line is
// always as high as the item. It lays out at the window's polish;
// `force_layout()` does it at once.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickItem>

#include <limits>
#include <vector>

namespace kestrune::gui::inline qt {

// One cell along the line: its base (flex-basis) and limits, and how it takes
// a share of the width left over (grow) or missing (shrink, weighted by base).
struct FlexCell {
  double base = 0;
  double minimum = 0;
  double maximum = std::numeric_limits<double>::infinity();
  double grow = 0;
  double shrink = 1;
};

// The cells' widths for a line whose room for cells (width less paddings and
// gaps) is `room`: CSS's resolution of flexible lengths. A cell never ends
// below its minimum or above its maximum, the minimum winning when the two
// cross, so the widths may add up to more than the room (the line overflows).
std::vector<double> flex_widths(const std::vector<FlexCell>& cells, double room);

// How many cells each line takes when the cells wrap within `room` (the
// width less paddings) with `gap` between neighbours: a line takes cells in
// order while their bases, each held within its limits, and the gaps fit;
// a cell that does not fit alone still makes a line of its own.
std::vector<size_t> flex_line_breaks(const std::vector<FlexCell>& cells, double room, double gap);

class FlexLine;

// The attached FlexLine.* properties of a cell. A negative width or height
// (the default) is unset: the base then is the item's implicit width, the
// minimum width the smaller of that base and the implicit width (a cell
// shrinks below its content only when it says so), and the height the item's
// implicit height at the width it gets.
class FlexLineAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(qreal preferred_width MEMBER preferred_width NOTIFY changed)
  Q_PROPERTY(qreal minimum_width MEMBER minimum_width NOTIFY changed)
  Q_PROPERTY(qreal maximum_width MEMBER maximum_width NOTIFY changed)
  Q_PROPERTY(qreal grow MEMBER grow NOTIFY changed)
  Q_PROPERTY(qreal shrink MEMBER shrink NOTIFY changed)
  Q_PROPERTY(qreal preferred_height MEMBER preferred_height NOTIFY changed)
  Q_PROPERTY(qreal minimum_height MEMBER minimum_height NOTIFY changed)
  Q_PROPERTY(qreal maximum_height MEMBER maximum_height NOTIFY changed)
 public:
  // Any change lays out the line that holds the cell.
  explicit FlexLineAttached(QObject* item);
  static constexpr qreal unbounded = std::numeric_limits<qreal>::infinity();
  qreal preferred_width = -1;
  qreal minimum_width = -1;
  qreal maximum_width = unbounded;
  qreal grow = 0;
  qreal shrink = 1;
  qreal preferred_height = -1;
  qreal minimum_height = 0;
  qreal maximum_height = unbounded;
 Q_SIGNALS:
  void changed();
};

class FlexLine : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(kestrune::gui::qt::FlexLineAttached)
  // Right to left: the first cell at the right edge, every rectangle the
  // mirror image of the one it has otherwise (with equal side paddings).
  Q_PROPERTY(bool reversed READ reversed WRITE set_reversed NOTIFY layout_changed)
  // Cells that do not fit go on further lines, `gap` below; each line is
  // then sized, justified and mirrored as a line of its own.
  Q_PROPERTY(bool wrap READ wrap WRITE set_wrap NOTIFY layout_changed)
  Q_PROPERTY(qreal gap READ gap WRITE set_gap NOTIFY layout_changed)
  // `padding` serves every side whose own padding is not set.
  Q_PROPERTY(qreal padding READ padding WRITE set_padding NOTIFY layout_changed)
  Q_PROPERTY(qreal left_padding READ left_padding WRITE set_left_padding RESET reset_left_padding NOTIFY layout_changed)
  Q_PROPERTY(
      qreal right_padding READ right_padding WRITE set_right_padding RESET reset_right_padding NOTIFY layout_changed)
  Q_PROPERTY(qreal top_padding READ top_padding WRITE set_top_padding RESET reset_top_padding NOTIFY layout_changed)
  Q_PROPERTY(qreal bottom_padding READ bottom_padding WRITE set_bottom_padding RESET reset_bottom_padding NOTIFY
                 layout_changed)
  // Where the cells stand along the line (Start, Center, End; the start is
  // the right edge when reversed) and across it (also Stretch, the default:
  // every cell as high as the line within its own height limits). Height
  // beyond or short of what the lines need is shared equally among them.
  Q_PROPERTY(Alignment justify READ justify WRITE set_justify NOTIFY layout_changed)
  Q_PROPERTY(Alignment align READ align WRITE set_align NOTIFY layout_changed)
  // The line's width limits: the cells' minimums (implicitWidth holds their
  // bases) with the gaps and paddings, or when wrapping the widest minimum
  // with the paddings; and the sum of the grow factors.
  Q_PROPERTY(qreal minimum_width READ minimum_width NOTIFY size_hints_changed)
  Q_PROPERTY(qreal stretch READ stretch NOTIFY size_hints_changed)
  // The tallest cell's minimum height with the paddings; implicitHeight is
  // the height of every line at the current width.
  Q_PROPERTY(qreal minimum_height READ minimum_height NOTIFY size_hints_changed)

 public:
  enum Alignment { Start, Center, End, Stretch };
  Q_ENUM(Alignment)

  explicit FlexLine(QQuickItem* parent = nullptr);
  ~FlexLine() override;
  static FlexLineAttached* qmlAttachedProperties(QObject* item) { return new FlexLineAttached(item); }

  bool reversed() const { return reversed_; }
  bool wrap() const { return wrap_; }
  qreal gap() const { return gap_; }
  qreal padding() const { return padding_; }
  qreal left_padding() const { return side(left_); }
  qreal right_padding() const { return side(right_); }
  qreal top_padding() const { return side(top_); }
  qreal bottom_padding() const { return side(bottom_); }
  Alignment justify() const { return justify_; }
  Alignment align() const { return align_; }
  qreal minimum_width() const { return minimum_width_; }
  qreal stretch() const { return stretch_; }
  qreal minimum_height() const { return minimum_height_; }

  void set_reversed(bool v) { assign(reversed_, v); }
  void set_wrap(bool v) { assign(wrap_, v); }
  void set_gap(qreal v) { assign(gap_, v); }
  void set_padding(qreal v) { assign(padding_, v); }
  // A side's own padding; negative (the reset) gives it `padding` again.
  void set_left_padding(qreal v) { assign(left_, v); }
  void set_right_padding(qreal v) { assign(right_, v); }
  void set_top_padding(qreal v) { assign(top_, v); }
  void set_bottom_padding(qreal v) { assign(bottom_, v); }
  void reset_left_padding() { assign(left_, qreal(-1)); }
  void reset_right_padding() { assign(right_, qreal(-1)); }
  void reset_top_padding() { assign(top_, qreal(-1)); }
  void reset_bottom_padding() { assign(bottom_, qreal(-1)); }
  void set_justify(Alignment v) { assign(justify_, v); }
  void set_align(Alignment v) { assign(align_, v); }

  // The height were it `width` wide, every line counted: each cell measured
  // at the width it would get there. The cells keep the widths they have.
  Q_INVOKABLE qreal height_for_width(qreal width);
  // Lays the cells out now rather than at the window's next polish.
  Q_INVOKABLE void force_layout();

  // Called by a cell whose attached properties changed.
  void cell_changed();

 Q_SIGNALS:
  void layout_changed();
  void size_hints_changed();

 protected:
  void updatePolish() override;
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

 private:
  struct Cell {
    QQuickItem* item;
    FlexCell width;
    qreal preferred_height;  // negative: measured
    qreal minimum_height;
    qreal maximum_height;
  };
  // One line of cells as laid out at some width.
  struct Line {
    size_t first;
    size_t count;
    std::vector<double> widths;
    qreal height;  // the tallest cell, without paddings
  };
  std::vector<Cell> cells() const;
  std::vector<Line> lines_at(const std::vector<Cell>& cells, qreal width);
  qreal measure(const Cell& cell, qreal width);
  qreal total_height(const std::vector<Line>& lines) const;
  void layout();
  void invalidate();
  qreal side(qreal own) const { return own >= 0 ? own : padding_; }
  template <class T>
  void assign(T& member, T value) {
    if (member == value) return;
    member = value;
    Q_EMIT layout_changed();
    invalidate();
  }

  bool reversed_ = false;
  bool wrap_ = false;
  qreal gap_ = 0;
  qreal padding_ = 0;
  qreal left_ = -1, right_ = -1, top_ = -1, bottom_ = -1;
  Alignment justify_ = Start;
  Alignment align_ = Stretch;
  qreal minimum_width_ = 0;
  qreal stretch_ = 0;
  qreal minimum_height_ = 0;
  bool laying_out_ = false;
};

}  // namespace kestrune::gui::inline qt
