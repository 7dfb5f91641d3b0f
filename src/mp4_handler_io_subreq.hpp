// The subrequest handler: HTTP and HTTPS resources read through the
// embedding web server's subrequest callback (the context's
// `subreq_callback_`) instead of an HTTP client of our own; each cached range
// is one call, answered with a status and a bucket list.
#pragma once

#include "mp4_handler_io.hpp"

namespace orvex {

// A new read-only handler; `headers` are kept but not sent (the web server
// makes the request).
orvex_handler_io_t* create_handler_io_subreq(mp4_process_context_t* context, url_t const& url,
                                             name_values_t headers, int32_t flags);

}  // namespace orvex
