/*
 * Weighs the smallest encrypted unit, the sum of its entries' sizes, so that a front end can
 * announce a long password check before it starts.
 */
#include "core/session/facts.hpp"

#include "core/base/arith.hpp"

namespace kestrune::inline session {

std::optional<SlowProbe> slow_probe(const engine::Session& a) {
  if (a.reader->password_check_kind() != archive::PasswordCheck::Some) return std::nullopt;
  const std::optional<size_t> unit = engine::smallest_encrypted_unit(a.units);
  if (!unit || a.units.entry_count(*unit) == 0) return std::nullopt;
  uint64_t sum = 0;
  // Saturates, so huge declared sizes cannot wrap round to a sum below the threshold.
  for (const archive::EntryView e : a.units.entries(*unit, *unit + 1)) sum = add_sat(sum, e.size);
  if (sum < SLOW_PROBE_BYTES) return std::nullopt;
  return SlowProbe{std::string(a.units.entry(*unit, 0).path), sum};
}

}  // namespace kestrune::inline session
