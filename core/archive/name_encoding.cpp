/*
 * Ties each name encoding to its stored spelling through one table indexed by the enum's value;
 * the lookups in both directions and the JSON reader's shape all draw on it.
 */
#include "core/archive/name_encoding.hpp"

namespace kestrune::inline archive {

namespace {

// The rows must keep the order of the enumerators, since the casts below turn an index into an
// encoding and back: index 2 is both Gbk and "gbk".
constexpr json::VariantSpec VARIANTS[] = {
    {"cp437", json::VariantKind::Unit},  {"cp932", json::VariantKind::Unit},  {"gbk", json::VariantKind::Unit},
    {"big5", json::VariantKind::Unit},   {"euc-kr", json::VariantKind::Unit}, {"cp866", json::VariantKind::Unit},
    {"cp1251", json::VariantKind::Unit}, {"utf-8", json::VariantKind::Unit},
};
constexpr json::EnumShape SHAPE{VARIANTS};

}  // namespace

std::string_view encoding_name(NameEncoding e) { return VARIANTS[static_cast<size_t>(e)].name; }

std::optional<NameEncoding> encoding_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(VARIANTS); ++i)
    if (VARIANTS[i].name == name) return static_cast<NameEncoding>(i);
  return std::nullopt;
}

json::Decoded<NameEncoding> parse_name_encoding(json::Reader& r) {
  size_t k = TRY(r.unit_enumeration(SHAPE));
  return static_cast<NameEncoding>(k);
}

}  // namespace kestrune::inline archive
