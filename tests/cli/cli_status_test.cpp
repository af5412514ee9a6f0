// Errors reported with their exit status and their text.
#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "cli/status.hpp"
#include "core/archive/archive_errors.hpp"

using namespace kestrune;

using namespace cli;

// The exit status comes from the kind of error and survives the added context, which only goes in
// front of the text.
TEST(Report, StatusesAndTexts) {
  struct Row {
    Error error;
    bool terminal;
    ExitStatus status;
    std::string text;
  };
  // In a terminal the missing password keeps its status and loses only the line about the options.
  // A `Damaged` wrapped around another error sets the status, while the text is that of the inner
  // error, "bad block". An errno has no status of its own and ends as Failure.
  const std::vector<Row> rows = {
      {Error::of(WrongPassword{}).context("opening {}", "a.zip"), false, ExitStatus::NoPassword,
       "error: opening a.zip: incorrect password. The password given does not open this archive. Check it and run "
       "again.\n"},
      {Error::of(PasswordNeeded{}).context("opening {}", "a.7z"), false, ExitStatus::NoPassword,
       "error: opening a.7z: this archive is password protected\nPass --password, --password-file or "
       "--password-stdin, or set KESTRUNE_PASSWORD when not running in a terminal.\n"},
      {Error::of(PasswordNeeded{}).context("opening {}", "a.7z"), true, ExitStatus::NoPassword,
       "error: opening a.7z: this archive is password protected\n"},
      {Error::wrap(Damaged{}, Error("bad block")).context("testing {}", "a.7z"), false, ExitStatus::Damaged,
       "error: testing a.7z: bad block\n"},
      {Error::from_errno(ENOENT).context("opening {}", "none.zip"), false, ExitStatus::Failure,
       "error: opening none.zip: No such file or directory\n"},
  };
  for (const Row& r : rows) {
    std::string buf;
    Writer w = Writer::into(&buf, false);
    EXPECT_EQ(report_error(r.error, w, r.terminal), r.status);
    EXPECT_EQ(buf, r.text);
  }
  // With colour on, only the word "error:" is styled; the reset comes before the message.
  std::string buf;
  Writer w = Writer::into(&buf, true);
  report_error(Error("x"), w, false);
  EXPECT_EQ(buf, "\x1b[1m\x1b[31merror:\x1b[0m x\n");
}
