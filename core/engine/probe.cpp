// The password probe: an in-place run that found a wrong password only after
// it had cut the archive could not go back, so the password is proven on the
// smallest encrypted unit first, decoding only as much as it takes and
// writing nothing.
#include "core/engine/probe.hpp"

#include <algorithm>
#include <vector>

#include "core/base/arith.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/open.hpp"
#include "core/engine/resume.hpp"

namespace kestrune::inline engine {

namespace {

uint64_t read_faults(const Session& s) {
  return s.storage && s.storage->stats ? s.storage->stats->read_faults.load() : 0;
}

// The encrypted units, the best to prove a password on first: those holding
// bytes before those that hold none, then the fewest bytes, the first of equals.
std::vector<size_t> encrypted_units_by_size(const UnitTable& units) {
  struct Ranked {
    size_t unit;
    uint64_t size;
  };
  std::vector<Ranked> ranked;
  for (size_t i = 0; i < units.size(); ++i) {
    if (!units.encrypted(i)) continue;
    uint64_t size = 0;
    for (const EntryView e : units.entries(i, i + 1)) size = add_sat(size, e.size);
    ranked.push_back({i, size});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    const bool a_holds = a.size > 0, b_holds = b.size > 0;
    if (a_holds != b_holds) return a_holds;
    return a.size < b.size;
  });
  std::vector<size_t> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(r.unit);
  return out;
}

// A unit that no password decodes, or whose own records disagree, says
// nothing of the password.
bool says_nothing(const Error& err) { return holds<Unsupported>(err) || holds<RecordsDisagree>(err); }

// The password's verdict on one unit: none when it decoded.
std::optional<Error> probe_unit(Session& session, size_t unit, uint64_t limit) {
  const archive::ArchiveReader& reader = *session.reader;
  reader.password_probe(unit_for_reader(session, unit), PROBE_LIMIT);
  const uint64_t faults_before = read_faults(session);
  Result<void> ran;
  {
    auto pass = reader.start_pass(1);
    if (!pass) return std::move(pass.error());
    std::vector<uint8_t> buffer(PROBE_BUFFER);
    uint64_t left = limit;
    ran = (*pass)->run(unit_to_decode(session, unit), [&](const UnitEntry&, stream::ByteReader& data) -> Result<void> {
      for (;;) {
        auto n = data.read(buffer);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) return {};
        if (*n >= left) return fail(Error::of(ProbeDone{}));
        left -= *n;
      }
    });
  }
  if (ran || is_probe_done(ran.error())) return std::nullopt;
  if (is_password_needed(ran.error()) || says_nothing(ran.error())) return std::move(ran.error());
  // Bytes the storage could not read came back as zeros; what they decoded
  // to says nothing about the password.
  if (read_faults(session) != faults_before)
    return std::move(ran.error())
        .context(
            "part of the archive could not be read while the password was checked, so this says nothing about "
            "the password. Check that the archive, with every volume, is where it was and can be read, then try "
            "again");
  if (is_system_failure(ran.error())) return std::move(ran.error());
  // Inside an encrypted unit a wrong password and damage look alike.
  return Error::of(WrongPassword{});
}

}  // namespace

std::optional<size_t> smallest_encrypted_unit(const UnitTable& units) {
  const std::vector<size_t> ranked = encrypted_units_by_size(units);
  if (ranked.empty()) return std::nullopt;
  return ranked.front();
}

std::optional<Error> probe_password(Session& session) {
  const std::vector<size_t> candidates = encrypted_units_by_size(session.units);
  if (candidates.empty()) return std::nullopt;
  const archive::ArchiveReader& reader = *session.reader;
  uint64_t limit = PROBE_LIMIT;
  switch (reader.password_check_kind()) {
    case archive::PasswordCheck::All: {
      auto r = reader.verify_password_records();
      if (!r) return std::move(r.error());
      return std::nullopt;
    }
    case archive::PasswordCheck::None:
      limit = PROBE_LIMIT;
      break;
    case archive::PasswordCheck::Some:
      limit = UINT64_MAX;
      break;
  }
  // A unit in an encryption or method this build cannot decode is refused
  // before any password is tried, and one whose records disagree is damaged
  // whatever the password: it says nothing, and the next one is asked.
  // When no unit can be decoded there is nothing a password would open.
  for (size_t unit : candidates) {
    std::optional<Error> verdict = probe_unit(session, unit, limit);
    if (!verdict || !says_nothing(*verdict)) return verdict;
  }
  return std::nullopt;
}

}  // namespace kestrune::inline engine
