// The status lines of a job: every sentence of its ProgressState rebuilt in
// the current language, so a change of language shows at the next refresh.
#pragma once

#include "gui/model/progress.hpp"
#include "gui/model/status_lines.hpp"

namespace kestrune::gui::inline model::work {

StatusLines status_lines(const ProgressState& state);

}  // namespace kestrune::gui::inline model::work
