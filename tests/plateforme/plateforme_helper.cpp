// A second real process for the single-instance and pipe tests.
//   hold NAME VERSION      take the mutex, write the owner record, print "held", wait to be killed
//   try NAME               print "taken=0|1" and the owner record the holder wrote
//   rundir -               print the runtime folder, or "error " and why there is none
//   serve NAME             serve the pipe NAME, printing "serving" (or "refused") then each message
//   rawsend PATH DATA      connect to a socket file directly and send DATA (exit 0 when connected)
//   protect TEXT           print the protected blob of TEXT in hex
//   unprotect HEX          print the secret inside the blob, or "none"
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "plateforme/plateforme_identite.h"
#include "plateforme/plateforme_ipc.h"

using namespace tarv::plateforme;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], name = argv[2];
  if (mode == "hold" && argc >= 4) {
    auto r = create_mutex(name);
    if (!r.handle) {
      std::cout << (r.already_taken ? "taken" : "error " + r.error) << std::endl;
      return 3;
    }
    const char* appimage = std::getenv("APPIMAGE");
    write_mutex_owner(r.handle, owner_record_text(getpid(), std::string(argv[3]), appimage ? appimage : ""));
    std::cout << "held" << std::endl;
    for (;;) pause();
  }
  if (mode == "rundir") {
    std::string err;
    auto dir = runtime_dir(&err);
    std::cout << (dir ? dir->string() : "error " + err) << std::endl;
    return dir ? 0 : 3;
  }
  if (mode == "try") {
    auto r = create_mutex(name);
    std::cout << "taken=" << (r.already_taken ? 1 : 0) << "\n" << read_mutex_owner(name) << std::endl;
    return 0;
  }
  if (mode == "serve") {
    auto h = create_pipe_server(name, false, 1, 4096);
    std::cout << (h ? "serving" : "refused") << std::endl;
    if (!h) return 3;
    for (;;) {
      if (wait_for_client(*h))
        if (auto data = read_some(*h, 4096)) std::cout << *data << std::endl;
      disconnect_and_close(*h);
      h = create_pipe_server(name, false, 1, 4096);
      if (!h) return 4;
    }
  }
  if (mode == "rawsend" && argc >= 4) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, name.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::cout << "connect: " << std::strerror(errno) << std::endl;
      return 1;
    }
    // The server may drop us before or after this send: connecting is what counts.
    (void)!send(fd, argv[3], std::strlen(argv[3]), MSG_NOSIGNAL);
    char c;
    (void)!read(fd, &c, 1);  // wait until the server drops us
    return 0;
  }
  if (mode == "protect") {
    auto blob = proteger(name, true);
    if (!blob) return 1;
    static const char* d = "0123456789abcdef";
    for (unsigned char c : *blob) std::cout << d[c >> 4] << d[c & 15];
    std::cout << std::endl;
    return 0;
  }
  if (mode == "unprotect") {
    std::string blob;
    for (size_t i = 0; i + 1 < name.size(); i += 2)
      blob += static_cast<char>(std::stoi(name.substr(i, 2), nullptr, 16));
    auto plain = proteger(blob, false);
    std::cout << (plain ? *plain : "none") << std::endl;
    return 0;
  }
  return 2;
}
