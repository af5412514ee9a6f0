#include "gui/process/handover.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "gui/process/settings.hpp"

namespace kestrune::gui::inline process::handover {

namespace {

std::atomic<uint64_t> job_counter{0};

// Seconds and nanoseconds of the file's modification time, or nothing.
std::optional<std::chrono::system_clock::time_point> mtime_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// More than the stale age in the past; a time in the future is not stale.
bool stale(std::chrono::system_clock::time_point mtime, std::chrono::system_clock::time_point now) {
  return now > mtime && now - mtime > STALE_AGE;
}

std::optional<std::string> job_body(const std::vector<fs::path>& paths) {
  std::string body;
  for (const fs::path& p : paths) {
    if (p.empty()) return std::nullopt;
    const fs::path absolute = lexical_absolute(p);
    const std::string& bytes = absolute.native();
    if (!absolute.is_absolute() || !text::is_valid_utf8(bytes) || bytes.find_first_of("\n\r") != std::string::npos)
      return std::nullopt;
    body += bytes + "\n";
  }
  return body;
}

std::string job_stem(const std::string& action) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string t = std::to_string(ns < 0 ? 0 : ns);
  if (t.size() < 24) t.insert(0, 24 - t.size(), '0');
  return text::format("{}.{}-{}-{}", action, t, job_counter.fetch_add(1), ::getpid());
}

// Writes the job through its temporary name; the path of the job file, or
// nothing when it could not be written.
std::optional<fs::path> write_job(const fs::path& queue, const std::string& action, const std::string& body) {
  const std::string stem = job_stem(action);
  const fs::path temp = queue / (stem + ".tmp");
  const fs::path job = queue / (stem + ".job");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  bool ok = fd.valid() && write_all(fd.get(), body).has_value();
  ok = ok && ::close(fd.release()) == 0;
  ok = ok && ::rename(temp.c_str(), job.c_str()) == 0;
  if (!ok) {
    fd.reset();
    best_effort(::unlink(temp.c_str()));  // nothing is queued either way
    return std::nullopt;
  }
  return job;
}

enum class Lock { Taken, Busy, Failed };
Lock try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
  return errno == EWOULDBLOCK ? Lock::Busy : Lock::Failed;
}

std::string_view extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

int withdraw_job(const fs::path& job) {
  for (int attempt = 1; attempt <= 25; ++attempt) {
    if (::unlink(job.c_str()) == 0) return 0;
    if (errno == ENOENT) return 1;
    struct stat st {};
    if (::lstat(job.c_str(), &st) != 0 && errno == ENOENT) return 1;
    if (attempt < 25) std::this_thread::sleep_for(WAIT_STEP);
  }
  return 2;
}

QueueOutcome write_request(const fs::path& queue, const std::string& action, const std::vector<fs::path>& paths,
                           std::chrono::nanoseconds limit) {
  const auto body = job_body(paths);
  if (!body) return outcome::NotQueued{};
  std::error_code ec;
  fs::create_directories(queue, ec);
  if (ec) return outcome::NotQueued{};
  Fd lock(::open((queue / (action + ".lock")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.valid()) return outcome::NotQueued{};
  const auto start = std::chrono::steady_clock::now();
  std::optional<fs::path> job;
  const auto owner = [&](std::optional<fs::path> own_job) {
    return outcome::Owner{std::make_shared<QueueOwner>(QueueOwner{queue, action, std::move(own_job), std::move(lock)})};
  };
  // Gives up waiting: takes the job back when it is still there.
  const auto give_up = [&]() -> QueueOutcome {
    const int withdrawn = withdraw_job(*job);
    lock.reset();
    if (withdrawn == 0) return outcome::NotQueued{};
    if (withdrawn == 1) return outcome::HandedOver{};
    return outcome::Unconfirmed{};
  };
  while (true) {
    const Lock attempt = try_lock(lock.get());
    if (attempt == Lock::Taken) {
      if (!job) return owner(std::nullopt);
      // The former owner ended; our job may have been taken before it did.
      switch (withdraw_job(*job)) {
        case 0:
          return owner(std::nullopt);
        case 1:
          return outcome::HandedOver{};  // closing the file releases the lock
        default:
          return owner(job);
      }
    }
    if (attempt == Lock::Failed) {
      if (!job) return outcome::NotQueued{};
      return give_up();
    }
    if (!job) {
      job = write_job(queue, action, *body);
      if (!job) return outcome::NotQueued{};
    } else {
      struct stat st {};
      if (::stat(job->c_str(), &st) != 0) return outcome::HandedOver{};
      if (std::chrono::steady_clock::now() - start >= limit) return give_up();
    }
    std::this_thread::sleep_for(WAIT_STEP);
  }
}

std::vector<fs::path> take_queued_requests(QueueOwner& owner) {
  return take_queued_requests(owner, std::chrono::system_clock::now());
}

std::vector<fs::path> take_queued_requests(QueueOwner& owner, std::chrono::system_clock::time_point now) {
  std::vector<fs::path> kept;
  {
    std::error_code ec;
    fs::directory_iterator it(owner.queue, ec);
    if (ec) return {};
    const std::string prefix = owner.action + ".";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (text::is_valid_utf8(name) && name.starts_with(prefix)) kept.push_back(it->path());
    }
  }
  for (const fs::path& p : kept) {
    if (extension_of(p.filename().native()) != "tmp") continue;
    if (auto mtime = mtime_of(p); mtime && stale(*mtime, now))
      best_effort(::unlink(p.c_str()));  // a later take tries again
  }
  if (owner.own_job) {
    if (::unlink(owner.own_job->c_str()) == 0 || errno == ENOENT) owner.own_job.reset();
  }
  std::vector<fs::path> jobs;
  for (const fs::path& p : kept)
    if (extension_of(p.filename().native()) == "job" && (!owner.own_job || p != *owner.own_job)) jobs.push_back(p);
  std::sort(jobs.begin(), jobs.end());
  std::vector<fs::path> paths;
  for (const fs::path& job : jobs) {
    std::optional<std::string> content;
    const auto mtime = mtime_of(job);
    if (!mtime || !stale(*mtime, now)) {
      if (auto read = read_whole_file(job)) content = std::move(*read);
    }
    if (::unlink(job.c_str()) != 0 || !content) continue;
    std::string_view rest = *content;
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) paths.emplace_back(std::string(line));
    }
  }
  return paths;
}

HandOver hand_over(Task task) {
  const auto folder = settings::config_folder();
  if (!folder) return hand::Run{std::move(task), nullptr};
  QueueOutcome result = write_request(*folder / "queue", action_word(task), task.paths, WAIT_LIMIT);
  if (std::holds_alternative<outcome::HandedOver>(result)) return hand::HandedOver{};
  if (std::holds_alternative<outcome::NotQueued>(result)) return hand::Run{std::move(task), nullptr};
  if (std::holds_alternative<outcome::Unconfirmed>(result)) return hand::Unconfirmed{std::move(task)};
  std::shared_ptr<QueueOwner> owner = std::get<outcome::Owner>(result).owner;
  for (auto& p : take_queued_requests(*owner)) task.paths.push_back(std::move(p));
  // Every later extract-files choice asks for its own folder.
  if (std::holds_alternative<ExtractFiles>(task.action)) owner.reset();
  return hand::Run{std::move(task), std::move(owner)};
}

fs::path drag_folder_name() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / ("kestrune-drag-" + std::to_string(::getpid()));
}

bool is_own_temp_path(const fs::path& path) {
  for (const PathPart& part : path_parts(path.native())) {
    if (part.kind != PathPart::Name || !text::is_valid_utf8(part.text)) continue;
    std::string_view name = part.text;
    while (name.starts_with('.')) name.remove_prefix(1);
    if (name.starts_with("kestrune-drag-")) return true;
  }
  return false;
}

}  // namespace kestrune::gui::inline process::handover
