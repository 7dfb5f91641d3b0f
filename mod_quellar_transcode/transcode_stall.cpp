/*
 * Records when each piece began and the client's last bytes seen; HTTP/1.1 stalls count from the
 * piece's start, HTTP/2 ones from when the connection went quiet.
 */
#include "transcode_stall.hpp"

void transcode_stall_clock_t::piece_starts(int64_t now, int64_t client_sent_at) {
  piece_started_ = now;
  // Only newer client bytes restart the quiet count, from this piece's start.
  if (client_sent_at <= client_seen_) return;
  client_seen_ = client_sent_at;
  quiet_from_ = now;
}

bool transcode_stall_clock_t::http1_stalled(int64_t now, bool client_socket_open) const {
  return piece_started_ != 0 && now - piece_started_ >= timeout_ && client_socket_open;
}

bool transcode_stall_clock_t::http2_stalled(int64_t now, int64_t client_sent_at) const {
  if (piece_started_ == 0) return false;
  int64_t const quiet_since = client_sent_at > client_seen_ ? client_sent_at : quiet_from_;
  return now - quiet_since >= timeout_;
}
