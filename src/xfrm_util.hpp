// In-memory rewrites of tracks and samples.
#pragma once

namespace orvex {

struct trak_t;

// Turns a 'priv' or 'text' track carrying SCTE-35 as 'mp4s' or 'dfxp'
// entries into a timed-metadata track ('meta', 'metx' entries naming the
// SCTE-35 XML namespaces). Samples are not touched.
void xfrm_fourcc_c35x_to_metx(trak_t& trak);

}  // namespace orvex
