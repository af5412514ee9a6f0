#include "core/archive/open.hpp"

#include "core/archive/detect.hpp"
#include "core/archive/filter/bzip2.hpp"
#include "core/archive/filter/gzip.hpp"
#include "core/archive/filter/raw.hpp"
#include "core/archive/filter/xz.hpp"
#include "core/archive/filter/zstd.hpp"
#include "core/archive/rar/rar.hpp"
#include "core/archive/sevenz/sevenz.hpp"
#include "core/archive/tar/tar.hpp"
#include "core/archive/zip/zip.hpp"

namespace kestrune::inline archive {

namespace {

template <class R>
OpenedArchive from_stream(raw::Opened<R> opened) {
  OpenedArchive out;
  out.units = std::move(opened.units);
  out.kind = opened.kind;
  out.reader = std::move(opened.reader);
  out.data_end = opened.data_end;
  return out;
}

OpenedArchive from_zip(zip::Opened opened) {
  OpenedArchive out;
  out.units = std::move(opened.units);
  out.kind = opened.kind;
  out.reader = std::move(opened.reader);
  out.data_end = opened.data_end;
  return out;
}

// Passes a stream reader's result on, its error through `adjust`.
template <class R, class F>
Result<OpenedArchive> stream_result(Result<raw::Opened<R>> r, F adjust) {
  if (!r) return fail(adjust(std::move(r.error())));
  return from_stream(std::move(*r));
}

Error unchanged(Error e) { return e; }

}  // namespace

Result<OpenedArchive> open(storage::StoragePtr storage, const OpenRequest& request, std::optional<std::string> password,
                           std::optional<NameEncoding> encoding) {
  const bool detected = !request.kind;
  const Kind kind = request.kind ? *request.kind : TRY(detect(*storage));
  const auto& tail = request.saved_tail;
  const stream::Resume* at = request.resume;

  if (storage->selected && is_stream_kind(kind))
    return fail(refuse_split_stream(storage::first_volume(*storage), kind));

  switch (kind) {
    case Kind::Zip:
      return from_zip(TRY(zip::open_zip(storage, tail, std::move(password), encoding)));
    case Kind::SplitZip:
      return from_zip(TRY(open_split_zip(storage, tail, std::move(password), encoding)));
    case Kind::SevenZ: {
      auto opened = TRY(sevenz::open_sevenz(storage, tail, at, std::move(password)));
      OpenedArchive out;
      out.units = std::move(opened.units);
      out.kind = Kind::SevenZ;
      out.reader = std::move(opened.reader);
      out.data_end = opened.data_end;
      return out;
    }
    case Kind::Rar:
      // The RAR library opens volumes by name, never a descriptor.
      if (storage->handed_over)
        return fail("{} is a RAR archive, which Kestrune can only open by its path. Nothing was modified",
                    storage::first_volume(*storage));
      {
        auto opened = TRY(rar::open_reader(storage, tail != nullptr, std::move(password), encoding));
        OpenedArchive out;
        out.units = std::move(opened.units);
        out.kind = Kind::Rar;
        out.reader = std::move(opened.reader);
        out.data_end = opened.length;
        return out;
      }
    case Kind::Tar: {
      auto layout = TRY(walk_tar_headers(storage, tail));
      OpenedArchive out;
      out.units = std::move(layout.units);
      out.kind = Kind::Tar;
      out.reader =
          std::make_shared<tar::PlainTarReader>(storage, std::move(layout.table), std::move(layout.passed_over));
      out.data_end = layout.data_end;
      return out;
    }
    case Kind::TarGz:
      return stream_result(gzip::open_reader(storage, at, false, tail), unchanged);
    case Kind::Gz:
      return stream_result(gzip::open_reader_explained(storage, at, tail), unchanged);
    case Kind::TarBz2:
      return stream_result(bzip2::open_reader(storage, at, false, tail), unchanged);
    case Kind::Bz2:
      return stream_result(bzip2::open_reader_explained(storage, at, tail), unchanged);
    case Kind::TarZst: {
      // A stream found by its content under another name may be no tar at
      // all: its advice then speaks of the data, not of files.
      bool advise = detected && !name_has_suffix(display_name(*storage), ZSTD_TAR_SUFFIXES);
      return stream_result(zstd::open_reader(storage, at, false, tail),
                           [&](Error e) { return advise ? damage_advice(e) : e; });
    }
    case Kind::Zst:
      return stream_result(zstd::open_reader(storage, at, true, tail), [](Error e) { return damage_advice(e); });
    case Kind::TarXz:
      return stream_result(xz::open_reader(storage, at, false, tail), unchanged);
    case Kind::Xz:
      return stream_result(xz::open_reader_explained(storage, at, tail), unchanged);
  }
  return fail("unknown archive format '{}' in the journal", kind_name(kind));
}

}  // namespace kestrune::inline archive
