// Windows branch of the named pipe: none is offered (a run is handed its filters on its command line).
#ifdef _WIN32
#include "plateforme/plateforme_named_pipe.h"

namespace tarv::plateforme {

bool create_named_pipe(const std::filesystem::path&) { return false; }

bool write_named_pipe(const std::filesystem::path&, const std::string&, const std::function<bool()>&) { return false; }

}  // namespace tarv::plateforme
#endif
