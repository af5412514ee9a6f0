// The password probe: an in-place run that found a wrong password only after
// it had cut the archive could not go back, so the password is proven on the
// smallest encrypted unit first, decoding only as much as it takes and
// writing nothing.
#include <algorithm>
#include <vector>

#include "core/engine_resume.hpp"

namespace engine {

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t read_faults(const Session& s) {
  return s.storage && s.storage->stats ? s.storage->stats->read_faults.load() : 0;
}

// A failure that says something about the machine, not the password: a
// system call failed, or a stop was asked for.
bool is_system_failure(const Error& err) { return os_errno(err).has_value() || is_interrupted(err); }

}  // namespace

const Unit* smallest_encrypted_unit(const std::vector<Unit>& units) {
  const Unit* best = nullptr;
  bool best_holds = false;
  uint64_t best_size = 0;
  for (const Unit& u : units) {
    if (!u.encrypted) continue;
    uint64_t size = 0;
    for (const UnitEntry& e : u.entries) size = add_saturating(size, e.size);
    const bool holds_bytes = size > 0;
    const bool better = !best || (holds_bytes && !best_holds) || (holds_bytes == best_holds && size < best_size);
    if (better) {
      best = &u;
      best_holds = holds_bytes;
      best_size = size;
    }
  }
  return best;
}

std::optional<Error> probe_password(Session& session) {
  const Unit* unit = smallest_encrypted_unit(session.units);
  if (!unit) return std::nullopt;
  const archive::ArchiveReader& reader = *session.reader;
  uint64_t limit = PROBE_LIMIT;
  switch (reader.password_check_kind()) {
    case archive::PASSWORD_CHECK_ALL: {
      auto r = reader.verify_password_records();
      if (!r) return std::move(r.error());
      return std::nullopt;
    }
    case archive::PASSWORD_CHECK_NONE:
      limit = PROBE_LIMIT;
      break;
    default:
      limit = UINT64_MAX;
      break;
  }
  reader.password_probe(*unit, PROBE_LIMIT);
  const uint64_t faults_before = read_faults(session);
  Result<void> ran;
  {
    auto pass = reader.start_pass(1);
    if (!pass) return std::move(pass.error());
    std::vector<uint8_t> buffer(PROBE_BUFFER);
    uint64_t left = limit;
    ran = (*pass)->run(unit_to_decode(session, *unit),
                       [&](const UnitEntry&, stream::ByteReader& data) -> Result<void> {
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
  if (is_password_needed(ran.error())) return std::move(ran.error());
  // Bytes the storage could not read came back as zeros; what they decoded
  // to says nothing about the password.
  if (read_faults(session) != faults_before)
    return std::move(ran.error())
        .context("part of the archive could not be read while the password was checked, so this says nothing about "
                 "the password. Check that the archive, with every volume, is where it was and can be read, then try "
                 "again");
  if (is_system_failure(ran.error())) return std::move(ran.error());
  // Inside an encrypted unit a wrong password and damage look alike.
  return Error::of(WrongPassword{});
}

}  // namespace engine
