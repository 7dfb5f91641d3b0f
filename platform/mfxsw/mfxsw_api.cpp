// The Media SDK 1.x C interface of the software runtime: every function that
// the dispatcher looks up. Each call checks its handles and pointers, lets no
// exception out, and hands the work to the session's components.
#include "mfxsw_params.hpp"
#include "mfxsw_session.hpp"

#include <mfx/mfxenc.h>
#include <mfx/mfxpak.h>
#include <mfx/mfxplugin.h>

#include <new>

namespace {

// The runtime reports version 1.35 and accepts any requested 1.x up to it: a request for 1.20 is
// accepted, while 1.36 or 2.0 is refused by init.
constexpr mfxU16 runtime_major = 1;
constexpr mfxU16 runtime_minor = 35;
// VPP Init and Reset require IOPattern to equal this combination exactly, so a pattern naming only
// input or only output is refused even when vpp_query accepts it.
constexpr mfxU16 system_memory = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

// A null handle is answered before the work runs. Any exception is turned into a status so that
// none crosses the C interface: bad_alloc becomes MFX_ERR_MEMORY_ALLOC and anything else
// MFX_ERR_UNKNOWN.
template <class F>
mfxStatus with_session(mfxSession session, F&& f) noexcept {
  if (session == nullptr)
    return MFX_ERR_INVALID_HANDLE;
  try {
    return f(*session);
  } catch (std::bad_alloc const&) {
    return MFX_ERR_MEMORY_ALLOC;
  } catch (...) {
    return MFX_ERR_UNKNOWN;
  }
}

mfxStatus unsupported(mfxSession session) {
  // A null handle still gives MFX_ERR_INVALID_HANDLE rather than MFX_ERR_UNSUPPORTED, matching the
  // checked functions.
  return session == nullptr ? MFX_ERR_INVALID_HANDLE : MFX_ERR_UNSUPPORTED;
}

// The caller's handle is cleared first, so after any failure it holds nullptr rather than a stale
// value.
mfxStatus init(mfxIMPL impl, mfxVersion version, mfxSession* session) noexcept {
  if (session == nullptr)
    return MFX_ERR_NULL_PTR;
  *session = nullptr;
  // Only the base type is compared, so flags that MFX_IMPL_BASETYPE strips do not affect
  // acceptance; hardware base types are refused.
  switch (MFX_IMPL_BASETYPE(impl)) {
  case MFX_IMPL_AUTO:
  case MFX_IMPL_SOFTWARE:
  case MFX_IMPL_AUTO_ANY:
    break;
  default:
    return MFX_ERR_UNSUPPORTED;
  }
  // A Version of 0 means the caller asked for no particular version, and any runtime is accepted.
  if (version.Version != 0 &&
      (version.Major != runtime_major || version.Minor > runtime_minor))
    return MFX_ERR_UNSUPPORTED;
  *session = new (std::nothrow) _mfxSession;
  if (*session == nullptr)
    return MFX_ERR_MEMORY_ALLOC;
  (*session)->version_.Major = runtime_major;
  (*session)->version_.Minor = runtime_minor;
  return MFX_ERR_NONE;
}

mfxStatus done(mfxSession session, mfxStatus status, mfxSyncPoint* syncp) {
  // A sync point is created only on plain success. A warning (positive status) or an error leaves
  // *syncp untouched, so the caller must not sync on it.
  if (status == MFX_ERR_NONE)
    *syncp = session->new_sync_point();
  return status;
}

}  // namespace

extern "C" {

mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  // A null ver is read as version 0, which accepts any runtime.
  mfxVersion version{};
  if (ver != nullptr)
    version = *ver;
  return init(impl, version, session);
}

mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
  // Only the implementation and the version are taken from par; its other fields have no effect
  // here.
  return init(par.Implementation, par.Version, session);
}

mfxStatus MFXClose(mfxSession session) {
  if (session == nullptr)
    return MFX_ERR_INVALID_HANDLE;
  // The session's decoder, encoder and processor are owned by it and are destroyed with it, so
  // closing each one first is not required.
  delete session;
  return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
  return with_session(session, [&](_mfxSession& s) {
    if (impl == nullptr)
      return MFX_ERR_NULL_PTR;
    *impl = s.impl_;
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
  return with_session(session, [&](_mfxSession& s) {
    if (version == nullptr)
      return MFX_ERR_NULL_PTR;
    *version = s.version_;
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXJoinSession(mfxSession session, mfxSession) { return unsupported(session); }
mfxStatus MFXDisjoinSession(mfxSession session) { return unsupported(session); }
mfxStatus MFXDoWork(mfxSession session) { return unsupported(session); }

mfxStatus MFXSetPriority(mfxSession session, mfxPriority priority) {
  return with_session(session, [&](_mfxSession& s) {
    // Values outside the LOW to HIGH range are refused, and the stored priority then keeps its old
    // value.
    if (priority < MFX_PRIORITY_LOW || priority > MFX_PRIORITY_HIGH)
      return MFX_ERR_INVALID_VIDEO_PARAM;
    s.priority_ = priority;
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXGetPriority(mfxSession session, mfxPriority* priority) {
  return with_session(session, [&](_mfxSession& s) {
    if (priority == nullptr)
      return MFX_ERR_NULL_PTR;
    *priority = s.priority_;
    return MFX_ERR_NONE;
  });
}

// Allocators and device handles only concern video memory, which a software
// session on system memory never uses.
mfxStatus MFXVideoCORE_SetBufferAllocator(mfxSession session, mfxBufferAllocator*) {
  return unsupported(session);
}
mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator*) {
  return unsupported(session);
}
mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType, mfxHDL) {
  return unsupported(session);
}
mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType, mfxHDL*) {
  return unsupported(session);
}
mfxStatus MFXVideoCORE_QueryPlatform(mfxSession session, mfxPlatform*) {
  return unsupported(session);
}

// The wait time is ignored and the call returns at once: a point the session issued answers
// MFX_ERR_NONE, any other gives MFX_ERR_NOT_FOUND.
mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32) {
  return with_session(session, [&](_mfxSession& s) {
    if (syncp == nullptr)
      return MFX_ERR_NULL_PTR;
    return s.knows(syncp) ? MFX_ERR_NONE : MFX_ERR_NOT_FOUND;
  });
}

// ---- decoding

mfxStatus MFXVideoDECODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  // Query needs no decoder, and in may be null; decode_query handles that case itself.
  return with_session(session, [&](_mfxSession&) {
    return out == nullptr ? MFX_ERR_NULL_PTR : mfxsw::decode_query(in, *out);
  });
}

mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession&) {
    return bs == nullptr || par == nullptr ? MFX_ERR_NULL_PTR : mfxsw::decode_header(*bs, *par);
  });
}

mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                     mfxFrameAllocRequest* request) {
  return with_session(session, [&](_mfxSession&) {
    return par == nullptr || request == nullptr ? MFX_ERR_NULL_PTR
                                                : mfxsw::decode_query_io_surf(*par, *request);
  });
}

mfxStatus MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    // A second Init does not replace an open decoder. create_decoder assigns s.decoder_ only when
    // it succeeds, so a failed Init leaves the session uninitialized.
    if (s.decoder_)
      return MFX_ERR_UNDEFINED_BEHAVIOR;
    return mfxsw::create_decoder(*par, s.decoder_);
  });
}

mfxStatus MFXVideoDECODE_Reset(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    if (!s.decoder_)
      return MFX_ERR_NOT_INITIALIZED;
    // The new decoder is built alongside the old one and swapped in only when its status is not an
    // error (warnings count as success). A failed Reset therefore leaves the old decoder, with its
    // queued data, still working.
    std::unique_ptr<mfxsw::decoder_t> decoder;
    mfxStatus const st = mfxsw::create_decoder(*par, decoder);
    if (st >= MFX_ERR_NONE)
      s.decoder_ = std::move(decoder);
    return st;
  });
}

mfxStatus MFXVideoDECODE_Close(mfxSession session) {
  return with_session(session, [&](_mfxSession& s) {
    if (!s.decoder_)
      return MFX_ERR_NOT_INITIALIZED;
    // Destroying the decoder ends its codec and delivers its remaining messages.
    s.decoder_.reset();
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXVideoDECODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    if (!s.decoder_)
      return MFX_ERR_NOT_INITIALIZED;
    // The decoder's get_param returns no status, unlike the encoder's.
    s.decoder_->get_param(*par);
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXVideoDECODE_GetDecodeStat(mfxSession session, mfxDecodeStat* stat) {
  return with_session(session, [&](_mfxSession& s) {
    if (stat == nullptr)
      return MFX_ERR_NULL_PTR;
    if (!s.decoder_)
      return MFX_ERR_NOT_INITIALIZED;
    s.decoder_->get_stat(*stat);
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXVideoDECODE_SetSkipMode(mfxSession session, mfxSkipMode) {
  return unsupported(session);
}

mfxStatus MFXVideoDECODE_GetPayload(mfxSession session, mfxU64*, mfxPayload*) {
  return unsupported(session);
}

mfxStatus MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs,
                                          mfxFrameSurface1* surface_work,
                                          mfxFrameSurface1** surface_out, mfxSyncPoint* syncp) {
  return with_session(session, [&](_mfxSession& s) {
    // Initialization is checked before the pointers. bs is not checked because a null bitstream
    // asks the decoder to drain.
    if (!s.decoder_)
      return MFX_ERR_NOT_INITIALIZED;
    if (surface_work == nullptr || surface_out == nullptr || syncp == nullptr)
      return MFX_ERR_NULL_PTR;
    // &s is the same session that was checked, so done can use it to issue a sync point without a
    // second null check.
    return done(&s, s.decoder_->decode(bs, surface_work, surface_out), syncp);
  });
}

// ---- encoding

mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  return with_session(session, [&](_mfxSession&) {
    return out == nullptr ? MFX_ERR_NULL_PTR : mfxsw::encode_query(in, *out);
  });
}

mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                     mfxFrameAllocRequest* request) {
  return with_session(session, [&](_mfxSession&) {
    return par == nullptr || request == nullptr ? MFX_ERR_NULL_PTR
                                                : mfxsw::encode_query_io_surf(*par, *request);
  });
}

mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    // The rules for Init match decode: an open encoder is kept, and a failed create_encoder leaves
    // none.
    if (s.encoder_)
      return MFX_ERR_UNDEFINED_BEHAVIOR;
    return mfxsw::create_encoder(*par, s.encoder_);
  });
}

mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    if (!s.encoder_)
      return MFX_ERR_NOT_INITIALIZED;
    std::unique_ptr<mfxsw::encoder_t> encoder;
    mfxStatus const st = mfxsw::create_encoder(*par, encoder);
    // As with decode, only a status that is not an error replaces the running encoder.
    if (st >= MFX_ERR_NONE)
      s.encoder_ = std::move(encoder);
    return st;
  });
}

mfxStatus MFXVideoENCODE_Close(mfxSession session) {
  return with_session(session, [&](_mfxSession& s) {
    if (!s.encoder_)
      return MFX_ERR_NOT_INITIALIZED;
    s.encoder_.reset();
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    if (!s.encoder_)
      return MFX_ERR_NOT_INITIALIZED;
    // The encoder's own status is passed through here, unlike GetDecodeStat and the decoder's
    // GetVideoParam.
    return s.encoder_->get_param(*par);
  });
}

mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession session, mfxEncodeStat* stat) {
  return with_session(session, [&](_mfxSession& s) {
    if (stat == nullptr)
      return MFX_ERR_NULL_PTR;
    if (!s.encoder_)
      return MFX_ERR_NOT_INITIALIZED;
    s.encoder_->get_stat(*stat);
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                          mfxFrameSurface1* surface, mfxBitstream* bs,
                                          mfxSyncPoint* syncp) {
  return with_session(session, [&](_mfxSession& s) {
    if (!s.encoder_)
      return MFX_ERR_NOT_INITIALIZED;
    // ctrl and surface are passed on even when null; only the output bitstream and sync point are
    // required.
    if (bs == nullptr || syncp == nullptr)
      return MFX_ERR_NULL_PTR;
    return done(&s, s.encoder_->encode(ctrl, surface, *bs), syncp);
  });
}

// ---- video processing

mfxStatus MFXVideoVPP_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  return with_session(session, [&](_mfxSession&) {
    return out == nullptr ? MFX_ERR_NULL_PTR : mfxsw::vpp_query(in, *out);
  });
}

mfxStatus MFXVideoVPP_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                  mfxFrameAllocRequest request[2]) {
  return with_session(session, [&](_mfxSession&) {
    return par == nullptr || request == nullptr ? MFX_ERR_NULL_PTR
                                                : mfxsw::vpp_query_io_surf(*par, request);
  });
}

// Processing takes its geometry from the surfaces of each call, so a second
// Init while one is open only records the parameters.
mfxStatus MFXVideoVPP_Init(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    // The query writes its corrections into a copy, and that copy is what Init stores as the
    // current parameters.
    mfxVideoParam checked = *par;
    mfxStatus const st = mfxsw::vpp_query(par, checked);
    // Any error from the query, whatever its kind, is reported as MFX_ERR_INVALID_VIDEO_PARAM; a
    // warning is returned as the result of Init.
    if (st < MFX_ERR_NONE || par->IOPattern != system_memory)
      return MFX_ERR_INVALID_VIDEO_PARAM;
    if (!s.vpp_)
      s.vpp_ = mfxsw::create_vpp();
    // Every successful Init adds a user and needs its own Close before the processor is destroyed.
    ++s.vpp_users_;
    s.vpp_par_ = checked;
    return st;
  });
}

mfxStatus MFXVideoVPP_Reset(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    // Reset only replaces the stored parameters; the processor object and the user count are kept.
    if (s.vpp_users_ == 0)
      return MFX_ERR_NOT_INITIALIZED;
    mfxVideoParam checked = *par;
    mfxStatus const st = mfxsw::vpp_query(par, checked);
    if (st < MFX_ERR_NONE || par->IOPattern != system_memory)
      return MFX_ERR_INVALID_VIDEO_PARAM;
    s.vpp_par_ = checked;
    return st;
  });
}

mfxStatus MFXVideoVPP_Close(mfxSession session) {
  return with_session(session, [&](_mfxSession& s) {
    if (s.vpp_users_ == 0)
      return MFX_ERR_NOT_INITIALIZED;
    // Only the last matching Close destroys the processor; earlier ones just lower the count.
    if (--s.vpp_users_ == 0)
      s.vpp_.reset();
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXVideoVPP_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  return with_session(session, [&](_mfxSession& s) {
    if (par == nullptr)
      return MFX_ERR_NULL_PTR;
    if (s.vpp_users_ == 0)
      return MFX_ERR_NOT_INITIALIZED;
    // The answer comes from the parameters stored by the latest Init or Reset, as corrected by the
    // query.
    mfxsw::copy_params(s.vpp_par_, *par);
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXVideoVPP_GetVPPStat(mfxSession session, mfxVPPStat* stat) {
  return with_session(session, [&](_mfxSession& s) {
    if (stat == nullptr)
      return MFX_ERR_NULL_PTR;
    if (s.vpp_users_ == 0)
      return MFX_ERR_NOT_INITIALIZED;
    // vpp_ is present whenever vpp_users_ is nonzero, because the first Init creates it and only
    // the last Close resets it.
    s.vpp_->get_stat(*stat);
    return MFX_ERR_NONE;
  });
}

mfxStatus MFXVideoVPP_RunFrameVPPAsync(mfxSession session, mfxFrameSurface1* in,
                                       mfxFrameSurface1* out, mfxExtVppAuxData*,
                                       mfxSyncPoint* syncp) {
  return with_session(session, [&](_mfxSession& s) {
    if (s.vpp_users_ == 0)
      return MFX_ERR_NOT_INITIALIZED;
    if (out == nullptr || syncp == nullptr)
      return MFX_ERR_NULL_PTR;
    if (in == nullptr)  // nothing is held back, so a drain has nothing to give
      return MFX_ERR_MORE_DATA;
    // in and out are passed by reference; the null check on out above guards this dereference.
    return done(&s, s.vpp_->run(*in, *out), syncp);
  });
}

mfxStatus MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession session, mfxFrameSurface1*, mfxFrameSurface1*,
                                         mfxFrameSurface1**, mfxSyncPoint*) {
  // The Ex form, which can return a surface of the runtime's own, is refused whatever its
  // arguments.
  return unsupported(session);
}

// ---- plug-ins and the split encoder stages: not part of this runtime

mfxStatus MFXVideoUSER_Register(mfxSession session, mfxU32, const mfxPlugin*) {
  return unsupported(session);
}
mfxStatus MFXVideoUSER_Unregister(mfxSession session, mfxU32) { return unsupported(session); }
mfxStatus MFXVideoUSER_GetPlugin(mfxSession session, mfxU32, mfxPlugin*) {
  return unsupported(session);
}
mfxStatus MFXVideoUSER_ProcessFrameAsync(mfxSession session, const mfxHDL*, mfxU32, const mfxHDL*,
                                         mfxU32, mfxSyncPoint*) {
  return unsupported(session);
}

// The ENC and PAK stages are refused in the same way; a null handle still gives
// MFX_ERR_INVALID_HANDLE first.
mfxStatus MFXVideoENC_Query(mfxSession session, mfxVideoParam*, mfxVideoParam*) {
  return unsupported(session);
}
mfxStatus MFXVideoENC_QueryIOSurf(mfxSession session, mfxVideoParam*, mfxFrameAllocRequest*) {
  return unsupported(session);
}
mfxStatus MFXVideoENC_Init(mfxSession session, mfxVideoParam*) { return unsupported(session); }
mfxStatus MFXVideoENC_Reset(mfxSession session, mfxVideoParam*) { return unsupported(session); }
mfxStatus MFXVideoENC_Close(mfxSession session) { return unsupported(session); }
mfxStatus MFXVideoENC_ProcessFrameAsync(mfxSession session, mfxENCInput*, mfxENCOutput*,
                                        mfxSyncPoint*) {
  return unsupported(session);
}
mfxStatus MFXVideoENC_GetVideoParam(mfxSession session, mfxVideoParam*) {
  return unsupported(session);
}

// Every PAK entry point below, like ENC's above, reports MFX_ERR_UNSUPPORTED for any valid
// session.
mfxStatus MFXVideoPAK_Query(mfxSession session, mfxVideoParam*, mfxVideoParam*) {
  return unsupported(session);
}
mfxStatus MFXVideoPAK_QueryIOSurf(mfxSession session, mfxVideoParam*, mfxFrameAllocRequest[2]) {
  return unsupported(session);
}
mfxStatus MFXVideoPAK_Init(mfxSession session, mfxVideoParam*) { return unsupported(session); }
mfxStatus MFXVideoPAK_Reset(mfxSession session, mfxVideoParam*) { return unsupported(session); }
mfxStatus MFXVideoPAK_Close(mfxSession session) { return unsupported(session); }
mfxStatus MFXVideoPAK_ProcessFrameAsync(mfxSession session, mfxPAKInput*, mfxPAKOutput*,
                                        mfxSyncPoint*) {
  return unsupported(session);
}
mfxStatus MFXVideoPAK_GetVideoParam(mfxSession session, mfxVideoParam*) {
  return unsupported(session);
}

}  // extern "C"
