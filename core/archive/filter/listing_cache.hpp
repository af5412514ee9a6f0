// The listing cache: the last compressed-tar listing made from the start,
// kept for the process so that opening the same unchanged archive again does
// not decode it all again.
//
// Every opening makes its own storage, so the slot (`ListingSlot`, one listing
// under a mutex, shared by `shared_ptr<const>`) is one per process
// (`listing_cache::process_listing_slot`); it is used by the compressed-tar
// listing alone. `archive::list_stream_entries` copies a listing of the same
// storage `identity` and restart interval for a pass from the start of a
// compressed tar read without a saved tail, and keeps its own after such a
// pass succeeds when the storage `keeps_listing` (one that only looks); an
// extraction's storage keeps none and empties the slot when it looks, since
// its run holds the entries itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/archive/io/storage.hpp"

namespace kestrune::inline archive {
struct StreamListing;  // filter/raw.hpp
}  // namespace kestrune::inline archive

namespace kestrune::inline archive::listing_cache {

using storage::ArchiveIdentity;

// The last compressed-tar listing made from the start, with the identity of
// the archive it was made for and the restart interval its spans follow.
// Every opening makes its own storage, so one slot serves the process; the
// lock is held only to take or replace the shared listing.
class ListingSlot {
 public:
  // The listing kept for this archive and interval, or null. With `release`
  // the slot is emptied whatever it held.
  std::shared_ptr<const archive::StreamListing> take(const ArchiveIdentity& identity, uint64_t restart_interval,
                                                     bool release);
  // Replaces what the slot holds.
  void put(ArchiveIdentity identity, uint64_t restart_interval, std::shared_ptr<const archive::StreamListing> listing);

 private:
  std::mutex lock_;
  ArchiveIdentity identity_;
  uint64_t restart_interval_ = 0;
  std::shared_ptr<const archive::StreamListing> listing_;
};

// The slot of this process, which every listing made from the start uses.
const std::shared_ptr<ListingSlot>& process_listing_slot();

}  // namespace kestrune::inline archive::listing_cache
