// Names of the job layer's types for headers that only pass them by reference.
#pragma once

namespace tarv::jobs {
class Backend;
class Event;
class PageSink;
struct JobSlot;
}  // namespace tarv::jobs
