// Names of the platform layer's types for headers that only hold them by pointer.
#pragma once

namespace tarv::plateforme {
class ChildProcess;
}  // namespace tarv::plateforme
