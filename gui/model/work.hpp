// The status lines of a job: every sentence of its ProgressState rebuilt in
// the current language, so a change of language shows at the next refresh.
#pragma once

#include "gui/model/progress.hpp"
#include "gui/model/status_lines.hpp"

namespace kestrune::gui::inline model::work {

StatusLines status_lines(const ProgressState& state);
// The lines while the run's worker waits for the person's answer to a
// prompt: the busy line says so and nothing turns behind the prompt.
StatusLines waiting_for_answer(StatusLines lines);

}  // namespace kestrune::gui::inline model::work
