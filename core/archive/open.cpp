/*
 * Settles the archive's kind, refuses stream kinds on storage with `selected` set, and passes the
 * rest to the reader of the kind's format.
 */
#include "core/archive/open.hpp"

#include "core/archive/detect.hpp"

namespace kestrune::inline archive {

Result<OpenedArchive> open(storage::StoragePtr storage, const OpenRequest& request, std::optional<std::string> password,
                           std::optional<NameEncoding> encoding) {
  const bool detected = !request.kind;
  const Kind kind = request.kind ? *request.kind : TRY(detect(*storage));

  if (storage->selected && is_stream_kind(kind))
    return fail(refuse_split_stream(storage::first_volume(*storage), kind));

  // `storage` is given away only here, because detection and the refusal above still read it.
  OpenInput in{std::move(storage), request.saved_tail, request.resume, std::move(password), encoding, detected};
  return format_of(kind).open(in);
}

}  // namespace kestrune::inline archive
