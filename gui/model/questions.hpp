// The questions a worker asks the user: a password, and what becomes of files
// that already exist in the destination. The worker posts the question to
// the UI thread and blocks on a one-answer channel (a promise and its
// future); the window's prompt answers it on the UI thread. A promise dropped
// unanswered (window gone, a newer question of the same kind, the loop
// ended) means no password, or cancel. QtCore only.
//
// `password::ask_and_wait` and `gui_replace::ask_and_wait` post a question that
// carries a `std::promise` and block on its future; a promise dropped
// unanswered (no handler, window gone, a newer question, the loop ended) is no
// password or a cancel. Each UI thread has one handler per kind
// (`set_handler`); `WindowQuestions` is a window's two pending slots and four
// answers, and reaches its prompts through `QuestionPrompts`, which the windows
// implement. A replace choice other than 0, 1 or 2 is a cancel, never Replace.
// The replace prompt's explanation of the choices is the window's, chosen by
// `archive_cut`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;

struct PasswordQuestion {
  std::promise<std::optional<std::string>> answer;
  std::string archive_name;
  bool incorrect = false;  // the last password tried for this archive was wrong
};

// choice: 0 replace, 1 skip, 2 keep both. mode: 0 this file, 1 this file and
// every following one of the same question, 2 cancel.
struct ReplaceAnswer {
  uint8_t choice = 0;
  uint8_t mode = 0;
};
inline constexpr uint8_t REPLACE = 0, SKIP = 1, KEEP_BOTH = 2;
inline constexpr uint8_t THIS_FILE = 0, EVERY_FILE = 1, CANCEL = 2;

struct ReplaceQuestion {
  std::promise<ReplaceAnswer> answer;
  std::string file;    // the existing file's path as text
  std::string folder;  // the destination as text
  uint64_t remaining = 0;  // conflicting files after this one
  bool archive_cut = false;  // a skipped file's copy in the archive is lost
};

// Which existing files to skip and which to keep both, in conflict order;
// every other one is replaced.
struct ReplaceDecision {
  std::vector<fs::path> skip;
  std::vector<fs::path> keep_both;
};

// The worker's two questions, as the job bodies take them.
using AskPassword = std::function<std::optional<std::string>(const std::string& archive_name, bool incorrect)>;
using AskReplace = std::function<std::optional<ReplaceDecision>(const std::vector<fs::path>& existing,
                                                                const fs::path& folder, bool archive_cut)>;

namespace password {
// Worker thread only: blocks until the UI answers; none without an event
// loop, a handler or an answer.
std::optional<std::string> ask_and_wait(const std::string& archive_name, bool incorrect);
// Installs the calling (UI) thread's handler; an empty one removes it.
void set_handler(std::function<void(PasswordQuestion)> handler);
}  // namespace password

namespace gui_replace {
// Worker thread only: one question per conflicting file until an answer
// covers the rest; none is cancelled.
std::optional<ReplaceDecision> ask_and_wait(const std::vector<fs::path>& existing, const fs::path& folder,
                                            bool archive_cut);
void set_handler(std::function<void(ReplaceQuestion)> handler);
}  // namespace gui_replace

// What a window's prompts do when a question is shown or answered; the main
// window and the task window implement it with their own properties.
class QuestionPrompts {
 public:
  virtual ~QuestionPrompts() = default;
  // "Enter the password for {}." with the name; `incorrect` adds "Incorrect password.".
  virtual void show_password(const std::string& archive_name, bool incorrect) = 0;
  virtual void close_password() = 0;
  // `existing`: "'{}' already exists in {}."; `repeat`: "Do the same for the
  // next {} files"; `archive_cut` chooses the explanation of the choices.
  virtual void show_replace(const std::string& existing, const std::string& repeat, bool archive_cut) = 0;
  virtual void close_replace() = 0;
};

// One window's pending questions (at most one of each kind) and their answers.
// Lives on the UI thread as long as the window's controller; dropping it
// answers what is pending with none or cancel.
class WindowQuestions : public std::enable_shared_from_this<WindowQuestions> {
 public:
  explicit WindowQuestions(std::weak_ptr<QuestionPrompts> prompts) : prompts_(std::move(prompts)) {}

  // Makes this window the UI thread's answerer of both kinds of question.
  void install();

  void show_password(PasswordQuestion question);
  void show_replace(ReplaceQuestion question);

  // The prompts' callbacks. An answer with nothing pending is dropped.
  void password_entered(const std::string& text);
  void password_cancelled();
  // A choice other than replace, skip or keep both is a cancel.
  void replace_answered(int choice, bool every_file);
  void replace_cancelled();

  bool password_pending() const { return pending_password_.has_value(); }
  bool replace_pending() const { return pending_replace_.has_value(); }

 private:
  void answer_password(std::optional<std::string> answer);
  void answer_replace(ReplaceAnswer answer);

  std::weak_ptr<QuestionPrompts> prompts_;
  std::optional<PasswordQuestion> pending_password_;
  std::optional<ReplaceQuestion> pending_replace_;
};

}  // namespace kestrune::gui::inline model
