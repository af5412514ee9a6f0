// What the command line's suites share: a line parsed into its records, the
// pipes and the quiet switch of the display tests, and a small ZIP made with
// the zip tool.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/definition.hpp"
#include "cli/output.hpp"
#include "cli/parser.hpp"
#include "cli/parsed.hpp"
#include "core/base/errors.hpp"
#include "support/support.hpp"

namespace testing_support {

// Parses and builds the records; the usage message when the line is refused.
inline std::expected<kestrune::cli::Cli, std::string> line(const std::vector<std::string>& args) {
  using namespace kestrune::cli;
  Command def = cli_command();
  auto parsed = parse(def, args);
  if (!parsed) {
    if (parsed.error().kind != ParseExit::Usage) return std::unexpected("(stopped for help or version)");
    return std::unexpected(parsed.error().message);
  }
  return build_cli(std::move(*parsed));
}

template <class T>
T record(const std::vector<std::string>& args) {
  auto cli = line(args);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error());
  if (!cli) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(cli->command));
  if (!std::holds_alternative<T>(cli->command)) return T{};
  return std::get<T>(cli->command);
}

inline std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

inline std::string error_of(const kestrune::Error& e) { return kestrune::display(e); }

// Everything readable on a descriptor within a short while.
inline std::string drain(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + wait;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_write() {
    ::close(w);
    w = -1;
  }
};

// Restores QUIET whatever a test set it to.
struct QuietAs {
  bool saved = kestrune::cli::QUIET;
  explicit QuietAs(bool on) { kestrune::cli::QUIET = on; }
  ~QuietAs() { kestrune::cli::QUIET = saved; }
};

// A ZIP of one small file made with the zip tool, encrypted when a password
// is given.
inline bool make_zip(const TempDir& dir, const std::string& name, const std::string& password) {
  write_file(dir / "f.txt", "content of f\n");
  auto r = run("cd " + sh_quote(dir.path().string()) + " && zip -q " +
               (password.empty() ? std::string() : "-P " + sh_quote(password) + " ") + sh_quote(name) + " f.txt");
  return r.status == 0;
}

}  // namespace testing_support
