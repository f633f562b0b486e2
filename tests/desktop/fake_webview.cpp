// Stands in for a Qt WebEngine process in the clean-up tests: copied under the name QtWebEngineProcess, it
// waits until killed; as "--type=zygote" it first starts one "--type=renderer" copy of itself, which keeps
// the other arguments.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> rest;
  bool zygote = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--type=zygote") zygote = true;
    else if (a.rfind("--type=", 0) != 0) rest.push_back(a);
  }
  if (zygote && ::fork() == 0) {
    std::vector<std::string> args{argv[0], "--type=renderer"};
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    ::execv("/proc/self/exe", av.data());
    return 127;
  }
  ::signal(SIGCHLD, SIG_IGN);  // a renderer that is killed does not linger as a zombie here
  for (;;) ::pause();
}
