/*
 * Keeps one shared listing under a mutex and hands it out only when both the archive identity and
 * the restart interval match those it was stored with.
 */
#include "core/archive/filter/listing_cache.hpp"

#include <utility>

namespace kestrune::inline archive::listing_cache {

std::shared_ptr<const archive::StreamListing> ListingSlot::take(const ArchiveIdentity& identity,
                                                                uint64_t restart_interval, bool release) {
  // What the slot gives up is freed after the lock is let go.
  std::shared_ptr<const archive::StreamListing> kept, dropped;
  std::lock_guard g(lock_);
  if (listing_ && identity_ == identity && restart_interval_ == restart_interval) kept = listing_;
  if (release) {
    dropped = std::exchange(listing_, nullptr);
    identity_.clear();
  }
  return kept;
}

void ListingSlot::put(ArchiveIdentity identity, uint64_t restart_interval,
                      std::shared_ptr<const archive::StreamListing> listing) {
  std::lock_guard g(lock_);
  identity_ = std::move(identity);
  restart_interval_ = restart_interval;
  // The swap leaves the old listing in the parameter, which outlives the guard, so a large listing
  // is not freed while the lock is held.
  listing.swap(listing_);
}

const std::shared_ptr<ListingSlot>& process_listing_slot() {
  static const std::shared_ptr<ListingSlot> slot = std::make_shared<ListingSlot>();
  return slot;
}

}  // namespace kestrune::inline archive::listing_cache
