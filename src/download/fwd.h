// Names of the download subsystem's types for headers that only pass them by reference.
#pragma once

namespace tarv::download {
class LinkProbes;
}  // namespace tarv::download
