/*
 * Builds the self-contained HTML page of a setup window, supplies the script calls that update it,
 * and runs the download of Linux binaries behind it. The worker turns the installer's byte counts
 * into throttled progress() calls, closes the window on success and calls fail() on failure, which
 * makes the page show its retry button. That button goes back through the page's bridge start, as
 * the first run does. Two further functions stand apart from this path: they word a failure to
 * load Qt for the user, then show it on stderr and through a desktop tool.
 */
#include "foundation/os_files.h"
#include "tools/installer_page.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/base64.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/pyjson.h"
#include "foundation/regex.h"
#include "tools/linux_bins.h"
#include "tools/tool_paths.h"
#include "tools/tools_support.h"
#include "signing/signed_manifest.h"

namespace tarv::tools {
namespace fs = std::filesystem;

namespace {
// One complete document: inline style and script, no other resource. The window shell injects the bridge
// and raises "tarvbridgeready" on the document once window.tarvBridge.start() can be called.
const char* PAGE = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Tarv</title>
<style>
:root{--fond:#F4F3EF;--encre:#1A1A18;--gris:#6B6A64;--rail:#E2E1DB;--jaune:#FFC600}
@media (prefers-color-scheme: dark){:root{--fond:#1A1A18;--encre:#F4F3EF;--gris:#A3A29B;--rail:#2C2C29}}
html,body{margin:0;height:100%;background:var(--fond);color:var(--encre);
 font-family:"Hanken Grotesk",system-ui,sans-serif;user-select:none;-webkit-user-select:none}
main{box-sizing:border-box;height:100%;padding:30px;display:flex;flex-direction:column;justify-content:center}
header{display:flex;align-items:center;gap:12px}
header img{width:28px;height:28px}
h1{font-size:20px;font-weight:600;margin:0}
#cases{display:block;width:400px;max-width:100%;height:40px;margin:18px 0 6px 0}
#info{font-size:13px;color:var(--gris);text-align:right;min-height:18px}
#retry{display:none;align-self:flex-start;margin-top:10px;font-size:14px;font-weight:600;border:none;
 border-radius:8px;padding:9px 18px;background:var(--jaune);color:#1A1A18;cursor:pointer;font-family:inherit}
body.erreur #cases{display:none}
body.erreur #info{text-align:left;margin-top:18px}
body.erreur #retry{display:block}
</style></head>
<body><main>
<header><img id="logo" src="__LOGO__" alt=""><h1>Getting Tarv ready</h1></header>
<canvas id="cases" width="800" height="80"></canvas>
<div id="info">Connecting...</div>
<button id="retry" type="button">Try again</button>
</main>
<script>
"use strict";
const B="#5C9EFF",Y="#FFC600",P="#FF4FCF",G="#A3E635",O="#FF7A1A";
// x, y, side, shape (d disc, q quarter disc, h half disc, g glyph), quarter turns, background, piece.
const TUILES=[
[0,0,40,"g",0,Y,"#1A1A18"],
[40,0,20,"d",0,null,B],[60,0,20,"q",1,P,Y],[40,20,10,"h",0,null,G],[50,20,10,"d",0,O,B],
[40,30,10,"q",2,null,P],[50,30,10,"h",3,G,O],[60,20,20,"h",2,B,G],
[80,0,40,"q",0,B,Y],[120,0,40,"d",0,null,P],
[160,0,20,"h",1,O,Y],[180,0,20,"q",3,null,B],[160,20,20,"d",0,G,P],[180,20,20,"h",0,null,O],
[200,0,40,"h",0,P,B],[240,0,40,"q",2,null,G],
[280,0,10,"d",0,null,Y],[290,0,10,"q",1,B,P],[280,10,10,"h",2,null,O],[290,10,10,"d",0,Y,G],
[300,0,20,"q",0,null,O],[280,20,20,"d",0,P,Y],[300,20,20,"h",1,null,B],
[320,0,40,"d",0,G,O],[360,0,40,"q",3,null,P]];
const GLYPHE=new Path2D("M120 120H600V250H425V600H295V250H120Z");
let cible=0,vu=0;
const cv=document.getElementById("cases"),ctx=cv.getContext("2d");
const info=document.getElementById("info");
function progress(done,total){
  cible=total?Math.min(1,done/total):0;
  info.textContent=Math.ceil(Math.max(0,(total-done)/1048576))+" MB left";
}
function fail(msg){document.body.className="erreur";info.textContent=msg;}
function go(){
  document.body.className="";info.textContent="Connecting...";cible=0;vu=0;
  if(window.tarvBridge)window.tarvBridge.start();
}
function ease(t){return t<0.5?2*t*t:1-Math.pow(2-2*t,2)/2;}
function couleur(n){return getComputedStyle(document.documentElement).getPropertyValue(n).trim();}
function forme(t){
  const s=t[2],h=s/2;
  ctx.beginPath();
  if(t[3]==="d"){ctx.arc(0,0,0.8*h,0,2*Math.PI);ctx.fill();}
  else if(t[3]==="q"){ctx.moveTo(-h,h);ctx.arc(-h,h,s,-Math.PI/2,0);ctx.closePath();ctx.fill();}
  else if(t[3]==="h"){ctx.moveTo(-h,h);ctx.arc(0,h,h,Math.PI,2*Math.PI);ctx.closePath();ctx.fill();}
  else{const k=0.8*s/720;ctx.save();ctx.translate(-0.4*s,-0.4*s);ctx.scale(k,k);ctx.fill(GLYPHE);ctx.restore();}
}
function dessine(){
  ctx.setTransform(2,0,0,2,0,0);ctx.clearRect(0,0,400,40);
  vu+=(cible-vu)*0.15;
  const n=TUILES.length*vu,rail=couleur("--rail"),fond=couleur("--fond");
  TUILES.forEach(function(t,i){
    const v=Math.min(1,Math.max(0,n-i)),x=t[0],y=t[1],s=t[2];
    ctx.fillStyle=rail;ctx.fillRect(x+1,y+1,s-2,s-2);
    if(v>0){
      ctx.save();ctx.beginPath();ctx.rect(x,y,s,s);ctx.clip();
      ctx.fillStyle=t[5]||fond;ctx.fillRect(x,y,s,s);
      ctx.translate(x+s/2,y+s/2);ctx.rotate(t[4]*Math.PI/2);const e=ease(v);ctx.scale(e,e);
      ctx.fillStyle=t[6];forme(t);ctx.restore();
    }
  });
  requestAnimationFrame(dessine);
}
(function(){const l=document.getElementById("logo");if(!l.getAttribute("src"))l.style.display="none";})();
document.getElementById("retry").addEventListener("click",go);
document.addEventListener("tarvbridgeready",go);
requestAnimationFrame(dessine);
</script></body></html>
)PAGE";

// Needs a non-empty `from`: an empty one matches at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Resumes after the inserted text, so a replacement that itself contains `from` is not
    // expanded again.
    pos += to.size();
  }
  return s;
}
}  // namespace

// The address lands unescaped inside a double-quoted src attribute, so it must hold no double
// quote. An empty address leaves src empty, and the page's script then hides the image.
std::string installer_page_html(const std::string& logo_address) { return replace_all(PAGE, "__LOGO__", logo_address); }

// Inlines the icon as a data address because the page loads no outside resource. A file that
// cannot be opened gives an empty string, which the page accepts as "no logo".
std::string installer_logo_address(const fs::path& base_dir) {
  std::ifstream in(base_dir / "assets" / "tarv_icon_64.png", std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return "data:image/png;base64," + foundation::base64_encode(ss.str());
}

// Lets a report through when 0.2 s have passed since the last one sent, or when the count has
// reached the total, so the final state is not lost. A dropped report leaves last_ alone: after
// one sent at 1.0, a report at 1.1 is dropped and one at 1.25 passes.
bool ProgressThrottle::should_send(unsigned long long fait, unsigned long long total, double now_s) {
  if (now_s - last_ >= 0.2 || fait >= total) {
    last_ = now_s;
    return true;
  }
  return false;
}

// Takes bytes, which the page converts itself: 1048576 of 3145728 gives
// "progress(1048576,3145728)", shown as "2 MB left" with the bar heading for one third.
std::string progress_script(unsigned long long fait, unsigned long long total) {
  return "progress(" + std::to_string(fait) + "," + std::to_string(total) + ")";
}

// JSON encoding supplies the quotes and escapes, so a quote or line break in the message cannot
// end the script's string early.
std::string fail_script(const std::string& message) { return "fail(" + foundation::py_dumps(Json(message)) + ")"; }

void run_installer_worker(const std::function<void(const std::string&)>& eval_js_in,
                          const std::function<void()>& close_window) {
  // Without this wrapper, a throw while showing progress would pass into the installer's callback,
  // and one while showing a failure could leave the handler below.
  auto eval_js = [&](const std::string& code) {
    try {
      eval_js_in(code);
    } catch (...) {
      // The installer window may be closing; a script it cannot run is dropped.
    }
  };
  try {
    ProgressThrottle throttle;
    auto start = std::chrono::steady_clock::now();
    auto r = installer_bins_du_manifeste([&](uint64_t fait, uint64_t total) {
      // Counting from 1.0 instead of 0 puts even an immediate first report past the 0.2 s gap when
      // last_ is 0.
      double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() + 1.0;
      if (throttle.should_send(fait, total, now)) eval_js(progress_script(fait, total));
    });
    if (r.ok) {
      close_window();
      return;
    }
    // The raw message goes to the log only; the page gets the wording chosen from the cause.
    if (!r.error.is_cause()) foundation::log_error("Linux binaries setup failed: " + r.error.message);
    eval_js(fail_script(linux_bin_message(r.error.cause)));
  } catch (const std::exception& e) {
    foundation::log_error(std::string("Linux binaries setup failed: ") + e.what());
    // An exception carries no cause, so the page is given the "server" wording.
    eval_js(fail_script(linux_bin_message("server")));
  }
}

// Picks the first entry of the chain that mentions a shared library or a glibc version, else the
// last entry, else type_name when the choice is blank. With "import failed" followed by
// "libEGL.so.1: cannot open shared object file", the second is chosen and libEGL.so.1 is named as
// the cause.
std::string message_qt_indisponible(const std::vector<std::string>& chain, const std::string& type_name) {
  try {
    foundation::Regex telling(R"(\.so|GLIBC_)");
    std::string chosen;
    bool found = false;
    for (const auto& e : chain) {
      if (telling.search(e)) {
        chosen = e;
        found = true;
        break;
      }
    }
    if (!found && !chain.empty()) chosen = chain.back();
    size_t a = chosen.find_first_not_of(" \t\r\n");
    size_t b = chosen.find_last_not_of(" \t\r\n");
    std::string detail = a == std::string::npos ? std::string() : chosen.substr(a, b - a + 1);
    if (detail.empty()) detail = type_name;
    // Tested before the library pattern, because such a message also names a library: "libc.so.6:
    // version `GLIBC_2.34' not found" must ask for glibc 2.34, not call libc.so.6 missing.
    foundation::Regex glibc(R"(GLIBC_(\d+\.\d+)' not found)");
    if (auto m = glibc.search(detail)) {
      return "Tarv can't start: this system's C library (glibc) is too old. Tarv needs glibc " + m->group(1) +
             " or newer.\n\nDetails: " + detail;
    }
    foundation::Regex lib(R"((lib[\w.+-]+\.so[\w.]*))");
    std::string cause = "the Qt interface can't be loaded";
    if (auto m = lib.search(detail)) cause = "the system library " + m->group(1) + " is missing or can't be loaded";
    return "Tarv can't start: " + cause + ".\n\nDetails: " + detail;
  } catch (...) {
    // Fixed wording for when the analysis itself throws, so the user still learns why the start
    // failed.
    return "Tarv can't start: the Qt interface can't be loaded.";
  }
}

void report_qt_unavailable(const std::string& msg, double wait_s) {
  // Written and flushed first, so the text is out before any wait on a desktop tool and remains
  // when neither tool is installed.
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::vector<std::vector<std::string>> candidates = {
      {"zenity", "--error", "--no-wrap", "--title", "Tarv", "--text", msg},
      {"notify-send", "-u", "critical", "Tarv", msg}};
  for (auto& argv : candidates) {
    auto prog = which(argv[0]);
    if (!prog) continue;
    argv[0] = foundation::path_to_utf8(*prog);
    auto r = run_probe(argv, wait_s);
    // The exit status is not consulted: starting and ending within wait_s counts as shown. A
    // zenity dialog still open after that time counts as timed out, and notify-send is tried next
    // with its own wait_s.
    if (r.started && !r.timed_out) return;
  }
}

}  // namespace tarv::tools
