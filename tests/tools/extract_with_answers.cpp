// For the e2e scripts: starts an extraction in place of ARCHIVE into DEST
// with an answer for each file in the way, as the desktop program's replace
// question gives them (the command line has one policy for all), and runs it.
//   extract_with_answers ARCHIVE DEST [skip:PATH | both:PATH]...
// A file in the way that is not named is replaced. Ends with 0 once the
// extraction is complete, 3 when the archive has a journal already (resume
// it with the command line), 1 on any other failure.
#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "core/engine/run.hpp"
#include "core/records/journal.hpp"
#include "core/session/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;

class NoSink final : public engine::ProgressSink {
 public:
  void finish(uint64_t) override {}
  void update(uint64_t) override {}
  void report(uint64_t) override {}
};

int refuse(const Error& e) {
  std::cerr << "error: " << display(e) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: extract_with_answers ARCHIVE DEST [skip:PATH | both:PATH]...\n";
    return 2;
  }
  session::ReplacePolicy answers;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("skip:")) answers.keep.emplace_back(a.substr(5));
    else if (a.starts_with("both:")) answers.both.emplace_back(a.substr(5));
    else return 2;
  }
  auto resolved = session::resolve_archive_path(argv[1]);
  if (!resolved) return refuse(resolved.error());
  if (journal::exists(resolved->paths)) return 3;
  auto opened = session::open({.archive = resolved->archive,
                               .paths = resolved->paths,
                               .destination = session::DestinationChoice::no_link(argv[2]),
                               .for_extraction = true,
                               .archive_state = std::make_shared<storage::ReadStats>()});
  if (!opened) return refuse(opened.error());
  auto* fresh = std::get_if<session::Session::New>(&opened->form);
  if (!fresh) return 3;
  auto existing = session::find_existing_files(fresh->archive, fresh->destination);
  if (!existing) return refuse(existing.error());
  session::StartRequest request;
  if (!existing->empty()) request.replace = answers;
  auto started = session::start_extraction(std::move(fresh->archive), resolved->paths, fresh->destination, request);
  if (!started) return refuse(started.error());
  engine::ExtractionRun run;
  run.session = std::move(started->archive);
  run.journal = std::move(started->journal);
  run.paths = started->paths;
  run.stop = std::make_shared<const std::atomic<bool>>(false);
  run.bytes_sink = std::make_unique<NoSink>();
  run.archive_sink = std::make_unique<NoSink>();
  const engine::RunOutcome outcome = engine::run(std::move(run));
  if (const auto* f = std::get_if<engine::Failed>(&outcome)) return refuse(f->error);
  if (!std::holds_alternative<engine::Completed>(outcome)) return 1;
  journal::forget_finished(resolved->paths);
  return 0;
}
