// The off-screen engine. One EGL display for the process (initialised once, never terminated: other engines
// may use it at the same time); per engine a GL context, a framebuffer and a libmpv render context, all made,
// used and freed on the engine's render thread, which renders each new frame libmpv announces.
#include <dlfcn.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <mpv/render_gl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/threads.h"
#include "player/offscreen_engine.h"
#include "player/mpv_binding.h"

namespace tarv::player {

namespace {

// The GL calls of the framebuffer, by their C prototypes (no GL header: the functions come from EGL).
using GLuint = unsigned int;
using GLenum = unsigned int;
using GLint = int;
using GLsizei = int;
constexpr GLenum GL_TEXTURE_2D = 0x0DE1, GL_RGBA = 0x1908, GL_RGBA8 = 0x8058, GL_UNSIGNED_BYTE = 0x1401,
                 GL_FRAMEBUFFER = 0x8D40, GL_COLOR_ATTACHMENT0 = 0x8CE0, GL_FRAMEBUFFER_COMPLETE = 0x8CD5;
// One table per engine, filled by `prepare_fbo` through eglGetProcAddress. The pointers start null
// because `liberer` may run when only some of them, or none, were found.
struct GlFunctions {
  void (*genTextures)(GLsizei, GLuint*) = nullptr;
  void (*deleteTextures)(GLsizei, const GLuint*) = nullptr;
  void (*bindTexture)(GLenum, GLuint) = nullptr;
  void (*texImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) = nullptr;
  void (*genFramebuffers)(GLsizei, GLuint*) = nullptr;
  void (*deleteFramebuffers)(GLsizei, const GLuint*) = nullptr;
  void (*bindFramebuffer)(GLenum, GLuint) = nullptr;
  void (*framebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint) = nullptr;
  GLenum (*checkFramebufferStatus)(GLenum) = nullptr;
  void (*finish)() = nullptr;
};

// Written inside the `call_once` of `egl()` and only read afterwards, so render threads share it
// without a lock. `display` stays EGL_NO_DISPLAY on each failure, which is what `start` tests
// before it uses `erreur`.
struct Egl {
  PFNEGLGETPROCADDRESSPROC getProcAddress = nullptr;
  PFNEGLQUERYSTRINGPROC queryString = nullptr;
  PFNEGLGETDISPLAYPROC getDisplay = nullptr;
  PFNEGLINITIALIZEPROC initialize = nullptr;
  PFNEGLBINDAPIPROC bindAPI = nullptr;
  PFNEGLCHOOSECONFIGPROC chooseConfig = nullptr;
  PFNEGLCREATECONTEXTPROC createContext = nullptr;
  PFNEGLDESTROYCONTEXTPROC destroyContext = nullptr;
  PFNEGLCREATEPBUFFERSURFACEPROC createPbufferSurface = nullptr;
  PFNEGLDESTROYSURFACEPROC destroySurface = nullptr;
  PFNEGLMAKECURRENTPROC makeCurrent = nullptr;
  PFNEGLGETERRORPROC getError = nullptr;
  EGLDisplay display = EGL_NO_DISPLAY;
  bool sans_surface = false;  // EGL_KHR_surfaceless_context: no pbuffer needed
  std::string erreur;
};

// Matches a whole word of a space-separated list, since one extension name can be the beginning of
// another. Looking for "EGL_A" in "EGL_A_b EGL_A", the first hit is followed by '_' and rejected,
// the search resumes after it, and the second hit ends the string and is accepted. A null list,
// which eglQueryString returns on error, answers false.
bool has_extension(const char* list, const char* nom) {
  if (!list) return false;
  size_t n = std::strlen(nom);
  for (const char* p = std::strstr(list, nom); p; p = std::strstr(p + n, nom))
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// The process's display, set up at first use. Its `erreur` says why there is none.
const Egl& egl() {
  static std::once_flag once;
  static Egl e;
  // Threads arriving during the first call wait for it to end. The early returns below are normal
  // ends for `call_once`, so a failure is final for the process and later callers get the same
  // `erreur`.
  std::call_once(once, [] {
    // The handle is never closed on success, so the function pointers taken from it remain valid
    // for the life of the process.
    void* h = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      e.erreur = "libEGL.so.1 introuvable";
      return;
    }
    auto get = [&](const char* n) { return ::dlsym(h, n); };
    e.getProcAddress = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(get("eglGetProcAddress"));
    e.queryString = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(get("eglQueryString"));
    e.getDisplay = reinterpret_cast<PFNEGLGETDISPLAYPROC>(get("eglGetDisplay"));
    e.initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(get("eglInitialize"));
    e.bindAPI = reinterpret_cast<PFNEGLBINDAPIPROC>(get("eglBindAPI"));
    e.chooseConfig = reinterpret_cast<PFNEGLCHOOSECONFIGPROC>(get("eglChooseConfig"));
    e.createContext = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(get("eglCreateContext"));
    e.destroyContext = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(get("eglDestroyContext"));
    e.createPbufferSurface = reinterpret_cast<PFNEGLCREATEPBUFFERSURFACEPROC>(get("eglCreatePbufferSurface"));
    e.destroySurface = reinterpret_cast<PFNEGLDESTROYSURFACEPROC>(get("eglDestroySurface"));
    e.makeCurrent = reinterpret_cast<PFNEGLMAKECURRENTPROC>(get("eglMakeCurrent"));
    e.getError = reinterpret_cast<PFNEGLGETERRORPROC>(get("eglGetError"));
    if (!e.getProcAddress || !e.queryString || !e.getDisplay || !e.initialize || !e.bindAPI || !e.chooseConfig ||
        !e.createContext || !e.destroyContext || !e.createPbufferSurface || !e.destroySurface || !e.makeCurrent ||
        !e.getError) {
      e.erreur = "libEGL.so.1 incomplete";
      return;
    }
    // Without a window system: the surfaceless platform needs no display server at all.
    EGLDisplay d = EGL_NO_DISPLAY;
    // Asked without a display, eglQueryString lists the client extensions, which can be read
    // before anything is initialised. Where that is not supported it returns null, `has_extension`
    // says false and the default display is tried.
    if (has_extension(e.queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
      auto plateforme = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(e.getProcAddress("eglGetPlatformDisplayEXT"));
      if (plateforme) d = plateforme(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      // A display that exists but does not initialise is put back to EGL_NO_DISPLAY so that the
      // fallback below still gets its turn.
      if (d != EGL_NO_DISPLAY && !e.initialize(d, nullptr, nullptr)) d = EGL_NO_DISPLAY;
    }
    if (d == EGL_NO_DISPLAY) {
      d = e.getDisplay(EGL_DEFAULT_DISPLAY);
      if (d != EGL_NO_DISPLAY && !e.initialize(d, nullptr, nullptr)) d = EGL_NO_DISPLAY;
    }
    if (d == EGL_NO_DISPLAY) {
      e.erreur = "aucun affichage EGL";
      return;
    }
    // Assigned after a successful initialise, so a display seen by other code is ready for use.
    // The extension query on the next line needs an initialised display too.
    e.display = d;
    e.sans_surface = has_extension(e.queryString(d, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
  });
  return e;
}

// The address look-up that libmpv calls while it sets up its OpenGL renderer. `ctx` is the `Egl`
// pointer given in `mpv_opengl_init_params`; it points to the static object of `egl()`, so it
// outlives the render contexts.
void* gl_address(void* ctx, const char* nom) {
  return reinterpret_cast<void*>(static_cast<const Egl*>(ctx)->getProcAddress(nom));
}

// One engine's render thread and its GL resources.
class OffscreenRender {
 public:
  // Destroying a `std::thread` that is still joinable ends the program, and the thread uses this
  // object through `this`. Joining here covers both, including when `start` failed.
  ~OffscreenRender() { stop(); }

  // Starts the thread and waits until the render context exists; the error text otherwise.
  std::optional<std::string> start(const MpvLib& lib, mpv_handle* mpv) {
    // The entry points are resolved on the caller's thread before the render thread exists. A
    // missing one is therefore reported with nothing to undo, and the thread can read the pointers
    // without a lock.
    create_ = reinterpret_cast<decltype(&::mpv_render_context_create)>(lib.lookup("mpv_render_context_create"));
    set_cb_ = reinterpret_cast<decltype(&::mpv_render_context_set_update_callback)>(
        lib.lookup("mpv_render_context_set_update_callback"));
    update_ = reinterpret_cast<decltype(&::mpv_render_context_update)>(lib.lookup("mpv_render_context_update"));
    render_ = reinterpret_cast<decltype(&::mpv_render_context_render)>(lib.lookup("mpv_render_context_render"));
    swap_ = reinterpret_cast<decltype(&::mpv_render_context_report_swap)>(lib.lookup("mpv_render_context_report_swap"));
    free_ = reinterpret_cast<decltype(&::mpv_render_context_free)>(lib.lookup("mpv_render_context_free"));
    if (!create_ || !set_cb_ || !update_ || !render_ || !swap_ || !free_)
      return std::string("mpv_render_context_create -> symboles absents");
    const Egl& e = egl();
    if (e.display == EGL_NO_DISPLAY) return e.erreur;
    std::promise<std::optional<std::string>> pret;
    auto resultat = pret.get_future();
    // A failure still answers the caller waiting below and releases the context (no callback may reach a
    // thread that is gone), then goes to the thread's crash record.
    thread_ = foundation::start_thread("player-offscreen", [this, mpv, &pret] {
      bool answered = false;
      try {
        render_loop(mpv, pret, answered);
      } catch (...) {
        // A promise takes one value and throws on a second, hence the `answered` flag. Without an
        // answer here the caller would stay blocked in `resultat.get()`.
        if (!answered) pret.set_value(std::string("rendu hors ecran -> exception"));
        liberer(egl());
        throw;
      }
    });
    auto err = resultat.get();  // after a few GL calls
    // After a failure the thread skips its loop, frees what it had made and ends; `stop` joins it
    // so the object can be destroyed.
    if (err) stop();
    return err;
  }

  // Setting the flag under the mutex keeps the render thread from missing it between testing its
  // condition and going to sleep. When the join returns, `liberer` has run on the render thread,
  // so the render context is gone, which libmpv requires before its handle is destroyed. A second
  // call finds nothing to join, so the clean-up and then the destructor may both call it.
  void stop() {
    {
      std::lock_guard l(m_);
      arret_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // libmpv may call this from its own threads and forbids calling its API from inside it. It
  // therefore raises a flag and wakes the render thread, which does the work in `render_loop`.
  static void rappel(void* self) {
    auto* r = static_cast<OffscreenRender*>(self);
    {
      std::lock_guard l(r->m_);
      r->a_rendre_ = true;
    }
    r->cv_.notify_all();
  }

  // GL context current: the framebuffer the engine draws into.
  std::optional<std::string> prepare_fbo(const Egl& e) {
    // Deduces the pointer type from the field it fills, so the table's prototypes are the single
    // place where the signatures are written. The `||` chain below stops at the first missing name
    // and leaves the later fields null.
    auto f = [&](auto& ptr, const char* nom) {
      ptr = reinterpret_cast<std::remove_reference_t<decltype(ptr)>>(e.getProcAddress(nom));
      return ptr != nullptr;
    };
    if (!f(gl_.genTextures, "glGenTextures") || !f(gl_.deleteTextures, "glDeleteTextures") ||
        !f(gl_.bindTexture, "glBindTexture") || !f(gl_.texImage2D, "glTexImage2D") ||
        !f(gl_.genFramebuffers, "glGenFramebuffers") || !f(gl_.deleteFramebuffers, "glDeleteFramebuffers") ||
        !f(gl_.bindFramebuffer, "glBindFramebuffer") || !f(gl_.framebufferTexture2D, "glFramebufferTexture2D") ||
        !f(gl_.checkFramebufferStatus, "glCheckFramebufferStatus") || !f(gl_.finish, "glFinish"))
      return std::string("fonctions OpenGL absentes");
    // The names go straight into the members, so `liberer` deletes them even when the framebuffer
    // turns out incomplete. The null data pointer reserves the pixels without filling them.
    gl_.genTextures(1, &texture_);
    gl_.bindTexture(GL_TEXTURE_2D, texture_);
    gl_.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, OFFSCREEN_SIDE, OFFSCREEN_SIDE, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl_.bindTexture(GL_TEXTURE_2D, 0);
    gl_.genFramebuffers(1, &fbo_);
    gl_.bindFramebuffer(GL_FRAMEBUFFER, fbo_);
    gl_.framebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    // The status concerns the framebuffer bound at this moment, so it is read before the
    // unbinding, and the unbinding comes before the test so that both outcomes leave nothing
    // bound.
    GLenum status = gl_.checkFramebufferStatus(GL_FRAMEBUFFER);
    gl_.bindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) return "framebuffer incomplet (" + std::to_string(status) + ")";
    return std::nullopt;
  }

  // Desktop OpenGL (core 3.2, then any), else OpenGL ES 3.
  std::optional<std::string> create_context(const Egl& e) {
    struct Attempt {
      EGLenum api;
      EGLint type;
      std::vector<EGLint> attributes;
    };
    const std::vector<Attempt> attempts = {
        {EGL_OPENGL_API,
         EGL_OPENGL_BIT,
         {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_CONTEXT_OPENGL_PROFILE_MASK,
          EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE}},
        {EGL_OPENGL_API, EGL_OPENGL_BIT, {EGL_NONE}},
        {EGL_OPENGL_ES_API, EGL_OPENGL_ES3_BIT, {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE}},
    };
    // Each attempt undoes its own objects before `continue`, so the next one starts clean and the
    // members are set for the attempt that succeeded. eglBindAPI acts on the calling thread and
    // decides which kind of context the following calls make, so it has to come first and on the
    // render thread.
    for (const auto& attempt : attempts) {
      if (!e.bindAPI(attempt.api)) continue;
      const EGLint wanted[] = {EGL_SURFACE_TYPE,
                               EGL_PBUFFER_BIT,
                               EGL_RENDERABLE_TYPE,
                               attempt.type,
                               EGL_RED_SIZE,
                               8,
                               EGL_GREEN_SIZE,
                               8,
                               EGL_BLUE_SIZE,
                               8,
                               EGL_NONE};
      EGLConfig config = nullptr;
      EGLint n = 0;
      // eglChooseConfig can succeed and still find no match, so the count is tested as well as the
      // result.
      if (!e.chooseConfig(e.display, wanted, &config, 1, &n) || n < 1) continue;
      EGLContext c = e.createContext(e.display, config, EGL_NO_CONTEXT, attempt.attributes.data());
      if (c == EGL_NO_CONTEXT) continue;
      EGLSurface s = EGL_NO_SURFACE;
      // Without EGL_KHR_surfaceless_context a context cannot be made current with no surface, so a
      // small pbuffer stands in. The frames still go to the framebuffer object, not to it.
      if (!e.sans_surface) {
        const EGLint taille[] = {EGL_WIDTH, OFFSCREEN_SIDE, EGL_HEIGHT, OFFSCREEN_SIDE, EGL_NONE};
        s = e.createPbufferSurface(e.display, config, taille);
        if (s == EGL_NO_SURFACE) {
          e.destroyContext(e.display, c);
          continue;
        }
      }
      if (!e.makeCurrent(e.display, s, s, c)) {
        if (s != EGL_NO_SURFACE) e.destroySurface(e.display, s);
        e.destroyContext(e.display, c);
        continue;
      }
      contexte_ = c;
      surface_ = s;
      return std::nullopt;
    }
    char code[16];
    // eglGetError describes the latest EGL call on this thread, so the text reflects the end of
    // the last attempt and not the earlier ones. The value is written as four hex digits, for
    // example 0x3009.
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(e.getError()));
    return std::string("aucun contexte OpenGL hors ecran (") + code + ")";
  }

  // The body of the render thread: makes the GL context, then the framebuffer, then libmpv's
  // render context, answers `start`, and draws until `stop`. Each step needs the previous one, and
  // the first error skips the rest. `liberer` closes both the failed and the normal path, on the
  // same thread, because a GL context is current on one thread at a time.
  void render_loop(mpv_handle* mpv, std::promise<std::optional<std::string>>& pret, bool& answered) {
    const Egl& e = egl();
    auto err = create_context(e);
    if (!err) err = prepare_fbo(e);
    if (!err) {
      mpv_opengl_init_params init{&gl_address, const_cast<Egl*>(&e)};
      // A writable array, because the `data` member of `mpv_render_param` is a non-const pointer.
      char api[] = MPV_RENDER_API_TYPE_OPENGL;
      mpv_render_param p[] = {{MPV_RENDER_PARAM_API_TYPE, api},
                              {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
                              {MPV_RENDER_PARAM_INVALID, nullptr}};
      int res = create_(&ctx_, mpv, p);
      if (res < 0 || !ctx_) {
        ctx_ = nullptr;
        err = "mpv_render_context_create -> " + std::to_string(res);
      } else {
        // Installed before the answer is given, so the announcement of a first frame is not missed
        // once the caller goes on to open a file.
        set_cb_(ctx_, &OffscreenRender::rappel, this);
      }
    }
    bool ok = !err;
    // Set before `set_value`, so an exception thrown later, for example while rendering, does not
    // make the handler answer a second time.
    answered = true;
    pret.set_value(err);  // `pret` is gone once this returns: not touched again
    while (ok) {
      {
        std::unique_lock l(m_);
        // Slices: libmpv's queued requests (a screenshot among them) are served by the update call.
        cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return a_rendre_ || arret_; });
        if (arret_) break;
        // Cleared before the update and the drawing. A callback that arrives meanwhile sets it
        // again and the next wait returns at once; clearing it afterwards could erase that
        // request.
        a_rendre_ = false;
      }
      // Called with the mutex released, since `rappel` takes the same non-recursive mutex and
      // would block if libmpv called it during these functions. A wait that merely timed out comes
      // here too; without the frame bit nothing is drawn.
      if (update_(ctx_) & MPV_RENDER_UPDATE_FRAME) {
        // The last member is the internal format; 0 tells libmpv it is unknown.
        mpv_opengl_fbo fbo{static_cast<int>(fbo_), OFFSCREEN_SIDE, OFFSCREEN_SIDE, 0};
        mpv_render_param rp[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo}, {MPV_RENDER_PARAM_INVALID, nullptr}};
        render_(ctx_, rp);
        // Waits until the GPU has completed the frame, so the swap reported next stands for a
        // finished one. There is no window to swap.
        gl_.finish();
        swap_(ctx_);
      }
    }
    liberer(e);
  }

  // On the render thread, the context current (when there is one).
  void liberer(const Egl& e) {
    if (ctx_) {
      set_cb_(ctx_, nullptr, nullptr);  // no callback may arrive once this object is gone
      free_(ctx_);
      ctx_ = nullptr;
    }
    if (fbo_ && gl_.deleteFramebuffers) gl_.deleteFramebuffers(1, &fbo_);
    if (texture_ && gl_.deleteTextures) gl_.deleteTextures(1, &texture_);
    fbo_ = texture_ = 0;
    if (contexte_ != EGL_NO_CONTEXT) {
      // A context that is still current would only be marked for deletion by eglDestroyContext;
      // detaching it from the thread first lets it and its surface go at once.
      e.makeCurrent(e.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (surface_ != EGL_NO_SURFACE) e.destroySurface(e.display, surface_);
      e.destroyContext(e.display, contexte_);
      contexte_ = EGL_NO_CONTEXT;
      surface_ = EGL_NO_SURFACE;
    }
  }

  decltype(&::mpv_render_context_create) create_ = nullptr;
  decltype(&::mpv_render_context_set_update_callback) set_cb_ = nullptr;
  decltype(&::mpv_render_context_update) update_ = nullptr;
  decltype(&::mpv_render_context_render) render_ = nullptr;
  decltype(&::mpv_render_context_report_swap) swap_ = nullptr;
  decltype(&::mpv_render_context_free) free_ = nullptr;
  // From here to `surface_`, the members are used on the render thread alone and need no lock.
  mpv_render_context* ctx_ = nullptr;
  GlFunctions gl_;
  GLuint fbo_ = 0, texture_ = 0;
  EGLContext contexte_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by `m_`, like `arret_`: raised by `rappel`, lowered by the render loop.
  bool a_rendre_ = false;
  // Never lowered again, so an object that was stopped cannot be started anew: its loop would
  // leave on the first pass.
  bool arret_ = false;
};

}  // namespace

// For example vo=gpu, gpu-api=d3d11, hwdec=auto, d3d11-output-mode=composition becomes vo=libmpv,
// hwdec=auto. `rfind` with position 0 is a prefix test, so any "d3d11-" option is dropped. When
// the input has no "vo" it is added at the end, as the render API depends on that output.
MpvOptions offscreen_options(const MpvOptions& options) {
  MpvOptions o;
  for (const auto& [k, v] : options.entries()) {
    if (k == "gpu-api" || k == "gpu-context" || k.rfind("d3d11-", 0) == 0) continue;
    o.set(k, k == "vo" ? "libmpv" : v);
  }
  if (!o.contains("vo")) o.set("vo", "libmpv");
  return o;
}

std::shared_ptr<MoteurVideo> create_offscreen_engine(const MpvOptions& options, std::string* error) {
  auto dll = mpv_dll_path();
  if (!dll) {
    if (error) *error = "libmpv introuvable";
    return nullptr;
  }
  MpvOptions o = offscreen_options(options);
  // The hook is given to this one engine instead of being set for the class, so engines made for
  // the window are unaffected. An error it returns makes `creer` fail with that text.
  return MoteurVideo::creer(*dll, &o, error, [](MoteurVideo& m) -> std::optional<std::string> {
    // Shared ownership because the clean-up is stored in a `std::function`, which must be
    // copyable. On a failed start this is the sole owner and the object goes at the return; on
    // success the lambda below keeps it alive for as long as the engine holds the clean-up.
    auto rendu = std::make_shared<OffscreenRender>();
    if (auto e = rendu->start(m.lib(), m.ctx_for_render())) return e;
    m.set_avant_destruction([rendu]() -> std::optional<std::string> {
      // Joins the render thread, so the render context is freed before `fermer` destroys the
      // handle it was made from.
      rendu->stop();
      return std::nullopt;
    });
    return std::nullopt;
  });
}

}  // namespace tarv::player
