// The Apache HTTP Server 2.4 module: claims requests whose last path segment
// is a pipeline description, builds the request's processing context, and
// joins the engine's two entry points to the server's filter chains through
// a reader and a writer callback. No media logic lives here.

#include "mp4_error.hpp"
#include "mp4_options.hpp"
#include "mp4_process.hpp"
#include "mp4_process_context.hpp"
#include "output_bucket.hpp"
#include "transcode/transcode_process.hpp"
#include "tqv_bucket.hpp"

#include <httpd.h>
#include <http_config.h>
#include <http_core.h>
#include <http_connection.h>
#include <http_log.h>
#include <http_protocol.h>
#include <http_request.h>
#include <apr_buckets.h>
#include <apr_strings.h>
#include <apr_portable.h>
#include <util_filter.h>

#include <fcntl.h>
#include <malloc.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

// The one symbol the module exports: the server looks the record up by name.
extern "C" {
extern module AP_MODULE_DECLARE_DATA quellar_transcode_module __attribute__((visibility("default")));
}

APLOG_USE_MODULE(quellar_transcode);

namespace {

char const transcode_version[] = "version=1.10.24 (21847)";
char const handler_name[] = "transcode";

// Output leaves in passes of this many bytes, each ended by a flush; the
// request body is fetched in reads of the same size.
constexpr apr_off_t pass_size = 16384;

// The most answer one request holds on disk for a client that takes none
// while its body still arrives; past it the request fails. The environment
// variable below may lower it at child start, so that tests reach it.
constexpr apr_off_t spool_limit_max = apr_off_t(1) << 30;
char const spool_limit_variable[] = "QUELLAR_TRANSCODE_SPOOL_LIMIT";
apr_off_t spool_limit = spool_limit_max;

// How long the writer waits for a client's socket to take bytes before it
// holds output back: a client that reads while it sends (curl) and lags a
// moment is waited for, and nothing goes to disk for it.
constexpr int client_lag_ms = 250;

// The flag of TqvHandleTranscode. Unset (-1) is kept apart from Off (0), so
// that the innermost section that sets the flag decides.
struct transcode_dir_config {
  int enabled;
};

// A client's HTTP/2 connection as its streams share it: how many of its
// request bodies still arrive, and what of the window every client grants the
// connection its streams may still fill meanwhile (under the lock); and when
// the client last sent bytes on it (steady clock), written by the thread that
// reads the connection. Made with the client's connection, before any of its
// streams runs.
struct transcode_conn_state {
  std::mutex lock;
  int bodies_arriving;
  apr_off_t window_left;
  std::atomic<apr_time_t> client_sent_at;
};

struct transcode_server_config {
  mp4_global_context_t* global_context;
};

// The answer a client has not taken while its request body still arrives:
// a temporary file, unlinked once made, of which [passed, end) is still to
// go out. Closed with the request's pool.
struct transcode_spool {
  int fd;
  apr_file_t* file;  // the descriptor as file buckets carry it
  apr_int32_t file_flags;
  apr_off_t end;
  apr_off_t passed;
};

struct transcode_writer_state {
  request_rec* r;
  apr_bucket_brigade* bb;
  int64_t budget;
  int sent;
  // Set while a request body has not reached its end: output then never
  // waits on the client, and what it does not take goes to the spool.
  int body_pending;
  // The request runs on an HTTP/2 stream (see the spool's notes): its
  // connection as its streams share it, and whether its body is counted
  // there as arriving.
  int http2;
  transcode_conn_state* http2_connection;
  int http2_body_counted;
  // Output waited the server's Timeout for the client to take any of it,
  // and when the last piece's passing began (steady clock, 0 before any).
  int timed_out;
  apr_time_t piece_started;
  // Under HTTP/2: the client's last bytes on its connection as the last pass
  // saw them, and the start of the first pass after those bytes.
  apr_time_t client_seen;
  apr_time_t quiet_from;
  transcode_spool spool;
  apr_bucket_brigade* spool_bb;
};

struct transcode_reader_state {
  request_rec* r;
  apr_bucket_brigade* bb;
  transcode_writer_state* writer;
  apr_off_t body_read;   // bytes fetched from the input filters
  apr_off_t body_limit;  // LimitRequestBody, 0 for none
  apr_status_t failed;   // a failed read held back behind the bytes before it
};

// ------------------------------------------------------------------- logging

void transcode_log(request_rec const* r, int32_t level, char const* text) {
  int server_level;
  switch (level) {
    case LOG_LEVEL_WARNING: server_level = APLOG_WARNING; break;
    case LOG_LEVEL_NOTICE: server_level = APLOG_NOTICE; break;
    case LOG_LEVEL_INFO: server_level = APLOG_INFO; break;
    case LOG_LEVEL_DEBUG: server_level = APLOG_DEBUG; break;
    case LOG_LEVEL_TRACE: server_level = APLOG_TRACE1; break;
    default: server_level = APLOG_ERR; break;
  }
  ap_log_rerror(APLOG_MARK, server_level, 0, r, "%s", text);
}

// The context's log sink: one call per line of the library.
void transcode_log_callback(void* data, int32_t level, char const* line) {
  transcode_log(static_cast<request_rec const*>(data), level, line);
}

[[gnu::format(printf, 3, 4)]] void transcode_log_printf(request_rec* r, int32_t level, char const* format, ...) {
  va_list args;
  va_start(args, format);
  char const* text = apr_pvsprintf(r->pool, format, args);
  va_end(args);
  transcode_log(r, level, text);
}

void transcode_log_apr_error(request_rec* r, int32_t level, char const* call, apr_status_t status) {
  char buffer[256];
  apr_strerror(status, buffer, sizeof buffer);
  transcode_log_printf(r, level, "%s returned %s", call, buffer);
}

// Microseconds on the steady clock: durations must not follow the wall
// clock's steps.
apr_time_t steady_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return apr_time_t(t.tv_sec) * APR_USEC_PER_SEC + t.tv_nsec / 1000;
}

// ------------------------------------------------------------- client gone

// The events of the client's socket among `events` (and its hang-ups and
// errors), waiting at most `wait_ms` for one; 0 where the socket is unknown.
short client_events(conn_rec* c, short events, int wait_ms = 0) {
  apr_socket_t* socket = ap_get_conn_socket(c);
  apr_os_sock_t fd;
  if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) return 0;
  pollfd p = {fd, events, 0};
  return poll(&p, 1, wait_ms) == 1 ? p.revents : 0;
}

// The flag the server sets once a write to the client failed; under HTTP/2
// the thread that serves the client's connection also sets it on a stream's
// connection when the client resets the stream or the connection ends.
bool aborted(conn_rec* c) { return __atomic_load_n(&c->aborted, __ATOMIC_RELAXED) != 0; }

// The client's own connection: under HTTP/2 the request runs on a secondary
// connection whose own socket is no client's (it reports a hang-up at once).
conn_rec* client_connection(conn_rec* c) {
  while (c->master != nullptr) c = c->master;
  return c;
}

// True once the client's own connection has ended: a write to it failed, or
// its end reports closed (also behind bytes not read yet, such as a TLS
// alert) or broken. Looked at without waiting and without reading. (A client
// that half-closes and still reads counts as gone, whatever the input: HTTP
// clients do not half-close.)
bool client_connection_gone(conn_rec* c) {
  conn_rec* client = client_connection(c);
  return aborted(client) || (client_events(client, POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// True once the client's end of its connection reports closed or broken;
// the server's own flags aside (it sets them when it ends a stall too).
bool client_socket_closed(conn_rec* c) {
  return (client_events(client_connection(c), POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// True once the client has gone: a write to it failed, its stream was reset,
// or its connection has ended.
bool client_gone(request_rec* r) {
  conn_rec* c = r->connection;
  if (aborted(c)) return true;
  if (!client_connection_gone(c)) return false;
  __atomic_store_n(&c->aborted, 1, __ATOMIC_RELAXED);
  return true;
}

// The context's question, asked between input samples and while input is
// fetched from elsewhere.
int32_t transcode_client_gone(void* data) { return client_gone(static_cast<request_rec*>(data)) ? 1 : 0; }

// The level of a failing read of the body or pass of the answer: the
// client's leaving is no fault of the server's.
int32_t failure_level(request_rec* r) { return client_gone(r) ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR; }

// ------------------------------------------------------------------ spool
//
// A client may send its whole request body before it reads any of the
// answer (most HTTP libraries do). Output that waited on such a client would
// stop the body being read, and both ends would wait on each other. So while
// the body still arrives, output is passed without a flush (the core then
// writes what the socket takes and keeps the rest, without waiting) and only
// when the connection holds nothing unsent or the client's socket has room;
// otherwise it goes to the spool, whose pieces follow, in order, as the
// client takes what is pending. Once the body has ended, the spool is passed
// first and output waits on the client again.
//
// Under HTTP/2 the request's connection has no socket of the client's to
// look at, and nothing tells whether the client reads: the stream's output
// goes to a buffer that the client's connection empties as the client's
// windows allow. Nor may output wait there while request bodies arrive: once
// a stream holds output the client's window stops, the connection's thread
// waits on the client alone, and the window updates for the bodies still
// being read are not sent; a client that sends first then waits on the
// server and the server on it. The window that stops first is the
// connection's, which all its streams share. So while any body arrives on a
// connection, its streams pass output only in pieces that the 65535 bytes
// every client grants a connection still hold beside what the others passed
// meanwhile, and hold the rest; once no body arrives there, the window is
// whole again, and held output is passed as a file bucket, which the
// stream's buffer takes without waiting (it counts only bytes in memory). A
// stream done while other bodies still arrive waits for them before its
// last pass. The rule lives here, in the functions below.
constexpr apr_off_t http2_connection_window = 65535;

// Under HTTP/2: whether bodies still arrive on the request's connection (its
// own among them). Without the connection's record, its own alone.
bool http2_bodies_arriving(transcode_writer_state const* s) {
  transcode_conn_state* connection = s->http2_connection;
  if (connection == nullptr) return s->body_pending != 0;
  std::lock_guard<std::mutex> const hold(connection->lock);
  return connection->bodies_arriving > 0;
}

// Output of this request is held while request bodies arrive, not waited
// for (under HTTP/2: see above; over HTTP/1.1 its own body's).
bool held_while_bodies_arrive(transcode_writer_state const* s) {
  return s->http2 ? http2_bodies_arriving(s) : s->body_pending != 0;
}

// Under HTTP/2 while bodies arrive: takes a piece's share of the
// connection's window, if it still holds one.
bool http2_window_take(transcode_writer_state* s) {
  transcode_conn_state* connection = s->http2_connection;
  if (connection == nullptr) return false;
  std::lock_guard<std::mutex> const hold(connection->lock);
  if (connection->window_left < pass_size) return false;
  connection->window_left -= pass_size;
  return true;
}

// Counts the request's body as arriving on its HTTP/2 connection.
void http2_body_started(transcode_writer_state* s) {
  transcode_conn_state* connection = s->http2_connection;
  if (connection == nullptr || s->http2_body_counted) return;
  std::lock_guard<std::mutex> const hold(connection->lock);
  ++connection->bodies_arriving;
  s->http2_body_counted = 1;
}

// The request's body no longer arrives (its end, or the request's): the
// last on its connection makes the connection's window whole again.
void http2_body_done(transcode_writer_state* s) {
  if (!s->http2_body_counted) return;
  transcode_conn_state* connection = s->http2_connection;
  std::lock_guard<std::mutex> const hold(connection->lock);
  if (--connection->bodies_arriving == 0) connection->window_left = http2_connection_window;
  s->http2_body_counted = 0;
}

// The request body has reached its end: output waits on the client again
// (under HTTP/2 once no other body arrives on the connection).
void body_ended(transcode_writer_state* s) {
  s->body_pending = 0;
  http2_body_done(s);
}

// Under HTTP/2, before the last pass of a request done while other bodies
// still arrive on its connection: waits for them (or for the client to go).
void http2_await_bodies(transcode_writer_state* s) {
  if (!s->http2) return;
  http2_body_done(s);
  while (http2_bodies_arriving(s) && !client_gone(s->r)) apr_sleep(apr_time_from_msec(10));
}

apr_time_t client_sent_at(transcode_writer_state const* s) {
  return s->http2_connection->client_sent_at.load(std::memory_order_relaxed);
}

// Under HTTP/2, notes a pass's start as the first since the client last sent
// bytes, if it is.
void note_http2_pass(transcode_writer_state* s) {
  if (s->http2_connection == nullptr) return;
  apr_time_t const sent_at = client_sent_at(s);
  if (sent_at <= s->client_seen) return;
  s->client_seen = sent_at;
  s->quiet_from = s->piece_started;
}

// Output has waited the server's Timeout on a client that was still there:
// the server ended the stall, whether that showed in a pass or between two.
// Over HTTP/1.1 the wait's own status says so, or the time since the last
// pass began with the client's socket still open. Under HTTP/2 the stream's
// wait may time out (its status), or the client's connection may once it has
// neither read nor written for the Timeout: its last write was of output
// passed after the client's last bytes, so the connection has been quiet
// since the first such pass (or since those bytes, when no pass followed
// them) for the Timeout. The client's socket tells nothing there: a client
// closes it as soon as the server ends the connection.
bool stalled(transcode_writer_state const* s) {
  if (s->timed_out) return true;
  if (s->piece_started == 0) return false;
  apr_time_t const now = steady_now();
  if (s->http2 && s->http2_connection != nullptr) {
    apr_time_t const sent_at = client_sent_at(s);
    return now - (sent_at > s->client_seen ? sent_at : s->quiet_from) >= s->r->server->timeout;
  }
  return now - s->piece_started >= s->r->server->timeout && !client_socket_closed(s->r->connection);
}

// How a request that met its connection aborted says so.
char const* abort_reason(transcode_writer_state const* s) {
  return stalled(s) ? "the client took no output for the server's Timeout" : "client connection aborted";
}

apr_status_t spool_close(void* data) {
  close(*static_cast<int*>(data));
  return APR_SUCCESS;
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

// The spool file, made in the server's temporary folder on first use:
// created exclusively with mode 0600 and unlinked at once, so that nothing
// is left behind, whatever ends the request; the descriptor closes with the
// request's pool, after the server has sent or dropped every piece.
bool spool_open(transcode_writer_state* s) {
  request_rec* r = s->r;
  char const* dir = nullptr;
  if (apr_status_t const rv = apr_temp_dir_get(&dir, r->pool); rv != APR_SUCCESS) {
    transcode_log_apr_error(r, LOG_LEVEL_ERROR, "apr_temp_dir_get", rv);
    return false;
  }
  note_temp_dir_fallback(r, dir);
  char* path = apr_pstrcat(r->pool, dir, "/transcode-answer-XXXXXX", nullptr);
  int const fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    transcode_log_apr_error(r, LOG_LEVEL_ERROR, "mkostemp", APR_FROM_OS_ERROR(errno));
    return false;
  }
  unlink(path);
  auto* held = static_cast<int*>(apr_palloc(r->pool, sizeof(int)));
  *held = fd;
  apr_pool_cleanup_register(r->pool, held, spool_close, apr_pool_cleanup_null);
  // Sendfile as the administrator allows it for the location.
  auto const* core = static_cast<core_dir_config const*>(ap_get_core_module_config(r->per_dir_config));
  s->spool.fd = fd;
  s->spool.file_flags = APR_FOPEN_READ | AP_SENDFILE_ENABLED(core->enable_sendfile);
  transcode_log(r, LOG_LEVEL_DEBUG, "transcode_writer: the client takes no output while its body arrives; "
                                    "holding the answer in a temporary file");
  return true;
}

// Appends the brigade's bytes to the spool and empties the brigade.
bool spool_hold(transcode_writer_state* s) {
  request_rec* r = s->r;
  if (s->spool.fd < 0 && !spool_open(s)) return false;
  while (!APR_BRIGADE_EMPTY(s->bb)) {
    apr_bucket* e = APR_BRIGADE_FIRST(s->bb);
    char const* data = nullptr;
    apr_size_t length = 0;
    if (apr_status_t const rv = apr_bucket_read(e, &data, &length, APR_BLOCK_READ); rv != APR_SUCCESS) {
      transcode_log_apr_error(r, LOG_LEVEL_ERROR, "apr_bucket_read", rv);
      return false;
    }
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(spool_limit - s->spool.end)) {
      transcode_log_printf(r, LOG_LEVEL_ERROR,
                           "transcode_writer: the answer held for a client that does not read exceeds %" APR_OFF_T_FMT
                           " bytes",
                           spool_limit);
      return false;
    }
    // The held length grows only once the whole bucket is written: a bucket
    // that fails part way stays in the brigade, and its bytes go out once.
    apr_off_t at = s->spool.end;
    while (length > 0) {
      ssize_t const n = pwrite(s->spool.fd, data, length, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        transcode_log_apr_error(r, LOG_LEVEL_ERROR, "pwrite", n < 0 ? APR_FROM_OS_ERROR(errno) : APR_EGENERAL);
        return false;
      }
      data += n;
      length -= static_cast<apr_size_t>(n);
      at += n;
    }
    s->spool.end = at;
    apr_bucket_delete(e);
  }
  return true;
}

bool spool_holds_output(transcode_writer_state const* s) { return s->spool.passed != s->spool.end; }

// The file record for the next spool bucket, in the request's pool. The
// core sets aside what it cannot write at once in a pool of the
// connection's, which moves the descriptor to a copy of the record there
// and leaves this one without it: a new one is made then. (A record in the
// connection's pool would stay for the connection's life.)
apr_file_t* spool_file(transcode_writer_state* s) {
  apr_os_file_t fd = -1;
  if (s->spool.file == nullptr || apr_os_file_get(&fd, s->spool.file) != APR_SUCCESS || fd != s->spool.fd) {
    apr_os_file_t os_file = s->spool.fd;
    s->spool.file = nullptr;
    apr_os_file_put(&s->spool.file, &os_file, s->spool.file_flags, s->r->pool);
  }
  return s->spool.file;
}

// A file bucket over the next `length` bytes of the spool, counted as passed.
apr_bucket* spool_bucket(transcode_writer_state* s, apr_off_t length) {
  apr_bucket* e = apr_bucket_file_create(spool_file(s), s->spool.passed, static_cast<apr_size_t>(length), s->r->pool,
                                         s->bb->bucket_alloc);
  // Read in small pieces where sendfile is off: a mapping of a whole range
  // would count as memory the core must write out before it returns.
  apr_bucket_file_enable_mmap(e, 0);
  s->spool.passed += length;
  return e;
}

// Whether output may be passed without the server waiting on the client:
// nothing is pending, or the client's socket takes bytes. The core writes
// fewer than 4096 pending bytes only along with more; so while pending
// bytes stay behind a socket with room, the next piece is passed too.
bool output_may_pass(conn_rec* c, int wait_ms = 0) {
  return !c->data_in_output_filters || (client_events(c, POLLOUT, wait_ms) & POLLOUT) != 0;
}

// Lets the core write what it holds, then passes further whole pieces of
// the spool while output may pass; never waits on the client. (Under HTTP/2
// nothing held passes before the body has ended.)
apr_status_t spool_drain(transcode_writer_state* s) {
  conn_rec* c = s->r->connection;
  if (s->http2) return APR_SUCCESS;
  for (;;) {
    if (c->data_in_output_filters) {
      if (apr_status_t const rv = ap_pass_brigade(s->r->output_filters, s->spool_bb); rv != APR_SUCCESS) return rv;
    }
    // A shorter tail waits for more output, as the writer's brigade does.
    if (!output_may_pass(c) || s->spool.end - s->spool.passed < pass_size) return APR_SUCCESS;
    APR_BRIGADE_INSERT_TAIL(s->spool_bb, spool_bucket(s, pass_size));
    apr_status_t const rv = ap_pass_brigade(s->r->output_filters, s->spool_bb);
    apr_brigade_cleanup(s->spool_bb);
    if (rv != APR_SUCCESS) return rv;
  }
}

// Moves what the spool still holds to the front of the brigade.
void spool_release(transcode_writer_state* s, apr_bucket_brigade* bb) {
  if (spool_holds_output(s)) APR_BRIGADE_INSERT_HEAD(bb, spool_bucket(s, s->spool.end - s->spool.passed));
}

// ---------------------------------------------------------------- callbacks

// How much of the body to fetch next, at most `want`: no more than
// LimitRequestBody leaves, 0 once the body has reached it without ending.
// Past the limit the server would refuse the body by ending the answer, and
// wait for a client that may still send to take all of it; a body that
// reaches the limit (even one that would end there) fails here instead.
apr_off_t body_read_size(transcode_reader_state const* state, apr_off_t want) {
  if (state->body_limit <= 0) return want;
  return std::clamp<apr_off_t>(state->body_limit - state->body_read, 0, want);
}

void log_body_limit(transcode_reader_state const* state) {
  transcode_log_printf(state->r, LOG_LEVEL_ERROR,
                       "transcode_reader: the request body exceeds LimitRequestBody (%" APR_OFF_T_FMT " bytes)",
                       state->body_limit);
}

// Fetches up to `want` bytes of the body into the reader's brigade.
apr_status_t body_get(transcode_reader_state* state, apr_read_type_e mode, apr_off_t want) {
  apr_status_t const rv = ap_get_brigade(state->r->input_filters, state->bb, AP_MODE_READBYTES, mode, want);
  // The connection ended before the body did (the input filters say so
  // with APR_INCOMPLETE, TLS sometimes before the socket shows the close):
  // the client has left, whatever its socket shows yet.
  if (APR_STATUS_IS_INCOMPLETE(rv) || APR_STATUS_IS_EOF(rv) || APR_STATUS_IS_ECONNRESET(rv) ||
      APR_STATUS_IS_ECONNABORTED(rv))
    __atomic_store_n(&state->r->connection->aborted, 1, __ATOMIC_RELAXED);
  apr_off_t got = 0;
  if (rv == APR_SUCCESS && apr_brigade_length(state->bb, 0, &got) == APR_SUCCESS && got > 0) state->body_read += got;
  return rv;
}

// The request body, at most max_bytes at a time. Waits only until some
// bytes are there, then takes along what has already arrived, so that a
// body sent in tiny pieces (1-byte chunks) still arrives in large ones.
int transcode_reader(void* user, uint8_t* buffer, int max_bytes) {
  auto* state = static_cast<transcode_reader_state*>(user);
  request_rec* r = state->r;
  if (max_bytes <= 0) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "illegal max_bytes value passed to transcode_reader");
    return -1;
  }
  // Output the client was not taking leaves as it does.
  transcode_writer_state* writer = state->writer;
  if (writer->body_pending && writer->sent && !aborted(r->connection)) {
    if (apr_status_t const rv = spool_drain(writer); rv != APR_SUCCESS && !aborted(r->connection)) {
      transcode_log_apr_error(r, LOG_LEVEL_ERROR, "ap_pass_brigade", rv);
      return -1;
    }
  }
  // The input filters fail a broken body once, then answer as if it had
  // ended: the failure held back from the last call is told now.
  if (state->failed != APR_SUCCESS) {
    transcode_log_apr_error(r, failure_level(r), "ap_get_brigade", state->failed);
    return -1;
  }
  // The flag only: the body's own end or failure tells the rest.
  if (aborted(r->connection)) {
    transcode_log_printf(r, LOG_LEVEL_INFO, "transcode_reader: %s", abort_reason(writer));
    return -1;
  }
  int filled = 0;
  for (;;) {
    if (APR_BRIGADE_EMPTY(state->bb)) {
      apr_read_type_e const mode = filled == 0 ? APR_BLOCK_READ : APR_NONBLOCK_READ;
      apr_off_t const want = body_read_size(state, std::min<apr_off_t>(pass_size, max_bytes - filled));
      if (want == 0) {
        if (filled != 0) return filled;
        log_body_limit(state);
        return -1;
      }
      apr_status_t const rv = body_get(state, mode, want);
      // What arrived is delivered; a failure is told at the next call.
      if (filled != 0 && (rv != APR_SUCCESS || APR_BRIGADE_EMPTY(state->bb))) {
        if (rv != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(rv)) state->failed = rv;
        return filled;
      }
      if (rv != APR_SUCCESS) {
        transcode_log_apr_error(r, failure_level(r), "ap_get_brigade", rv);
        return -1;
      }
      continue;
    }
    apr_bucket* e = APR_BRIGADE_FIRST(state->bb);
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
        transcode_log_apr_error(r, failure_level(r), "apr_bucket_read", rv);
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

// The engine is done (or has failed) while the request body still arrives
// and output is held for the client: a client that sends its whole body
// before it reads would wait on the server to read the rest, and the server
// on it to take the answer. So the rest of the body is read and dropped
// while held output leaves as the client takes it, until the body ends (the
// answer then follows as after any body) or the client has taken all the
// answer so far (it reads as it sends). Under HTTP/2, where nothing tells
// whether the client reads, the body is read to its end, also before an
// answer refused before any output: a stream answered while its client still
// sends is reset, and clients that send first lose the answer with it. The
// server's body limit (LimitRequestBody) holds here as for any read, and so
// does a bound of its own (as much as one request may hold of an answer),
// so that a client that keeps sending does not hold the worker; a body that
// cannot be read to its end (past a limit, broken, the client gone) leaves a
// client that sends first unanswerable, and the connection (under HTTP/2 the
// stream) is dropped at once.
void drop_rest_of_body(transcode_reader_state* reader) {
  request_rec* r = reader->r;
  conn_rec* c = r->connection;
  transcode_writer_state* writer = reader->writer;
  apr_bucket_brigade* bb = reader->bb;
  if (!writer->body_pending || (!writer->sent && !writer->http2)) return;
  apr_off_t dropped = 0;
  while (!client_gone(r)) {
    if (apr_status_t const rv = spool_drain(writer); rv != APR_SUCCESS) {
      if (!c->aborted) transcode_log_apr_error(r, LOG_LEVEL_ERROR, "ap_pass_brigade", rv);
      break;
    }
    if (!writer->http2 && !spool_holds_output(writer) && output_may_pass(c)) break;
    for (apr_bucket* e = APR_BRIGADE_FIRST(bb); e != APR_BRIGADE_SENTINEL(bb); e = APR_BUCKET_NEXT(e)) {
      if (APR_BUCKET_IS_EOS(e)) body_ended(writer);
      if (!APR_BUCKET_IS_METADATA(e) && e->length != static_cast<apr_size_t>(-1)) dropped += e->length;
    }
    apr_brigade_cleanup(bb);
    if (!writer->body_pending) break;
    if (dropped >= spool_limit) {
      transcode_log_printf(r, LOG_LEVEL_ERROR,
                           "transcode_reader: the rest of the request body exceeds %" APR_OFF_T_FMT
                           " bytes; dropping the connection",
                           spool_limit);
      c->aborted = 1;
      break;
    }
    apr_off_t const want = body_read_size(reader, pass_size);
    if (want == 0) {
      log_body_limit(reader);
      c->aborted = 1;
      break;
    }
    if (apr_status_t const rv = body_get(reader, APR_BLOCK_READ, want); rv != APR_SUCCESS) {
      transcode_log_apr_error(r, LOG_LEVEL_ERROR, "ap_get_brigade", rv);
      c->aborted = 1;
      break;
    }
  }
  transcode_log_printf(r, LOG_LEVEL_DEBUG,
                       "transcode_reader: dropped %" APR_OFF_T_FMT " bytes of request body after the job%s", dropped,
                       writer->body_pending ? "; the body did not reach its end" : "");
}

// A pass (or the wait before it) that failed: logged at info when the
// client has gone. A wait that ran the server's Timeout without the client
// taking any output leaves the connection aborted too, but its client may
// still be there: that is told apart, by the status or, where HTTP/2 ends the
// connection instead, by how long output and the client have waited (`stalled`).
void note_pass_failure(transcode_writer_state* state, char const* call, apr_status_t rv) {
  if (APR_STATUS_IS_TIMEUP(rv)) state->timed_out = 1;
  transcode_log_apr_error(state->r, stalled(state) ? LOG_LEVEL_ERROR : failure_level(state->r), call, rv);
}

// The bytes the client's socket still holds for it, sent and not yet
// acknowledged or not sent yet; -1 where that cannot be read.
long unacknowledged(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? long(n) : -1;
}

// Waits until the client's socket takes bytes, for as long as the client
// takes some within each server Timeout. The core's own wait would do for a
// client that takes nothing: but it waits for a third of the socket's buffer
// (which grows to megabytes) to empty, and a client that reads slowly but
// steadily may take longer than the Timeout for that. Here any byte the client
// acknowledges starts the wait anew; once the socket has room, the piece that
// follows fits, and the core does not wait. (Under HTTP/2 the stream's buffer
// waits so, by the client's window updates.)
apr_status_t await_client(transcode_writer_state* s) {
  conn_rec* c = s->r->connection;
  apr_socket_t* socket = ap_get_conn_socket(c);
  apr_os_sock_t fd;
  if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) return APR_SUCCESS;
  apr_time_t const timeout = s->r->server->timeout;
  long queued = unacknowledged(fd);
  apr_time_t progress = steady_now();
  for (;;) {
    pollfd p = {fd, POLLOUT | POLLRDHUP, 0};
    int const n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return APR_FROM_OS_ERROR(errno);
    if (n == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      __atomic_store_n(&c->aborted, 1, __ATOMIC_RELAXED);
      return APR_ECONNABORTED;
    }
    if (n == 1 && (p.revents & POLLOUT) != 0) return APR_SUCCESS;
    long const now_queued = unacknowledged(fd);
    apr_time_t const now = steady_now();
    if (now_queued < queued) {
      queued = now_queued;
      progress = now;
    } else if (now - progress >= timeout) {
      __atomic_store_n(&c->aborted, 1, __ATOMIC_RELAXED);
      return APR_TIMEUP;
    }
  }
}

// Passes the brigade on, ended by a flush (which waits until the client has
// taken it) unless `flush` is false.
apr_status_t pass_output(transcode_writer_state* state, bool flush) {
  if (flush) APR_BRIGADE_INSERT_TAIL(state->bb, apr_bucket_flush_create(state->bb->bucket_alloc));
  apr_status_t const rv = ap_pass_brigade(state->r->output_filters, state->bb);
  apr_brigade_cleanup(state->bb);
  state->budget = pass_size;
  state->sent = 1;
  return rv;
}

// Passes what the spool still holds, then the brigade's piece, each piece
// with a flush once the client's socket takes it (`await_client`); `call`
// names what failed.
apr_status_t pass_when_client_takes(transcode_writer_state* state, char const** call) {
  for (;;) {
    if (apr_status_t const rv = await_client(state); rv != APR_SUCCESS) {
      *call = "transcode_writer: waiting for the client";
      return rv;
    }
    if (!spool_holds_output(state)) return pass_output(state, true);
    APR_BRIGADE_INSERT_TAIL(state->spool_bb,
                            spool_bucket(state, std::min(pass_size, state->spool.end - state->spool.passed)));
    APR_BRIGADE_INSERT_TAIL(state->spool_bb, apr_bucket_flush_create(state->spool_bb->bucket_alloc));
    apr_status_t const rv = ap_pass_brigade(state->r->output_filters, state->spool_bb);
    apr_brigade_cleanup(state->spool_bb);
    if (rv != APR_SUCCESS) return rv;
  }
}

// Holds the brigade's piece in the spool.
int hold_piece(transcode_writer_state* state) {
  if (!spool_hold(state)) return -1;
  state->budget = pass_size;
  return 0;
}

// A full piece is in the brigade: passed with a flush once the client's
// socket takes it, as a rule. While the request body still arrives it is
// passed without one, and held in the spool when output may not pass or the
// spool holds some already (so bytes keep their order); under HTTP/2, when
// the connection's window holds no share for it. The first piece is always
// passed (under HTTP/2 at least the answer's head), so that a failure before
// it still sends its status.
int pass_piece(transcode_writer_state* state) {
  apr_status_t rv = APR_SUCCESS;
  char const* call = "ap_pass_brigade";
  state->piece_started = steady_now();
  note_http2_pass(state);
  if (!held_while_bodies_arrive(state)) {
    if (state->http2) {
      spool_release(state, state->bb);
      rv = pass_output(state, true);
    } else {
      rv = pass_when_client_takes(state, &call);
    }
  } else if (state->http2) {
    if (spool_holds_output(state) || !http2_window_take(state)) {
      if (hold_piece(state) != 0) return -1;
      // The answer's head goes with its first piece, held or not (it takes
      // no window): a failure from now on ends the answer as broken.
      if (!state->sent) rv = pass_output(state, true);
    } else {
      rv = pass_output(state, false);
    }
  } else {
    if (state->sent) rv = spool_drain(state);
    if (rv == APR_SUCCESS && state->sent &&
        (spool_holds_output(state) || !output_may_pass(state->r->connection, client_lag_ms))) {
      if (hold_piece(state) != 0) return -1;
      rv = spool_drain(state);
    } else if (rv == APR_SUCCESS) {
      rv = pass_output(state, false);
    }
  }
  if (rv != APR_SUCCESS) {
    note_pass_failure(state, call, rv);
    return -1;
  }
  return 0;
}

// Moves every library bucket into the output brigade and passes a piece on
// whenever 16384 bytes have gathered. No byte is copied on the way.
int transcode_writer(void* user, buckets_t* buckets) {
  auto* state = static_cast<transcode_writer_state*>(user);
  if (aborted(state->r->connection)) {
    transcode_log_printf(state->r, LOG_LEVEL_INFO, "transcode_writer: %s", abort_reason(state));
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
    if (size > static_cast<uint64_t>(state->budget)) {
      if (bucket_split(bucket, static_cast<uint64_t>(state->budget)) != 0) return -1;
      size = static_cast<uint64_t>(state->budget);
    }
    bucket_remove(bucket);
    APR_BRIGADE_INSERT_TAIL(state->bb, tqv_bucket_create(bucket, state->bb->bucket_alloc));
    state->budget -= static_cast<int64_t>(size);
    if (state->budget == 0 && pass_piece(state) != 0) return -1;
  }
  return 0;
}

// ------------------------------------------------------------ configuration

void* transcode_create_dir_config(apr_pool_t* pool, char*) {
  auto* config = static_cast<transcode_dir_config*>(apr_pcalloc(pool, sizeof(transcode_dir_config)));
  config->enabled = -1;
  return config;
}

void* transcode_merge_dir_config(apr_pool_t* pool, void* base, void* add) {
  auto const* outer = static_cast<transcode_dir_config const*>(base);
  auto const* inner = static_cast<transcode_dir_config const*>(add);
  auto* merged = static_cast<transcode_dir_config*>(apr_pcalloc(pool, sizeof(transcode_dir_config)));
  merged->enabled = inner->enabled != -1 ? inner->enabled : outer->enabled;
  return merged;
}

void* transcode_create_server_config(apr_pool_t* pool, server_rec*) {
  return apr_pcalloc(pool, sizeof(transcode_server_config));
}

// Configuration completion stores the global context into every server.
void* transcode_merge_server_config(apr_pool_t* pool, void*, void*) {
  return apr_pcalloc(pool, sizeof(transcode_server_config));
}

command_rec const transcode_cmds[] = {
    // The table's function type has no parameters (C++ sees no designated
    // initialisers); void (*)() is the cast every function type allows.
    AP_INIT_FLAG("TqvHandleTranscode", reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(ap_set_flag_slot)),
                 reinterpret_cast<void*>(APR_OFFSETOF(transcode_dir_config, enabled)), ACCESS_CONF,
                 "Set to 'on' to enable mod_quellar_transcode functionality"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

apr_status_t transcode_global_context_cleanup(void* data) {
  global_context_destroy(static_cast<mp4_global_context_t*>(data));
  return APR_SUCCESS;
}

int transcode_post_config(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* s) {
  void* marked = nullptr;
  apr_pool_userdata_get(&marked, "gctx", s->process->pool);
  if (marked == nullptr) {
    // The first pass only checks the configuration; the server runs on
    // the second.
    apr_pool_userdata_set(reinterpret_cast<void*>(1), "gctx", apr_pool_cleanup_null, s->process->pool);
    return OK;
  }
  mp4_global_context_t* global_context = nullptr;
  // Nothing may unwind into the server's C frames: a failure here fails
  // the start-up.
  try {
    global_context = global_context_create();
  } catch (std::exception const& e) {
    ap_log_error(APLOG_MARK, APLOG_CRIT, 0, s, "global_context_create: %s", e.what());
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  apr_pool_cleanup_register(pconf, global_context, transcode_global_context_cleanup, apr_pool_cleanup_null);
  for (server_rec* server = s; server != nullptr; server = server->next) {
    auto* config = static_cast<transcode_server_config*>(
        ap_get_module_config(server->module_config, &quellar_transcode_module));
    config->global_context = global_context;
  }
  return OK;
}

// --------------------------------------------------------------- requests

// The description of a path whose last segment starts with "pipeline" and
// whose last dot starts ".mp4" at its end: the segment without ".mp4".
// Null for any other path.
char const* pipeline_segment_end(char const* path, char const** segment) {
  char const* start = nullptr;
  char const* dot = nullptr;
  for (char const* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      start = p + 1;
      dot = nullptr;
    } else if (*p == '.') {
      dot = p;
    }
  }
  if (start == nullptr) return nullptr;
  char const* keyword = pipeline_keyword();
  if (std::strncmp(start, keyword, std::strlen(keyword)) != 0) return nullptr;
  // The tail from the dot may be shorter than ".mp4": compare as strings,
  // never past the path's terminator.
  if (dot == nullptr || std::strcmp(dot, ".mp4") != 0) return nullptr;
  *segment = start;
  return dot;
}

int transcode_translate_name(request_rec* r) {
  auto const* config = static_cast<transcode_dir_config const*>(
      ap_get_module_config(r->per_dir_config, &quellar_transcode_module));
  if (config == nullptr || config->enabled != 1 || r->uri == nullptr) return DECLINED;
  char const* segment = nullptr;
  if (pipeline_segment_end(r->uri, &segment) == nullptr) return DECLINED;
  r->handler = handler_name;
  return OK;
}

apr_status_t transcode_request_cleanup(void* data) {
  process_context_exit(static_cast<mp4_process_context_t*>(data));
  return APR_SUCCESS;
}

// A reader or writer that failed because the client left fails the engine
// as any failing callback does (ORVEX_500): recorded as the client's leaving
// instead, whatever the method and however far the answer had come. (An
// internal failure that meets a client already gone is recorded so too:
// nobody is left to answer.) Output that waited the server's Timeout on a
// client still there is recorded as that, also 408, wherever the stall showed
// (a pass, the writer, the engine's question whether the client has gone).
// Returns the request's status.
int note_client_gone(request_rec* r, mp4_process_context_t* context, transcode_writer_state const* writer,
                     int status) {
  if (context->result_ != ORVEX_500 && context->result_ != ORVEX_408) return status;
  bool const timed_out = aborted(r->connection) && stalled(writer);
  if (!timed_out && (context->result_ != ORVEX_500 || !client_gone(r))) return status;
  try {
    if (!timed_out) throw_client_gone();
    throw orvex::exception(ORVEX_408, std::string("the client took no output for the server's Timeout (") +
                                          std::to_string(apr_time_sec(r->server->timeout)) + " s)");
  } catch (...) {
    return exception_to_context(*context);
  }
  return status;
}

int serve(request_rec* r) {
  auto const* server_config = static_cast<transcode_server_config const*>(
      ap_get_module_config(r->server->module_config, &quellar_transcode_module));

  auto* context = static_cast<mp4_process_context_t*>(apr_pcalloc(r->pool, sizeof(mp4_process_context_t)));
  process_context_init(context, server_config != nullptr ? server_config->global_context : nullptr);
  apr_pool_cleanup_register(r->pool, context, transcode_request_cleanup, apr_pool_cleanup_null);
  context->log_error_callback_ = transcode_log_callback;
  context->log_error_data_ = r;
  context->progress_callback_ = nullptr;
  // The level that applies to this module for this request: the server's,
  // a module's own ("LogLevel info quellar_transcode:debug") or a section's.
  context->verbose_ = APLOG_R_IS_LEVEL(r, APLOG_DEBUG) ? 3 : 0;
  // Pipeline descriptions come from clients: they must not reach the
  // server process's own standard input or output.
  context->standard_streams_ = 0;
  // Nor any other descriptor of the server (/dev/fd/N, /proc/self/fd/N: other
  // clients' connections), a device or a pipe (whose open would block).
  context->regular_files_only_ = 1;
  // The engine stops once the client has gone, whatever its input.
  context->client_gone_callback_ = transcode_client_gone;
  context->client_gone_data_ = r;

  char const* segment = nullptr;
  char const* end = r->uri != nullptr ? pipeline_segment_end(r->uri, &segment) : nullptr;
  context->pipeline_config_ =
      end != nullptr ? apr_pstrmemdup(r->pool, segment, static_cast<apr_size_t>(end - segment)) : "";
  if (r->args != nullptr) options_parse(context->options_, r->args, std::strlen(r->args));

  apr_bucket_brigade* out = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  int const body_pending = r->method_number == M_POST ? 1 : 0;
  int const http2 = r->connection->master != nullptr ? 1 : 0;
  transcode_conn_state* http2_connection =
      http2 ? static_cast<transcode_conn_state*>(
                  ap_get_module_config(client_connection(r->connection)->conn_config, &quellar_transcode_module))
            : nullptr;
  transcode_writer_state writer{r, out, pass_size, 0, body_pending, http2, http2_connection, 0, 0, 0, 0, 0,
                                {-1, nullptr, 0, 0, 0}, apr_brigade_create(r->pool, r->connection->bucket_alloc)};
  // However the request ends, its body no longer counts as arriving.
  struct body_count_t {
    transcode_writer_state* writer;
    explicit body_count_t(transcode_writer_state* w) : writer(w) {
      if (writer->body_pending) http2_body_started(writer);
    }
    ~body_count_t() { http2_body_done(writer); }
  } const body_count{&writer};
  char const* entry;
  int status;
  if (r->method_number == M_POST) {
    apr_bucket_brigade* in = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    transcode_reader_state reader{r, in, &writer, 0, ap_get_limit_req_body(r), APR_SUCCESS};
    entry = "transcode_process_streaming";
    status = note_client_gone(r, context, &writer,
                              transcode_process_streaming(context, transcode_reader, &reader, transcode_writer, &writer));
    // Judged before the rest of the body is dropped, which marks the
    // connection aborted to end it when the body cannot be read to its end.
    drop_rest_of_body(&reader);
  } else {
    entry = "transcode_process";
    status = note_client_gone(r, context, &writer, transcode_process(context, transcode_writer, &writer));
  }

  if (context->result_ != ORVEX_OK) {
    transcode_log_printf(r, LOG_LEVEL_ERROR, "%s(%s) returned: %s %s", entry, r->uri,
                         error_code_name(context->result_), context->result_text_);
    r->status = status;
    if (writer.sent) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "forcing protocol error");
      APR_BRIGADE_INSERT_TAIL(out, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool, out->bucket_alloc));
    }
  }
  // Held output goes first, without waiting: a client that sends the rest
  // of its body first takes it once the server has read that.
  http2_await_bodies(&writer);
  spool_release(&writer, out);
  APR_BRIGADE_INSERT_TAIL(out, apr_bucket_eos_create(out->bucket_alloc));
  if (apr_status_t const rv = ap_pass_brigade(r->output_filters, out); rv != APR_SUCCESS) {
    transcode_log_apr_error(r, failure_level(r), "ap_pass_brigade", rv);
    // A filter error before the headers went would be answered, and logged,
    // as the server's own 500: the request's status (408 for a client that
    // has gone) stays.
    return client_gone(r) ? OK : AP_FILTER_ERROR;
  }
  return OK;
}

// ---------------------------------------------------------------- memory
//
// A request's pictures, codecs and tables are freed when it ends, but glibc
// keeps what a thread frees in that thread's arena, and the server's threads
// take turns: without the steps below, every thread that ever served a
// request keeps about its largest request's memory, and a worker grows with
// each thread that serves one.

// One arena for all threads: malloc_trim shrinks the main arena's heap but
// only the free chunks inside the others, whose tops stay resident. Requests
// allocate little per picture (codecs and buffers are set up once), and
// small blocks come from each thread's own cache, so sharing costs little.
constexpr int worker_malloc_arenas = 1;

// An arena count the server's environment sets (MALLOC_ARENA_MAX) is the
// administrator's choice and stays.
void transcode_child_init(apr_pool_t*, server_rec* s) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, worker_malloc_arenas);
  // A lower limit on held answers only, in bytes.
  if (char const* value = std::getenv(spool_limit_variable); value != nullptr) {
    char* end = nullptr;
    errno = 0;
    long long const limit = std::strtoll(value, &end, 10);
    if (errno == 0 && end != value && *end == '\0' && limit > 0 && limit <= spool_limit_max) {
      spool_limit = static_cast<apr_off_t>(limit);
    } else {
      ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s, "%s=%s is not a byte count from 1 to %" APR_OFF_T_FMT "; ignored",
                   spool_limit_variable, value, spool_limit_max);
    }
  }
}

// The pages of the calling thread's stack below the current frame (less a
// margin for the calls still to come) go back to the system: the codecs run
// deep on the stack, and each thread would otherwise keep what its deepest
// request touched.
void release_stack_pages() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  int const got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return;
  auto const page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  char here = 0;
  std::uintptr_t const margin = 16 * 1024;
  std::uintptr_t const low = (reinterpret_cast<std::uintptr_t>(base) + page - 1) & ~(page - 1);
  std::uintptr_t const sp = reinterpret_cast<std::uintptr_t>(&here);
  if (sp < low + margin) return;
  std::uintptr_t const high = (sp - margin) & ~(page - 1);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

apr_status_t transcode_release_memory(void*) {
  malloc_trim(0);
  release_stack_pages();
  return APR_SUCCESS;
}

// Runs when the request's pool goes, after the engine's own cleanup (which
// is registered later and so runs first).
void release_memory_at_request_end(request_rec* r) {
  apr_pool_cleanup_register(r->pool, nullptr, transcode_release_memory, apr_pool_cleanup_null);
}

int transcode_handler(request_rec* r) {
  if (r->handler == nullptr || std::strcmp(r->handler, handler_name) != 0) return DECLINED;
  apr_table_setn(r->headers_out, "X-TRANSCODE", transcode_version);
  if (r->header_only) return OK;
  if ((r->method_number & ~M_POST) != 0) return HTTP_METHOD_NOT_ALLOWED;
  release_memory_at_request_end(r);
  // The engine catches its own failures; what is left (memory for the
  // context) must not unwind into the server.
  try {
    return serve(r);
  } catch (std::exception const& e) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "transcode_handler: %s", e.what());
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "transcode_handler: unknown exception");
  }
  return HTTP_INTERNAL_SERVER_ERROR;
}

apr_status_t transcode_conn_state_cleanup(void* data) {
  static_cast<transcode_conn_state*>(data)->~transcode_conn_state();
  return APR_SUCCESS;
}

// Notes when the client last sent bytes on its connection: above TLS, so
// that a close_notify, which ends no stall, does not count.
apr_status_t client_sent_filter(ap_filter_t* f, apr_bucket_brigade* bb, ap_input_mode_t mode,
                                apr_read_type_e block, apr_off_t readbytes) {
  apr_status_t const rv = ap_get_brigade(f->next, bb, mode, block, readbytes);
  if (rv != APR_SUCCESS) return rv;
  for (apr_bucket* b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b)) {
    if (!APR_BUCKET_IS_METADATA(b) && b->length != 0) {
      static_cast<transcode_conn_state*>(f->ctx)->client_sent_at.store(steady_now(), std::memory_order_relaxed);
      break;
    }
  }
  return rv;
}

ap_filter_rec_t* client_sent_filter_handle;

// Every client connection gets its record before any of its streams runs;
// its streams only read the pointer.
int transcode_pre_connection(conn_rec* c, void*) {
  if (c->master != nullptr) return OK;
  void* memory = apr_palloc(c->pool, sizeof(transcode_conn_state));
  auto* state = new (memory) transcode_conn_state{{}, 0, http2_connection_window, steady_now()};
  apr_pool_cleanup_register(c->pool, state, transcode_conn_state_cleanup, apr_pool_cleanup_null);
  ap_set_module_config(c->conn_config, &quellar_transcode_module, state);
  ap_add_input_filter_handle(client_sent_filter_handle, state, nullptr, c);
  return OK;
}

void transcode_register_hooks(apr_pool_t*) {
  ap_hook_pre_connection(transcode_pre_connection, nullptr, nullptr, APR_HOOK_MIDDLE);
  client_sent_filter_handle =
      ap_register_input_filter("TRANSCODE_CLIENT_SENT", client_sent_filter, nullptr, AP_FTYPE_CONNECTION);
  ap_hook_post_config(transcode_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(transcode_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(transcode_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_translate_name(transcode_translate_name, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA quellar_transcode_module = {
    STANDARD20_MODULE_STUFF,
    transcode_create_dir_config,
    transcode_merge_dir_config,
    transcode_create_server_config,
    transcode_merge_server_config,
    transcode_cmds,
    transcode_register_hooks,
    AP_MODULE_FLAG_NONE,
};
}
