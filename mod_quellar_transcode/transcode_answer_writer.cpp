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

// The request's HTTP/2 stream, as mod_http2 names it to handlers; 0 where
// it does not.
uint32_t stream_id(request_rec* r) {
  char const* id = r->connection->master != nullptr ? apr_table_get(r->subprocess_env, "H2_STREAM_ID") : nullptr;
  if (id == nullptr) return 0;
  char* end = nullptr;
  unsigned long const value = std::strtoul(id, &end, 10);
  return end != id && *end == '\0' && value <= 0x7fffffffu ? uint32_t(value) : 0;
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
  transcode_log(r, LOG_LEVEL_DEBUG,
                w->http2 ? "transcode_writer: passing the answer through a temporary file while its body arrives"
                         : "transcode_writer: the client takes no output while its body arrives; "
                           "holding the answer in a temporary file");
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

// The next piece of the spool, at most pass_size bytes.
apr_bucket* spool_piece(transcode_answer_writer_t* w) {
  return w->spool.take(std::min(pass_size, w->spool.held()), w->spool_bb->bucket_alloc);
}

// The bytes the client's socket still holds for it, sent and not yet
// acknowledged or not sent yet; -1 where that cannot be read.
long unacknowledged(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? long(n) : -1;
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

// Passes the gathered piece on, ended by a flush (which waits until the
// client has taken it) unless `flush` is false.
apr_status_t pass_output(transcode_answer_writer_t* w, bool flush) {
  if (flush) APR_BRIGADE_INSERT_TAIL(w->bb, apr_bucket_flush_create(w->bb->bucket_alloc));
  apr_status_t const rv = ap_pass_brigade(w->r->output_filters, w->bb);
  apr_brigade_cleanup(w->bb);
  w->budget = pass_size;
  w->sent = true;
  return rv;
}

apr_status_t pass_spool_piece(transcode_answer_writer_t* w, bool flush) {
  APR_BRIGADE_INSERT_TAIL(w->spool_bb, spool_piece(w));
  if (flush) APR_BRIGADE_INSERT_TAIL(w->spool_bb, apr_bucket_flush_create(w->spool_bb->bucket_alloc));
  apr_status_t const rv = ap_pass_brigade(w->r->output_filters, w->spool_bb);
  apr_brigade_cleanup(w->spool_bb);
  w->sent = true;
  return rv;
}

// Over HTTP/1.1: what the spool still holds, then the gathered piece, each
// piece with a flush once the client's socket takes it; `call` names what
// failed.
apr_status_t pass_when_client_takes(transcode_answer_writer_t* w, char const** call) {
  for (;;) {
    if (apr_status_t const rv = await_client(w); rv != APR_SUCCESS) {
      *call = "transcode_writer: waiting for the client";
      return rv;
    }
    if (w->spool.held() == 0) return pass_output(w, true);
    if (apr_status_t const rv = pass_spool_piece(w, true); rv != APR_SUCCESS) return rv;
  }
}

// Under HTTP/2: passes the next piece of the spool as a file bucket where
// the client's windows take it (see the rule above); false (nothing passed)
// where they do not.
bool pass_h2_spool_piece(transcode_answer_writer_t* w, apr_status_t* rv) {
  apr_off_t const length = std::min(pass_size, w->spool.held());
  if (!take_window(w->client_record, w->h2_stream, w->h2_passed, w->body_arriving, length)) return false;
  w->h2_passed += length;
  *rv = pass_spool_piece(w, false);
  return true;
}

// Under HTTP/2: what of the spool may go, in pieces; the answer's head at
// least.
apr_status_t pass_held_h2(transcode_answer_writer_t* w) {
  apr_status_t rv = APR_SUCCESS;
  while (w->spool.held() > 0 && pass_h2_spool_piece(w, &rv)) {
    if (rv != APR_SUCCESS) return rv;
  }
  if (w->sent) return APR_SUCCESS;
  APR_BRIGADE_INSERT_TAIL(w->spool_bb, apr_bucket_flush_create(w->spool_bb->bucket_alloc));
  rv = ap_pass_brigade(w->r->output_filters, w->spool_bb);
  apr_brigade_cleanup(w->spool_bb);
  w->sent = true;
  return rv;
}

// Under HTTP/2: the gathered piece, passed as the rule at the top of the
// header says; false where the spool failed (logged there), else the
// pass's status in `rv`.
bool pass_h2_piece(transcode_answer_writer_t* w, apr_status_t* rv) {
  if (w->spool.held() > 0 || bodies_arriving(w->client_record, w->body_arriving) != 0) {
    if (!spool_hold(w)) return false;
    *rv = pass_held_h2(w);
    return true;
  }
  apr_off_t length = 0;
  apr_brigade_length(w->bb, 0, &length);
  w->h2_passed += length;
  note_passed(w->client_record, length);
  *rv = pass_output(w, true);
  return true;
}

// A pass failed: a stall or a client that left, judged now (see
// transcode_stall.hpp).
void note_pass_failure(transcode_answer_writer_t* w, char const* call, apr_status_t rv) {
  apr_time_t const now = steady_now();
  request_rec* r = w->r;
  if (APR_STATUS_IS_TIMEUP(rv)) {
    w->stalled = true;
  } else if (w->http2 && w->client_record != nullptr) {
    w->stalled = w->stall_clock.http2_stalled(now, w->client_record->client_sent_at.load(std::memory_order_relaxed));
  } else if (!w->http2) {
    w->stalled = w->stall_clock.http1_stalled(now, !client_socket_closed(r->connection));
  }
  // A client's stall or leaving is no fault of the server's.
  transcode_log_apr_error(r, w->stalled || client_gone(r) ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, call, rv);
}

// A full piece has gathered: passed as the rule at the top of the header
// says.
int pass_piece(transcode_answer_writer_t* w) {
  apr_status_t rv = APR_SUCCESS;
  char const* call = "ap_pass_brigade";
  w->stall_clock.piece_starts(
      steady_now(), w->client_record != nullptr ? w->client_record->client_sent_at.load(std::memory_order_relaxed) : 0);
  if (w->http2) {
    if (!pass_h2_piece(w, &rv)) return -1;
  } else if (!w->body_arriving) {
    rv = pass_when_client_takes(w, &call);
  } else {
    conn_rec* c = w->r->connection;
    if (w->sent) rv = spool_drain(w);
    if (rv == APR_SUCCESS && w->sent && (w->spool.held() > 0 || !output_may_pass(c, client_lag_ms))) {
      if (!spool_hold(w)) return -1;
      rv = spool_drain(w);
    } else if (rv == APR_SUCCESS) {
      rv = pass_output(w, false);
    }
  }
  if (rv != APR_SUCCESS) {
    note_pass_failure(w, call, rv);
    return -1;
  }
  return 0;
}

}  // namespace

transcode_answer_writer_t::transcode_answer_writer_t(request_rec* r_, bool body_arriving_, apr_off_t spool_limit)
    : r(r_),
      bb(apr_brigade_create(r_->pool, r_->connection->bucket_alloc)),
      spool_bb(apr_brigade_create(r_->pool, r_->connection->bucket_alloc)),
      body_arriving(body_arriving_),
      http2(r_->connection->master != nullptr),
      client_record(http2 ? ::client_record(r_->connection) : nullptr),
      h2_stream(stream_id(r_)),
      stall_clock(r_->server->timeout),
      spool(r_->pool, spool_limit, spool_file_flags(r_)) {}

bool output_may_pass(conn_rec* c, int wait_ms) {
  // The core writes fewer than 4096 pending bytes only along with more; so
  // while pending bytes stay behind a socket with room, the next piece is
  // passed too.
  return !c->data_in_output_filters || (client_events(c, POLLOUT, wait_ms) & POLLOUT) != 0;
}

apr_status_t spool_drain(transcode_answer_writer_t* w) {
  conn_rec* c = w->r->connection;
  if (w->http2) return pass_held_h2(w);
  for (;;) {
    if (c->data_in_output_filters) {
      if (apr_status_t const rv = ap_pass_brigade(w->r->output_filters, w->spool_bb); rv != APR_SUCCESS) return rv;
    }
    // A shorter tail waits for more output, as the gathered piece does.
    if (!output_may_pass(c) || w->spool.held() < pass_size) return APR_SUCCESS;
    if (apr_status_t const rv = pass_spool_piece(w, false); rv != APR_SUCCESS) return rv;
  }
}

void release_held_output(transcode_answer_writer_t* w, apr_bucket_brigade* bb) {
  // In pieces: a wait for room behind them then restarts with each piece
  // the client takes.
  if (w->http2) {
    w->h2_passed += w->spool.held();
    note_passed(w->client_record, w->spool.held());
  }
  apr_bucket* first = nullptr;
  while (w->spool.held() > 0) {
    apr_bucket* e = w->spool.take(std::min(pass_size, w->spool.held()), bb->bucket_alloc);
    if (first == nullptr) {
      APR_BRIGADE_INSERT_HEAD(bb, e);
    } else {
      APR_BUCKET_INSERT_AFTER(first, e);
    }
    first = e;
  }
}

apr_status_t await_held_output_release(transcode_answer_writer_t* w) {
  if (!w->http2) return APR_SUCCESS;
  apr_time_t const waiting_since = steady_now();
  for (;;) {
    if (apr_status_t const rv = pass_held_h2(w); rv != APR_SUCCESS || w->spool.held() == 0) return rv;
    if (client_gone(w->r)) return APR_ECONNABORTED;
    // The client takes nothing while it sends nothing: its window updates
    // and its bodies are bytes it sends.
    apr_time_t const sent_at =
        w->client_record != nullptr ? w->client_record->client_sent_at.load(std::memory_order_relaxed) : 0;
    if (steady_now() - std::max(waiting_since, sent_at) >= w->r->server->timeout) {
      w->stalled = true;
      mark_aborted(w->r->connection);
      return APR_TIMEUP;
    }
    apr_sleep(apr_time_from_msec(10));
  }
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
    if (w->budget == 0 && pass_piece(w) != 0) return -1;
  }
  return 0;
}
