// The setter of a window interface's property: it stores the value and
// raises the property's change signal only when the value differs, so a
// binding is not re-evaluated for the same value.
#pragma once

#include <utility>

namespace kestrune::gui::inline qt {

template <class Owner, class Field, class Value>
void assign_property(Owner& owner, Field& field, Value&& value, void (Owner::*changed)()) {
  if (field == value) return;
  field = std::forward<Value>(value);
  Q_EMIT(owner.*changed)();
}

}  // namespace kestrune::gui::inline qt
