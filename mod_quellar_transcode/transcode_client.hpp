// The client's state as the module sees it: gone (its connection ended, a
// write to it failed, its HTTP/2 stream was reset) or there; and, under
// HTTP/2, when it last sent bytes on its connection, which is what tells a
// stall from a client that left there (transcode_stall.hpp).
//
// Rule: gone is read without waiting and without reading from the client:
// the server's aborted flag of the request's connection or of the client's
// own, or the client's socket reporting its end closed or broken. The time
// of the client's last bytes is kept by an input filter on the client's
// connection, added only where it is read: a server that allows HTTP/2 and
// has a transcode location.
#pragma once

#include "transcode_h2_windows.hpp"

#include <httpd.h>
#include <apr_time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// Microseconds on the steady clock: durations must not follow the wall
// clock's steps.
apr_time_t steady_now();

// The client's own connection: under HTTP/2 the request runs on a
// secondary connection whose socket is no client's.
conn_rec* client_connection(conn_rec* c);

// The flag the server sets once a write to the client failed (under HTTP/2
// also when the client resets the stream or the connection ends).
bool aborted(conn_rec const* c);
void mark_aborted(conn_rec* c);

// The events of the client's socket among `events` (and its hang-ups and
// errors), waiting at most `wait_ms` for one; 0 where the socket is unknown.
short client_events(conn_rec* c, short events, int wait_ms = 0);

// The client's end of its connection reports closed or broken.
bool client_socket_closed(conn_rec* c);

// True once the client has gone; marks the request's connection aborted
// then, so that every later question is answered at once.
bool client_gone(request_rec* r);

// The client's connection as its streams share it, kept where HTTP/2 may
// run (null elsewhere): when the client last sent bytes, written by the
// thread that reads the connection; and, under the lock, what the client
// granted (transcode_h2_windows.hpp) beside the DATA that the module's
// streams have passed towards it.
struct client_connection_record_t {
  std::atomic<apr_time_t> client_sent_at;
  std::mutex lock;
  h2_client_windows_t windows;
  int64_t passed = 0;
};
client_connection_record_t* client_record(conn_rec* c);

// How many request bodies arrive on the connection, and what the client's
// windows leave for its streams. Where the client's frames cannot be read
// (no record, no preface seen), HTTP/2's first windows are assumed, and only
// the request's own body (`own_body`) as arriving.
std::size_t bodies_arriving(client_connection_record_t* record, bool own_body);
// Takes `bytes` from that credit for a stream of the module's that passed
// `own_passed` bytes, where the client's windows hold them or no body
// arrives on the connection; false (nothing taken) where they may not go.
// Checked and counted at once: the connection's streams take from one window.
bool take_window(client_connection_record_t* record, uint32_t stream, int64_t own_passed, bool own_body,
                 int64_t bytes);
// Counts `bytes` of DATA passed by one of the module's streams without
// asking (no body arrives on the connection).
void note_passed(client_connection_record_t* record, int64_t bytes);

// Hooks: the filter's registration, and its addition to a new client
// connection where `wanted`.
void client_sent_filter_register();
void client_sent_filter_add(conn_rec* c, bool wanted);
