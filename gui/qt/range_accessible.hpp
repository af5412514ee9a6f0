// What an assistive tool reads of a Qt Quick progress indicator's range.
// Qt 6.4 gives only sliders, spin boxes, dials and scroll bars a value
// interface, so a busy indicator could not state its 0..1 range. An item
// that declares `minimumValue` and `maximumValue` (and, when it has one,
// `value`) is presented as a progress bar with those values.
//
// Built into Kestrune.Ui's library and installed when it loads; the bar is
// named and described by the item's `Accessible.name` and
// `Accessible.description`.
#pragma once

namespace kestrune::gui::inline qt {

// Installs the accessibility factory once per process; Kestrune.Ui does so when it is loaded.
void install_range_accessible();

}  // namespace kestrune::gui::inline qt
