/*
 * Converts Settings to and from a JSON tree and carries saves to disk. Reading runs from bytes to
 * tree to from_value, with the default record as fallback; writing runs through to_value and
 * write_pretty. save applies the difference between two records to a freshly read tree while it
 * holds a file lock, then renames a finished temporary file over the target. Background requests
 * pass through the queue of one static Writer, whose thread calls save; once closed, it takes no
 * more.
 */
#include "gui/process/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"
#include "gui/process/environment.hpp"

namespace kestrune::gui::inline process::settings {

namespace {

using json::Value;

// The position in this table is the field number read_field switches on, and also the slot of the
// field when the file holds an array. Reordering changes the meaning of both.
constexpr std::array<std::string_view, 11> KEYS{
    "keep_free",  "verify_first",     "keep_archive", "close_when_done",    "support_line",  "language",
    "appearance", "after_extracting", "destination",  "destination_folder", "existing_files"};

// The words of this and the next three tables stand in the order of their enum's values, because
// the index is cast to the enum when reading and back when writing.
constexpr std::array<std::string_view, 3> APPEARANCE{"system", "light", "dark"};
constexpr std::array<std::string_view, 2> AFTER{"nothing", "open_folder"};
constexpr std::array<std::string_view, 2> DESTINATION{"next_to_archive", "folder"};
constexpr std::array<std::string_view, 4> EXISTING{"ask", "replace", "skip", "keep_both"};

// Casts the index of the matching word: "dark" is index 2 of APPEARANCE and gives
// Appearance::dark. An unknown word such as "Dark", or a value that isn't a string, gives 0, the
// default of each of these enums in Settings.
template <class E>
E word_of(const Value& v, std::span<const std::string_view> words) {
  if (v.kind == Value::Kind::String)
    for (size_t i = 0; i < words.size(); ++i)
      if (v.string == words[i]) return static_cast<E>(i);
  return static_cast<E>(0);
}

bool bool_or(const Value& v, bool fallback) { return v.kind == Value::Kind::Bool ? v.boolean : fallback; }

std::optional<std::string> string_or_none(const Value& v) {
  if (v.kind == Value::Kind::String) return v.string;
  return std::nullopt;
}

// Field `i` of the table read from `v`, each by its own lenient rule.
void read_field(Settings& s, size_t i, const Value& v) {
  switch (i) {
    case 0:
      if (v.kind == Value::Kind::Unsigned) s.keep_free = v.unsigned_value;
      break;
    case 1:
      s.verify_first = bool_or(v, false);
      break;
    case 2:
      s.keep_archive = bool_or(v, false);
      break;
    case 3:
      s.close_when_done = bool_or(v, true);
      break;
    case 4:
      s.support_line = bool_or(v, true);
      break;
    case 5:
      s.language = string_or_none(v);
      break;
    case 6:
      s.appearance = word_of<Appearance>(v, APPEARANCE);
      break;
    case 7:
      s.after_extracting = word_of<AfterExtracting>(v, AFTER);
      break;
    case 8:
      s.destination = word_of<DestinationMode>(v, DESTINATION);
      break;
    case 9:
      if (auto text = string_or_none(v)) s.destination_folder = fs::path(*text);
      break;
    case 10:
      s.existing_files = word_of<ExistingFiles>(v, EXISTING);
      break;
  }
}

// Accepts two shapes. An array fills the fields by position, so [5, true] sets keep_free and
// verify_first and leaves the rest at their defaults; more than 11 entries refuse it. An object
// fills them by name, passing over unknown keys.
std::optional<Settings> from_value(const Value& v) {
  Settings s;
  if (v.kind == Value::Kind::Array) {
    if (v.array.size() > KEYS.size()) return std::nullopt;
    for (size_t i = 0; i < v.array.size(); ++i) read_field(s, i, v.array[i]);
    return s;
  }
  if (v.kind != Value::Kind::Object) return std::nullopt;
  std::array<bool, KEYS.size()> seen{};
  for (const auto& [key, member] : v.members) {
    for (size_t i = 0; i < KEYS.size(); ++i) {
      if (key != KEYS[i]) continue;
      if (seen[i]) return std::nullopt;
      seen[i] = true;
      read_field(s, i, member);
    }
  }
  return s;
}

Value of_word(std::string_view w) { return Value::of_string(std::string(w)); }

// language and destination_folder are left out when unset, and save relies on that absence to
// delete their keys from the file. A folder name that isn't valid UTF-8 can't be a JSON string, so
// the conversion fails.
Result<Value> to_value(const Settings& s) {
  Value o;
  o.kind = Value::Kind::Object;
  const auto put = [&](std::string_view key, Value v) { o.members.emplace_back(std::string(key), std::move(v)); };
  put("keep_free", Value::of_unsigned(s.keep_free));
  put("verify_first", Value::of_bool(s.verify_first));
  put("keep_archive", Value::of_bool(s.keep_archive));
  put("close_when_done", Value::of_bool(s.close_when_done));
  put("support_line", Value::of_bool(s.support_line));
  if (s.language) put("language", Value::of_string(*s.language));
  put("appearance", of_word(APPEARANCE[static_cast<size_t>(s.appearance)]));
  put("after_extracting", of_word(AFTER[static_cast<size_t>(s.after_extracting)]));
  put("destination", of_word(DESTINATION[static_cast<size_t>(s.destination)]));
  if (s.destination_folder) {
    if (!text::is_valid_utf8(s.destination_folder->native())) return fail(json::invalid_path_error());
    put("destination_folder", Value::of_string(s.destination_folder->native()));
  }
  put("existing_files", of_word(EXISTING[static_cast<size_t>(s.existing_files)]));
  return o;
}

// Members are indented by 2 * (depth + 1) spaces and the closing bracket by 2 * depth. Scalars and
// empty containers go straight to json::write_value.
void write_pretty(std::string& out, const Value& v, size_t depth) {
  const auto indent = [&](size_t d) { out.append(2 * d, ' '); };
  if (v.kind == Value::Kind::Array && !v.array.empty()) {
    out.append("[\n");
    for (size_t i = 0; i < v.array.size(); ++i) {
      if (i) out.append(",\n");
      indent(depth + 1);
      write_pretty(out, v.array[i], depth + 1);
    }
    out.push_back('\n');
    indent(depth);
    out.push_back(']');
  } else if (v.kind == Value::Kind::Object && !v.members.empty()) {
    std::vector<const std::pair<std::string, Value>*> order;
    for (const auto& m : v.members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.append("{\n");
    for (size_t i = 0; i < order.size(); ++i) {
      if (i) out.append(",\n");
      indent(depth + 1);
      json::write_escaped_str(out, order[i]->first);
      out.append(": ");
      write_pretty(out, order[i]->second, depth + 1);
    }
    out.push_back('\n');
    indent(depth);
    out.push_back('}');
  } else {
    json::write_value(out, v);
  }
}

// Keeps the last of members written twice, where it stands.
void keep_last_of_each(Value& o) {
  // With members a, b, a the result is b, a. Comparisons look only at members after i, so those
  // already moved out are not read again.
  std::vector<std::pair<std::string, Value>> kept;
  for (size_t i = 0; i < o.members.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < o.members.size() && !later; ++j) later = o.members[j].first == o.members[i].first;
    if (!later) kept.push_back(std::move(o.members[i]));
  }
  o.members = std::move(kept);
}

void set_member(Value& o, const std::string& key, const Value& v) {
  if (Value* m = o.find(key)) *m = v;
  else o.members.emplace_back(key, v);
}

void remove_member(Value& o, const std::string& key) {
  std::erase_if(o.members, [&](const auto& m) { return m.first == key; });
}

std::atomic<uint64_t> save_counter{0};

struct SaveRequest {
  Settings after;
  Settings before;
  fs::path path;
};

// The writer thread and its queue. Its destructor, run when the process
// ends, lets the thread finish what is queued: a change made just before
// quitting is saved.
class Writer {
 public:
  void push(SaveRequest r) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    queue_.push_back(std::move(r));
    ready_.notify_one();
  }
  void finish() {
    {
      // The lock ends before the join, because the loop needs the mutex to see closed_ and to
      // drain the queue.
      std::lock_guard lock(mutex_);
      closed_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  ~Writer() { finish(); }

 private:
  void loop() {
    while (true) {
      SaveRequest r;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // The wait also ends on closed_, so an empty queue here means closing; requests still
        // queued are saved first.
        if (queue_.empty()) return;
        r = std::move(queue_.front());
        queue_.pop_front();
        // A burst of changes becomes one save from the state before it.
        for (; !queue_.empty(); queue_.pop_front()) {
          // The first "before" and the last "after" survive. Switching keep_archive on and off
          // again in one burst gives equal records, so save finds no difference to merge.
          r.after = std::move(queue_.front().after);
          r.path = std::move(queue_.front().path);
        }
      }
      if (auto saved = save(r.after, r.before, r.path); !saved)
        std::fprintf(stderr, "kestrune-gui: could not save settings: %s\n", display(saved.error()).c_str());
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SaveRequest> queue_;
  bool closed_ = false;
  std::thread thread_;
};

Writer& writer() {
  static Writer w;
  return w;
}

}  // namespace

std::optional<fs::path> config_folder() {
  if (auto xdg = environment::get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return fs::path(*xdg) / "kestrune";
  if (auto home = environment::home_folder()) return *home / ".config" / "kestrune";
  return std::nullopt;
}

fs::path sibling_path(const fs::path& path, std::string_view suffix) {
  const std::string name = path.has_filename() ? path.filename().native() : std::string("settings.json");
  return path.parent_path() / (name + std::string(suffix));
}

Settings parse(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return {};
  auto tree = json::parse_value(*bytes);
  if (!tree) return {};
  return from_value(*tree).value_or(Settings{});
}

Settings load() {
  auto folder = config_folder();
  if (!folder) return {};
  return parse(*folder / "settings.json");
}

Result<std::string> to_json(const Settings& s) {
  std::string out;
  write_pretty(out, TRY(to_value(s)), 0);
  return out;
}

Result<void> save(const Settings& after, const Settings& before, const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("creating {}", folder));
  }
  // The lock sits on a file of its own, because the rename below replaces the settings file and a
  // lock on that would stay with the old one. It is held until the function returns.
  const fs::path lock_path = sibling_path(path, ".lock");
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.valid()) return fail(Error::last_os_error().context("opening {}", lock_path));
  if (platform::retry_eintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0)
    return fail(Error::last_os_error().context("locking {}", lock_path));

  const Value old_value = TRY(to_value(before));
  const Value new_value = TRY(to_value(after));
  Value base;
  auto current = read_whole_file(path);
  std::optional<Value> parsed;
  if (current)
    if (auto tree = json::parse_value(*current); tree && tree->kind == Value::Kind::Object) parsed = std::move(*tree);
  if (parsed) {
    base = std::move(*parsed);
    keep_last_of_each(base);
  } else {
    // Text that can't be parsed, or whose value isn't an object, is moved aside before the full
    // new record takes its place. ENOENT just means there was no file yet.
    const fs::path broken = sibling_path(path, ".broken");
    if (::rename(path.c_str(), broken.c_str()) != 0 && errno != ENOENT)
      return fail(Error::last_os_error().context("keeping a copy as {}", broken));
    base = new_value;
  }
  // If only verify_first differs between the two records, only that member is set; a language
  // another process wrote in the meantime stays.
  for (const auto& [key, value] : new_value.members)
    if (const Value* was = old_value.find(key); !was || !(*was == value)) set_member(base, key, value);
  for (const auto& [key, value] : old_value.members)
    if (!new_value.find(key)) remove_member(base, key);

  std::string bytes;
  write_pretty(bytes, base, 0);
  // Stands beside the target because rename can't cross file systems; process id and counter give
  // a name such as settings.json.1234.0.tmp.
  const fs::path temp = sibling_path(path, text::format(".{}.{}.tmp", ::getpid(), save_counter.fetch_add(1)));
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    Result<void> written = fd.valid() ? write_all(fd.get(), bytes) : fail(Error::last_os_error());
    // close can report a write error that write didn't, so its result is checked before the
    // rename. release comes first so that fd doesn't close the same number again.
    if (written && ::close(fd.release()) != 0) written = fail(Error::last_os_error());
    if (!written) {
      best_effort(::unlink(temp.c_str()));  // the error below tells the failure
      return fail(std::move(written.error()).context("writing {}", temp));
    }
  }
  // Permission errors are retried: up to 11 renames with ten pauses of 20 ms, about 200 ms in all.
  // errno is copied first, since later calls may change it.
  for (int attempt = 1;; ++attempt) {
    if (::rename(temp.c_str(), path.c_str()) == 0) break;
    const int e = errno;
    if ((e == EPERM || e == EACCES) && attempt < 11) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    best_effort(::unlink(temp.c_str()));  // the error below tells the failure
    return fail(Error::from_errno(e).context("replacing {}", path));
  }
  return {};
}

void save_in_background(const Settings& after, const Settings& before, const fs::path& path) {
  writer().push({after, before, path});
}

void finish_saves() { writer().finish(); }

// Only an existing folder overrides the proposal; the error_code form of is_directory returns
// false instead of throwing. With /data chosen, a proposed /home/a/photos becomes /data/photos,
// while a single compressed file gets /data itself.
fs::path default_destination(const Settings& s, const fs::path& proposed, bool single_compressed_file) {
  std::error_code ec;
  if (s.destination != DestinationMode::folder || !s.destination_folder || !fs::is_directory(*s.destination_folder, ec))
    return proposed;
  if (single_compressed_file) return *s.destination_folder;
  const std::string_view last = file_name_of(proposed.native());
  if (last.empty()) return proposed;
  return *s.destination_folder / std::string(last);
}

}  // namespace kestrune::gui::inline process::settings
