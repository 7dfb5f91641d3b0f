#include "transcode_client.hpp"

#include "transcode_module.hpp"

#include <http_connection.h>
#include <http_core.h>
#include <apr_portable.h>
#include <util_filter.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <new>

apr_time_t steady_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return apr_time_t(t.tv_sec) * APR_USEC_PER_SEC + t.tv_nsec / 1000;
}

conn_rec* client_connection(conn_rec* c) {
  while (c->master != nullptr) c = c->master;
  return c;
}

bool aborted(conn_rec const* c) { return __atomic_load_n(&c->aborted, __ATOMIC_RELAXED) != 0; }

void mark_aborted(conn_rec* c) { __atomic_store_n(&c->aborted, 1, __ATOMIC_RELAXED); }

short client_events(conn_rec* c, short events, int wait_ms) {
  apr_socket_t* socket = ap_get_conn_socket(c);
  apr_os_sock_t fd;
  if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) return 0;
  pollfd p = {fd, events, 0};
  return poll(&p, 1, wait_ms) == 1 ? p.revents : 0;
}

bool client_socket_closed(conn_rec* c) {
  // Also behind bytes not read yet, such as a TLS alert. (A client that
  // half-closes and still reads counts as gone: HTTP clients do not.)
  return (client_events(client_connection(c), POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool client_gone(request_rec* r) {
  conn_rec* c = r->connection;
  if (aborted(c)) return true;
  if (!aborted(client_connection(c)) && !client_socket_closed(c)) return false;
  mark_aborted(c);
  return true;
}

namespace {

ap_filter_rec_t* client_sent_filter_handle;

apr_status_t record_cleanup(void* data) {
  static_cast<client_connection_record_t*>(data)->~client_connection_record_t();
  return APR_SUCCESS;
}

// Notes when the client last sent bytes, and reads its frames: above TLS,
// so that a close_notify, which ends no stall, does not count. Other modes
// than reading bytes pass straight through.
apr_status_t client_sent_filter(ap_filter_t* f, apr_bucket_brigade* bb, ap_input_mode_t mode, apr_read_type_e block,
                                apr_off_t readbytes) {
  apr_status_t const rv = ap_get_brigade(f->next, bb, mode, block, readbytes);
  if (rv != APR_SUCCESS || mode != AP_MODE_READBYTES) return rv;
  auto* record = static_cast<client_connection_record_t*>(f->ctx);
  bool sent = false;
  std::lock_guard<std::mutex> const hold(record->lock);
  for (apr_bucket* b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b)) {
    if (APR_BUCKET_IS_METADATA(b) || b->length == 0) continue;
    char const* data = nullptr;
    apr_size_t length = 0;
    if (apr_bucket_read(b, &data, &length, APR_NONBLOCK_READ) != APR_SUCCESS) break;
    record->windows.feed(data, length);
    sent = sent || length != 0;
  }
  if (sent) record->client_sent_at.store(steady_now(), std::memory_order_relaxed);
  return rv;
}

}  // namespace

std::size_t bodies_arriving(client_connection_record_t* record, bool own_body) {
  if (record == nullptr) return own_body ? 1 : 0;
  std::lock_guard<std::mutex> const hold(record->lock);
  return record->windows.speaks_http2() ? record->windows.bodies_arriving() : own_body ? 1 : 0;
}

bool take_window(client_connection_record_t* record, uint32_t stream, int64_t own_passed, bool own_body,
                 int64_t bytes) {
  constexpr int64_t first_window = 65535;
  if (record == nullptr) return !own_body || first_window - own_passed >= bytes;
  std::lock_guard<std::mutex> const hold(record->lock);
  h2_client_windows_t const& windows = record->windows;
  int64_t credit = 0;
  if (!windows.speaks_http2()) {
    if (own_body) credit = first_window - std::max(own_passed, record->passed);
  } else if (windows.bodies_arriving() != 0) {
    int64_t const stream_credit = (stream != 0 ? windows.stream_granted(stream) : first_window) - own_passed;
    credit = std::min(windows.connection_granted() - record->passed, stream_credit);
    // A stream that reads its own body passes no more than the first window
    // meanwhile: mod_http2 may stop serving the connection between the
    // stream's output and its next read of the body, with the body's window
    // update still owed.
    if (own_body) credit = std::min(credit, first_window - own_passed);
  }
  bool const free_to_pass = windows.speaks_http2() ? windows.bodies_arriving() == 0 : !own_body;
  if (!free_to_pass && credit < bytes) return false;
  record->passed += bytes;
  return true;
}

void note_passed(client_connection_record_t* record, int64_t bytes) {
  if (record == nullptr) return;
  std::lock_guard<std::mutex> const hold(record->lock);
  record->passed += bytes;
}

client_connection_record_t* client_record(conn_rec* c) {
  return static_cast<client_connection_record_t*>(
      ap_get_module_config(client_connection(c)->conn_config, &quellar_transcode_module));
}

void client_sent_filter_register() {
  client_sent_filter_handle =
      ap_register_input_filter("TRANSCODE_CLIENT_SENT", client_sent_filter, nullptr, AP_FTYPE_CONNECTION);
}

// Made before any of the connection's streams runs; they only read it.
void client_sent_filter_add(conn_rec* c, bool wanted) {
  if (!wanted || c->master != nullptr) return;
  void* memory = apr_palloc(c->pool, sizeof(client_connection_record_t));
  auto* record = new (memory) client_connection_record_t;
  record->client_sent_at.store(steady_now(), std::memory_order_relaxed);
  apr_pool_cleanup_register(c->pool, record, record_cleanup, apr_pool_cleanup_null);
  ap_set_module_config(c->conn_config, &quellar_transcode_module, record);
  ap_add_input_filter_handle(client_sent_filter_handle, record, nullptr, c);
}
