/*
 * Converts a private or text track whose sample descriptions are SCTE-35 'mp4s' or 'dfxp' entries
 * into a timed-metadata track. Each matching entry is replaced in place by a 'metx' entry that
 * names the matching SCTE-35 XML namespace.
 */
#include "xfrm_util.hpp"

#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"

#include <utility>

namespace orvex {

namespace {

constexpr uint32_t FOURCC_priv = fourcc("priv");
constexpr uint32_t FOURCC_text = fourcc("text");

// The namespaces CableLabs publishes for SCTE-35 in XML.
constexpr char scte35_signaling_namespace[] =
    "http://www.cablelabs.com/namespaces/metadata/xsd/signaling/1.0";
constexpr char scte35_conditioning_namespace[] =
    "http://www.cablelabs.com/namespaces/metadata/xsd/conditioning/2";

}  // namespace

void xfrm_fourcc_c35x_to_metx(trak_t& trak) {
  ORVEX_CHECK(trak.mdia_.hdlr_.handler_type_ == FOURCC_priv ||
              trak.mdia_.hdlr_.handler_type_ == FOURCC_text);
  for (stsd_t::entry_ptr& entry : trak.mdia_.minf_.stbl_.stsd_.sample_entries_) {
    char const* name_space = nullptr;
    if (entry->fourcc_ == fourcc("mp4s")) {
      name_space = scte35_signaling_namespace;
    } else if (entry->fourcc_ == fourcc("dfxp")) {
      name_space = scte35_conditioning_namespace;
    } else {
      continue;
    }
    // Set inside the loop, so the handler turns 'meta' only once at least one entry matches; a
    // track with neither format keeps its handler and entries.
    trak.mdia_.hdlr_.handler_type_ = fourcc("meta");
    sample_entry_ptr metx = create_sample_entry(fourcc("meta"), fourcc("metx"));
    static_cast<xml_meta_data_sample_entry_t&>(*metx).namespace_ = name_space;
    // The swaps carry the old entry's data reference and buffer and bitrate fields into the new
    // entry before the move below drops the old one.
    std::swap(metx->data_reference_index_, entry->data_reference_index_);
    std::swap(metx->buffer_size_, entry->buffer_size_);
    std::swap(metx->max_bitrate_, entry->max_bitrate_);
    std::swap(metx->avg_bitrate_, entry->avg_bitrate_);
    entry = std::move(metx);
  }
}

}  // namespace orvex
