#include "transcode/video_factory.hpp"

#include "mp4_options.hpp"

namespace orvex::video {

int get_mfx_implementation(mp4_options_t const& options) {
  int choice = 0;
  for (auto const& [name, value] : options.pairs_) {
    if (name == "transcode_auto")
      choice = 0;
    else if (name == "transcode_hw")
      choice = 2;
    else if (name == "transcode_sw")
      choice = 1;
  }
  return choice;
}

std::shared_ptr<mfx_session_impl_t> create_mfx_session(mp4_process_context_t& context,
                                                       int implementation) {
  // The session and its counting block are separate allocations: the block's
  // deleter closes the session when the last stage lets go.
  return std::shared_ptr<mfx_session_impl_t>(new mfx_session_impl_t(context, implementation));
}

mp4_process_context_t& mfx_session_context(std::shared_ptr<mfx_session_impl_t> const& session) {
  return session->context();
}

}  // namespace orvex::video
