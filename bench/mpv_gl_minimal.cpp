// The smallest window that shows a libmpv engine through the OpenGL render API: one QOpenGLWidget, the render
// context made in initializeGL, a repaint per update callback. It opens the file given (paused, as Tarv's
// engines open) and prints "first_frame_s=<seconds from loadfile to the first presented frame>", then exits.
// The yardstick of bench_player_show.
#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QTimer>

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <chrono>
#include <clocale>
#include <cstdio>

namespace {

void* adresse(void*, const char* nom) {
  auto* c = QOpenGLContext::currentContext();
  return c ? reinterpret_cast<void*>(c->getProcAddress(nom)) : nullptr;
}

class Vue : public QOpenGLWidget {
 public:
  explicit Vue(const char* fichier) : fichier_(fichier) {}
  ~Vue() override {
    makeCurrent();
    if (rendu_) mpv_render_context_free(rendu_);
    doneCurrent();
    if (mpv_) mpv_terminate_destroy(mpv_);
  }

 protected:
  void initializeGL() override {
    mpv_ = mpv_create();
    mpv_set_option_string(mpv_, "vo", "libmpv");
    mpv_set_option_string(mpv_, "hwdec", "auto-safe");
    mpv_set_option_string(mpv_, "pause", "yes");
    mpv_set_option_string(mpv_, "ao", "null");
    mpv_set_option_string(mpv_, "terminal", "no");
    mpv_initialize(mpv_);
    mpv_opengl_init_params gl{adresse, nullptr};
    int api = 1;
    mpv_render_param p[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
                            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                            {MPV_RENDER_PARAM_ADVANCED_CONTROL, &api},
                            {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_create(&rendu_, mpv_, p);
    mpv_render_context_set_update_callback(
        rendu_, [](void* self) { QMetaObject::invokeMethod(static_cast<Vue*>(self), "update", Qt::QueuedConnection); },
        this);
    debut_ = std::chrono::steady_clock::now();
    const char* cmd[] = {"loadfile", fichier_, nullptr};
    mpv_command(mpv_, cmd);
  }
  void paintGL() override {
    if (!rendu_) return;
    const bool image = mpv_render_context_update(rendu_) & MPV_RENDER_UPDATE_FRAME;
    const qreal r = devicePixelRatioF();
    mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()), static_cast<int>(width() * r),
                       static_cast<int>(height() * r), 0};
    int flip = 1;
    mpv_render_param p[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo}, {MPV_RENDER_PARAM_FLIP_Y, &flip}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_render(rendu_, p);
    if (image && !fini_) {
      // A frame was rendered while a file plays: the first picture once the file is loaded.
      int64_t w = 0;
      if (mpv_get_property(mpv_, "width", MPV_FORMAT_INT64, &w) >= 0 && w > 0) {
        fini_ = true;
        mpv_render_context_report_swap(rendu_);
        std::printf("first_frame_s=%.4f\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - debut_).count());
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QApplication::quit);
        return;
      }
    }
    mpv_render_context_report_swap(rendu_);
  }

 private:
  const char* fichier_;
  mpv_handle* mpv_ = nullptr;
  mpv_render_context* rendu_ = nullptr;
  std::chrono::steady_clock::time_point debut_;
  bool fini_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mpv_gl_minimal FILE [WIDTH HEIGHT]\n");
    return 2;
  }
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  Vue v(argv[1]);
  v.resize(argc > 3 ? std::atoi(argv[2]) : 1280, argc > 3 ? std::atoi(argv[3]) : 720);
  v.show();
  QTimer::singleShot(30000, &app, [] {
    std::printf("first_frame_s=timeout\n");
    QApplication::exit(1);
  });
  return app.exec();
}
