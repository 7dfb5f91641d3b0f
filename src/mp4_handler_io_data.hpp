// The data handler: the payload of a data URL (RFC 2397), decoded once into
// memory and served read-only. The handler is known by the payload's identity
// URL ("data:,size:<n>,sha256:<digest>"), so no log line or property ever
// shows the payload.
#pragma once

#include "mp4_handler_io.hpp"

namespace orvex {

orvex_handler_io_t* create_handler_io_data(mp4_process_context_t* context, url_t const& url,
                                           int32_t flags);

}  // namespace orvex
