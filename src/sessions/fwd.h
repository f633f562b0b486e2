// Names of the sessions' types for headers that only pass them by reference.
#pragma once

namespace tarv::sessions {
class SignIn;
}  // namespace tarv::sessions
