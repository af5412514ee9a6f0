#include "core/base/thresholds.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <forward_list>
#include <mutex>

namespace kestrune::inline base {

namespace {

struct Field {
  std::string_view name;
  uint64_t Thresholds::*member;
};

constexpr Field FIELDS[] = {
    {"restart_interval", &Thresholds::restart_interval}, {"large_file", &Thresholds::large_file},
    {"progressive", &Thresholds::progressive},           {"batch_units", &Thresholds::batch_units},
    {"batch_floor", &Thresholds::batch_floor},           {"ahead_batches", &Thresholds::ahead_batches},
    {"ahead_bytes", &Thresholds::ahead_bytes},
};

// A new snapshot of the variable. Every snapshot stays alive: a thread of a
// run may still read the one it was given while a test reloads between runs.
// Function-local, since a test binary that doubles as a driver runs a whole
// extraction while its statics are constructed.
const Thresholds* from_environment() {
  static std::mutex lock;
  static std::forward_list<Thresholds> kept;
  const char* text = std::getenv(THRESHOLDS_VARIABLE);
  Thresholds t = text ? parse_thresholds(text).value_or(Thresholds{}) : Thresholds{};
  std::lock_guard g(lock);
  kept.push_front(t);
  return &kept.front();
}

std::atomic<const Thresholds*>& current() {
  static std::atomic<const Thresholds*> snapshot{from_environment()};
  return snapshot;
}

}  // namespace

const Thresholds& thresholds() { return *current().load(std::memory_order_acquire); }

// The variable can only lower a threshold, never raise one, and a text that
// asks for anything else is ignored as a whole. Lowered, each only makes a run
// commit more often, in smaller batches, with less decoded ahead, or on a
// road that releases archive bytes as it goes: slower, never skipping a
// flush, a read-back or a journal save. So a variable left set in a user's
// environment cannot make a run less safe, only slower.
std::optional<Thresholds> parse_thresholds(std::string_view text) {
  const Thresholds defaults;
  Thresholds t;
  bool seen[std::size(FIELDS)] = {};
  for (bool more = !text.empty(); more;) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) text.remove_prefix(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    size_t k = 0;
    while (k < std::size(FIELDS) && FIELDS[k].name != name) ++k;
    if (k == std::size(FIELDS) || seen[k]) return std::nullopt;
    seen[k] = true;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
    if (v == 0 || v > defaults.*FIELDS[k].member) return std::nullopt;
    t.*FIELDS[k].member = v;
  }
  return t;
}

std::string thresholds_text(const Thresholds& t) {
  const Thresholds defaults;
  std::string out;
  for (const Field& f : FIELDS) {
    if (t.*f.member == defaults.*f.member) continue;
    if (!out.empty()) out += ',';
    out += std::string(f.name) + "=" + std::to_string(t.*f.member);
  }
  return out;
}

void reload_thresholds() { current().store(from_environment(), std::memory_order_release); }

}  // namespace kestrune::inline base
