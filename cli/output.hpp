// Standard output and standard error as the program writes them: styles only
// where the stream takes colour, and a closed pipe that ends writing quietly
// instead of killing the process or failing the run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/errors.hpp"

namespace kestrune::cli {

// Set once from --quiet before any other thread starts; read everywhere after.
extern bool QUIET;

// Looks an environment variable up; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// Whether a stream takes colour, from the colour variables and whether the
// stream is a terminal; the first rule that applies decides.
bool takes_colour(bool is_terminal, const EnvLookup& env);

enum class Style { Bold, BoldRed, BoldGreen, Dim, Underline, BoldUnderline };

class Writer {
 public:
  // `name` is how a failure names the stream ("standard output").
  Writer(int fd, std::string name, bool colour);
  // A writer that collects into a string, for tests.
  static Writer into(std::string* buffer, bool colour);

  void write(std::string_view s);
  Writer& operator<<(std::string_view s) {
    write(s);
    return *this;
  }
  // The text in the style when the stream takes colour, else the text alone.
  std::string styled(std::string_view text, Style style) const;
  bool colour() const { return colour_; }
  void set_colour(bool on) { colour_ = on; }

  // The first failure other than a closed pipe; writing stops after it.
  const std::optional<Error>& failure() const { return failure_; }
  // The reading end went away; later writes are dropped.
  bool pipe_closed() const { return pipe_closed_; }

 private:
  int fd_ = -1;
  std::string name_;
  std::string* buffer_ = nullptr;
  bool colour_ = false;
  bool pipe_closed_ = false;
  std::optional<Error> failure_;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes their place and receives its
// output. Called first thing in main.
void fill_closed_standard_descriptors();

// The process's two streams, with colour decided on first use.
Writer& out();
Writer& err();

}  // namespace kestrune::cli
