// The states QML compares by name: the page the main view shows, a run's
// state, the pack page's step, the shown archive's state and the settings
// window's tab, each a
// namespace of Kestrune.Ui (ViewState.Archive, RunState.Paused, ...). The
// run, pack and archive codes mirror the records' fields one for one
// (checked where the records are made).
//
// This header makes `ViewState`, `RunState` (`None` for the empty record),
// `PackState`, `ArchiveState` and `SettingsTab` `Q_ENUM` namespaces of
// Kestrune.Ui, and QML reads `RunState.Paused`, never the number;
// `main_window.cpp` asserts at compile time that the run, pack and archive
// codes equal those of `gui/model`.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kestrune::gui::inline qt {

namespace view_states {
Q_NAMESPACE
QML_NAMED_ELEMENT(ViewState)
// The page the main view shows, MainWindow::view_state.
enum class ViewState : int { Start = 0, Opening = 1, Archive = 2, Failed = 3, Pack = 4 };
Q_ENUM_NS(ViewState)
}  // namespace view_states
using view_states::ViewState;

namespace run_states {
Q_NAMESPACE
QML_NAMED_ELEMENT(RunState)
// A run's state in its status lines; None when no run is shown (the empty record).
enum Code : int {
  None = 0,
  Checking = 1,
  Verifying = 2,
  Running = 3,
  Pausing = 4,
  Paused = 5,
  Finished = 6,
  Failed = 7,
  NoSpace = 8,
  WaitingSpace = 9
};
Q_ENUM_NS(Code)
}  // namespace run_states

namespace pack_states {
Q_NAMESPACE
QML_NAMED_ELEMENT(PackState)
// The pack page's step.
enum Code : int {
  Reading = 0,
  Ready = 1,
  Packing = 2,
  Pausing = 3,
  Paused = 4,
  Cancelled = 5,
  Packed = 6,
  Failed = 7,
  PuttingBack = 8,
  PutBack = 9
};
Q_ENUM_NS(Code)
}  // namespace pack_states

namespace archive_states {
Q_NAMESPACE
QML_NAMED_ELEMENT(ArchiveState)
// The shown archive: new, partly or wholly extracted in place.
enum Code : int { New = 0, PartlyExtracted = 1, AllExtracted = 2 };
Q_ENUM_NS(Code)
}  // namespace archive_states

namespace settings_tabs {
Q_NAMESPACE
QML_NAMED_ELEMENT(SettingsTab)
// The settings window's tabs, SettingsWindow::current_tab; Advanced is 3
// whether or not Integration is shown.
enum class SettingsTab : int { General = 0, Extraction = 1, Integration = 2, Advanced = 3 };
Q_ENUM_NS(SettingsTab)
}  // namespace settings_tabs
using settings_tabs::SettingsTab;

}  // namespace kestrune::gui::inline qt
