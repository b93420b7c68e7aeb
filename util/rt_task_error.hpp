#pragma once
// How an exception ended a task, as a task's handle reports it: for tasks
// started without a handle that report their own end.

#include <exception>
#include <string>

#include "util/rt_task.hpp"

namespace util::rt {

// Cancelled for asio's operation_aborted, else Panicked with its message.
void classify_task_exception(std::exception_ptr e, JoinKind& kind, std::string& message);

}  // namespace util::rt
