// The cost of one refresh of a running job's view: the poll that updates the
// rates (work::refresh_rates) and the rebuild of its status lines
// (work::status_lines), which the runner makes ten times a second. Run by
// hand (build/bench/gui_status_bench); never a test.
#include <benchmark/benchmark.h>

#include "gui/model/progress.hpp"
#include "gui/model/texts.hpp"
#include "gui/model/work.hpp"

using namespace kestrune::gui;

namespace {

// A busy job: a full sample window, damaged entries, archives found inside,
// a batch of several archives, in the language given by the range.
ProgressState busy_job() {
  ProgressState s = work::new_extract_progress("photos-2024.zip", std::filesystem::path("/home/user/photos-2024"), false);
  work::apply_event(s, event::Started{"/home/user/photos-2024", false});
  s.batch = batch::Running{{"a.zip", "b.7z", "c.tar.xz"}, 2, 5, 3};
  for (int i = 0; i < 20; ++i) s.nested_archives.push_back("inner" + std::to_string(i) + ".zip");
  return s;
}

void refresh(benchmark::State& bench) {
  texts::set_language_index(static_cast<int>(bench.range(0)));
  ProgressState s = busy_job();
  CounterValues c;
  c.bytes_total = 40'000'000'000;
  c.archive_length = 38'000'000'000;
  Clock::time_point now{};
  for (auto _ : bench) {
    now += std::chrono::milliseconds(100);
    c.bytes_done += 12'345'678;
    c.archive_length -= 12'000'000;
    work::refresh_rates(s, now, c);
    StatusLines lines = work::status_lines(s);
    benchmark::DoNotOptimize(lines);
  }
  texts::set_language_index(texts::ENGLISH);
}

}  // namespace

// English, Arabic, Russian, Simplified Chinese.
BENCHMARK(refresh)->Arg(0)->Arg(1)->Arg(4)->Arg(7)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
