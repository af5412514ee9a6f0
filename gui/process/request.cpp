/*
 * Names a task's action with one fixed word and marks a kept archive by a suffix.
 */
#include "gui/process/request.hpp"

namespace kestrune::gui::inline process {

std::string action_word(const Task& task) {
  // std::visit needs an overload for each alternative, so a new one in TaskAction won't compile
  // without it.
  struct Word {
    const char* operator()(const ExtractHere&) const { return "here"; }
    const char* operator()(const ExtractTo&) const { return "to"; }
    const char* operator()(const ExtractFiles&) const { return "files"; }
    const char* operator()(const Test&) const { return "test"; }
  };
  std::string word = std::visit(Word{}, task.action);
  if (task.keep_archive) word += "-keep";
  return word;
}

}  // namespace kestrune::gui::inline process
