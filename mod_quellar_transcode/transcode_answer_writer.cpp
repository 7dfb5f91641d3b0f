#include "transcode_answer_writer.hpp"

#include "mp4_process.hpp"
#include "tqv_bucket.hpp"
#include "transcode_log.hpp"
#include "transcode_module.hpp"

#include <http_core.h>
#include <http_protocol.h>
#include <apr_file_info.h>
#include <apr_time.h>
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

// The mode a request starts in: only a POST's body is still to come.
writer_mode_t starting_mode(bool body_arriving, bool http2) {
  if (!body_arriving) return writer_mode_t::body_ended;
  return http2 ? writer_mode_t::http2_body_arriving : writer_mode_t::http1_body_arriving;
}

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

// Whether output may pass over HTTP/1.1 while the body arrives: the core
// holds nothing back, or the client's socket is writable (waiting at most
// `wait_ms` for it). The core writes fewer than 4096 pending bytes only
// along with more; so while pending bytes stay behind a socket with room,
// the next piece is passed too.
bool output_may_pass(conn_rec* c, int wait_ms = 0) {
  return !c->data_in_output_filters || (client_events(c, POLLOUT, wait_ms) & POLLOUT) != 0;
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

// Passes `bb` down the filters as it is, and empties it; a failure is
// logged and judged. The pass forms below say whether it ends with a flush
// and when it may wait.
apr_status_t pass_down(transcode_answer_writer_t* w, apr_bucket_brigade* bb) {
  apr_status_t const rv = ap_pass_brigade(w->r->output_filters, bb);
  w->sent = true;
  apr_brigade_cleanup(bb);
  if (rv != APR_SUCCESS) note_pass_failure(w, "ap_pass_brigade", rv);
  return rv;
}

// The same, ended by a flush: the core writes it all before it returns.
apr_status_t pass_and_flush(transcode_answer_writer_t* w, apr_bucket_brigade* bb) {
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(bb->bucket_alloc));
  return pass_down(w, bb);
}

// Once the body has ended: passes `bb` when its own client takes bytes (over
// HTTP/1.1 the module's wait; under HTTP/2 mod_http2 waits for room itself).
apr_status_t pass_and_flush_waiting_on_client(transcode_answer_writer_t* w, apr_bucket_brigade* bb) {
  w->stall_clock.piece_starts(steady_now(), w->http2 ? client_last_sent(w->r->connection) : 0);
  if (!w->http2) {
    if (apr_status_t const rv = await_client(w); rv != APR_SUCCESS) {
      apr_brigade_cleanup(bb);
      note_pass_failure(w, "transcode_writer: waiting for the client", rv);
      return rv;
    }
  }
  return pass_and_flush(w, bb);
}

// Over HTTP/1.1 while the body arrives, none of the forms below waits on
// the client: without a flush the core writes what the socket takes and
// sets the rest aside.
apr_status_t pass_unflushed(transcode_answer_writer_t* w, apr_bucket_brigade* bb) {
  w->stall_clock.piece_starts(steady_now(), 0);
  return pass_down(w, bb);
}

// A flush only where the socket's free send buffer holds the piece, so
// that a fragment's end leaves at once without the write waiting.
apr_status_t pass_flushed_where_room(transcode_answer_writer_t* w, apr_bucket_brigade* bb, apr_off_t length) {
  if (socket_has_room(w->r->connection, length)) APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(bb->bucket_alloc));
  return pass_unflushed(w, bb);
}

// An empty pass: the core writes what it set aside, where the socket takes
// it.
apr_status_t push_pending(transcode_answer_writer_t* w) { return pass_unflushed(w, w->spool_bb); }

// The one place the spool is cut into pieces: its next piece, at most
// pass_size bytes, as a file bucket in the spool's brigade.
void take_spool_piece(transcode_answer_writer_t* w) {
  APR_BRIGADE_INSERT_TAIL(w->spool_bb, w->spool.take(std::min(pass_size, w->spool.held()), w->spool_bb->bucket_alloc));
}

// The one owner of the spool's pieces while a body arrives over HTTP/1.1:
// passes them, in order, while the client's socket takes what is pending.
apr_status_t spool_drain(transcode_answer_writer_t* w) {
  conn_rec* c = w->r->connection;
  for (;;) {
    if (c->data_in_output_filters) {
      if (apr_status_t const rv = push_pending(w); rv != APR_SUCCESS) return rv;
    }
    if (!output_may_pass(c) || w->spool.held() == 0) return APR_SUCCESS;
    take_spool_piece(w);
    if (apr_status_t const rv = pass_unflushed(w, w->spool_bb); rv != APR_SUCCESS) return rv;
  }
}

// Passes what is held, then the gathered piece, each waiting on the client.
apr_status_t pass_all_waiting_on_client(transcode_answer_writer_t* w) {
  while (w->spool.held() > 0) {
    take_spool_piece(w);
    if (apr_status_t const rv = pass_and_flush_waiting_on_client(w, w->spool_bb); rv != APR_SUCCESS) return rv;
  }
  if (APR_BRIGADE_EMPTY(w->bb)) return APR_SUCCESS;
  return pass_and_flush_waiting_on_client(w, w->bb);
}

// Over HTTP/1.1 while the body arrives: the gathered piece passes after
// what is held, once the client's socket takes bytes; else it joins what is
// held.
apr_status_t pass_as_client_takes(transcode_answer_writer_t* w, apr_off_t length) {
  if (apr_status_t const rv = spool_drain(w); rv != APR_SUCCESS) return rv;
  if (w->spool.held() > 0 || !output_may_pass(w->r->connection, client_lag_ms)) {
    if (!spool_hold(w)) return APR_EGENERAL;
    return spool_drain(w);
  }
  return pass_flushed_where_room(w, w->bb, length);
}

// A writer call begins: the engine hands over the init segment, then one
// finished fragment per call.
void next_stage(transcode_answer_writer_t* w) {
  if (w->stage == answer_stage_t::awaiting_init_segment)
    w->stage = answer_stage_t::before_first_fragment;
  else
    w->stage = answer_stage_t::fragments_flowing;
}

// The gathered piece is done (full, or the end of a fragment): passed as
// the request's mode says, or held where nothing may pass yet; -1 on a
// failure (logged).
int piece_done(transcode_answer_writer_t* w) {
  if (w->stage != answer_stage_t::fragments_flowing) return spool_hold(w) ? 0 : -1;
  apr_off_t length = 0;
  apr_brigade_length(w->bb, 0, &length);
  w->budget = pass_size;
  if (length == 0) return 0;
  apr_status_t rv = APR_SUCCESS;
  switch (w->mode) {
    case writer_mode_t::body_ended:
      rv = pass_all_waiting_on_client(w);
      break;
    case writer_mode_t::http2_body_arriving:
      return spool_hold(w) ? 0 : -1;
    case writer_mode_t::http1_body_arriving:
      rv = pass_as_client_takes(w, length);
      break;
  }
  return rv == APR_SUCCESS ? 0 : -1;
}

}  // namespace

transcode_answer_writer_t::transcode_answer_writer_t(request_rec* r_, bool body_arriving_, apr_off_t spool_limit)
    : r(r_),
      bb(apr_brigade_create(r_->pool, r_->connection->bucket_alloc)),
      spool_bb(apr_brigade_create(r_->pool, r_->connection->bucket_alloc)),
      http2(r_->connection->master != nullptr),
      mode(starting_mode(body_arriving_, http2)),
      stall_clock(r_->server->timeout),
      spool(r_->pool, spool_limit, spool_file_flags(r_)) {}

bool output_held(transcode_answer_writer_t const* w) { return w->spool.held() > 0 || !APR_BRIGADE_EMPTY(w->bb); }

apr_status_t pass_what_client_takes(transcode_answer_writer_t* w) {
  // Under HTTP/2 nothing passes while the body arrives, before the first
  // fragment nothing at all, and to a client that has gone nothing either
  // (whoever asked tells why).
  if (w->mode != writer_mode_t::http1_body_arriving || w->stage != answer_stage_t::fragments_flowing ||
      aborted(w->r->connection))
    return APR_SUCCESS;
  return spool_drain(w);
}

bool output_waiting(transcode_answer_writer_t const* w) {
  return w->mode == writer_mode_t::http1_body_arriving && w->stage == answer_stage_t::fragments_flowing &&
         !aborted(w->r->connection) && (w->spool.held() > 0 || w->r->connection->data_in_output_filters);
}

apr_status_t pass_while_body_waits(transcode_answer_writer_t* w, bool* progressed) {
  *progressed = false;
  if (!output_waiting(w)) return APR_SUCCESS;
  conn_rec* c = w->r->connection;
  apr_off_t const held = w->spool.held();
  bool const pending = c->data_in_output_filters;
  if (apr_status_t const rv = spool_drain(w); rv != APR_SUCCESS) return rv;
  *progressed = w->spool.held() < held || (pending && !c->data_in_output_filters);
  // The core keeps its last few pending bytes until more join them, and
  // none may join before the body comes: a flush sends them, where the
  // socket takes them without the write waiting.
  if (w->spool.held() == 0 && c->data_in_output_filters && socket_has_room(c, pass_size)) {
    if (apr_status_t const rv = pass_and_flush(w, w->spool_bb); rv != APR_SUCCESS) return rv;
    *progressed = true;
  }
  return APR_SUCCESS;
}

bool client_took_all(transcode_answer_writer_t* w) {
  return w->spool.held() == 0 && output_may_pass(w->r->connection);
}

apr_status_t pass_rest(transcode_answer_writer_t* w) { return pass_all_waiting_on_client(w); }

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
  next_stage(w);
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
  if (w->stage == answer_stage_t::fragments_flowing && !APR_BRIGADE_EMPTY(w->bb) && piece_done(w) != 0) return -1;
  return 0;
}
