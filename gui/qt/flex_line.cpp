#include "gui/qt/flex_line.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::gui::inline qt {

namespace {

// Sums differing by less than this are equal: the widths are fractions of
// pixels and only the sign of a sum of corrections matters.
constexpr double tiny = 1e-9;

double clamp_cell(double v, double minimum, double maximum) { return std::max(std::min(v, maximum), minimum); }

}  // namespace

// CSS's "resolve the flexible lengths" on one line: freeze what cannot flex,
// share out the free room by grow factor (or the shortfall by shrink factor
// times base), clamp to the limits, freeze the cells that the overall
// correction points at, and share again among the rest.
std::vector<double> flex_widths(const std::vector<FlexCell>& cells, double room) {
  const size_t n = cells.size();
  std::vector<double> target(n);
  std::vector<bool> frozen(n, false);
  double hypothetical = 0;
  for (size_t i = 0; i < n; ++i) hypothetical += clamp_cell(cells[i].base, cells[i].minimum, cells[i].maximum);
  const bool growing = hypothetical < room;
  auto factor = [&](size_t i) { return growing ? cells[i].grow : cells[i].shrink; };
  for (size_t i = 0; i < n; ++i) {
    const auto& c = cells[i];
    target[i] = c.base;
    const double hyp = clamp_cell(c.base, c.minimum, c.maximum);
    if (factor(i) <= 0 || (growing && c.base > hyp) || (!growing && c.base < hyp)) {
      frozen[i] = true;
      target[i] = hyp;
    }
  }
  auto used = [&] {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += frozen[i] ? target[i] : cells[i].base;
    return sum;
  };
  const double initial_free = room - used();
  for (;;) {
    if (std::all_of(frozen.begin(), frozen.end(), [](bool f) { return f; })) break;
    double free = room - used();
    double factors = 0;
    for (size_t i = 0; i < n; ++i)
      if (!frozen[i]) factors += factor(i);
    // Factors that add up to less than one take only that part of the room.
    if (factors < 1) {
      const double part = initial_free * factors;
      if (std::abs(part) < std::abs(free)) free = part;
    }
    double scaled_sum = 0;
    for (size_t i = 0; i < n; ++i)
      if (!frozen[i]) scaled_sum += cells[i].shrink * cells[i].base;
    for (size_t i = 0; i < n; ++i) {
      if (frozen[i]) continue;
      target[i] = cells[i].base;
      if (growing && factors > 0) {
        target[i] += free * cells[i].grow / factors;
      } else if (!growing && scaled_sum > 0) {
        target[i] += free * cells[i].shrink * cells[i].base / scaled_sum;
      }
    }
    double correction = 0;
    std::vector<int> violation(n, 0);
    for (size_t i = 0; i < n; ++i) {
      if (frozen[i]) continue;
      const double clamped = std::max(clamp_cell(target[i], cells[i].minimum, cells[i].maximum), 0.0);
      if (clamped > target[i]) violation[i] = 1;
      if (clamped < target[i]) violation[i] = -1;
      correction += clamped - target[i];
      target[i] = clamped;
    }
    for (size_t i = 0; i < n; ++i) {
      if (frozen[i]) continue;
      if (std::abs(correction) < tiny || (correction > 0 && violation[i] > 0) || (correction < 0 && violation[i] < 0))
        frozen[i] = true;
    }
  }
  return target;
}

std::vector<size_t> flex_line_breaks(const std::vector<FlexCell>& cells, double room, double gap) {
  std::vector<size_t> counts;
  double used = 0;
  for (const auto& c : cells) {
    const double w = clamp_cell(c.base, c.minimum, c.maximum);
    if (!counts.empty() && used + gap + w <= room + tiny) {
      used += gap + w;
      ++counts.back();
    } else {
      counts.push_back(1);
      used = w;
    }
  }
  return counts;
}

FlexLineAttached::FlexLineAttached(QObject* item) : QObject(item) {
  connect(this, &FlexLineAttached::changed, this, [this] {
    if (auto* cell = qobject_cast<QQuickItem*>(parent()))
      if (auto* line = qobject_cast<FlexLine*>(cell->parentItem())) line->cell_changed();
  });
}

FlexLine::FlexLine(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, false); }

// The children outlive this part of the item: ~QQuickItem unparents them, and
// a change of theirs must not reach a FlexLine that is no longer one.
FlexLine::~FlexLine() {
  for (QQuickItem* child : childItems()) disconnect(child, nullptr, this, nullptr);
}

void FlexLine::cell_changed() { invalidate(); }

void FlexLine::invalidate() {
  if (laying_out_) return;
  polish();
}

void FlexLine::componentComplete() {
  QQuickItem::componentComplete();
  layout();
}

void FlexLine::updatePolish() { layout(); }

void FlexLine::force_layout() { layout(); }

void FlexLine::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemChildAddedChange) {
    QQuickItem* child = value.item;
    connect(child, &QQuickItem::implicitWidthChanged, this, &FlexLine::invalidate);
    connect(child, &QQuickItem::implicitHeightChanged, this, &FlexLine::invalidate);
    connect(child, &QQuickItem::visibleChanged, this, &FlexLine::invalidate);
    invalidate();
  } else if (change == ItemChildRemovedChange) {
    disconnect(value.item, nullptr, this, nullptr);
    invalidate();
  }
  QQuickItem::itemChange(change, value);
}

void FlexLine::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
  QQuickItem::geometryChange(new_geometry, old_geometry);
  if (new_geometry.size() != old_geometry.size()) invalidate();
}

std::vector<FlexLine::Cell> FlexLine::cells() const {
  std::vector<Cell> out;
  const FlexLineAttached defaults(nullptr);
  for (QQuickItem* item : childItems()) {
    // A Repeater makes cells beside itself and is none.
    if (!item->isVisible() || item->inherits("QQuickRepeater")) continue;
    const auto* a = qobject_cast<FlexLineAttached*>(qmlAttachedPropertiesObject<FlexLine>(item, false));
    if (a == nullptr) a = &defaults;
    Cell cell{item, {}, a->preferred_height, a->minimum_height, a->maximum_height};
    const double implicit = item->implicitWidth();
    cell.width.base = a->preferred_width >= 0 ? a->preferred_width : implicit;
    cell.width.minimum = a->minimum_width >= 0 ? a->minimum_width : std::min(implicit, cell.width.base);
    cell.width.maximum = a->maximum_width;
    cell.width.grow = a->grow;
    cell.width.shrink = a->shrink;
    out.push_back(cell);
  }
  return out;
}

std::vector<FlexLine::Line> FlexLine::lines_at(const std::vector<Cell>& cells, qreal width) {
  std::vector<FlexCell> flex;
  for (const auto& c : cells) flex.push_back(c.width);
  const double room = width - left_padding() - right_padding();
  const auto counts = wrap_ ? flex_line_breaks(flex, room, gap_) : std::vector<size_t>{cells.size()};
  std::vector<Line> lines;
  size_t first = 0;
  for (size_t count : counts) {
    if (count == 0) continue;
    const std::vector<FlexCell> part(flex.begin() + long(first), flex.begin() + long(first + count));
    Line line{first, count, flex_widths(part, room - gap_ * double(count - 1)), 0};
    for (size_t i = 0; i < count; ++i) line.height = std::max(line.height, measure(cells[first + i], line.widths[i]));
    lines.push_back(std::move(line));
    first += count;
  }
  return lines;
}

qreal FlexLine::measure(const Cell& cell, qreal width) {
  qreal h = cell.preferred_height;
  if (h < 0) {
    // A cell's height may follow its width (wrapped text): ask it at the
    // width it gets, then leave its width as it was.
    const qreal before = cell.item->width();
    cell.item->setWidth(width);
    h = cell.item->implicitHeight();
    cell.item->setWidth(before);
  }
  return clamp_cell(h, cell.minimum_height, cell.maximum_height);
}

qreal FlexLine::total_height(const std::vector<Line>& lines) const {
  if (lines.empty()) return 0;
  qreal sum = gap_ * qreal(lines.size() - 1) + top_padding() + bottom_padding();
  for (const auto& line : lines) sum += line.height;
  return sum;
}

qreal FlexLine::height_for_width(qreal width) {
  const bool was = laying_out_;
  laying_out_ = true;
  const qreal h = total_height(lines_at(cells(), width));
  laying_out_ = was;
  return h;
}

void FlexLine::layout() {
  if (laying_out_) return;
  laying_out_ = true;
  const auto all = cells();
  const size_t n = all.size();
  const double gaps = n == 0 ? 0 : gap_ * double(n - 1);
  const double sides = n == 0 ? 0 : left_padding() + right_padding();

  // The width limits first: they do not depend on the line's own width, which
  // may follow them.
  double minimum = 0, widest_minimum = 0, preferred = 0, stretch = 0, minimum_height = 0;
  for (const auto& c : all) {
    minimum += c.width.minimum;
    widest_minimum = std::max(widest_minimum, c.width.minimum);
    preferred += clamp_cell(c.width.base, c.width.minimum, c.width.maximum);
    stretch += c.width.grow;
    minimum_height = std::max(minimum_height, c.minimum_height);
  }
  minimum = n == 0 ? 0 : (wrap_ ? widest_minimum : minimum + gaps) + sides;
  preferred += n == 0 ? 0 : gaps + sides;
  minimum_height += n == 0 ? 0 : top_padding() + bottom_padding();
  const bool hints = minimum != minimum_width_ || stretch != stretch_ || minimum_height != minimum_height_;
  minimum_width_ = minimum;
  stretch_ = stretch;
  minimum_height_ = minimum_height;
  setImplicitWidth(preferred);

  const auto lines = lines_at(all, width());
  const qreal needed = total_height(lines);
  setImplicitHeight(needed);

  // Height beyond (or short of) what the lines need is shared among them in
  // equal parts, so a single line is always as high as the item.
  const qreal extra = lines.empty() ? 0 : (height() - needed) / qreal(lines.size());
  qreal top = top_padding();
  for (const auto& line : lines) {
    const qreal inner = line.height + extra;
    // Along the line: what is left (negative when the cells overflow) goes
    // before the cells, after them or half and half.
    double used = gap_ * double(line.count - 1);
    for (double w : line.widths) used += w;
    const double free = width() - left_padding() - right_padding() - used;
    double at = justify_ == End ? free : justify_ == Center ? free / 2 : 0;
    for (size_t i = 0; i < line.count; ++i) {
      const auto& c = all[line.first + i];
      const double w = line.widths[i];
      QQuickItem* item = c.item;
      item->setWidth(w);
      item->setX(reversed_ ? width() - right_padding() - at - w : left_padding() + at);
      at += w + gap_;
      // Across the line.
      qreal h = align_ == Stretch ? clamp_cell(inner, c.minimum_height, c.maximum_height) : measure(c, w);
      qreal y = align_ == End ? inner - h : align_ == Center ? (inner - h) / 2 : 0;
      item->setY(top + y);
      item->setHeight(h);
    }
    top += inner + gap_;
  }
  laying_out_ = false;
  if (hints) Q_EMIT size_hints_changed();
}

}  // namespace kestrune::gui::inline qt
