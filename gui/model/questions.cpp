/*
 * Carries a question from a blocked worker to the UI thread and brings the answer back through a
 * promise. The worker side posts the question to whichever handler the UI thread has installed,
 * then sleeps on the future. The window side parks the question in a slot while its prompt is open
 * and fulfils the promise when the user responds. Losing the promise anywhere on the way wakes the
 * worker with no answer, so it is not left hanging.
 */
#include "gui/model/questions.hpp"

#include "core/base/text.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/ui_post.hpp"

namespace kestrune::gui::inline model {

namespace {

// The UI thread's answerers; a worker's posted task reads them there.
thread_local std::function<void(PasswordQuestion)> PASSWORD_HANDLER;
thread_local std::function<void(ReplaceQuestion)> REPLACE_HANDLER;

// Posts the question to the UI thread's handler and waits for its one answer.
// std::function needs a copyable task, so the question travels in a shared
// cell; if the task is dropped unrun, so is the promise.
template <class Question, class Answer>
std::optional<Answer> ask(Question question, std::function<void(Question)>& (*handler)()) {
  // Taken before the question moves into the cell, since the promise leaves with it.
  std::future<Answer> answer = question.answer.get_future();
  auto cell = std::make_shared<Question>(std::move(question));
  const bool posted = ui_post::post([cell, handler] {
    std::function<void(Question)>& h = handler();
    if (h) h(std::move(*cell));
  });
  if (!posted) return std::nullopt;
  // The worker must drop its own reference before waiting: otherwise a discarded task would leave
  // the promise alive here, and get() would block for good.
  cell.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // Every sending end went without an answer.
    return std::nullopt;
  }
}

// Passed as functions, not references, so that the thread-local is looked up on the UI thread;
// named on the worker, it would be the worker's own, empty handler.
std::function<void(PasswordQuestion)>& password_handler() { return PASSWORD_HANDLER; }
std::function<void(ReplaceQuestion)>& replace_handler() { return REPLACE_HANDLER; }

}  // namespace

namespace password {

std::optional<std::string> ask_and_wait(const std::string& archive_name, bool incorrect) {
  PasswordQuestion q;
  q.archive_name = archive_name;
  q.incorrect = incorrect;
  auto answer = ask<PasswordQuestion, std::optional<std::string>>(std::move(q), password_handler);
  // The outer optional is empty when nobody answered, the inner one when the user cancelled; both
  // come back as no password.
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

void set_handler(std::function<void(PasswordQuestion)> handler) { PASSWORD_HANDLER = std::move(handler); }

}  // namespace password

namespace gui_replace {

std::optional<ReplaceDecision> ask_and_wait(const std::vector<fs::path>& existing, const fs::path& folder,
                                            bool archive_cut) {
  ReplaceDecision decision;
  // Set once an answer covers the rest. With three files answered skip for this file, then keep
  // both for every file, the third is kept too without a prompt.
  std::optional<uint8_t> remembered;
  for (size_t i = 0; i < existing.size(); ++i) {
    uint8_t choice = 0;
    if (remembered) {
      choice = *remembered;
    } else {
      ReplaceQuestion q;
      q.file = text::to_text(existing[i]);
      q.folder = text::to_text(folder);
      q.remaining = existing.size() - i - 1;
      q.archive_cut = archive_cut;
      const auto answer = ask<ReplaceQuestion, ReplaceAnswer>(std::move(q), replace_handler);
      // A cancel discards the choices already made for earlier files as well.
      if (!answer || answer->mode == CANCEL) return std::nullopt;
      choice = answer->choice;
      if (answer->mode == EVERY_FILE) remembered = choice;
    }
    if (choice == SKIP) decision.skip.push_back(existing[i]);
    else if (choice == KEEP_BOTH) decision.keep_both.push_back(existing[i]);
  }
  return decision;
}

void set_handler(std::function<void(ReplaceQuestion)> handler) { REPLACE_HANDLER = std::move(handler); }

}  // namespace gui_replace

// The object must already be owned by a shared_ptr; otherwise the weak pointer is empty and both
// handlers drop what they receive.
void WindowQuestions::install() {
  ui_post::watch_application();
  std::weak_ptr<WindowQuestions> self = weak_from_this();
  // A window that is gone drops the question, and the worker hears none.
  password::set_handler([self](PasswordQuestion q) {
    if (auto w = self.lock()) w->show_password(std::move(q));
  });
  gui_replace::set_handler([self](ReplaceQuestion q) {
    if (auto w = self.lock()) w->show_replace(std::move(q));
  });
}

void WindowQuestions::show_password(PasswordQuestion question) {
  auto prompts = prompts_.lock();
  if (!prompts) return;
  // A newer question wins; the older worker gets no password.
  if (pending_password_) pending_password_->answer.set_value(std::nullopt);
  prompts->show_password(question.archive_name, question.incorrect);
  pending_password_ = std::move(question);
}

void WindowQuestions::show_replace(ReplaceQuestion question) {
  auto prompts = prompts_.lock();
  if (!prompts) return;
  if (pending_replace_) pending_replace_->answer.set_value(ReplaceAnswer{REPLACE, CANCEL});
  const uint64_t n = question.remaining;
  prompts->show_replace(texts::already_exists_in(question.file, question.folder),
                        texts::same_for_next(texts::capped_count(n), texts::group_thousands(n)), question.archive_cut);
  pending_replace_ = std::move(question);
}

void WindowQuestions::answer_password(std::optional<std::string> answer) {
  if (auto prompts = prompts_.lock()) prompts->close_password();
  if (!pending_password_) return;
  // The slot is emptied before the worker wakes, so its next question finds no stale one to
  // cancel, and a second click has nothing to answer.
  PasswordQuestion q = std::move(*pending_password_);
  pending_password_.reset();
  q.answer.set_value(std::move(answer));
}

void WindowQuestions::answer_replace(ReplaceAnswer answer) {
  if (auto prompts = prompts_.lock()) prompts->close_replace();
  if (!pending_replace_) return;
  ReplaceQuestion q = std::move(*pending_replace_);
  pending_replace_.reset();
  q.answer.set_value(answer);
}

void WindowQuestions::password_entered(const std::string& text) { answer_password(text); }
void WindowQuestions::password_cancelled() { answer_password(std::nullopt); }

void WindowQuestions::replace_answered(int choice, bool every_file) {
  // Tested as an int, before narrowing: 256 cast to uint8_t would become 0, which is REPLACE.
  if (choice != REPLACE && choice != SKIP && choice != KEEP_BOTH) {
    // An answer no button gives must never replace a file.
    answer_replace(ReplaceAnswer{REPLACE, CANCEL});
    return;
  }
  answer_replace(ReplaceAnswer{static_cast<uint8_t>(choice), every_file ? EVERY_FILE : THIS_FILE});
}

void WindowQuestions::replace_cancelled() { answer_replace(ReplaceAnswer{REPLACE, CANCEL}); }

}  // namespace kestrune::gui::inline model
