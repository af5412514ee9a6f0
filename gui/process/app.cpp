#include "gui/process/app.hpp"

#include <spawn.h>

#include <cstdio>

#include "core/base/text.hpp"
#include "gui/process/command_line.hpp"
#include "gui/process/environment.hpp"
#include "gui/process/registration.hpp"

extern char** environ;

namespace kestrune::gui::inline process::app {

namespace {

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
}

// Another process of this program showing the pack screen for `folder`;
// neither waited for nor watched.
Result<void> start_pack_process(const fs::path& program, const fs::path& folder) {
  pid_t pid = 0;
  const char* argv[] = {program.c_str(), "--pack", folder.c_str(), nullptr};
  if (int e = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ); e != 0)
    return fail(Error::from_errno(e));
  return {};
}

Result<void> pack_road(const PackFolders& request, Windows& windows) {
  std::vector<fs::path> folders;
  for (const auto& p : request.paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) folders.push_back(p);
  }
  if (!folders.empty()) {
    const fs::path program = TRYC(environment::own_executable(), "finding kestrune-gui itself");
    for (size_t i = 1; i < folders.size(); ++i)
      TRYC(start_pack_process(program, folders[i]), "opening a window to pack {}", folders[i]);
  }
  TRYC(windows.start(), "starting the window system");
  if (folders.empty()) return windows.run_main_window(std::nullopt, true);
  return windows.run_main_window(folders[0], false);
}

Result<void> task_road(Task task, Windows& windows) {
  handover::HandOver handed = handover::hand_over(std::move(task));
  if (std::holds_alternative<handover::hand::HandedOver>(handed)) return {};
  TRYC(windows.start(), "starting the window system");
  if (auto* unconfirmed = std::get_if<handover::hand::Unconfirmed>(&handed))
    return windows.show_handover_failure(unconfirmed->task.paths);
  auto& here = std::get<handover::hand::Run>(handed);
  return windows.run_task_window(std::move(here.task), std::move(here.owner));
}

Result<void> run_request(Request request, Windows& windows) {
  if (std::holds_alternative<RegisterShell>(request)) {
    print_lines(TRY(registration::register_context_menu()));
    return {};
  }
  if (std::holds_alternative<UnregisterShell>(request)) {
    print_lines(TRY(registration::unregister_context_menu()));
    std::printf("Context menu entries removed.\n");
    return {};
  }
  if (auto* task = std::get_if<Task>(&request)) return task_road(std::move(*task), windows);
  if (auto* pack = std::get_if<PackFolders>(&request)) return pack_road(*pack, windows);
  TRYC(windows.start(), "starting the window system");
  return windows.run_main_window(std::get<OpenArchive>(request).path, false);
}

}  // namespace

int run(const std::vector<std::string>& args, Windows& windows) {
  auto parsed = command_line::parse_command_line(args);
  if (auto* exit = std::get_if<command_line::CommandExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto done = run_request(command_line::request_from_args(std::move(std::get<command_line::Args>(parsed))), windows);
  std::fflush(stdout);
  if (!done) {
    std::fprintf(stderr, "kestrune-gui: %s\n", display(done.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace kestrune::gui::inline process::app
