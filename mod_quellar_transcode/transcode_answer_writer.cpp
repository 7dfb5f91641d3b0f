#include "transcode_answer_writer.hpp"

#include "mp4_process.hpp"
#include "tqv_bucket.hpp"
#include "transcode_log.hpp"
#include "transcode_module.hpp"

#include <http_core.h>
#include <http_protocol.h>
#include <apr_file_info.h>
#include <util_filter.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

// How long a client's socket is waited for, while its body arrives, before
// a piece goes to the spool: a client that reads while it sends (curl) and
// lags a moment is waited for, and nothing goes to disk for it.
constexpr int client_lag_ms = 250;

apr_int32_t spool_file_flags(request_rec* r) {
  // Sendfile as the administrator allows it for the location.
  auto const* core = static_cast<core_dir_config const*>(ap_get_core_module_config(r->per_dir_config));
  return APR_FOPEN_READ | AP_SENDFILE_ENABLED(core->enable_sendfile);
}

// Trailing slashes aside, the same folder name.
bool same_folder(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

// The server's temporary folder passes over a folder the environment names
// but its user cannot write, for the next one (/tmp in the end): the
// administrator hears of it, once per process.
void note_temp_dir_fallback(request_rec* r, char const* dir) {
  static std::atomic<bool> said{false};
  for (char const* name : {"TMPDIR", "TMP", "TEMP"}) {
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (!same_folder(value, dir) && !said.exchange(true))
      transcode_log_printf(r, LOG_LEVEL_WARNING,
                           "transcode_writer: the server cannot write to %s=%s; holding answers in %s instead", name,
                           value, dir);
    return;
  }
}

bool spool_open(transcode_answer_writer_t* w) {
  request_rec* r = w->r;
  char const* dir = nullptr;
  if (apr_status_t const rv = apr_temp_dir_get(&dir, r->pool); rv != APR_SUCCESS) {
    transcode_log_apr_error(r, LOG_LEVEL_ERROR, "apr_temp_dir_get", rv);
    return false;
  }
  note_temp_dir_fallback(r, dir);
  if (apr_status_t const rv = w->spool.open(dir); rv != APR_SUCCESS) {
    transcode_log_apr_error(r, LOG_LEVEL_ERROR, "mkostemp", rv);
    return false;
  }
  transcode_log(r, LOG_LEVEL_DEBUG, "transcode_writer: holding the answer in a temporary file");
  return true;
}

// Appends the gathered piece to the spool.
bool spool_hold(transcode_answer_writer_t* w) {
  if (!w->spool.is_open() && !spool_open(w)) return false;
  apr_status_t error = APR_SUCCESS;
  switch (w->spool.append(w->bb, &error)) {
    case transcode_spool_t::outcome_t::held:
      w->budget = pass_size;
      return true;
    case transcode_spool_t::outcome_t::over_limit:
      transcode_log_printf(w->r, LOG_LEVEL_ERROR,
                           "transcode_writer: the answer held for a client that does not read exceeds %" APR_OFF_T_FMT
                           " bytes",
                           w->spool.limit());
      return false;
    case transcode_spool_t::outcome_t::failed:
      transcode_log_apr_error(w->r, LOG_LEVEL_ERROR, w->spool.failed_call(), error);
      return false;
  }
  return false;
}

// The bytes the client's socket still holds for it, sent and not yet
// acknowledged or not sent yet; -1 where that cannot be read.
long unacknowledged(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? long(n) : -1;
}

// Whether the client's socket takes `length` more bytes without the write
// waiting: half the send buffer the kernel reports is what data may fill
// (the rest is its own overhead).
bool socket_has_room(conn_rec* c, apr_off_t length) {
  apr_socket_t* socket = ap_get_conn_socket(c);
  apr_os_sock_t fd;
  if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) return false;
  int buffer = 0;
  socklen_t size = sizeof buffer;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0) return false;
  long const queued = unacknowledged(fd);
  return queued >= 0 && buffer / 2 - queued >= length;
}

// Over HTTP/1.1: waits until the client's socket takes bytes, for as long as
// the client takes some within each server Timeout. The core's own wait
// would do for a client that takes nothing, but it waits for a third of the
// socket's buffer (which grows to megabytes) to empty, and a client that
// reads slowly but steadily may take longer than the Timeout for that. Here
// any byte the client acknowledges starts the wait anew; once the socket has
// room, the piece that follows fits, and the core does not wait.
apr_status_t await_client(transcode_answer_writer_t* w) {
  conn_rec* c = w->r->connection;
  apr_socket_t* socket = ap_get_conn_socket(c);
  apr_os_sock_t fd;
  if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) return APR_SUCCESS;
  apr_time_t const timeout = w->r->server->timeout;
  long queued = unacknowledged(fd);
  apr_time_t progress = steady_now();
  for (;;) {
    pollfd p = {fd, POLLOUT | POLLRDHUP, 0};
    int const n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return APR_FROM_OS_ERROR(errno);
    if (n == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      mark_aborted(c);
      return APR_ECONNABORTED;
    }
    if (n == 1 && (p.revents & POLLOUT) != 0) return APR_SUCCESS;
    long const now_queued = unacknowledged(fd);
    apr_time_t const now = steady_now();
    if (now_queued < queued) {
      queued = now_queued;
      progress = now;
    } else if (now - progress >= timeout) {
      mark_aborted(c);
      return APR_TIMEUP;
    }
  }
}

// A pass failed: a stall or a client that left, judged now (see
// transcode_stall.hpp), and logged.
void note_pass_failure(transcode_answer_writer_t* w, char const* call, apr_status_t rv) {
  apr_time_t const now = steady_now();
  request_rec* r = w->r;
  if (APR_STATUS_IS_TIMEUP(rv)) {
    w->stalled = true;
  } else if (w->http2) {
    w->stalled = w->stall_clock.http2_stalled(now, client_last_sent(r->connection));
  } else {
    w->stalled = w->stall_clock.http1_stalled(now, !client_socket_closed(r->connection));
  }
  // A client's stall or leaving is no fault of the server's.
  transcode_log_apr_error(r, w->stalled || client_gone(r) ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, call, rv);
}

// Passes `bb` on (emptied after), ended by a flush unless `flush` is false;
// with `wait`, over HTTP/1.1, once the client's socket takes bytes (under
// HTTP/2 mod_http2 waits for room itself). A failure is logged and judged.
apr_status_t pass(transcode_answer_writer_t* w, apr_bucket_brigade* bb, bool flush, bool wait) {
  w->stall_clock.piece_starts(steady_now(), w->http2 ? client_last_sent(w->r->connection) : 0);
  if (wait && !w->http2) {
    if (apr_status_t const rv = await_client(w); rv != APR_SUCCESS) {
      apr_brigade_cleanup(bb);
      note_pass_failure(w, "transcode_writer: waiting for the client", rv);
      return rv;
    }
  }
  if (flush) APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(bb->bucket_alloc));
  apr_status_t const rv = ap_pass_brigade(w->r->output_filters, bb);
  w->sent = true;
  apr_brigade_cleanup(bb);
  if (rv != APR_SUCCESS) note_pass_failure(w, "ap_pass_brigade", rv);
  return rv;
}

// The one place the spool is cut into pieces: passes its next piece, at
// most pass_size bytes, as a file bucket.
apr_status_t pass_spool_piece(transcode_answer_writer_t* w, bool flush, bool wait) {
  APR_BRIGADE_INSERT_TAIL(w->spool_bb, w->spool.take(std::min(pass_size, w->spool.held()), w->spool_bb->bucket_alloc));
  return pass(w, w->spool_bb, flush, wait);
}

// Passes the gathered piece: after what is held, each waiting on the
// client, once the body has ended; over HTTP/1.1 while it arrives, as the
// client's socket takes it (see the rule in the header).
apr_status_t pass_gathered(transcode_answer_writer_t* w) {
  apr_off_t length = 0;
  apr_brigade_length(w->bb, 0, &length);
  w->budget = pass_size;
  if (length == 0) return APR_SUCCESS;
  if (!w->body_arriving) {
    while (w->spool.held() > 0) {
      if (apr_status_t const rv = pass_spool_piece(w, true, true); rv != APR_SUCCESS) return rv;
    }
    return pass(w, w->bb, true, true);
  }
  conn_rec* c = w->r->connection;
  if (apr_status_t const rv = spool_drain(w); rv != APR_SUCCESS) return rv;
  if (w->spool.held() > 0 || !output_may_pass(c, client_lag_ms)) {
    if (!spool_hold(w)) return APR_EGENERAL;
    return spool_drain(w);
  }
  return pass(w, w->bb, socket_has_room(c, length), false);
}

// The gathered piece is done (full, or the end of a fragment): passed, or
// held where nothing may pass yet (see the rule in the header); -1 on a
// failure (logged).
int piece_done(transcode_answer_writer_t* w) {
  if (w->calls < 2 || (w->http2 && w->body_arriving)) {
    if (!spool_hold(w)) return -1;
    return 0;
  }
  return pass_gathered(w) == APR_SUCCESS ? 0 : -1;
}

}  // namespace

transcode_answer_writer_t::transcode_answer_writer_t(request_rec* r_, bool body_arriving_, apr_off_t spool_limit)
    : r(r_),
      bb(apr_brigade_create(r_->pool, r_->connection->bucket_alloc)),
      spool_bb(apr_brigade_create(r_->pool, r_->connection->bucket_alloc)),
      body_arriving(body_arriving_),
      http2(r_->connection->master != nullptr),
      stall_clock(r_->server->timeout),
      spool(r_->pool, spool_limit, spool_file_flags(r_)) {}

bool output_held(transcode_answer_writer_t const* w) { return w->spool.held() > 0 || !APR_BRIGADE_EMPTY(w->bb); }

bool output_may_pass(conn_rec* c, int wait_ms) {
  // The core writes fewer than 4096 pending bytes only along with more; so
  // while pending bytes stay behind a socket with room, the next piece is
  // passed too.
  return !c->data_in_output_filters || (client_events(c, POLLOUT, wait_ms) & POLLOUT) != 0;
}

apr_status_t spool_drain(transcode_answer_writer_t* w) {
  conn_rec* c = w->r->connection;
  if (w->http2 || w->calls < 2) return APR_SUCCESS;
  for (;;) {
    if (c->data_in_output_filters) {
      if (apr_status_t const rv = pass(w, w->spool_bb, false, false); rv != APR_SUCCESS) return rv;
    }
    if (!output_may_pass(c) || w->spool.held() == 0) return APR_SUCCESS;
    if (apr_status_t const rv = pass_spool_piece(w, false, false); rv != APR_SUCCESS) return rv;
  }
}

apr_status_t pass_rest(transcode_answer_writer_t* w) {
  while (w->spool.held() > 0) {
    if (apr_status_t const rv = pass_spool_piece(w, true, true); rv != APR_SUCCESS) return rv;
  }
  if (APR_BRIGADE_EMPTY(w->bb)) return APR_SUCCESS;
  return pass(w, w->bb, true, true);
}

void drop_output(transcode_answer_writer_t* w) {
  apr_brigade_cleanup(w->bb);
  w->spool.drop();
}

char const* abort_reason(transcode_answer_writer_t const* w) {
  return w->stalled ? "the client took no output for the server's Timeout" : "client connection aborted";
}

int transcode_writer(void* user, buckets_t* buckets) {
  auto* w = static_cast<transcode_answer_writer_t*>(user);
  if (aborted(w->r->connection)) {
    transcode_log_printf(w->r, LOG_LEVEL_INFO, "transcode_writer: %s", abort_reason(w));
    return -1;
  }
  ++w->calls;
  bucket_t* head = buckets->head_;
  for (bucket_t* bucket = bucket_next(head); bucket != head; bucket = bucket_next(head)) {
    uint8_t const* data = nullptr;
    uint64_t size = 0;
    if (bucket_read(bucket, &data, &size) != 0) return -1;
    if (size == 0) {
      bucket_delete(bucket);
      continue;
    }
    if (size > static_cast<uint64_t>(w->budget)) {
      if (bucket_split(bucket, static_cast<uint64_t>(w->budget)) != 0) return -1;
      size = static_cast<uint64_t>(w->budget);
    }
    bucket_remove(bucket);
    APR_BRIGADE_INSERT_TAIL(w->bb, tqv_bucket_create(bucket, w->bb->bucket_alloc));
    w->budget -= static_cast<int64_t>(size);
    if (w->budget == 0 && piece_done(w) != 0) return -1;
  }
  // A finished fragment leaves at once; the init segment waits for the
  // first.
  if (w->calls >= 2 && !APR_BRIGADE_EMPTY(w->bb) && piece_done(w) != 0) return -1;
  return 0;
}
