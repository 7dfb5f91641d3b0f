#include "transcode_body_reader.hpp"

#include "mp4_process.hpp"
#include "transcode_log.hpp"
#include "transcode_module.hpp"

#include <http_core.h>
#include <http_protocol.h>
#include <util_filter.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// How much of the body to fetch next, at most `want`: no more than
// LimitRequestBody leaves, 0 once the body has reached it without ending.
// Past the limit the server would refuse the body by ending the answer; a
// body that reaches the limit (even one that would end there) fails here.
apr_off_t body_read_size(transcode_body_reader_t const* reader, apr_off_t want) {
  if (reader->body_limit <= 0) return want;
  return std::clamp<apr_off_t>(reader->body_limit - reader->body_read, 0, want);
}

void log_body_limit(transcode_body_reader_t const* reader) {
  transcode_log_printf(reader->r, LOG_LEVEL_ERROR,
                       "transcode_reader: the request body exceeds LimitRequestBody (%" APR_OFF_T_FMT " bytes)",
                       reader->body_limit);
}

// A failed read is the client's stall where it waited the Timeout for the
// client's bytes (see the header's rule).
bool read_stalled(transcode_body_reader_t const* reader, apr_status_t rv) {
  if (APR_STATUS_IS_TIMEUP(rv)) return true;
  transcode_answer_writer_t const* w = reader->writer;
  if (!w->http2 || !aborted(reader->r->connection)) return false;
  apr_time_t const sent_at = client_last_sent(reader->r->connection);
  return sent_at != 0 && steady_now() - sent_at >= reader->r->server->timeout;
}

// Fetches up to `want` bytes of the body into the reader's brigade.
apr_status_t body_get(transcode_body_reader_t* reader, apr_read_type_e mode, apr_off_t want) {
  request_rec* r = reader->r;
  apr_status_t const rv = ap_get_brigade(r->input_filters, reader->bb, AP_MODE_READBYTES, mode, want);
  // The connection ended before the body did (the input filters say so
  // with APR_INCOMPLETE, TLS sometimes before the socket shows the close):
  // the client has left, whatever its socket shows yet.
  if (APR_STATUS_IS_INCOMPLETE(rv) || APR_STATUS_IS_EOF(rv) || APR_STATUS_IS_ECONNRESET(rv) ||
      APR_STATUS_IS_ECONNABORTED(rv) || APR_STATUS_IS_TIMEUP(rv))
    mark_aborted(r->connection);
  if (rv != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(rv) && read_stalled(reader, rv)) reader->stalled = true;
  // A read without waiting may bring bytes and still say EAGAIN: they count
  // against the limit all the same.
  apr_off_t got = 0;
  if ((rv == APR_SUCCESS || APR_STATUS_IS_EAGAIN(rv)) && apr_brigade_length(reader->bb, 0, &got) == APR_SUCCESS &&
      got > 0)
    reader->body_read += got;
  return rv;
}

// Over HTTP/1.1 the body is read without waiting, and a read that finds
// nothing waits here instead, on the client's socket in both directions at
// once: for its next bytes, and, while output waits for it, for room to
// take that output, which then leaves. A read that waited inside the input
// filters would hold back output until the body came, and a client that
// sends the rest of its body only after it has read part of the answer
// would wait for ever. Returns once the socket has bytes (or its end) for
// the read, or, with `until_output_taken`, once no output waits; APR_TIMEUP
// after the server's Timeout in which the client sent nothing and took no
// output.
apr_status_t await_body(transcode_body_reader_t* reader, bool until_output_taken) {
  request_rec* r = reader->r;
  conn_rec* c = r->connection;
  transcode_answer_writer_t* writer = reader->writer;
  apr_socket_t* socket = ap_get_conn_socket(c);
  apr_os_sock_t fd;
  if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) return APR_ENOTSOCK;
  apr_time_t quiet_since = steady_now();
  // The socket had room, yet nothing left (the core's last bytes wait for
  // more of the socket's buffer): the next wait is on the body alone, for a
  // moment, rather than a spin on a writable socket.
  bool output_stuck = false;
  for (;;) {
    if (until_output_taken && !output_waiting(writer)) return APR_SUCCESS;
    bool const want_room = !output_stuck && output_waiting(writer);
    pollfd p = {fd, short(POLLIN | POLLRDHUP | (want_room ? POLLOUT : 0)), 0};
    int const n = poll(&p, 1, output_stuck ? 20 : 100);
    if (n < 0 && errno != EINTR) return APR_FROM_OS_ERROR(errno);
    if (n == 1 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) return APR_SUCCESS;
    output_stuck = false;
    if (n == 1 && (p.revents & POLLOUT) != 0) {
      bool progressed = false;
      if (apr_status_t const rv = pass_while_body_waits(writer, &progressed); rv != APR_SUCCESS) return rv;
      output_stuck = !progressed;
      if (progressed) quiet_since = steady_now();
    }
    if (steady_now() - quiet_since >= r->server->timeout) return APR_TIMEUP;
  }
}

// Fetches some of the body, waiting until some bytes are there (over
// HTTP/1.1 in await_body; under HTTP/2 mod_http2's own wait), or until no
// output waits with `until_output_taken` (an empty brigade then).
apr_status_t body_get_waiting(transcode_body_reader_t* reader, apr_off_t want, bool until_output_taken) {
  // The body's first read waits inside the input filters: only a waiting
  // read answers a client's "Expect: 100-continue" (one that is never
  // answered keeps the connection from being kept, so the answer would not
  // be chunked), and no output exists before the body's first bytes.
  if (reader->writer->mode != writer_mode_t::http1_body_arriving || reader->body_read == 0)
    return body_get(reader, APR_BLOCK_READ, want);
  for (;;) {
    apr_status_t const rv = body_get(reader, APR_NONBLOCK_READ, want);
    if ((rv == APR_SUCCESS || APR_STATUS_IS_EAGAIN(rv)) && !APR_BRIGADE_EMPTY(reader->bb)) return APR_SUCCESS;
    if (rv != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(rv)) return rv;
    apr_status_t const waited = await_body(reader, until_output_taken);
    if (APR_STATUS_IS_ENOTSOCK(waited)) return body_get(reader, APR_BLOCK_READ, want);
    if (APR_STATUS_IS_TIMEUP(waited)) {
      reader->stalled = true;
      mark_aborted(reader->r->connection);
    }
    if (waited != APR_SUCCESS) return waited;
    if (until_output_taken && !output_waiting(reader->writer)) return APR_SUCCESS;
  }
}

// The level of a failing read: a client's stall or leaving is no fault of
// the server's.
int32_t read_failure_level(transcode_body_reader_t* reader) {
  return reader->stalled || client_gone(reader->r) ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR;
}

}  // namespace

transcode_body_reader_t::transcode_body_reader_t(request_rec* r_, transcode_answer_writer_t* writer_)
    : r(r_),
      bb(apr_brigade_create(r_->pool, r_->connection->bucket_alloc)),
      writer(writer_),
      body_limit(ap_get_limit_req_body(r_)) {}

int transcode_reader(void* user, uint8_t* buffer, int max_bytes) {
  auto* reader = static_cast<transcode_body_reader_t*>(user);
  request_rec* r = reader->r;
  if (max_bytes <= 0) {
    transcode_log(r, LOG_LEVEL_ERROR, "illegal max_bytes value passed to transcode_reader");
    return -1;
  }
  // Output the client was not taking leaves as it does.
  transcode_answer_writer_t* writer = reader->writer;
  if (pass_what_client_takes(writer) != APR_SUCCESS) return -1;
  // The input filters fail a broken body once, then answer as if it had
  // ended: the failure held back from the last call is told now.
  if (reader->failed != APR_SUCCESS) {
    transcode_log_apr_error(r, read_failure_level(reader), "ap_get_brigade", reader->failed);
    return -1;
  }
  // The flag only: the body's own end or failure tells the rest.
  if (aborted(r->connection)) {
    transcode_log_printf(r, LOG_LEVEL_INFO, "transcode_reader: %s", abort_reason(writer));
    return -1;
  }
  int filled = 0;
  for (;;) {
    if (APR_BRIGADE_EMPTY(reader->bb)) {
      apr_off_t const want = body_read_size(reader, std::min<apr_off_t>(pass_size, max_bytes - filled));
      if (want == 0) {
        if (filled != 0) return filled;
        log_body_limit(reader);
        return -1;
      }
      apr_status_t const rv =
          filled == 0 ? body_get_waiting(reader, want, false) : body_get(reader, APR_NONBLOCK_READ, want);
      // What arrived is delivered; a failure is told at the next call.
      if (filled != 0 && (rv != APR_SUCCESS || APR_BRIGADE_EMPTY(reader->bb))) {
        if (rv != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(rv)) reader->failed = rv;
        return filled;
      }
      if (rv != APR_SUCCESS) {
        transcode_log_apr_error(r, read_failure_level(reader), "ap_get_brigade", rv);
        return -1;
      }
      continue;
    }
    apr_bucket* e = APR_BRIGADE_FIRST(reader->bb);
    // Left in place: every later call answers 0 too.
    if (APR_BUCKET_IS_EOS(e)) {
      body_ended(writer);
      return filled;
    }
    char const* data = nullptr;
    apr_size_t length = 0;
    if (!APR_BUCKET_IS_METADATA(e)) {
      apr_status_t const rv = apr_bucket_read(e, &data, &length, APR_BLOCK_READ);
      if (rv != APR_SUCCESS) {
        transcode_log_apr_error(r, read_failure_level(reader), "apr_bucket_read", rv);
        return -1;
      }
    }
    apr_size_t const room = static_cast<apr_size_t>(max_bytes - filled);
    if (length > room) {
      std::memcpy(buffer + filled, data, room);
      apr_bucket_split(e, room);
      apr_bucket_delete(e);
      return max_bytes;
    }
    if (length >= 1) std::memcpy(buffer + filled, data, length);
    filled += static_cast<int>(length);
    apr_bucket_delete(e);
    if (filled == max_bytes) return filled;
  }
}

void drop_rest_of_body(transcode_body_reader_t* reader, apr_off_t bound, bool until_client_took_all) {
  request_rec* r = reader->r;
  conn_rec* c = r->connection;
  transcode_answer_writer_t* writer = reader->writer;
  apr_bucket_brigade* bb = reader->bb;
  if (!body_arriving(writer)) return;
  apr_off_t dropped = 0;
  while (!client_gone(r)) {
    if (pass_what_client_takes(writer) != APR_SUCCESS) break;
    if (until_client_took_all && client_took_all(writer)) break;
    for (apr_bucket* e = APR_BRIGADE_FIRST(bb); e != APR_BRIGADE_SENTINEL(bb); e = APR_BUCKET_NEXT(e)) {
      if (APR_BUCKET_IS_EOS(e)) body_ended(writer);
      if (!APR_BUCKET_IS_METADATA(e) && e->length != static_cast<apr_size_t>(-1)) dropped += e->length;
    }
    apr_brigade_cleanup(bb);
    if (!body_arriving(writer)) break;
    if (dropped >= bound) {
      transcode_log_printf(r, LOG_LEVEL_ERROR,
                           "transcode_reader: the rest of the request body exceeds %" APR_OFF_T_FMT
                           " bytes; dropping the connection",
                           bound);
      mark_aborted(c);
      break;
    }
    apr_off_t const want = body_read_size(reader, std::min(pass_size, bound - dropped));
    if (want == 0) {
      log_body_limit(reader);
      mark_aborted(c);
      break;
    }
    if (apr_status_t const rv = body_get_waiting(reader, want, until_client_took_all); rv != APR_SUCCESS) {
      transcode_log_apr_error(r, read_failure_level(reader), "ap_get_brigade", rv);
      mark_aborted(c);
      break;
    }
  }
  transcode_log_printf(r, LOG_LEVEL_DEBUG,
                       "transcode_reader: dropped %" APR_OFF_T_FMT " bytes of request body after the job%s", dropped,
                       body_arriving(writer) ? "; the body did not reach its end" : "");
}
