/*
 * Writes extracted files on a pool of threads, while the decoding side feeds each file through a
 * channel of its own. hand_over queues a job and returns a Handle that shares the job's channels;
 * send_chunk and sync_file then drive the file until finish_file or release_file ends it, with
 * run_job as their counterpart on the writer thread. Failures are kept by path in the shared
 * WriterResults, under its lock, for the decoding side to collect. A job tells that it is over by
 * closing its channel ends, so a failure has to be recorded before that. Scope starts the threads
 * and joins them.
 */
#include "core/engine/writers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/display_text.hpp"
#include "core/engine/commit.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine::writers {

namespace {

constexpr std::string_view WRITER_STOPPED = "a thread writing the extracted files stopped unexpectedly";

Error extracting(std::string_view path, Error err) {
  return std::move(err).context("extracting '{}'", display_text::escape_controls(path));
}

// Takes no lock itself: the caller must hold `r.lock`.
bool has_untaken(const WriterResults& r) { return !r.failures.empty(); }

Result<void> fsync_retry(int fd) {
  if (platform::retry_eintr([&] { return ::fsync(fd); }) != 0) return fail(Error::last_os_error());
  return {};
}

// Creates the working file beneath the destination without following links.
Result<platform::Fd> create_job_file(const FileJob& job) {
  std::error_code ec;
  fs::path rel = job.working.lexically_relative(job.destination);
  // A working file outside the destination cannot be walked to beneath it and is opened by its
  // path.
  if (rel.empty() || *rel.begin() == "..") {
    int fd = ::open(job.working.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(engine::wrap_create_error(job.working, Error::last_os_error()));
    return platform::Fd(fd);
  }
  fs::path parent = rel.parent_path();
  // A file directly in the destination, such as a.txt, has an empty parent and needs no folder
  // made.
  if (!parent.empty()) TRY(engine::create_folder_beneath(job.destination, parent.native()));
  auto [dir, name] = TRY(platform::open_folder_beneath(job.destination, rel));
  int fd;
  fd = platform::retry_eintr(
      [&] { return ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
  if (fd < 0) return fail(engine::wrap_create_error(job.working, Error::last_os_error()));
  return platform::Fd(fd);
}

// Time and permissions are set through the descriptor before the rename, so the file does not
// appear under its final name without them.
Result<void> finish_job_file(FileJob& job, platform::Fd& fd) {
  if (job.entry.mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(job.entry.mtime->sec);
    times[1].tv_nsec = static_cast<long>(job.entry.mtime->nsec);
    // Has to follow the last write, which would set the modification time anew.
    if (::futimens(fd.get(), times) != 0)
      return fail(Error::last_os_error().context("setting the time of {}", job.working));
  }
  if (job.entry.mode) {
    // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    if (platform::retry_eintr([&] { return ::fchmod(fd.get(), *job.entry.mode & 0777); }) != 0)
      return fail(Error::last_os_error().context("setting the permissions of {}", job.working));
  }
  fd.reset();
  return engine::rename_into_place(job.working, job.final_path, job.replace, job.no_replace);
}

// One job from creation to its end. Failures are recorded, not returned.
void run_job(FileJob& job, WriterResults& results, engine::ProgressSink* progress) {
  std::string path = job.entry.path;
  uint64_t told = 0;  // bytes reported, taken back when the file goes
  // Progress is withdrawn only when a file was really removed. With `keep_on_failure` the file
  // stays, and so do the bytes reported for it.
  auto drop_file = [&] {
    if (job.keep_on_failure) return;
    auto removed = platform::remove_made_file(job.working, *job.made);
    if (removed && *removed && progress) progress->withdraw(told);
  };
  // Wakes whoever waits on this job and makes further sends fail. Call it after record_failure:
  // sync_file and release_file look for the error as soon as they wake.
  auto done = [&] {
    job.data->close_receiver();
    job.release->close_sender();
    job.completion->close_sender();
  };
  auto created = create_job_file(job);
  // drop_file is not called here: this job made no file, and one already under that name is not
  // its to remove.
  if (!created) {
    record_failure(results, path, std::move(created.error()));
    done();
    return;
  }
  platform::Fd fd = std::move(*created);
  // Remembers which file this job made, so that drop_file can name that very file and not just its
  // path.
  if (auto id = platform::file_id(fd.get())) *job.made = *id;
  for (;;) {
    std::optional<Message> m = job.data->recv();
    if (!m) {
      // Abandoned: the decoder dropped its end without Finish.
      fd.reset();
      drop_file();
      done();
      return;
    }
    if (auto* d = std::get_if<DataMsg>(&*m)) {
      auto w = platform::write_all(fd.get(), d->bytes);
      // Subtracted before the result is looked at, so a failed write does not leave its bytes
      // counted as in flight.
      job.in_flight->fetch_sub(d->bytes.size());
      if (!w) {
        fd.reset();
        drop_file();
        record_failure(results, path, std::move(w.error()));
        done();
        return;
      }
      if (progress) progress->report(d->bytes.size());
      told += d->bytes.size();
    } else if (auto* s = std::get_if<SyncMsg>(&*m)) {
      auto r = fsync_retry(fd.get());
      // A failed fsync goes back to the waiting sync_file only. It is not recorded, and the job
      // goes on taking messages.
      s->reply->send(r ? std::optional<Error>() : std::optional<Error>(std::move(r.error())));
    } else if (std::holds_alternative<FinishMsg>(*m)) {
      auto r = finish_job_file(job, fd);
      if (!r) {
        fd.reset();
        drop_file();
        record_failure(results, path, std::move(r.error()));
      }
      done();
      return;
    } else {
      // Released: the file is closed and stays under its working name, without the time, mode and
      // rename of a finished one.
      fd.reset();
      done();
      return;
    }
  }
}

}  // namespace

Error no_writer_left_error() { return Error("no thread is left to write the extracted files"); }
Error writer_stopped_error() { return Error(std::string(WRITER_STOPPED)); }

void record_failure(WriterResults& results, std::string path, Error err) {
  std::lock_guard g(results.lock);
  // The first failure that has an I/O kind sets `kind`, and later ones do not change it. Read here
  // because `err` is moved from on the next line.
  if (results.kind == IoKind::None) results.kind = io_kind(err);
  results.failures.emplace_back(std::move(path), std::move(err));
}

// Removes and returns the error recorded for `path`. When there is none, the answer is made from
// the shared `kind`, which may stem from another file.
std::optional<Error> take_result(WriterResults& results, std::string_view path) {
  std::lock_guard g(results.lock);
  for (auto it = results.failures.begin(); it != results.failures.end(); ++it) {
    if (it->first != path) continue;
    std::optional<Error> e = std::move(it->second);
    results.failures.erase(it);
    return e;
  }
  return kind_to_error(results.kind);
}

// Takes failures out in the order they were recorded, so repeated calls drain the list. Entries
// without an error are dropped on the way.
std::optional<Error> next_result(WriterResults& results) {
  std::lock_guard g(results.lock);
  while (!results.failures.empty()) {
    auto pair = std::move(results.failures.front());
    results.failures.erase(results.failures.begin());
    if (pair.second) return extracting(pair.first, std::move(*pair.second));
  }
  return std::nullopt;
}

// Only looks: the failure stays in the list for whoever takes it.
bool has_failure(WriterResults& results, std::string_view path) {
  std::lock_guard g(results.lock);
  for (const auto& [p, err] : results.failures)
    if (p == path) return true;
  return false;
}

Result<Handle> hand_over(Pool& pool, HandOver file) {
  {
    // While any failure is untaken, no new file is accepted. Only its kind is returned here; the
    // full error stays in the list. The lock is let go before the job is built.
    std::lock_guard g(pool.results->lock);
    if (has_untaken(*pool.results)) return fail(kind_to_error(pool.results->kind));
  }
  Handle h;
  h.data = std::make_shared<Channel<Message>>(DATA_CAPACITY);
  h.closer = std::make_shared<DataCloser>();
  h.closer->data = h.data;
  // In run_job these two are signalled by being closed, not by a value sent.
  h.release = std::make_shared<Signal>(1);
  h.completion = std::make_shared<Signal>(1);
  // Copied now, because `file.entry` is moved into the job below.
  h.path = file.entry.path;
  h.results = pool.results;
  h.in_flight = pool.in_flight;
  // Shared with the job: it starts empty, and run_job fills in the file's identity once it is
  // created.
  h.made = std::make_shared<platform::FileId>();
  FileJob job;
  job.entry = std::move(file.entry);
  job.working = std::move(file.working);
  job.final_path = std::move(file.final_path);
  job.destination = std::move(file.destination);
  job.no_replace = file.no_replace;
  job.replace = file.replace;
  job.other_device = file.other_device;
  job.keep_on_failure = file.keep_on_failure;
  job.in_flight = pool.in_flight;
  job.data = h.data;
  job.release = h.release;
  job.completion = h.completion;
  job.made = h.made;
  if (!pool.jobs->send(std::move(job))) return fail(no_writer_left_error());
  return h;
}

Result<void> send_chunk(Handle& h, std::vector<uint8_t> bytes) {
  size_t n = bytes.size();
  // Counted before the send, since the writer may take the chunk and subtract it before send
  // returns. A refused chunk is subtracted again below.
  h.in_flight->fetch_add(n);
  if (h.data->send(Message{DataMsg{std::move(bytes)}})) return {};
  h.in_flight->fetch_sub(n);
  // Makes release_file skip its message and go straight to the recorded error.
  h.failed = true;
  if (auto e = take_result(*h.results, h.path)) return fail(std::move(*e));
  return fail(no_writer_left_error());
}

// Does not wait for the file to be done. The caller waits on the returned signal, and only then
// can tell from the results whether time, mode and rename succeeded.
Result<std::shared_ptr<Signal>> finish_file(Handle& h) {
  bool sent = h.data->send(Message{FinishMsg{}});
  h.data->close_sender();
  if (!sent) {
    h.failed = true;
    if (auto e = take_result(*h.results, h.path)) return fail(std::move(*e));
    return fail(no_writer_left_error());
  }
  return h.completion;
}

Result<void> sync_file(Handle& h) {
  // One slot of its own per request, so the writer can leave its answer without waiting for the
  // reader.
  auto reply = std::make_shared<Channel<std::optional<Error>>>(1);
  if (h.data->send(Message{SyncMsg{reply}})) {
    // Two levels: an empty outer value means the channel was dropped without an answer, an empty
    // inner one that fsync succeeded, and an inner error that it failed.
    if (std::optional<std::optional<Error>> answer = reply->recv()) {
      if (*answer) return fail(std::move(**answer));
      return {};
    }
    // Dropped unanswered: the writer let go of the file, and records why
    // before it says it is done with it.
    h.completion->recv();
  }
  h.failed = true;
  if (auto e = take_result(*h.results, h.path)) return fail(std::move(*e));
  return fail(no_writer_left_error());
}

std::optional<Error> release_file(Handle& h) {
  if (!h.failed && h.data->send(Message{ReleaseMsg{}})) {
    h.data->close_sender();
    // Blocks until the writer has worked through the chunks sent before and closed the file, or
    // has failed.
    h.release->recv();
    // A writer that failed on this file closed it as well: its error counts.
    std::lock_guard g(h.results->lock);
    // Not take_result, which falls back on the shared kind and would blame this file for another
    // one's failure.
    for (auto it = h.results->failures.begin(); it != h.results->failures.end(); ++it) {
      if (it->first != h.path) continue;
      std::optional<Error> e = std::move(it->second);
      h.results->failures.erase(it);
      return e;
    }
    return std::nullopt;
  }
  h.data->close_sender();
  return take_result(*h.results, h.path);
}

void writer_thread(std::shared_ptr<JobChannel> jobs, std::shared_ptr<WriterResults> results,
                   engine::ProgressSink* progress) {
  for (;;) {
    std::optional<FileJob> job = jobs->recv();
    if (!job) return;
    std::string path = job->entry.path;
    try {
      run_job(*job, *results, progress);
    } catch (...) {
      // Same order as in run_job: the failure first, then the three channel ends, without which
      // the decoding side could wait for ever.
      record_failure(*results, path, caught_exception(WRITER_STOPPED));
      job->data->close_receiver();
      job->release->close_sender();
      job->completion->close_sender();
    }
  }
}

Scope::~Scope() { close_and_join(); }

Result<void> Scope::start(uint32_t count, engine::ProgressSink* progress) {
  joined_ = false;
  for (uint32_t k = 0; k < count; ++k) {
    try {
      // A local copy, so that the thread shares ownership of the flag and does not capture the
      // Scope itself.
      auto abnormal = abnormal_;
      threads_.emplace_back([jobs = pool_.jobs, results = pool_.results, progress, abnormal] {
        try {
          writer_thread(jobs, results, progress);
        } catch (...) {
          // Only a flag can be set without memory; the batch then fails with
          // writer_stopped_error().
          abnormal->store(true);
        }
      });
    } catch (const std::system_error& e) {
      // Threads already started are joined before the error is returned. This also closes the job
      // channel, so hand_over fails from then on.
      close_and_join();
      return fail(Error::from_errno(e.code().value()).context("starting a thread to write the extracted files"));
    }
  }
  return {};
}

// Closing the sending side ends the writers' loops, and the joins wait for their last jobs. A
// second call, such as the destructor's, skips all that and returns the flag again: true when an
// exception escaped a writer thread.
bool Scope::close_and_join() {
  if (!joined_) {
    pool_.jobs->close_sender();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    // Nothing may wait on a job channel nobody reads any more.
    pool_.jobs->close_receiver();
    joined_ = true;
  }
  return abnormal_->load();
}

// Unlike next_result it copies the error and leaves the list as it was.
std::optional<Error> Scope::first_failure() {
  std::lock_guard g(pool_.results->lock);
  for (auto& [path, err] : pool_.results->failures)
    if (err) return extracting(path, *err);
  return std::nullopt;
}

}  // namespace kestrune::inline engine::writers
